// The files of the site that are copied rather than generated: the theme's
// and the vault's static files under `_static/`, the `--public` overlay,
// and the Brotli copies written beside every compressible text file.
//
// None of these follows a symbolic link: a link inside `.skav/static`, the
// public directory or the output directory could otherwise copy or read
// files from anywhere on the machine.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/string_map.hpp"
#include "site/build_cache.hpp"
#include "site/output.hpp"
#include "site/same_bytes.hpp"

namespace skav::site {

struct StaticFile {
  std::string rel;  // below `_static/`
  std::string bytes;
};

// The files of `_static/`, later sources replacing earlier ones of the same
// path: the built-in default theme's static files, the built-in theme's of
// that name, `<vault>/.skav/static/`, then (for a theme other than default)
// `<vault>/.skav/themes/<theme>/static/`. Empty when none exists.
Result<std::vector<StaticFile>> collect_static_files(const std::string& vault_root, const std::string& theme);

// A short digest of each file's bytes, by its path under the site root
// ("_static/app.css" -> "3f2a9c01d4e5"), for the `?v=` of its URLs.
StringMap<std::string> asset_versions(const std::vector<StaticFile>& files);

// Every `_static/<file>` URL of `html` whose file is in `versions` gets
// "?v=<digest>" appended, unless a query already follows it; returns
// whether anything changed.
bool add_asset_versions(std::string& html, const StringMap<std::string>& versions);

// Copies the tree under `source` into `rel_dir` of the output (the root
// when empty), replacing files of the same name; links are passed over.
// The number of files copied.
Result<std::uint64_t> copy_tree(const std::string& source, OutputDir& out, std::string_view rel_dir = {});

struct BrotliCounts {
  std::uint64_t files = 0;
  std::uint64_t bytes_before = 0;
  std::uint64_t bytes_after = 0;
  std::uint64_t removed = 0;  // stale copies deleted
  // Pieces of large files' copies compressed, and taken from their last
  // copies.
  std::uint64_t pieces_made = 0;
  std::uint64_t pieces_reused = 0;
};

// Whether a file name takes part: extension (after the last ".", not a
// leading one) exactly html, htm, css, js, mjs, json, svg or txt.
bool is_compressible(std::string_view file_name);

using LineSink = LogSink;

// Writes "<file>.br" beside every compressible regular file of the output
// (quality 1, window 22; from 16 MiB up in pieces compressed
// apart, a rebuild taking each unchanged one from the last copy) when the
// copy is at most 0.9 times the size, and
// deletes any earlier copy that is not rewritten, so no stale copy is
// served. A copy newer than its file that decodes to the file's bytes is
// kept as it is. With `enabled`
// false only the deleting happens. Per-file failures are verbose lines;
// only a directory that cannot be listed is an error. With a `cache`, a
// copy that it says still stands beside its unchanged file is kept without
// reading either, and every copy kept or written is noted in it.
//
// The files are found by listing the output folder, or, given `ahead`, by
// that listing made earlier (beside the build's other steps), which the
// pass takes over, together with every file written through `out` since
// it began.
struct PassListing;
Result<BrotliCounts> brotli_pass(const OutputDir& out, bool enabled, bool verbose, const LineSink& log,
                                 BuildCache* cache = nullptr, PassListing* ahead = nullptr);
// The output folder listed for a later brotli_pass, on the caller's thread.
std::shared_ptr<PassListing> list_for_pass(const OutputDir& out);
// Where the Brotli copy of a large file is cut into pieces compressed
// apart: the end of each piece, the last one being the size. Equal runs of
// bytes are cut alike wherever they sit.
std::vector<std::size_t> brotli_piece_ends(std::string_view bytes);
// The same cuts, found from the places an earlier file allowed cuts at
// (BuildCache::Pieces::places) wherever `same` says the bytes are that
// file's: only the other bytes are looked at.
std::vector<std::size_t> brotli_piece_ends(std::string_view bytes, const std::vector<SameBytes>& same,
                                           const std::vector<std::uint64_t>& earlier_places);

// A file's bytes as its maker wrote them, with the file's stamp taken
// right after: while the file still has that stamp, its copy is made from
// these bytes rather than from the file read back.
struct WrittenBytes {
  std::string_view bytes;
  fs::FileIdentity file;
  // Where these bytes are those of the file as it stood as `was` (sorted,
  // apart): a large file's copy then takes its pieces there from the copy
  // made of that file without reading them.
  std::optional<fs::FileIdentity> was{};
  std::vector<SameBytes> same{};
  // When the writer has them: the file's full path and its lstat that the
  // stamp was taken from, so neither is looked up again.
  std::string_view path{};
  const struct stat* lstat_then = nullptr;
};

// The copy of one file made ahead of the pass, beside other work (on a
// page worker, or the thread of a large index), and noted in `cache`, so
// the pass finds it made (unless the file changes meanwhile). Failures are
// left for the pass to meet and report; the counts are this file's alone.
BrotliCounts brotli_early(const OutputDir& out, std::string_view rel, BuildCache& cache,
                          const WrittenBytes* written = nullptr);

}  // namespace skav::site
