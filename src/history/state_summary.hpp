// The compact summary stored beside each historical index file
// (`.skav/history/<hash>.summary`): per record only what the history
// queries and the lean reads of a past state take (path, page name, the
// links' targets and positions, the file's content hash, its time, leaf
// counts and rule blocks), in a small binary form that loads an order of
// magnitude faster than the full JSON state.
//
// A summary is a cache of its JSON file, never a source of truth: it
// carries the JSON file's identity (size, modification time, inode) at the
// time it was written, and a reader uses it only while that identity still
// holds. Anything else (an older store without summaries, a JSON file
// rewritten by another writer, a damaged summary) falls back to the JSON.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history/historical_index.hpp"
#include "types/page.hpp"

namespace skav::history::summary {

// The identity of the JSON file a summary was made from.
struct Stamp {
  std::uint64_t size = 0;
  std::uint64_t inode = 0;
  std::int64_t mtime_sec = 0;
  std::uint32_t mtime_nsec = 0;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

// The file's current identity; nothing when it cannot be read.
std::optional<Stamp> stamp_of(const std::string& path);

// The summary bytes of `files` made from the JSON file with `stamp`.
std::string encode(const Stamp& stamp, const std::vector<const types::ParsedFile*>& files);
// The same, compressed, as the store writes it; every reader below takes
// either form.
std::string stored_form(const Stamp& stamp, const std::vector<const types::ParsedFile*>& files);

struct LeafCounts {
  std::uint64_t total = 0;      // merkle_leaves entries
  std::uint64_t dual_hash = 0;  // of them with tvl_hashes
  friend bool operator==(const LeafCounts&, const LeafCounts&) = default;
};

struct Decoded {
  Stamp stamp;
  // Lean records: path, page_name, links (target_page, raw_target,
  // is_embed, line, column) and file_merkle (root_hash only); when
  // `complete`, also mtime and tvl_blocks, with each record's leaf counts
  // in `leaves` (a summary of the first form has none of these).
  std::vector<types::ParsedFile> files;
  std::vector<LeafCounts> leaves;
  bool complete = false;
  // With a link table, the records' links go there instead, one range
  // per record.
  std::vector<LinkTable::Range> link_ranges;
};
// Nothing when the bytes are not a summary of this format, are cut short,
// or hold a path that is not vault-relative.
std::optional<Decoded> decode(std::string_view bytes, LinkTable* links = nullptr);

// A summary read straight into the records of a past state, without the
// page records in between.
struct DecodedState {
  Stamp stamp;
  StateRecords records;
};
// With a pool, a record equal to a pooled one is shared instead of built,
// and new records with a content hash are added to it.
std::optional<DecodedState> decode_state(std::string_view bytes, const std::shared_ptr<RecordPool>& pool = nullptr);

}  // namespace skav::history::summary
