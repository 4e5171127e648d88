// What a build remembers for the next one into the same folder: for each
// page, the key of everything its outputs were made from and how each of
// those files stood on disk afterwards; for each Brotli copy, how it and
// its file stood. A rebuild that finds the same key and files standing as
// they were left neither renders nor compresses them again. Anything
// touched since (rewritten, replaced, deleted) fails the check and is made
// again, and a missing, unreadable, corrupt or foreign cache file is an
// empty cache, never an error.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fs/fs.hpp"
#include "base/string_map.hpp"
#include "site/cards/transclusion_cards.hpp"
#include "site/output.hpp"
#include "site/search/client_search.hpp"

namespace skav::site {

// The cache's file in the vault's state folder: it names every output
// path and source hash and the files' stat data, which are not for
// publishing with the site. Its paths are relative to the output folder,
// and every entry is checked against the files it names, so that a build
// into another folder finds nothing fresh and makes everything again.
inline constexpr std::string_view kBuildCacheFile = "site-cache";
// Where builds before it kept the cache: in the output folder.
inline constexpr std::string_view kOldBuildCacheFile = ".skav-site-cache";

class BuildCache {
 public:
  // The cache left in `file` for builds into `out`, empty when there is
  // none to trust.
  static BuildCache load(const OutputDir& out, const std::string& file);
  // Removes a cache an older build left in `out`, when it reads as one.
  static void remove_old(const OutputDir& out);

  // True when the page at `slug` was last made from `key` and every file
  // it wrote still stands as it was left; `files` gets their paths.
  bool page_fresh(std::string_view slug, std::string_view key, std::vector<std::string>* files = nullptr) const;
  // Keeps the page at `slug` as the last build recorded it (after
  // page_fresh said it stands). Safe from many threads.
  void keep_page(std::string_view slug);
  // The same for many pages under one lock; their entries move over, so
  // page_fresh knows them no more.
  void keep_pages(const std::vector<std::string_view>& slugs);
  // Notes what the page at `slug` wrote this time, taking the files' stamps
  // now. Safe from many threads.
  void record_page(std::string slug, std::string key, const std::vector<std::string>& files);

  // The size of the Brotli copy of `rel` when both it and its file stand as
  // the last pass left them.
  std::optional<std::uint64_t> brotli_fresh(std::string_view rel, const fs::FileIdentity& file,
                                            const fs::FileIdentity& copy) const;
  // Safe from many threads.
  void record_brotli(std::string rel, const fs::FileIdentity& file, const fs::FileIdentity& copy);
  // The same record noted apart, for a pass on every core to hand over in
  // one batch (record_brotli_all) rather than take the lock per file.
  struct CopyRecord {
    std::string rel;  // empty: nothing to record
    fs::FileIdentity file, copy;
  };
  void record_brotli_all(std::vector<CopyRecord> records);
  // How the file of `rel` stood when the copy that stands as `copy` was
  // made from it, as far as the cache knows.
  std::optional<fs::FileIdentity> copied_from(std::string_view rel, const fs::FileIdentity& copy) const;

  // A large file's Brotli copy made as a chain of pieces compressed apart
  // (the pieces' bytes by digest, where each sits in the copy), so that the
  // next copy takes every piece whose bytes recur from this one.
  struct PackedPiece {
    std::string digest;                                  // of the piece's bytes
    std::uint64_t offset = 0;                            // in the file, as far as it changes the piece
    std::uint64_t packed_offset = 0, packed_length = 0;  // in the copy
    std::uint64_t length = 0;                            // of its bytes in the file
  };
  struct Pieces {
    std::uint64_t quality = 0, window = 0;
    std::vector<PackedPiece> pieces{};
    // Where the file's content allowed a cut, whether taken or not.
    std::vector<std::uint64_t> places{};
  };
  // The pieces of the copy of `rel` when that copy still stands as it was
  // left (by the last build, or earlier in this one).
  std::optional<Pieces> pieces(std::string_view rel, const fs::FileIdentity& copy) const;
  // Safe from many threads.
  void record_pieces(std::string rel, const fs::FileIdentity& copy, Pieces pieces);
  // Keeps the last build's pieces of `rel` for the next one, when that
  // copy still stands as it was left. Safe from many threads.
  void keep_pieces(std::string_view rel, const fs::FileIdentity& copy);

  // The layout of the search index the last build wrote, when the file
  // still stands as it left it.
  const SearchIndexLayout* search_layout(const fs::FileIdentity& file) const;
  void record_search(const fs::FileIdentity& file, SearchIndexLayout layout);

  // A generated file that is its last text with one span replaced (the
  // graph index and its time): the key of what it was made from and where
  // the span sits, when the file still stands as it was left.
  struct Spliced {
    std::string key;
    std::uint64_t offset = 0, length = 0;
    std::vector<std::uint64_t> figures{};  // what the file's maker reported
  };
  std::optional<Spliced> spliced(std::string_view rel, const fs::FileIdentity& file) const;
  void record_spliced(std::string rel, const fs::FileIdentity& file, Spliced record);

  // The link table the last build made from inputs of key `key`.
  std::optional<LinkTable> links(std::string_view key) const;
  void record_links(std::string key, LinkTable table);

  // What the rest of the build takes from a page's text, so that a
  // rebuild never opens the file of a page it does not make again: kept
  // under the page's path with `stamp`, which changes whenever the text
  // may have (the page's time and Merkle root, the program).
  struct PageFacts {
    std::string digest;       // of the text
    std::string frontmatter;  // its object as compact JSON
    std::string description;
  };
  // The facts recorded with `stamp`, for many threads at once; then
  // keep_facts keeps those of many pages for the next build under one
  // lock, moving them over.
  std::optional<PageFacts> facts(std::string_view path, std::string_view stamp) const;
  // Only the digest of those facts; not beside keep_facts.
  std::optional<std::string> fact_digest(std::string_view path, std::string_view stamp) const;
  void keep_facts(const std::vector<std::string_view>& paths);
  // Safe from many threads.
  void record_facts(std::string path, std::string stamp, PageFacts facts);

  // Writes what this build recorded (and only that) into `file`.
  Status save(const std::string& file) const;
  // Makes ahead the part of the save that a Brotli pass leaves as it is
  // (all but the copies and their pieces), for a caller to run beside the
  // pass; save() makes it again when anything of it was recorded since.
  void prepare_save();

  BuildCache() = default;
  BuildCache(BuildCache&&) noexcept;
  BuildCache& operator=(BuildCache&&) noexcept;
  ~BuildCache();

 private:
  struct Page {
    std::string key;
    std::vector<std::pair<std::string, fs::FileIdentity>> files;
  };
  struct Copy {
    fs::FileIdentity file, copy;
  };
  const OutputDir* out_ = nullptr;
  StringMap<Page> old_pages_, new_pages_;
  StringMap<Copy> old_copies_, new_copies_;
  struct Search {
    fs::FileIdentity file;
    SearchIndexLayout layout;
  };
  std::optional<Search> old_search_, new_search_;
  struct Splice {
    fs::FileIdentity file;
    Spliced record;
  };
  StringMap<Splice> old_spliced_, new_spliced_;
  struct PackedCopy {
    fs::FileIdentity copy;
    Pieces pieces;
  };
  StringMap<PackedCopy> old_pieces_, new_pieces_;
  struct Links {
    std::string key;
    LinkTable table;
  };
  std::optional<Links> old_links_, new_links_;
  struct Facts {
    std::string stamp;
    PageFacts facts;
  };
  StringMap<Facts> old_facts_, new_facts_;
  const PageFacts* kept_facts(std::string_view path, std::string_view stamp) const;
  // Pages, Brotli copies, search layout, spliced files, pieces, link table
  // and page facts, in the file in this order.
  static constexpr std::size_t kSections = 7;
  void make_sections(std::array<std::string, kSections>& sections, bool pass_sections, bool other_sections) const;
  // Counts the records of the sections made ahead.
  std::uint64_t generation_ = 0;
  struct Ahead {
    std::uint64_t generation = 0;
    std::array<std::string, kSections> sections;
  };
  mutable std::unique_ptr<Ahead> ahead_;
  // Shared by the lookups of what this build made, which a pass makes from
  // every core at once.
  std::unique_ptr<std::shared_mutex> lock_ = std::make_unique<std::shared_mutex>();
};

}  // namespace skav::site
