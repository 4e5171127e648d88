// The static site build: a loaded vault's index turned into a
// self-contained site in an output directory. A service: the command line
// and any other caller (a web route) hand it an index and options, and get
// a report or the first fatal error back; its lines go to the caller's
// sink.
//
// Before anything is written the build refuses page slugs that would leave
// the output directory or collide with the files it writes, and output
// directories that are the vault, hold it, hold its pages or lie inside the
// public overlay. The output directory is marked so that no vault walk
// reads the site back as pages. Every file goes through one OutputDir:
// written whole under a temporary name and renamed into place, and left
// alone when its bytes are already there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "base/progress/progress.hpp"
#include "engine/vault_index.hpp"
#include "site/output.hpp"
#include "site/static_files.hpp"

namespace skav::site {

struct BuildOptions {
  std::string vault_root;  // as the vault was opened (canonical)
  std::string out_dir;     // as given
  std::string theme = "default";
  bool verbose = false;  // the "[skav] ..." lines
  std::optional<std::string> public_dir{};
  std::optional<std::string> site_url{};
  bool brotli = true;  // write ".br" copies (otherwise only stale ones go)
  // Threads rendering pages; 0 means every usable core.
  unsigned threads = 0;
  // Where the lines go, one call per line without its line feed; the
  // scope's or the process's log (base/log.hpp) when empty.
  LineSink log{};
  // Pages rendered of the pages to render, as the build goes.
  progress::Callback progress{};
};

struct BuildReport {
  std::string out_dir;
  std::uint64_t pages = 0;
  std::uint64_t folder_indexes = 0;
  std::uint64_t images = 0;
  std::uint64_t pages_reused = 0;        // taken as the last build left them
  std::uint64_t search_docs_reused = 0;  // search-index documents copied
  std::uint64_t attachments = 0;         // vault files that pages link, copied
  bool static_copied = false;
  bool public_copied = false;
  OutputDir::Counts files{};  // every file but the Brotli copies
  BrotliCounts brotli{};
  // What the build holds in memory, freed with the report: a caller whose
  // process ends right after may leave it to the exit, since handing a
  // large site's records back one by one costs a rebuild more than some of
  // its steps.
  std::shared_ptr<const void> held;
};

// What `build --json` prints of a report.
struct BuildSummary {
  std::uint64_t pages = 0;
  std::uint64_t folder_indexes = 0;
  std::string out_dir;
};
constexpr auto json_shape(json::Of<BuildSummary>) {
  return json::record<BuildSummary>("BuildSummary", json::field("pages", &BuildSummary::pages),
                                    json::field("folder_indexes", &BuildSummary::folder_indexes),
                                    json::field("out_dir", &BuildSummary::out_dir));
}
BuildSummary summary_of(const BuildReport& report);

// The checks made before anything is written; build() makes them too, so
// a front calls this only to refuse before its own earlier steps.
Status check_build_inputs(const engine::VaultIndex& index, const BuildOptions& options);

Result<BuildReport> build(const engine::VaultIndex& index, const BuildOptions& options);

// "skav build  →  <n> pages + <m> folder indexes written to <out>/<suffix>".
std::string summary_line(const BuildReport& report);

}  // namespace skav::site
