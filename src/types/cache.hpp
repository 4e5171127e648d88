// The two caches under .skav/: the index cache (the last scan's page
// records) and the theory cache (the last theory built from the rule
// blocks), plus the record shape of the per-snapshot historical indexes.
// Each is one pretty JSON document, replaced atomically as a whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/fs/fs.hpp"
#include "base/json/codec.hpp"
#include "base/json/error.hpp"
#include "torvane/core/model.hpp"
#include "types/page.hpp"

namespace skav::types {

inline constexpr std::uint32_t kCacheVersion = 2;

// Page records keyed by their vault-relative path. Ordered, so that a cache
// written twice from the same scan is the same file.
using FileMap = std::map<std::string, ParsedFile>;

// Folds (page path, page root) pairs into the vault root; the Merkle layer
// supplies it.
using VaultRootFold = std::function<Hash32(const std::vector<std::pair<std::string, Hash32>>&)>;

// What a save may keep of the index.json it replaces. While the file is
// still the one with `identity`, holding `records` records in this
// writer's layout, the text of each record flagged in `unchanged` (one
// flag per record handed to the save, in order) is copied from it rather
// than written again: it is that record's text already.
class IndexSummary;
class EarlyIndexCopy;
struct CacheReuse {
  fs::FileIdentity identity;
  std::size_t records = 0;
  std::vector<bool> unchanged;
  // Given, the records flagged in `unchanged` may lack their Merkle leaves
  // (a leafless read): one whose text cannot be copied is asked of this
  // whole, by its place among the records handed to the save.
  std::function<Result<const ParsedFile*>(std::size_t record)> whole{};
  // The summary the unchanged records were read from; the new summary
  // copies their bytes from it.
  const IndexSummary* summary = nullptr;
  // Given, the vault root of the records handed to the save (as
  // cache::vault_root_hex gives it), which the caller folded already.
  std::optional<std::optional<std::string>> root_hash{};
  // Given, the copy of the file begun before the records were known: the
  // save takes its file and writes only what is not in place there.
  EarlyIndexCopy* early_copy = nullptr;
};

// index.json copied as it is into the file that is to replace it, on a
// thread of its own, begun as soon as a load knows it will save: the copy
// runs beside the walk. A save with reuse takes the file (see
// CacheReuse::early_copy); each unchanged record that stands at the same
// place in both files and was copied already is left as it is, and the
// rest is written over it. Destroyed untaken, the copy stops and its file
// goes.
class EarlyIndexCopy {
 public:
  // Nothing when index.json is not the file `identity` names or no file
  // can be made beside it.
  // `step` bytes are copied between looks at whether to stop: a save that
  // takes the file waits for the step under way (about a millisecond).
  static std::unique_ptr<EarlyIndexCopy> start(const std::string& vault_root, const fs::FileIdentity& identity,
                                               std::uint64_t step = std::uint64_t{2} << 20);
  EarlyIndexCopy(const EarlyIndexCopy&) = delete;
  EarlyIndexCopy& operator=(const EarlyIndexCopy&) = delete;
  ~EarlyIndexCopy();

  // A record parsed anew, told while the copy runs (from any thread). The
  // first of them that the old file holds, found by `old` (the summary
  // written beside it), moves the rest of the copy: the old text after
  // that record goes where a record text of the new one's length puts it.
  // A guess, which the save checks span by span.
  void record_parsed(const ParsedFile& fresh, const IndexSummary& old);

  // Old bytes [from, from + length) the copy put at `at`; no later write
  // of the copy went over them.
  struct Span {
    std::uint64_t from = 0, at = 0, length = 0;
  };
  // The copy stopped where it stands: its file, the spans it holds, how
  // far it wrote and where the file's own offset stands; nothing once
  // taken or when the copy failed, or when it was made of another file
  // than `identity`.
  struct Taken {
    fs::StagedFile file;
    std::vector<Span> spans;
    std::uint64_t end = 0, offset = 0;
  };
  std::optional<Taken> take(const fs::FileIdentity& identity);

 private:
  struct State;
  explicit EarlyIndexCopy(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Records of a load that are, unchanged, those of the index summary it
// read them from: that file, by device and inode (it stays open while the
// records are used, so no other file takes them), and per record whether
// it is that summary's own.
struct SummaryRecords {
  std::uint64_t device = 0, inode = 0;
  std::vector<bool> same;
};

// A save whose files are written but not yet in place (see
// CacheIndex::stage). Destroyed uncommitted, it leaves the cache as it was.
class StagedIndex {
 public:
  StagedIndex(StagedIndex&&) noexcept;
  StagedIndex& operator=(StagedIndex&&) noexcept;
  ~StagedIndex();
  // Puts index.json in place, then its summary; the error is index.json's.
  Status commit();

 private:
  friend struct CacheIndex;
  friend class IndexJsonText;
  struct Parts;
  explicit StagedIndex(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

struct CacheIndex {
  std::uint32_t version = kCacheVersion;
  FileMap files;
  std::optional<std::string> vault_root_hash;
  // Written by every save. A cache without it predates attachment links
  // and table-aware link parsing: its records are parsed afresh.
  std::optional<AttachmentList> attachments{};
  friend bool operator==(const CacheIndex&, const CacheIndex&) = default;

  // <vault root>/.skav/index.json
  static std::string file_path(const std::string& vault_root);
  // Nothing when there is no file or its version is not 2; an error when it
  // exists but cannot be read or parsed.
  static Result<std::optional<FileMap>> load(const std::string& vault_root);
  // The same read, keeping the whole document.
  static Result<std::optional<CacheIndex>> load_document(const std::string& vault_root);
  // Writes exactly these records (a later record with the same path wins)
  // and the attachment list.
  static Status save(const std::string& vault_root, const std::vector<ParsedFile>& files, const VaultRootFold& fold,
                     const AttachmentList& attachments = {}, const CacheReuse* reuse = nullptr);
  // The same save in two steps: the files are written under temporary
  // names now, and put in place by commit(), which may run on another
  // thread once the records are gone (it needs none of them). The text of
  // unchanged records is copied from the file being replaced here, beside
  // the making of the summary; commit() refuses a file changed in place
  // since. An error here is one save would give.
  static Result<StagedIndex> stage(const std::string& vault_root, const std::vector<ParsedFile>& files,
                                   const VaultRootFold& fold, const AttachmentList& attachments = {},
                                   const CacheReuse* reuse = nullptr);

  // The document itself. A large document is read in pieces on several
  // threads; read_sequentially is the plain reader alone, which gives the
  // same record or the same error.
  static json::Result<CacheIndex> from_json(std::string_view text);
  static json::Result<CacheIndex> read_sequentially(std::string_view text);
  json::Result<std::string> to_json() const;
};

// The same three fields, stored for one history snapshot in
// .skav/history/<hash>.json; loading and saving belong to the history layer.
struct HistoricalIndex {
  std::uint32_t version = kCacheVersion;
  FileMap files;
  std::optional<std::string> vault_root_hash;
  friend bool operator==(const HistoricalIndex&, const HistoricalIndex&) = default;

  static json::Result<HistoricalIndex> from_json(std::string_view text);
  json::Result<std::string> to_json() const;
  // The same document without spaces or line breaks.
  json::Result<std::string> to_compact_json() const;
};

namespace cache {

// One freshly scanned file, as the rescan plan sees it.
struct FileStamp {
  std::string path;
  FileTime mtime{};
  std::optional<Hash32> root_hash;
  static FileStamp of(const ParsedFile& fresh);
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

struct ScanPlan {
  std::vector<std::string> reparse;  // take the fresh record
  std::vector<std::string> touched;  // take the cached record with the fresh mtime
  friend bool operator==(const ScanPlan&, const ScanPlan&) = default;
};

// Which fresh records replace cached ones. Modification times are compared
// by file_time_matches_cached: the fresh time after the cache's own encode
// and decode, so that an untouched file never counts as changed through
// the rounding of the stored seconds.
ScanPlan plan_incremental_scan(const FileMap& cached, const std::vector<FileStamp>& stamps);

// Whether the plan keeps a file's cached record as it is, known from the
// file's fresh time alone, so that a caller can skip parsing it. A page
// cached before Merkle summaries existed is parsed again.
bool keeps_cached_record(const ParsedFile& cached, std::string_view path, FileTime fresh_mtime);
// The same asked of a cached record's time and whether it has a Merkle
// summary alone.
bool keeps_cached_stamp(FileTime cached_mtime, bool merkle, std::string_view path, FileTime fresh_mtime);

// The vault root of the records that have a Merkle summary, as 64 hex
// digits; nothing when none has one.
std::optional<std::string> vault_root_hex(const std::vector<ParsedFile>& files, const VaultRootFold& fold);

// The stored vault root hash when the cache is version 2 and the text is
// exactly 64 bytes long.
Result<std::optional<std::string>> read_index_root_hash(const std::string& vault_root);

}  // namespace cache

// --- theory cache -------------------------------------------------------------

using RuleKind = torvane::core::RuleKind;

struct CachedRule {
  std::string label;
  RuleKind rule_type = RuleKind::Fact;
  std::vector<std::string> body;
  std::vector<std::string> head;
  std::string source_file;  // empty when the rule has none
  std::uint32_t source_line = 0;
  std::string source_page;
  friend bool operator==(const CachedRule&, const CachedRule&) = default;
};

struct TvlBlockCache {
  Hash32 ast_hash;
  Hash32 content_hash;
  std::optional<std::string> section_heading;
  Hash32 section_grounding_hash;  // zero when the block lies in no section
  std::vector<ExplicitGrounding> explicit_groundings;
  friend bool operator==(const TvlBlockCache&, const TvlBlockCache&) = default;
};

// Block key -> structure hash of each rule block of a scan.
using BlockHashMap = std::map<std::string, Hash32>;

// "<path>:<start line>", e.g. "notes/plan.md:12".
std::string block_key(std::string_view path, std::uint32_t start_line);

// Rule-block hashes of a block's text, from the Merkle layer.
struct RuleBlockHashes {
  Hash32 content_hash;
  Hash32 ast_hash;
};
using RuleBlockHasher = std::function<RuleBlockHashes(std::string_view content)>;

// Hands the rules of a theory cache to `put` one at a time, in order.
using CachedRuleSource = std::function<void(const std::function<void(const CachedRule&)>& put)>;

struct TheoryCache {
  std::uint32_t version = kCacheVersion;
  std::map<std::string, double> tvl_file_mtimes;
  std::vector<CachedRule> rules;
  std::vector<std::pair<std::string, std::string>> superiorities;
  std::vector<Diagnostic> diagnostics;
  std::optional<std::string> vault_root_hash;
  std::optional<std::string> built_at;
  std::map<std::string, TvlBlockCache> tvl_blocks;
  std::optional<std::string> git_commit;
  std::optional<bool> git_dirty;
  friend bool operator==(const TheoryCache&, const TheoryCache&) = default;

  // <vault root>/.skav/theory.json
  static std::string file_path(const std::string& vault_root);
  // <vault root>/.skav/theory.<extension>: the side files kept beside it.
  static std::string side_file_path(const std::string& vault_root, std::string_view extension);
  static Result<std::optional<TheoryCache>> load(const std::string& vault_root);
  static Status save(const std::string& vault_root, const TheoryCache& cache);
  // The same bytes as save gives a cache whose rules are those `rules`
  // hands out, in place of cache.rules: the records of a large theory are
  // made and written one at a time, never held together.
  static Status save(const std::string& vault_root, const TheoryCache& cache, const CachedRuleSource& rules);

  static json::Result<TheoryCache> from_json(std::string_view text);
  json::Result<std::string> to_json() const;

  // Fresh when every rule block still has its key and structure hash. A
  // block that did not parse has the all-zero hash whatever its text, so
  // it is never fresh: its diagnostics are made again from the text there.
  static bool blocks_unchanged(const BlockHashMap& current, const TheoryCache& cache);

  // The scan-derived fields of a new cache: tvl_file_mtimes and tvl_blocks
  // (explicit groundings from `groundings` by block key, else the leaf's
  // own), and version. Rules, superiorities, diagnostics, the root hash,
  // built_at and the git fields are the caller's to fill.
  static TheoryCache from_scan(const std::vector<ParsedFile>& files,
                               const std::map<std::string, std::vector<ExplicitGrounding>>& groundings,
                               const RuleBlockHasher& hasher);
};

// Block key -> structure hash over a scan: leaf hashes for pages with a
// Merkle summary, `hasher` over the block text for rule files.
BlockHashMap tvl_block_hashes(const std::vector<ParsedFile>& files, const RuleBlockHasher& hasher);

// YYYY-MM-DDTHH:MM:SSZ in UTC, whole seconds; a time before 1970 gives the
// epoch.
std::string format_built_at(std::chrono::system_clock::time_point t);

}  // namespace skav::types
