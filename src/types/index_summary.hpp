// The compact summary stored beside the index cache
// (`.skav/index.summary`): the same document as `.skav/index.json` in a
// binary form that loads several times faster, with each record split into
// the part the report commands read (path, page name, links, rule blocks,
// time, root hash) and the rest (diagnostics, Merkle leaves, sections and
// rule leaves), so that a reader that needs only the first part never
// reads or builds the second.
//
// The summary is a cache of the JSON file, never a source of truth. It
// carries the JSON file's identity (size, device, inode, modification and
// change times) from when both were written, and is used only while that
// identity still holds; checksums guard its bytes. An older cache without
// a summary, a JSON file written by another tool, or a damaged or stale
// summary leaves the reader with the JSON file, so results never depend on
// whether a summary was there. It is written only where the JSON file is.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs/fs.hpp"
#include "base/function_ref.hpp"
#include "types/cache.hpp"
#include "types/file_bytes.hpp"
#include "types/page.hpp"

namespace skav::types {

// What a reader needs of the cached records.
enum class RecordParts : std::uint8_t {
  Whole,
  // path, page_name, tvl_blocks, mtime, and file_merkle with its root
  // hash alone; no diagnostics, Merkle leaves, sections or rule leaves. The
  // links stay in the summary (IndexSummary::for_each_link), so a reader
  // that only builds the link graph never makes records of them.
  Lean,
  // Lean, with the diagnostics, sections and rule leaves of Whole: all
  // but the Merkle leaves, whose counts the summary keeps. For the checks,
  // which read leaves only to resolve the sources a grounding names.
  Outline,
  // Whole but the Merkle leaves, whose counts the summary keeps; the links
  // are in the records. For a re-index, which writes leaves only for the
  // records whose stored text it cannot copy.
  Leafless,
};

class IndexSummary {
 public:
  // <vault root>/.skav/index.summary
  static std::string file_path(const std::string& vault_root);

  // Where a record's value stands in index.json: its byte offset and
  // length.
  struct JsonRange {
    std::uint64_t offset = 0, length = 0;
  };

  // A summary made but not yet in place: its bytes wait in a temporary
  // file for the ranges of the records in the index.json being written and
  // that file's identity, known once it is in place.
  struct Staged {
    std::optional<fs::StagedFile> file;  // nothing: no summary can be kept
    std::size_t records = 0;
    std::string front;  // its checksum takes in the header
    std::uint64_t rest_length = 0, rest_sum = 0;
  };

  // The summary of the index.json being written, from `records` (unique
  // paths in byte order) and its root hash. A record that would not read
  // back from the JSON text exactly as it stands (text that is not UTF-8,
  // a path the reader refuses) means no summary at all. With `old`, a
  // record flagged in `copy` (one flag per record) that `old` holds is
  // copied from it as it stands: it is that record, though it may lack its
  // Merkle leaves.
  static Staged stage(const std::string& vault_root, const std::vector<const ParsedFile*>& records,
                      const std::optional<std::string>& vault_root_hash, const AttachmentList& attachments = {},
                      const IndexSummary* old = nullptr, const std::vector<bool>* copy = nullptr);
  // Puts the staged summary in place once index.json is, with one range
  // per record (in the records' order). Without a summary to keep, or when
  // writing fails, the old one is removed and false returned: failing is
  // not an error, since a stale summary no longer matches the JSON file.
  static bool commit(const std::string& vault_root, Staged& staged, const std::vector<JsonRange>& ranges);

  // The summary while it matches index.json; nothing when either is
  // missing, or the summary is stale or damaged.
  static std::optional<IndexSummary> open(const std::string& vault_root);
  // A summary file on its own, whatever index.json now is (a hard link the
  // history keeps to a summary since replaced); nothing when it is
  // missing or damaged.
  static std::optional<IndexSummary> open_file(const std::string& path);

  IndexSummary(IndexSummary&&) noexcept;
  IndexSummary& operator=(IndexSummary&&) noexcept;
  ~IndexSummary();

  // The whole document with records of the given parts; nothing when the
  // summary turns out damaged, or when `stop` is set before it is read.
  std::optional<CacheIndex> document(RecordParts parts, const std::atomic<bool>* stop = nullptr);

  // What a walk asks of the record at `entry` before any record is read:
  // its path, time and whether it has a Merkle summary, as the head holds
  // them; nothing when the head does not read. Safe on several threads at
  // once, beside document().
  struct Stamp {
    std::string_view path;
    FileTime mtime{};
    bool merkle = false;
  };
  std::optional<Stamp> stamp(std::size_t entry) const;

  // The lean records at `entries` (see RecordParts::Lean) with their
  // diagnostics, over the records of `out` in that order, read on several threads; their
  // links stay here (link_count, for_each_link). False when the summary
  // turns out damaged. `links` is set to the links of them all.
  // `out` holds as many records as `entries`, which are read over.
  bool lean_records(const std::vector<std::size_t>& entries, std::vector<ParsedFile>& out, std::uint64_t& links);
  // Reads and checks the rest part now, ahead of the read that needs it;
  // false when it is damaged.
  bool read_rests() { return load_rests(); }

  // Fills in what a lean read left out of `record`, a lean record of this
  // summary; false when the summary holds no such path or is damaged.
  bool complete(ParsedFile& record);

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  // The lean record at `entry` (its head alone: path, name, time, root
  // hash, links and rule blocks), read on its own; nothing when its bytes
  // do not read. Safe on several threads at once.
  std::optional<ParsedFile> lean_record(std::size_t entry) const;

  // The place of the record of `path`, npos when there is none.
  std::size_t position(std::string_view path) const;
  // The same, looked for first at `hint`, then by a search that changes
  // nothing: several threads may ask at once. A caller going through
  // records in path order finds most at the entry after the last found.
  std::size_t position_near(std::string_view path, std::size_t hint) const;
  // The links of the record at `entry`, once a lean read has checked them.
  std::size_t link_count(std::size_t entry) const;
  void for_each_link(std::size_t entry, FunctionRef<void(const WikiLinkView&)> fn) const;

  struct LeafCounts {
    std::uint64_t total = 0;      // merkle_leaves entries
    std::uint64_t dual_hash = 0;  // of them with tvl_hashes
  };
  // The document's vault_root_hash.
  const std::optional<std::string>& vault_root_hash() const { return vault_root_hash_; }
  // The document's attachment list, as document() gives it.
  const AttachmentList& attachments() const { return attachments_; }

  // Where the record at `entry` stands in index.json; nothing for a
  // summary of an older build, which kept no ranges, or a damaged one.
  std::optional<JsonRange> json_range(std::size_t entry) const;
  // The number of records.
  std::size_t size() const { return entries_.size(); }
  // The identity of the file this summary was read from, as it is now.
  std::optional<fs::FileIdentity> file_identity() const;

  // The leaf counts of the record of `path`.
  std::optional<LeafCounts> leaf_counts(std::string_view path) const;
  // True when the records, in order, are the summary's by their paths,
  // page names, modification times (as the JSON form holds them), root
  // hashes and link counts, without reading the records whole.
  bool holds(const std::vector<const ParsedFile*>& records) const;
  // Those of the record at `entry`.
  LeafCounts leaf_counts_at(std::size_t entry) const { return entries_[entry].leaves; }

  // The stored bytes of the record of `path`, for a summary written anew
  // that holds the same record; nothing when there is none or the second
  // part was not read and checked by an earlier read.
  struct StoredRecord {
    std::string_view head, rest;
    LeafCounts leaves;
  };
  std::optional<StoredRecord> stored(std::string_view path) const;
  // The same at position_near(path, hint), which `entry` is set to.
  std::optional<StoredRecord> stored_near(std::string_view path, std::size_t hint, std::size_t& entry) const;

 private:
  struct Entry {
    std::uint64_t head = 0;   // offset in the front part
    std::uint64_t rest = 0;   // offset in the rest part
    std::uint64_t links = 0;  // offset of the links in the head, set by a lean read
    LeafCounts leaves;
  };
  IndexSummary() = default;
  // `stamp`: the words of the index.json identity the summary must carry,
  // or null.
  static std::optional<IndexSummary> open_path(const std::string& path, const std::uint64_t* stamp);
  bool load_rests();
  bool load_ranges() const;
  std::size_t find(std::string_view path) const;  // entries_.size() when absent
  std::size_t search(std::string_view path) const;
  void make_path_table() const;
  std::string_view head_of(std::size_t i) const;
  std::string_view rest_of(std::size_t i) const;
  std::string_view path_of(std::size_t i) const;
  std::string_view links_of(std::size_t i) const;

  int fd_ = -1;
  std::uint64_t rest_offset_ = 0, rest_length_ = 0, rest_sum_ = 0;
  std::uint64_t ranges_offset_ = 0, ranges_sum_ = 0;  // ranges_offset_ 0: none kept
  std::uint32_t version_ = 0;
  std::optional<std::string> vault_root_hash_;
  AttachmentList attachments_;
  FileBytes front_;
  std::uint64_t heads_begin_ = 0;
  std::vector<Entry> entries_;
  FileBytes rests_;
  bool rests_loaded_ = false, rests_bad_ = false;
  // Read on first use, by one thread at a time as all of this class.
  mutable FileBytes ranges_;
  mutable bool ranges_loaded_ = false, ranges_bad_ = false;
  // A table of the entries by their paths' hashes (entry + 1, 0 when
  // free), made once enough lookups show it pays: callers look up every
  // record, in an order of their own.
  mutable std::vector<std::uint32_t> by_path_;
  mutable std::size_t searches_ = 0;
  bool links_checked_ = false;
  bool records_checked_ = false;  // every head and rest read back by document()
};

// The index cache for a reader that needs `parts` of its records: from the
// summary while it matches index.json, else from index.json itself (whole
// records), with the same results and errors as CacheIndex::load_document.
// `summary` is kept for a lean read, to complete its records later.
struct IndexRead {
  CacheIndex doc;
  std::optional<IndexSummary> summary;
  // For a Whole read: the summary its records were made from, which a save
  // of the same records copies from (their text's place in index.json, their
  // bytes) rather than reading index.json through.
  std::optional<IndexSummary> made_from;
};
Result<std::optional<IndexRead>> read_index_cache(const std::string& vault_root, RecordParts parts);

}  // namespace skav::types
