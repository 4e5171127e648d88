// The historical index cache: for each snapshotted vault state, the parsed
// page records of that state in `.skav/history/<vault_root_hash>.json`
// (the types::HistoricalIndex document), so past states can be queried
// without re-reading old files.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fs/fs.hpp"
#include "base/function_ref.hpp"
#include "history/jj_backend.hpp"
#include "types/cache.hpp"
#include "types/page.hpp"

namespace skav::history {

// How many cache files the writers keep.
inline constexpr std::size_t kHistoricalIndexKeep = 100;

namespace historical_index {

std::string path(const std::string& vault_root, const std::string& key);
// `.skav/history/<key>.summary`, the compact form beside the JSON file.
std::string summary_path(const std::string& vault_root, const std::string& key);
// `.skav/history/<key>.digest`, what a save compares to tell that the state
// is already stored.
std::string digest_path(const std::string& vault_root, const std::string& key);
// `.skav/history/<key>.isum`, the index summary a state of the newest
// form is kept as (a hard link to it).
std::string linked_path(const std::string& vault_root, const std::string& key);
// The cached files map; nothing when there is no file or it has another
// version; an error when it cannot be read or parsed, or holds a path that
// is not vault-relative.
Result<std::optional<types::FileMap>> load(const std::string& vault_root, const std::string& key);
// Writes the state (a later record with the same path wins) and, for a
// state stored whole, its summary, then prunes the directory to the `keep` newest ".json" files by
// last-write time; a pruned file's summary and digest go with it. A state
// already stored under `key` with the same records (by its digest, else by
// its summary) is not written again, only made the newest file when it is
// not.
// The records may lack their Merkle leaves when `whole` is given: each
// record written in full is asked of it first.
using WholeRecord = std::function<Result<const types::ParsedFile*>(const types::ParsedFile&)>;
// Where a save may find the records already written: the path of the index
// summary that the index cache wrote for them (once it is in place), or
// nothing. Asked once, when the state is not stored yet; a summary of these
// very records is kept as the state (see linked_path) instead of writing
// them again, and the state kept that way before becomes the change from
// it.
// `records_summary`, given, is the identity of an index summary whose
// records `files` are, as read from it: when the state is kept as a link to
// that very file, the digest kept for the state is theirs, and is not made
// again from the records.
using IndexSummarySource = std::function<std::optional<std::string>()>;
// `kept`, given, names the records of `files` that are, unchanged, those of
// the index summary the load read them from: when that summary is the
// state kept as a link before, only the other records are read back from
// it to make its change.
// The change the newest state kept as a link becomes once the state `key`
// of `files` is linked in its place, made by prepare_linked_change ahead
// of `save`, while the cache is still writing the summary the new state
// is linked to; nothing when there is no such state or it does not read.
// `save` takes it while that state is still the newest link, to the same
// summary file, and makes the change itself otherwise.
struct LinkedChange;
std::shared_ptr<const LinkedChange> prepare_linked_change(const std::string& vault_root, const std::string& key,
                                                          std::span<const types::ParsedFile> files,
                                                          const types::SummaryRecords* kept = nullptr);
Status save(std::size_t keep, const std::string& vault_root, const std::string& key,
            const std::vector<types::ParsedFile>& files, const WholeRecord& whole = {},
            const IndexSummarySource& index_summary = {}, const fs::FileIdentity* records_summary = nullptr,
            const types::SummaryRecords* kept = nullptr, const LinkedChange* early = nullptr);

// Whether the state stored under `key` is kept as a link to the index
// summary `summary` with its digest: save() with that summary as the
// records' own then compares no record and makes no digest.
bool kept_as_summary(const std::string& vault_root, const std::string& key, const fs::FileIdentity& summary);

}  // namespace historical_index

// The links of a past state's lean records, kept apart from the records:
// a reader that only builds the link graph from them need not make a
// record of every link. Most are views into the summary bytes they were
// read from, which the table keeps alive.
class LinkTable {
 public:
  struct Range {
    std::size_t begin = 0, count = 0;
  };
  // The links of one record, in order, as they are read.
  void start() { open_ = links_.size(); }
  void add(std::string_view target, std::string_view raw, bool embed, std::uint32_t line, std::uint32_t column);
  // Heading, block reference and alias of the link added last.
  void add_parts(std::optional<std::string_view> heading, std::optional<std::string_view> block_ref,
                 std::optional<std::string_view> alias);
  Range finish() const { return {open_, links_.size() - open_}; }
  // A record's own links, which the table takes.
  Range take(std::vector<types::WikiLink>&& links);
  // Keeps `bytes`, which links added later point into.
  void keep(std::shared_ptr<const std::string> bytes) { buffers_.push_back(std::move(bytes)); }
  void for_each(Range r, FunctionRef<void(const types::WikiLinkView&)> fn) const;

 private:
  struct Link {
    const char* target;
    const char* raw;
    std::size_t target_size, raw_size;
    std::uint32_t line, column;
    std::uint32_t parts;  // in parts_, or kNoParts
    bool embed;
  };
  static constexpr std::uint32_t kNoParts = UINT32_MAX;
  std::vector<Link> links_;
  std::vector<std::array<std::optional<std::string_view>, 3>> parts_;
  std::vector<std::shared_ptr<const std::string>> buffers_;
  std::deque<std::vector<types::WikiLink>> owned_;  // never moves its elements
  std::size_t open_ = 0;
};

namespace historical_index {

// A past state as lean records, in path order: path, page name, links,
// rule blocks, modification time and the content hash alone of
// file_merkle (no diagnostics, Merkle leaves or sections), with the leaf
// counts of the whole records. A whole state is read from its summary
// while that matches it, else from the state itself; a state stored as
// the change from another through that one's lean records. Nothing and
// errors as for `load`.
struct LeanState {
  std::vector<types::ParsedFile> files;
  std::uint64_t total_leaves = 0;      // merkle_leaves entries
  std::uint64_t dual_hash_leaves = 0;  // of them with tvl_hashes
  // With `split_links`, the records have no links of their own: record
  // i's are links->for_each(link_ranges[i], ...).
  std::shared_ptr<const LinkTable> links;
  std::vector<LinkTable::Range> link_ranges;
};
Result<std::optional<LeanState>> load_lean_state(const std::string& vault_root, const std::string& key,
                                                 bool split_links = false);
// Its records alone.
Result<std::optional<std::vector<types::ParsedFile>>> load_lean(const std::string& vault_root, const std::string& key);

}  // namespace historical_index

// One record of a past state as the history queries read it. A long
// history holds many states of a large vault in memory at once, so a state
// keeps only this much of each page, with the names the queries compare
// without regard to case folded once.
struct StateRecord {
  std::string path;
  std::string page_name;
  std::string page_folded;                    // page_name, lower-cased
  std::vector<std::string> targets_folded;    // each link's target_page, lower-cased, in link order
  std::optional<types::Hash32> content_hash;  // file_merkle's root hash
  friend bool operator==(const StateRecord&, const StateRecord&) = default;
};

class RecordPool;

// The records of one past state, in path order. A state holds its records
// through pointers, so that the states of one load can share the records
// they have in common (a long history of a large vault changes few pages
// from one snapshot to the next): a record is owned by the state or by the
// pool the state keeps alive.
class StateRecords {
  using Items = std::vector<const StateRecord*>;

 public:
  using value_type = StateRecord;
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = StateRecord;
    using difference_type = std::ptrdiff_t;
    using pointer = const StateRecord*;
    using reference = const StateRecord&;
    const_iterator() = default;
    explicit const_iterator(Items::const_iterator it) : it_(it) {}
    const StateRecord& operator*() const { return **it_; }
    const StateRecord* operator->() const { return *it_; }
    const_iterator& operator++() {
      ++it_;
      return *this;
    }
    const_iterator operator++(int) { return const_iterator(it_++); }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;

   private:
    Items::const_iterator it_;
  };

  StateRecords() = default;
  StateRecords(StateRecords&&) noexcept = default;
  StateRecords& operator=(StateRecords&&) noexcept = default;
  // A copy owns copies of every record.
  StateRecords(const StateRecords& o) {
    reserve(o.size());
    for (const StateRecord& r : o) push_back(r);
  }
  StateRecords& operator=(const StateRecords& o) {
    if (this != &o) *this = StateRecords(o);
    return *this;
  }

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const StateRecord& operator[](std::size_t i) const { return *items_[i]; }
  const_iterator begin() const { return const_iterator(items_.begin()); }
  const_iterator end() const { return const_iterator(items_.end()); }
  void reserve(std::size_t n) { items_.reserve(n); }
  void push_back(StateRecord r) { items_.push_back(&own_.emplace_back(std::move(r))); }
  // A record that `owner` holds (a pool, or another state), which this
  // state keeps alive from now on.
  void push_back(const StateRecord* held, const std::shared_ptr<const void>& owner) {
    if (std::find(keep_.begin(), keep_.end(), owner) == keep_.end()) keep_.push_back(owner);
    items_.push_back(held);
  }
  // Records [begin, end) of `from`, held as `from` holds them, with
  // `owner` (which keeps `from` alive) kept alive from now on.
  void append_held(const StateRecords& from, std::size_t begin, std::size_t end,
                   const std::shared_ptr<const void>& owner) {
    if (begin >= end) return;
    if (std::find(keep_.begin(), keep_.end(), owner) == keep_.end()) keep_.push_back(owner);
    items_.insert(items_.end(), from.items_.begin() + static_cast<std::ptrdiff_t>(begin),
                  from.items_.begin() + static_cast<std::ptrdiff_t>(end));
  }
  // By the records' contents, not by who holds them.
  friend bool operator==(const StateRecords& a, const StateRecords& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

  // The state's links as its link graph counts them (links to attachments
  // left out, by today's attachment list), when the loader has counted
  // them; nothing otherwise. Noted once by the loader, before the state is
  // shared.
  std::optional<std::uint64_t> graph_links() const { return graph_links_; }
  void note_graph_links(std::uint64_t n) const { graph_links_ = n; }

 private:
  mutable std::optional<std::uint64_t> graph_links_;
  Items items_;
  std::deque<StateRecord> own_;  // never moves its elements
  std::vector<std::shared_ptr<const void>> keep_;
};
StateRecords state_records(const std::vector<types::ParsedFile>& files);

// The records met while reading the states of one load, so that a record
// equal to one read before is shared rather than held again. Safe to use
// from several threads at once; its records live as long as it does.
class RecordPool {
 public:
  RecordPool();
  ~RecordPool();
  RecordPool(const RecordPool&) = delete;
  RecordPool& operator=(const RecordPool&) = delete;
  // A record with this path and content hash, if one was added; the caller
  // checks the rest of it.
  const StateRecord* find(std::string_view path, const types::Hash32& hash) const;
  // The pooled record equal to `r` (which must have a content hash),
  // adding `r` when there is none.
  const StateRecord* share(StateRecord r);

 private:
  struct Shard;
  std::unique_ptr<Shard[]> shards_;
};

namespace historical_index {
// The cached state as the history queries read it, by the same road as
// load_lean.
// With a pool, records equal to ones already pooled are shared.
Result<std::optional<StateRecords>> load_state(const std::string& vault_root, const std::string& key,
                                               const std::shared_ptr<RecordPool>& pool = nullptr);
}  // namespace historical_index

// One element per snapshot, in list order: the records of its cached state
// (read by load_lean), or null (no root hash in the description, no cache
// file, or one that does not read). A state is shared, not copied, between
// the snapshots that record it, and read once; records equal between
// states are held once.
using State = std::shared_ptr<const StateRecords>;
using SnapshotStates = std::vector<State>;
SnapshotStates load_snapshot_files(const std::vector<SnapshotInfo>& snapshots, const std::string& vault_root);
// Notes on each state that has none its link count as its link graph
// has it: links to one of today's attachments (and to no page of the
// state) left out. What load_snapshot_files does for the states it reads.
void note_graph_links(const std::vector<State>& states, const std::string& vault_root);
// The same, as the history commands and the web history jobs name it: the
// one state every snapshot query reads.
inline SnapshotStates snapshot_parsed_files(const std::string& vault_root, const std::vector<SnapshotInfo>& snapshots) {
  return load_snapshot_files(snapshots, vault_root);
}

}  // namespace skav::history
