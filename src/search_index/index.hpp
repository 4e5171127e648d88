// The vault's full-text index under <vault root>/.skav/search: one document
// per scanned file (page name, path, prose text), brought up to date from
// the scan's records and queried with BM25 ranking.
//
// A build runs in one transaction: until it commits, readers keep seeing
// the previous contents, and a rebuild that stops early (an error, a crash)
// leaves them as they were. One writer at a time per directory, across
// processes; a second one fails at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/parallel.hpp"
#include "types/page.hpp"

namespace skav::search_index {

// A byte range of a text: start included, end excluded.
using ByteRange = std::pair<std::size_t, std::size_t>;

// The prose ranges of a page text, in text order (the scanner's rule of what
// is prose rather than code, metadata or comments).
using ProseRangesFn = std::function<std::vector<ByteRange>(std::string_view text)>;

// The index's fields, in the order the schema lists them.
struct Schema {
  std::vector<std::string> fields;
};

// A field of the schema; `slot` is its place in a document's stored values.
struct Field {
  std::uint32_t slot = 0;
  friend bool operator==(const Field&, const Field&) = default;
};

struct FieldHandles {
  Field page_name;
  Field path;
  Field body;
};

// The open index. It holds no reader: every query opens its own, so it sees
// the last commit made through any handle or process.
struct SearchIndex {
  std::string dir;
  Schema schema;
  FieldHandles fields;
  // How many documents it held when opened; 0 when not known.
  std::size_t documents = 0;
};

struct IndexMatch {
  std::string page_name;
  std::string path;
  double score = 0.0;
};

// <vault root>/.skav/search.
std::string index_dir(std::string_view vault_root);

// The databases the index is made of, in shard order, read as one: its
// directory itself, or the shards a build in parts left there.
Result<std::vector<std::string>> database_dirs(std::string_view vault_root);

// Nothing when the index directory does not exist; never creates anything.
// "opening search index at <dir>" when it exists but holds no readable index.
Result<std::optional<SearchIndex>> open_existing(std::string_view vault_root);

// Makes the index hold exactly one document per record, committed. Each
// record's file is read afresh from the vault and only its prose is indexed.
// Documents whose record is unchanged since they were made (same path and
// fingerprint) are kept as they are, the others replaced, added or deleted,
// all in one transaction: the result is the index a build from nothing
// would give, document by document.
Result<SearchIndex> rebuild(std::string_view vault_root, const std::vector<types::ParsedFile>& files,
                            const ProseRangesFn& prose_ranges);

struct BuildOptions {
  // Called before each record is handled and once at the end, with the
  // records handled so far and the records in all.
  std::function<void(std::size_t done, std::size_t total)> progress{};
  // An existing index that cannot be opened or read is removed and built
  // anew instead of failing the build.
  bool replace_damaged = false;
  // The prose text of a record, made from the very bytes its record was
  // parsed from, where the caller still has it: the file is then not read
  // and parsed again. Nothing means the file is read. Called on several
  // threads at once, never twice for one record.
  std::function<std::optional<std::string>(const types::ParsedFile& file)> prose_of{};
  // A build from nothing of at least this many records writes its documents
  // on several threads and merges them; the index it gives answers every
  // query as a one-writer build does.
  std::size_t parallel_from = 200;
  // The shards of such a build: none set takes shards_for(records, bytes).
  std::size_t parts = 0;
  // The records' files' bytes, where the caller has an estimate.
  std::uint64_t bytes = 0;
};

// The shards a build in parts of `records` records writes unless told: one
// per usable core, but no more than one per 256 records nor, when their
// files' `bytes` are known, one per MiB of them.
std::size_t shards_for(std::size_t records, std::uint64_t bytes = 0);

// What one build changed.
struct BuildReport {
  std::size_t added = 0;
  std::size_t replaced = 0;
  std::size_t deleted = 0;
  std::size_t kept = 0;
  bool recreated = false;  // a damaged index was removed first
  std::string damage{};    // what was wrong with it then
};

// rebuild with options, saying what changed.
Result<BuildReport> update(std::string_view vault_root, const std::vector<types::ParsedFile>& files,
                           const ProseRangesFn& prose_ranges, const BuildOptions& options);

// A build from nothing that writes its documents while the records are
// still being made: the walk hands each record over by its place in the
// listing as soon as it is parsed. finish gives what update would have
// given over `files` (the same index, document by document) when the
// records handed over are exactly those; otherwise, and on any failure,
// it gives nothing and leaves no trace, and the caller builds with update,
// which meets the same failure in record order. Given up unless finished.
class StreamedBuild {
 public:
  // Nothing when a build of `expected` records is not written in parts, or
  // cannot be started. `prose_ranges` and `options` as for update; its
  // progress is reported from finish on.
  static std::unique_ptr<StreamedBuild> start(std::string_view vault_root, std::size_t expected,
                                              ProseRangesFn prose_ranges, BuildOptions options);
  StreamedBuild(const StreamedBuild&) = delete;
  StreamedBuild& operator=(const StreamedBuild&) = delete;
  ~StreamedBuild();

  // Record `at` of the listing; on any thread, once per place.
  void give(std::size_t at, const types::ParsedFile& record);
  // Called once the records are final, on the index at <vault root>/.skav/search,
  // where nothing else has been built meanwhile.
  std::optional<BuildReport> finish(const std::vector<types::ParsedFile>& files);

  struct State;

 private:
  explicit StreamedBuild(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// What a document remembers of the record it was made from: the file's
// modification time, its Merkle root and its page name. A record with
// another fingerprint gets its document made anew.
std::string fingerprint_of(const types::ParsedFile& file);

// Copies of the records holding only what a build reads of them (path,
// page name, time and Merkle root): a build from them gives the index the
// records give.
std::vector<types::ParsedFile> index_records(std::span<const types::ParsedFile> files);

// The state of a list of records: equal for two lists only when a build
// from either gives the same index. Every committed build records it.
std::string state_of(const std::vector<types::ParsedFile>& files);

// The state the index's last committed build recorded; nothing for an index
// that has none (made by an older build, or never completed). "opening
// search index at <dir>" when it cannot be read.
Result<std::optional<std::string>> built_state(const SearchIndex& index);

// The best `limit` documents (at least 1) in descending score order.
// The matches' stored values are read on several threads, those of `crew`
// when given.
Result<std::vector<IndexMatch>> query(const SearchIndex& index, std::string_view query_text, std::size_t limit,
                                      Crew* crew = nullptr);

// The files (by vault path) a reader's search must not see at all: their
// documents neither match nor count in the ranking's figures (document
// count, average length, how many documents hold a term), so the scores
// are those of an index built without them.
using UnseenPaths = std::vector<std::string>;
Result<std::vector<IndexMatch>> query(const SearchIndex& index, std::string_view query_text, std::size_t limit,
                                      const UnseenPaths& unseen, Crew* crew = nullptr);

// The three field handles, or "field '<name>' missing from search schema"
// for the first one the schema lacks.
Result<FieldHandles> resolve_fields(const Schema& schema);

// The slices of `text` that the ranges cover, in order. Ranges lie on
// character boundaries with start <= end; parts beyond the text are cut.
std::vector<std::string_view> prose_slices(std::string_view text, const std::vector<ByteRange>& ranges);

}  // namespace skav::search_index
