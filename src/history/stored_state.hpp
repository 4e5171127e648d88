#pragma once

// The forms a stored state file takes, shared by the code that saves
// states and the code that reads them back.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <map>
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "history/historical_index.hpp"
#include "history/state_summary.hpp"
#include "types/cache.hpp"
#include "types/index_summary.hpp"

namespace skav::history {

// The states are written compact and compressed; a store written before
// holds them as plain pretty JSON, which reads as well.
inline constexpr int kCompressionLevel = 3;
// A whole state is mostly Merkle hashes in hex, which no level packs much
// below half: level 1 is the fastest and here no larger than 3.
inline constexpr int kWholeStateLevel = 1;
// Records in each frame of a whole state; the frames are compressed side
// by side.
inline constexpr std::size_t kRecordsPerFrame = 256;
// Far above the state of any vault; a frame that claims more is refused
// rather than unpacked.
inline constexpr std::size_t kMaxStateBytes = std::size_t{4} << 30;

// A state may be stored as the change from an earlier stored state (its
// base), since consecutive states of a large vault differ in a few pages:
// the magic, the length of the chain of bases behind it, the base's key,
// then one zstd frame. A base is never pruned while a kept state still
// needs it.
//
// The frame of the second form holds only what changed: the paths that
// went, the records kept from the base with another modification time
// (path and the bits of the seconds the JSON form holds), then a compact
// JSON document of the records that are new or changed. The first form
// listed every kept record with its time, and still reads.
inline constexpr std::string_view kDeltaMagic = "SKAVHSD2";
inline constexpr std::string_view kDeltaMagicV1 = "SKAVHSD1";
// Past this many bases a state is stored whole, which bounds the files a
// read opens.
inline constexpr std::uint64_t kMaxDeltaDepth = 32;
// A state that shares less than this share of its records with its base
// is stored whole.
inline constexpr double kMinSharedShare = 0.5;

struct DeltaHead {
  bool listed = false;  // the first form, which lists every kept record
  std::uint64_t depth = 0;
  std::string base;
  std::string_view body;  // the zstd frame
};

// The head of a delta; nothing when `bytes` are not one.
inline std::optional<DeltaHead> delta_head(std::string_view bytes) {
  DeltaHead h;
  if (bytes.starts_with(kDeltaMagicV1)) h.listed = true;
  else if (!bytes.starts_with(kDeltaMagic)) return std::nullopt;
  bytes::Reader r(bytes.substr(kDeltaMagic.size()));
  h.depth = r.varint();
  h.base = std::string(r.string());
  if (!r.ok()) return std::nullopt;
  h.body = bytes.substr(bytes.size() - r.remaining());
  return h;
}

inline bool is_delta_file(std::string_view head) {
  return head.starts_with(kDeltaMagic) || head.starts_with(kDeltaMagicV1);
}

// A state may also be kept as a hard link (`<key>.isum`) to the index
// summary that the index cache wrote for the same records, the state file
// holding the magic and the key alone. The cache only ever replaces its
// summary whole, by a rename, so the link keeps the bytes the state was
// stored with; the records are held once for both stores. Only the newest
// state is kept so: once a newer one is linked, the one before becomes the
// change from it (or whole), so that no summary the cache has since
// replaced is kept alive.
inline constexpr std::string_view kLinkMagic = "SKAVHSL1";

inline bool is_link_file(std::string_view head) { return head.starts_with(kLinkMagic); }

inline std::string link_file(const std::string& key) {
  bytes::Writer w;
  w.raw(kLinkMagic);
  w.string(key);
  return std::move(w.out);
}

inline std::uint64_t time_bits(types::FileTime t) {
  const double seconds = types::file_time_to_seconds(t);
  std::uint64_t bits = 0;
  static_assert(sizeof seconds == sizeof bits);
  std::memcpy(&bits, &seconds, sizeof bits);
  return bits;
}

inline std::optional<types::FileTime> time_of_bits(std::uint64_t bits) {
  double seconds = 0;
  std::memcpy(&seconds, &bits, sizeof seconds);
  return types::file_time_from_seconds(seconds);
}

// A delta's frame, read: what to take from the base and what replaces it.
struct DeltaBody {
  // The bytes the views below point into; a vector, so that moving the
  // body never moves them (a short string would).
  std::vector<char> plain;
  std::vector<std::string_view> removed;                            // second form
  std::vector<std::pair<std::string_view, types::FileTime>> times;  // kept (first form) or retimed records
  types::FileMap changed;
};

inline bool is_key_text(std::string_view key) {
  return !key.empty() && key.size() <= 128 &&
         std::all_of(key.begin(), key.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

inline Error damaged_delta(const std::string& file) { return Error(fmt::format("damaged state file {}", file)); }

namespace historical_index {

// The summary a state file of the link form names; nothing when `bytes`
// are not the link form for `key`, or the linked summary is missing,
// damaged or of other records.
std::optional<types::IndexSummary> open_linked(const std::string& vault_root, const std::string& key,
                                               std::string_view bytes);

Result<DeltaBody> read_delta_body(const std::string& file, const DeltaHead& head);

// A lean record with the leaf counts of the whole record it came from,
// and where its links are when a table holds them.
struct LeanEntry {
  types::ParsedFile file;
  summary::LeafCounts leaves;
  LinkTable::Range links;
};
using LeanMap = std::map<std::string, LeanEntry>;

// The lean records of a linked index summary; nothing when it turns out
// damaged.
std::optional<LeanMap> linked_lean(types::IndexSummary& linked, LinkTable* table);

// The stored state as lean records. A whole state is read from its
// summary while that matches it and is of the form that keeps every lean
// field, else from the state itself; a delta from its base's lean records
// and its own changes, without the base's whole records. `summarised` tells
// whether a whole state came from its summary. With `heal` (for writers),
// a whole state read without a summary of this form gets one, so that
// later reads through it need not parse it.
Result<std::optional<LeanMap>> lean_hops(const std::string& vault_root, const std::string& key, std::uint64_t hops,
                                         bool* summarised = nullptr, bool heal = false, LinkTable* table = nullptr);

// Writes the summary of a whole state's `records` for the file as it now
// is. The summary only speeds up readers: when it cannot be written, a
// stale one no longer matches the state and readers fall back to it.
void write_summary(const std::string& vault_root, const std::string& key,
                   const std::vector<const types::ParsedFile*>& records);

}  // namespace historical_index

}  // namespace skav::history
