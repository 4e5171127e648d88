#include "history/historical_index.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/bytes.hpp"
#include "base/compress/compress.hpp"
#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "base/fs/state_file.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/parallel.hpp"
#include "base/text/text.hpp"
#include "base/text/utf8.hpp"
#include "history/core.hpp"
#include "history/state_summary.hpp"
#include "merkle/blake3.hpp"
#include "base/json/json.hpp"
#include "types/cache.hpp"
#include "types/index_summary.hpp"
#include "types/state_dir.hpp"

namespace skav::history {

namespace {

struct VersionOnly {
  std::optional<std::uint64_t> version;
};
constexpr auto json_shape(json::Of<VersionOnly>) {
  return json::record<VersionOnly>("HistoricalIndex", json::field("version", &VersionOnly::version));
}

// The states are written compact and compressed; a store written before
// holds them as plain pretty JSON, which reads as well.
constexpr int kCompressionLevel = 3;
// A whole state is mostly Merkle hashes in hex, which no level packs much
// below half: level 1 is the fastest and here no larger than 3.
constexpr int kWholeStateLevel = 1;
// Records in each frame of a whole state; the frames are compressed side
// by side.
constexpr std::size_t kRecordsPerFrame = 256;
// Far above the state of any vault; a frame that claims more is refused
// rather than unpacked.
constexpr std::size_t kMaxStateBytes = std::size_t{4} << 30;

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
constexpr std::string_view kDeltaMagic = "SKAVHSD2";
constexpr std::string_view kDeltaMagicV1 = "SKAVHSD1";
// Past this many bases a state is stored whole, which bounds the files a
// read opens.
constexpr std::uint64_t kMaxDeltaDepth = 32;
// A state that shares less than this share of its records with its base
// is stored whole.
constexpr double kMinSharedShare = 0.5;

struct DeltaHead {
  bool listed = false;  // the first form, which lists every kept record
  std::uint64_t depth = 0;
  std::string base;
  std::string_view body;  // the zstd frame
};

// The head of a delta; nothing when `bytes` are not one.
std::optional<DeltaHead> delta_head(std::string_view bytes) {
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

bool is_delta_file(std::string_view head) { return head.starts_with(kDeltaMagic) || head.starts_with(kDeltaMagicV1); }

// A state may also be kept as a hard link (`<key>.isum`) to the index
// summary that the index cache wrote for the same records, the state file
// holding the magic and the key alone. The cache only ever replaces its
// summary whole, by a rename, so the link keeps the bytes the state was
// stored with; the records are held once for both stores. Only the newest
// state is kept so: once a newer one is linked, the one before becomes the
// change from it (or whole), so that no summary the cache has since
// replaced is kept alive.
constexpr std::string_view kLinkMagic = "SKAVHSL1";

bool is_link_file(std::string_view head) { return head.starts_with(kLinkMagic); }

std::string link_file(const std::string& key) {
  bytes::Writer w;
  w.raw(kLinkMagic);
  w.string(key);
  return std::move(w.out);
}

std::uint64_t time_bits(types::FileTime t) {
  const double seconds = types::file_time_to_seconds(t);
  std::uint64_t bits = 0;
  static_assert(sizeof seconds == sizeof bits);
  std::memcpy(&bits, &seconds, sizeof bits);
  return bits;
}

std::optional<types::FileTime> time_of_bits(std::uint64_t bits) {
  double seconds = 0;
  std::memcpy(&seconds, &bits, sizeof seconds);
  return types::file_time_from_seconds(seconds);
}

// A delta's frame, read: what to take from the base and what replaces it.
struct DeltaBody {
  // The bytes the views below point into; a vector, so that moving the
  // body never moves them (a short string would).
  std::vector<char> plain;
  std::vector<std::string_view> removed;                      // second form
  std::vector<std::pair<std::string_view, types::FileTime>> times;  // kept (first form) or retimed records
  types::FileMap changed;
};

bool is_key_text(std::string_view key) {
  return !key.empty() && key.size() <= 128 &&
         std::all_of(key.begin(), key.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

Error damaged_delta(const std::string& file) { return Error(fmt::format("damaged state file {}", file)); }

}  // namespace

namespace historical_index {

std::string path(const std::string& vault_root, const std::string& key) {
  return fmt::format("{}/.skav/history/{}.json", vault_root, key);
}

std::string summary_path(const std::string& vault_root, const std::string& key) {
  return fmt::format("{}/.skav/history/{}.summary", vault_root, key);
}

std::string digest_path(const std::string& vault_root, const std::string& key) {
  return fmt::format("{}/.skav/history/{}.digest", vault_root, key);
}

std::string linked_path(const std::string& vault_root, const std::string& key) {
  return fmt::format("{}/.skav/history/{}.isum", vault_root, key);
}

namespace {

// The summary a state file of the link form names; nothing when `bytes`
// are not the link form for `key`, or the linked summary is missing,
// damaged or of other records.
std::optional<types::IndexSummary> open_linked(const std::string& vault_root, const std::string& key,
                                               std::string_view bytes) {
  if (bytes != link_file(key)) return std::nullopt;
  auto linked = types::IndexSummary::open_file(linked_path(vault_root, key));
  if (!linked || linked->vault_root_hash() != key) return std::nullopt;
  return linked;
}

Result<std::optional<types::FileMap>> load_hops(const std::string& vault_root, const std::string& key,
                                                std::uint64_t hops);

Result<DeltaBody> read_delta_body(const std::string& file, const DeltaHead& head) {
  // Frames are read into one buffer per thread: a history holds many, and
  // fresh room for each costs more than the decoding. The body keeps only
  // the few bytes its lists point into.
  thread_local std::string scratch;
  if (auto done = compress::zstd_decompress_into(head.body, kMaxStateBytes, scratch); !done)
    return fail(std::move(done.error()));
  DeltaBody out;
  bytes::Reader r(scratch);
  if (!head.listed) {
    const std::uint64_t removed = r.varint();
    for (std::uint64_t i = 0; i < removed && r.ok(); ++i) out.removed.push_back(r.string());
  }
  const std::uint64_t timed = r.varint();
  for (std::uint64_t i = 0; i < timed && r.ok(); ++i) {
    const std::string_view p = r.string();
    const auto mtime = time_of_bits(r.u64());
    if (!r.ok() || !mtime) return fail(damaged_delta(file));
    out.times.emplace_back(p, *mtime);
  }
  const std::string_view changed = r.string();
  if (!r.ok() || !r.at_end()) return fail(damaged_delta(file));
  // The lists lie before the changed records: keep that part, and point
  // the lists into the copy.
  out.plain.assign(scratch.cbegin(), scratch.cbegin() + (changed.data() - scratch.data()));
  const auto moved = [&](std::string_view v) {
    return std::string_view(out.plain.data() + (v.data() - scratch.data()), v.size());
  };
  for (std::string_view& v : out.removed) v = moved(v);
  for (auto& [p, t] : out.times) p = moved(p);
  auto parsed = types::HistoricalIndex::from_json(changed);
  if (!parsed) return fail(parsed.error().to_error());
  out.changed = std::move(parsed->files);
  return out;
}

// Turns the base's records (a map by path) into the delta's state in place.
// `time_of` gives a record's modification time to set; `put` enters a
// changed record.
template <class Map, class TimeOf, class Put>
Status apply_body(Map& out, const std::string& file, const DeltaHead& head, DeltaBody& body, TimeOf time_of, Put put) {
  if (head.listed) {
    // Kept records take their new times, the others go; both run in path
    // order.
    auto at = out.begin();
    for (const auto& [p, mtime] : body.times) {
      while (at != out.end() && std::string_view(at->first) < p) at = out.erase(at);
      if (at == out.end() || at->first != p) return fail(damaged_delta(file));
      time_of(at->second) = mtime;
      ++at;
    }
    out.erase(at, out.end());
  } else {
    for (std::string_view p : body.removed) {
      const auto it = out.find(std::string(p));
      if (it == out.end()) return fail(damaged_delta(file));
      out.erase(it);
    }
    for (const auto& [p, mtime] : body.times) {
      const auto it = out.find(std::string(p));
      if (it == out.end()) return fail(damaged_delta(file));
      time_of(it->second) = mtime;
    }
  }
  for (auto& [p, f] : body.changed) put(out, p, std::move(f));
  return {};
}

// The state a delta holds, over its base's records.
Result<std::optional<types::FileMap>> apply_delta(const std::string& vault_root, const std::string& file,
                                                  const DeltaHead& head, std::uint64_t hops) {
  // A chain longer than any writer makes is a loop or damage.
  if (hops > kMaxDeltaDepth + 1 || !is_key_text(head.base)) return fail(damaged_delta(file));
  auto base = load_hops(vault_root, head.base, hops + 1);
  if (!base) return fail(std::move(base.error()));
  // Without its base the state is not stored any more.
  if (!*base) return std::optional<types::FileMap>();
  auto body = read_delta_body(file, head);
  if (!body) return fail(std::move(body.error()));
  Status applied = apply_body(
      **base, file, head, *body, [](types::ParsedFile& f) -> types::FileTime& { return f.mtime; },
      [](types::FileMap& m, const std::string& p, types::ParsedFile&& f) { m.insert_or_assign(p, std::move(f)); });
  if (!applied) return fail(std::move(applied.error()));
  return std::move(*base);
}

Result<std::optional<types::FileMap>> load_hops(const std::string& vault_root, const std::string& key,
                                                std::uint64_t hops) {
  std::string file = path(vault_root, key);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::optional<types::FileMap>();
  auto text = fs::read_existing_state_file(file);
  if (!text) return fail(Error(text.error().chain().back()));
  if (is_link_file(*text)) {
    if (auto linked = open_linked(vault_root, key, *text)) {
      auto doc = linked->document(types::RecordParts::Whole);
      if (!doc) return fail(damaged_delta(file));
      return std::optional<types::FileMap>(std::move(doc->files));
    }
    // A save running meanwhile may just have turned the state into the
    // change from a newer one and dropped its link: read what it is now.
    text = fs::read_existing_state_file(file);
    if (!text) return fail(Error(text.error().chain().back()));
    if (is_link_file(*text)) return fail(damaged_delta(file));
  }
  if (auto head = delta_head(*text)) return apply_delta(vault_root, file, *head, hops);
  if (compress::is_zstd_frame(*text)) {
    auto plain = compress::zstd_decompress(*text, kMaxStateBytes);
    if (!plain) return fail(std::move(plain.error()));
    *text = std::move(*plain);
  }
  auto parsed = types::HistoricalIndex::from_json(*text);
  if (!parsed) {
    // An older format may not read as this one; it counts as not cached.
    auto v = json::from_text<VersionOnly>(*text);
    if (v && v->version && *v->version != types::kCacheVersion) return std::optional<types::FileMap>();
    return fail(parsed.error().to_error());
  }
  if (parsed->version != types::kCacheVersion) return std::optional<types::FileMap>();
  return std::optional<types::FileMap>(std::move(parsed->files));
}

}  // namespace

Result<std::optional<types::FileMap>> load(const std::string& vault_root, const std::string& key) {
  return load_hops(vault_root, key, 0);
}

namespace {

// A lean record with the leaf counts of the whole record it came from,
// and where its links are when a table holds them.
struct LeanEntry {
  types::ParsedFile file;
  summary::LeafCounts leaves;
  LinkTable::Range links;
};
using LeanMap = std::map<std::string, LeanEntry>;

LeanEntry lean_entry(types::ParsedFile&& f, LinkTable* table = nullptr) {
  LeanEntry e;
  e.leaves.total = f.merkle_leaves.size();
  for (const types::MerkleLeaf& leaf : f.merkle_leaves)
    if (leaf.tvl_hashes) ++e.leaves.dual_hash;
  e.file.path = std::move(f.path);
  e.file.page_name = std::move(f.page_name);
  if (table) e.links = table->take(std::move(f.links));
  else e.file.links = std::move(f.links);
  e.file.tvl_blocks = std::move(f.tvl_blocks);
  e.file.mtime = f.mtime;
  if (f.file_merkle) e.file.file_merkle.emplace().root_hash = f.file_merkle->root_hash;
  return e;
}

// The stored state as lean records. A whole state is read from its
// summary while that matches it and is of the form that keeps every lean
// field, else from the state itself; a delta from its base's lean records
// and its own changes, without the base's whole records. `summarised` tells
// whether a whole state came from its summary.
void write_summary(const std::string& vault_root, const std::string& key,
                   const std::vector<const types::ParsedFile*>& records);

// The lean records of a linked index summary; nothing when it turns out
// damaged.
std::optional<LeanMap> linked_lean(types::IndexSummary& linked, LinkTable* table) {
  auto doc = linked.document(types::RecordParts::Lean);
  if (!doc || doc->files.size() != linked.size()) return std::nullopt;
  LeanMap out;
  std::size_t i = 0;
  for (auto& [p, f] : doc->files) {
    LeanEntry e;
    const auto counts = linked.leaf_counts_at(i);
    e.leaves = {counts.total, counts.dual_hash};
    std::vector<types::WikiLink> links;
    links.reserve(linked.link_count(i));
    linked.for_each_link(i, [&](const types::WikiLinkView& l) { links.push_back(l.record()); });
    e.file = std::move(f);
    if (table) e.links = table->take(std::move(links));
    else e.file.links = std::move(links);
    out.emplace_hint(out.end(), p, std::move(e));
    ++i;
  }
  return out;
}

// With `heal` (for writers), a whole state read without a summary of this
// form gets one, so that later reads through it need not parse it.
Result<std::optional<LeanMap>> lean_hops(const std::string& vault_root, const std::string& key, std::uint64_t hops,
                                         bool* summarised = nullptr, bool heal = false, LinkTable* table = nullptr) {
  using Out = std::optional<LeanMap>;
  if (summarised) *summarised = false;
  const std::string file = path(vault_root, key);
  const auto stamp = summary::stamp_of(file);
  if (!stamp) return Out();
  if (auto head = fs::read_file_head(file, kDeltaMagic.size()); head && is_delta_file(*head)) {
    if (summarised) *summarised = true;
    auto text = fs::read_existing_state_file(file);
    if (!text) return fail(Error(text.error().chain().back()));
    const auto delta = delta_head(*text);
    if (!delta || hops > kMaxDeltaDepth + 1 || !is_key_text(delta->base)) return fail(damaged_delta(file));
    auto base = lean_hops(vault_root, delta->base, hops + 1, nullptr, heal, table);
    if (!base || !*base) return base;
    auto body = read_delta_body(file, *delta);
    if (!body) return fail(std::move(body.error()));
    Status applied = apply_body(
        **base, file, *delta, *body, [](LeanEntry& e) -> types::FileTime& { return e.file.mtime; },
        [table](LeanMap& m, const std::string& p, types::ParsedFile&& f) {
          m.insert_or_assign(p, lean_entry(std::move(f), table));
        });
    if (!applied) return fail(std::move(applied.error()));
    return base;
  }
  if (auto head = fs::read_file_head(file, kLinkMagic.size()); head && is_link_file(*head)) {
    auto text = fs::read_existing_state_file(file);
    if (!text) return fail(Error(text.error().chain().back()));
    if (auto linked = open_linked(vault_root, key, *text)) {
      auto lean = linked_lean(*linked, table);
      if (!lean) return fail(damaged_delta(linked_path(vault_root, key)));
      if (summarised) *summarised = true;
      return Out(std::move(*lean));
    }
    // A save may just have turned it into a change: the full read below
    // reads it as it is now.
  }
  LeanMap out;
  if (auto bytes = fs::read_existing_state_file(summary_path(vault_root, key))) {
    if (auto decoded = summary::decode(*bytes, table); decoded && decoded->complete && decoded->stamp == *stamp) {
      for (std::size_t i = 0; i < decoded->files.size(); ++i) {
        std::string p = decoded->files[i].path;
        const LinkTable::Range links = table ? decoded->link_ranges[i] : LinkTable::Range{};
        out.emplace_hint(out.end(), std::move(p), LeanEntry{std::move(decoded->files[i]), decoded->leaves[i], links});
      }
      if (summarised) *summarised = true;
      return Out(std::move(out));
    }
  }
  auto full = load_hops(vault_root, key, hops);
  if (!full) return fail(std::move(full.error()));
  if (!*full) return Out();
  if (heal && stamp->inode != 0) {
    std::vector<const types::ParsedFile*> records;
    records.reserve((*full)->size());
    for (const auto& [p, f] : **full) records.push_back(&f);
    write_summary(vault_root, key, records);
  }
  for (auto& [p, f] : **full) out.emplace_hint(out.end(), p, lean_entry(std::move(f), table));
  return Out(std::move(out));
}

// The records as the summary keeps them, in the stored map's order (a
// later record with the same path wins).
std::vector<const types::ParsedFile*> stored_order(std::span<const types::ParsedFile> files) {
  std::vector<const types::ParsedFile*> out;
  out.reserve(files.size());
  for (const types::ParsedFile& f : files) out.push_back(&f);
  std::stable_sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->path < b->path; });
  std::vector<const types::ParsedFile*> unique;
  unique.reserve(out.size());
  for (const auto* f : out) {
    if (!unique.empty() && unique.back()->path == f->path) unique.back() = f;
    else unique.push_back(f);
  }
  return unique;
}

bool same_lean(const types::ParsedFile& stored, const types::ParsedFile& f) {
  if (stored.path != f.path || stored.page_name != f.page_name || stored.links.size() != f.links.size()) return false;
  if (stored.file_merkle.has_value() != f.file_merkle.has_value()) return false;
  if (f.file_merkle && stored.file_merkle->root_hash != f.file_merkle->root_hash) return false;
  for (std::size_t i = 0; i < f.links.size(); ++i) {
    const types::WikiLink& a = stored.links[i];
    const types::WikiLink& b = f.links[i];
    if (a.target_page != b.target_page || a.raw_target != b.raw_target || a.is_embed != b.is_embed ||
        a.line != b.line || a.column != b.column)
      return false;
  }
  return true;
}

// What a save compares of a stored state (the fields same_lean looks at),
// as one BLAKE3 digest over the records in stored order. Kept beside the
// state in `<key>.digest` with the state file's identity, so that saving a
// state already stored reads a few dozen bytes instead of the stored
// records. (Files of the first form, a SHA-256 digest, no longer match and
// are written anew.)
constexpr std::string_view kDigestMagic = "SKAVHDG2";

std::optional<types::Hash32> lean_digest(const std::vector<const types::ParsedFile*>& records) {
  // The records are written out in batches side by side, then hashed in
  // order: the hash of a stream is the same however it is cut.
  constexpr std::size_t kBatch = 256;
  std::vector<std::string> parts((records.size() + kBatch - 1) / kBatch);
  parallel_batches(records.size(), kBatch, [&](std::size_t begin, std::size_t end) {
    bytes::Writer w;
    for (std::size_t i = begin; i < end; ++i) {
      const types::ParsedFile* f = records[i];
      w.string(f->path);
      w.string(f->page_name);
      w.byte(f->file_merkle ? 1 : 0);
      if (f->file_merkle) w.raw({reinterpret_cast<const char*>(f->file_merkle->root_hash.bytes.data()), 32});
      w.varint(f->links.size());
      for (const types::WikiLink& l : f->links) {
        w.string(l.target_page);
        w.string(l.raw_target);
        w.byte(l.is_embed ? 1 : 0);
        w.varint(l.line);
        w.varint(l.column);
      }
    }
    parts[begin / kBatch] = std::move(w.out);
  });
  merkle::Hasher hasher;
  bytes::Writer count;
  count.varint(records.size());
  hasher.update(count.out);
  for (const std::string& part : parts) hasher.update(part);
  return hasher.finalize();
}

void put_identity(bytes::Writer& w, const fs::FileIdentity& id) {
  for (std::uint64_t x : fs::identity_words(id)) w.varint(x);
}

// The bytes of a digest file: the state file's identity, then the digest.
std::string digest_file(const fs::FileIdentity& id, const types::Hash32& digest) {
  bytes::Writer w;
  w.raw(kDigestMagic);
  put_identity(w, id);
  w.raw({reinterpret_cast<const char*>(digest.bytes.data()), digest.bytes.size()});
  return std::move(w.out);
}

// Records the digest for the state file as it now is; a digest that cannot
// be written only costs the next save a comparison of the records.
void write_digest(const std::string& vault_root, const std::string& key, const std::optional<types::Hash32>& digest) {
  const std::string file = digest_path(vault_root, key);
  const auto id = fs::file_identity(path(vault_root, key));
  if (!digest || !id) {
    ::unlink(file.c_str());
    return;
  }
  // A cache: a digest lost to a crash only costs a comparison.
  fs::WriteOptions cache;
  cache.durable = false;
  if (!fs::write_file_atomic(file, digest_file(*id, *digest), cache)) ::unlink(file.c_str());
}

// True when the digest kept for `key` was made for the state file as it
// now is and equals `digest`.
bool digest_matches(const std::string& vault_root, const std::string& key, const std::optional<types::Hash32>& digest) {
  if (!digest) return false;
  const auto id = fs::file_identity(path(vault_root, key));
  if (!id || id->inode == 0) return false;
  // Only a plain file of its few bytes is read: a FIFO in its place is
  // never waited on, a huge one never read.
  constexpr std::uint64_t kDigestFileLimit = 256;
  const std::string file = digest_path(vault_root, key);
  auto kept = fs::read_state_file(file, kDigestFileLimit);
  if (!kept || !*kept) return false;
  return **kept == digest_file(*id, *digest);
}

// Writes the summary of a whole state's `records` for the file as it now
// is. The summary only speeds up readers: when it cannot be written, a
// stale one no longer matches the state and readers fall back to it.
void write_summary(const std::string& vault_root, const std::string& key,
                   const std::vector<const types::ParsedFile*>& records) {
  if (auto stamp = summary::stamp_of(path(vault_root, key)))
    (void)fs::write_file_atomic(summary_path(vault_root, key), summary::stored_form(*stamp, records));
}

Status complete_records(std::vector<const types::ParsedFile*>& records, const WholeRecord& whole);

// A summary counts leaves, so records that may lack them are made whole
// first; a record that cannot be leaves the summary unwritten.
void write_whole_summary(const std::string& vault_root, const std::string& key,
                         const std::vector<const types::ParsedFile*>& records, const WholeRecord& whole) {
  std::vector<const types::ParsedFile*> full = records;
  if (complete_records(full, whole)) write_summary(vault_root, key, full);
}

// True when the state stored under `key` is already these records, by
// their lean fields. (The key is the records' root hash, so only another
// parser could have stored other records under it, and the lean fields
// show that.) A whole state read without its summary gets one.
bool already_stored(const std::string& vault_root, const std::string& key,
                    const std::vector<const types::ParsedFile*>& records, const WholeRecord& whole) {
  const auto stamp = summary::stamp_of(path(vault_root, key));
  if (!stamp || stamp->inode == 0) return false;
  bool summarised = false;
  auto lean = lean_hops(vault_root, key, 0, &summarised);
  if (!lean || !*lean || (*lean)->size() != records.size()) return false;
  auto at = (*lean)->begin();
  for (const types::ParsedFile* f : records) {
    if (!same_lean(at->second.file, *f)) return false;
    ++at;
  }
  if (!summarised) write_whole_summary(vault_root, key, records, whole);
  return true;
}

std::optional<std::uint64_t> chain_depth(const std::string& file, std::string* base = nullptr);
bool is_linked(const std::string& vault_root, const std::string& key);

// The digest kept for the state `key` when that state is kept as a link to
// the index summary of identity `summary` and the digest file was made for
// the state file as it now is; nothing otherwise. The cache replaces its
// summary only whole, by a rename, so the same file is the same bytes
// (its change time moves as links to it come and go).
std::optional<types::Hash32> linked_digest(const std::string& vault_root, const std::string& key,
                                           const fs::FileIdentity& summary) {
  const auto link = fs::file_identity(linked_path(vault_root, key));
  if (!link || link->inode == 0 || link->device != summary.device || link->inode != summary.inode ||
      link->size != summary.size || link->mtime_sec != summary.mtime_sec || link->mtime_nsec != summary.mtime_nsec)
    return std::nullopt;
  if (!is_linked(vault_root, key)) return std::nullopt;
  const auto id = fs::file_identity(path(vault_root, key));
  if (!id || id->inode == 0) return std::nullopt;
  constexpr std::uint64_t kDigestFileLimit = 256;
  auto kept = fs::read_state_file(digest_path(vault_root, key), kDigestFileLimit);
  if (!kept || !*kept) return std::nullopt;
  // The file is the state file's identity, then the digest.
  types::Hash32 digest{};
  const std::string form = digest_file(*id, digest);
  const std::size_t prefix = form.size() - digest.bytes.size();
  const std::string_view text(**kept);
  if (text.size() != form.size() || text.substr(0, prefix) != std::string_view(form).substr(0, prefix))
    return std::nullopt;
  std::memcpy(digest.bytes.data(), text.data() + prefix, digest.bytes.size());
  return digest;
}

// Makes the stored state the newest in the directory, as writing it again
// would, so that pruning keeps it; its summary follows the new identity,
// made from `records` (in stored order), which are asked for only then.
// True when it touched the file.
using StoredRecords = FunctionRef<std::vector<const types::ParsedFile*>()>;
bool refresh_stored(const std::string& vault_root, const std::string& key, StoredRecords records,
                    const WholeRecord& whole) {
  const std::string dir = vault_root + "/.skav/history";
  const std::string file = path(vault_root, key);
  struct stat own {};
  if (::stat(file.c_str(), &own) != 0) return false;
  bool newest = true;
  if (auto listed = fs::list_dir(dir)) {
    for (const fs::DirEntry& e : *listed) {
      if (!e.name.ends_with(".json") || e.name == key + ".json") continue;
      struct stat st {};
      if (::stat((dir + "/" + e.name).c_str(), &st) != 0) continue;
      if (st.st_mtim.tv_sec > own.st_mtim.tv_sec ||
          (st.st_mtim.tv_sec == own.st_mtim.tv_sec && st.st_mtim.tv_nsec >= own.st_mtim.tv_nsec))
        newest = false;
    }
  }
  if (newest) return false;
  if (::utimensat(AT_FDCWD, file.c_str(), nullptr, 0) != 0) return false;
  // A linked state reads through the summary it is linked to.
  if (chain_depth(file) == std::optional<std::uint64_t>(0) && !is_linked(vault_root, key))
    write_whole_summary(vault_root, key, records(), whole);
  return true;
}

// The records [begin, end) of the document HistoricalIndex::to_compact_json
// writes, from the records where they are instead of from a map of copies
// of them: with `opens`, the document's start before them, with `closes`,
// its end after them, so that the pieces of consecutive ranges, joined,
// are the document. With `pieces`, the text goes there as it is made, and
// nothing is returned.
Result<std::string> document_piece(const std::string& key, const std::vector<const types::ParsedFile*>& records,
                                   std::size_t begin, std::size_t end, bool opens, bool closes,
                                   compress::ZstdWriter* pieces = nullptr) {
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  json::Writer w(json::Layout::Compact);
  const auto pass_on = [&](std::size_t at_least) {
    if (!pieces || w.failed() || w.text().size() < at_least) return;
    pieces->add(w.text());
    w.clear_text();
  };
  w.begin_object();
  w.key("version");
  w.unsigned_integer(types::kCacheVersion);
  w.key("files");
  w.begin_object();
  if (!opens) {
    // Where the piece before left off, after a record: a stand-in member,
    // dropped, makes the writer put the comma before the next one.
    w.key("");
    w.null();
    w.clear_text();
  }
  for (std::size_t i = begin; i < end; ++i) {
    const types::ParsedFile* f = records[i];
    if (!text::is_valid_utf8(f->path)) w.fail("path contains invalid UTF-8 characters");
    w.key(f->path);
    json::Codec<types::ParsedFile>::write(w, *f);
    pass_on(kPiece);
  }
  if (closes) {
    w.end_object();
    w.key("vault_root_hash");
    json::Codec<std::string>::write(w, key);
    w.end_object();
  }
  if (w.failed()) return fail(Error(w.error_message()));
  pass_on(0);
  return w.take();
}

Result<std::string> compact_document(const std::string& key, const std::vector<const types::ParsedFile*>& records) {
  return document_piece(key, records, 0, records.size(), true, true);
}

struct Stored {
  std::string key;
  std::string path;
  timespec mtime;
};

// The ".json" states of the directory, oldest first; nothing when it
// cannot be listed.
std::optional<std::vector<Stored>> stored_states(const std::string& dir) {
  auto listed = fs::list_dir(dir);
  if (!listed) return std::nullopt;
  std::vector<Stored> out;
  for (const fs::DirEntry& e : *listed) {
    const std::string& name = e.name;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "json") continue;
    std::string p = dir + "/" + name;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) continue;
    out.push_back({name.substr(0, dot), std::move(p), st.st_mtim});
  }
  std::stable_sort(out.begin(), out.end(), [](const Stored& a, const Stored& b) {
    return a.mtime.tv_sec != b.mtime.tv_sec ? a.mtime.tv_sec < b.mtime.tv_sec : a.mtime.tv_nsec < b.mtime.tv_nsec;
  });
  return out;
}

// The length of the chain of bases behind a stored state: 0 for a whole
// one; nothing when its head cannot be read.
std::optional<std::uint64_t> chain_depth(const std::string& file, std::string* base) {
  auto head = fs::read_file_head(file, kDeltaMagic.size() + 16 + 256);
  if (!head) return std::nullopt;
  if (!is_delta_file(*head)) return 0;
  // The head is cut short: the body's frame is not needed here.
  bytes::Reader r(std::string_view(*head).substr(kDeltaMagic.size()));
  const std::uint64_t depth = r.varint();
  const std::string_view b = r.string();
  if (!r.ok()) return std::nullopt;
  if (base) *base = std::string(b);
  return depth;
}

// The records made whole where `whole` is given.
Status complete_records(std::vector<const types::ParsedFile*>& records, const WholeRecord& whole) {
  if (!whole) return {};
  for (const types::ParsedFile*& f : records) {
    auto w = whole(*f);
    if (!w) return fail(std::move(w.error()));
    f = *w;
  }
  return {};
}

// The number of bases a read of the stored state goes through, found by
// following them: the depth in a head is what it was when that state was
// written, and a base may have become a change from a newer state since.
// Nothing when a head cannot be read or the chain is longer than readers
// follow.
std::optional<std::uint64_t> chain_length(const std::string& vault_root, std::string key) {
  for (std::uint64_t n = 0; n <= kMaxDeltaDepth; ++n) {
    std::string base;
    const auto depth = chain_depth(path(vault_root, key), &base);
    if (!depth) return std::nullopt;
    if (*depth == 0) return n;
    key = std::move(base);
  }
  return std::nullopt;
}

// How a record of a state compares with the record of its path in the
// base (null: none there).
enum class Compared : std::uint8_t { Kept, Retimed, Changed };

Compared compare_to_base(const types::ParsedFile* before, const types::ParsedFile& f) {
  if (!before || !before->file_merkle || !same_lean(*before, f)) return Compared::Changed;
  return time_bits(before->mtime) != time_bits(f.mtime) ? Compared::Retimed : Compared::Kept;
}

// What a change from a base holds, each list in stored order.
struct DeltaParts {
  std::vector<const types::ParsedFile*> changed;  // new or changed records
  std::vector<const types::ParsedFile*> retimed;  // kept, with another modification time
  std::vector<std::string_view> removed;          // the base's paths that went
  std::size_t kept = 0;                           // retimed ones among them
  std::size_t records = 0;                        // of the state
};

// The bytes of the change `parts` of the state `key` from the state stored
// under `base_key` behind a chain of `depth` bases, when they share enough
// records; nothing otherwise.
Result<std::optional<std::string>> encode_delta(const std::string& key, const std::string& base_key,
                                                std::uint64_t depth, DeltaParts& parts, const WholeRecord& whole) {
  using Out = std::optional<std::string>;
  if (static_cast<double>(parts.kept) < kMinSharedShare * static_cast<double>(parts.records)) return Out();
  if (Status made = complete_records(parts.changed, whole); !made) return fail(std::move(made.error()));
  auto json = compact_document(key, parts.changed);
  if (!json) return fail(std::move(json.error()));
  bytes::Writer body;
  body.varint(parts.removed.size());
  for (std::string_view p : parts.removed) body.string(p);
  body.varint(parts.retimed.size());
  for (const types::ParsedFile* f : parts.retimed) {
    body.string(f->path);
    body.u64(time_bits(f->mtime));
  }
  body.string(*json);
  auto frame = compress::zstd_compress(body.out, kCompressionLevel);
  if (!frame) return fail(std::move(frame.error()));
  bytes::Writer out;
  out.raw(kDeltaMagic);
  out.varint(depth + 1);
  out.string(base_key);
  out.raw(*frame);
  return Out(std::move(out.out));
}

// The bytes of the state `key` of `records` as the change from `base`, the
// records of the state stored under `base_key` behind a chain of `depth`
// bases (both lists in stored order), when they share enough records;
// nothing otherwise.
Result<std::optional<std::string>> delta_from(const std::string& key,
                                              const std::vector<const types::ParsedFile*>& records,
                                              const std::string& base_key, std::uint64_t depth,
                                              const std::vector<const types::ParsedFile*>& base,
                                              const WholeRecord& whole) {
  // A record whose content hash, name and links are the base's is the
  // base's record (the same bytes parse to the same record), but perhaps
  // for its modification time.
  DeltaParts parts;
  parts.records = records.size();
  auto at = base.begin();
  for (const types::ParsedFile* f : records) {
    for (; at != base.end() && (*at)->path < f->path; ++at) parts.removed.push_back((*at)->path);
    const types::ParsedFile* before = at != base.end() && (*at)->path == f->path ? *at++ : nullptr;
    switch (compare_to_base(before, *f)) {
      case Compared::Changed: parts.changed.push_back(f); break;
      case Compared::Retimed: parts.retimed.push_back(f); [[fallthrough]];
      case Compared::Kept: ++parts.kept; break;
    }
  }
  for (; at != base.end(); ++at) parts.removed.push_back((*at)->path);
  return encode_delta(key, base_key, depth, parts, whole);
}

// The state of `records` as the change from the state stored under
// `base_key`, as delta_from, when that reads and its chain is not too long.
Result<std::optional<std::string>> delta_over(const std::string& vault_root, const std::string& key,
                                              const std::vector<const types::ParsedFile*>& records,
                                              const std::string& base_key, const WholeRecord& whole) {
  using Out = std::optional<std::string>;
  const auto depth = chain_length(vault_root, base_key);
  if (!depth || *depth >= kMaxDeltaDepth) return Out();
  auto lean = lean_hops(vault_root, base_key, 0, nullptr, true);
  if (!lean || !*lean) return Out();
  std::vector<const types::ParsedFile*> base;
  base.reserve((*lean)->size());
  for (const auto& [p, e] : **lean) base.push_back(&e.file);
  return delta_from(key, records, base_key, *depth, base, whole);
}

// The state of `records` as a delta over the newest other stored state,
// as delta_over.
Result<std::optional<std::string>> delta_document(const std::string& vault_root, const std::string& key,
                                                  const std::vector<const types::ParsedFile*>& records,
                                                  const std::vector<Stored>& states, const WholeRecord& whole) {
  for (auto it = states.rbegin(); it != states.rend(); ++it)
    if (it->key != key && is_key_text(it->key)) return delta_over(vault_root, key, records, it->key, whole);
  return std::optional<std::string>();
}

// Writes the state file from `produce`, which hands its bytes to the sink
// in order; a whole state gets a summary of `records` beside it, while a
// delta is read through its base's and needs none.
Status write_state(const std::string& vault_root, const std::string& key,
                   const std::function<Status(const fs::PieceSink&)>& produce,
                   const std::vector<const types::ParsedFile*>& records, bool whole) {
  // Written whole through a temporary file: a reader never sees half a
  // state, and a crash leaves the old file or the new one.
  const std::string file = path(vault_root, key);
  if (auto written = fs::write_file_atomic_pieces(file, produce); !written) return written;
  if (whole) {
    write_summary(vault_root, key, records);
  } else {
    std::error_code ignored;
    std::filesystem::remove(summary_path(vault_root, key), ignored);
  }
  return {};
}

// A whole state, compressed as it is made (a large vault's state is never
// held, as text or compressed), as one zstd frame per run of records: the
// frames in a row read as the one document. A window of frames is made on
// every core at a time and handed to the sink in order, then dropped.
Status write_whole_document(const std::string& key, const std::vector<const types::ParsedFile*>& records,
                            const fs::PieceSink& sink) {
  const std::size_t n = records.size();
  const std::size_t count = std::max<std::size_t>(1, (n + kRecordsPerFrame - 1) / kRecordsPerFrame);
  const std::size_t window = std::size_t{4} * std::max(1u, usable_cores());
  std::vector<std::string> frames;
  std::vector<std::optional<Error>> failed;
  for (std::size_t first = 0; first < count; first += window) {
    const std::size_t m = std::min(window, count - first);
    frames.assign(m, std::string());
    failed.assign(m, std::nullopt);
    parallel_for(m, usable_cores(), [&](std::size_t j) {
      const std::size_t i = first + j;
      compress::ZstdWriter out(kWholeStateLevel);
      const std::size_t begin = i * kRecordsPerFrame;
      auto piece =
          document_piece(key, records, begin, std::min(n, begin + kRecordsPerFrame), i == 0, i + 1 == count, &out);
      auto frame = piece ? out.finish() : Result<std::string>(fail(std::move(piece.error())));
      if (frame) frames[j] = std::move(*frame);
      else failed[j] = std::move(frame.error());
    });
    for (std::size_t j = 0; j < m; ++j) {
      if (failed[j]) return fail(std::move(*failed[j]));
      if (Status s = sink(frames[j]); !s) return s;
      std::string().swap(frames[j]);
    }
  }
  return {};
}

// Rewrites a kept state whose base is about to be pruned as a whole one,
// keeping its last-write time so that pruning order stays as it was. A
// state that no longer reads is left as it is.
void make_whole(const std::string& vault_root, const Stored& state) {
  auto loaded = load(vault_root, state.key);
  if (!loaded || !*loaded) return;
  std::vector<const types::ParsedFile*> records;
  records.reserve((*loaded)->size());
  for (const auto& [p, f] : **loaded) records.push_back(&f);
  const auto produce = [&](const fs::PieceSink& sink) { return write_whole_document(state.key, records, sink); };
  if (!fs::write_file_atomic_pieces(state.path, produce)) return;
  const timespec times[2] = {state.mtime, state.mtime};
  (void)::utimensat(AT_FDCWD, state.path.c_str(), times, 0);
  write_summary(vault_root, state.key, records);
  ::unlink(linked_path(vault_root, state.key).c_str());
}

// True when the state file under `key` is of the link form.
bool is_linked(const std::string& vault_root, const std::string& key) {
  auto head = fs::read_file_head(path(vault_root, key), kLinkMagic.size());
  return head && is_link_file(*head);
}

// Keeps the state of `records` as a link to `source`, an index summary,
// when that holds these records (by their root hash, paths, names, content
// hashes, times and link counts, read from its heads); false, with nothing
// changed, when it does not or cannot be linked. The link goes in place
// before the state file names it.
bool store_linked(const std::string& vault_root, const std::string& key,
                  const std::vector<const types::ParsedFile*>& records, const std::string& source) {
  const std::string link = linked_path(vault_root, key);
  const std::string staged = link + ".new";
  ::unlink(staged.c_str());
  if (::link(source.c_str(), staged.c_str()) != 0) return false;
  const auto drop = [&] {
    ::unlink(staged.c_str());
    return false;
  };
  // The link, not the cache's name, is read from here on: the cache may
  // replace its summary meanwhile.
  auto linked = types::IndexSummary::open_file(staged);
  if (!linked || linked->vault_root_hash() != key || !linked->holds(records)) return drop();
  // The cache wrote its summary durably; the link is made so by the
  // directory sync of the state file's write below.
  if (::rename(staged.c_str(), link.c_str()) != 0) return drop();
  if (!fs::write_file_atomic(path(vault_root, key), link_file(key))) {
    ::unlink(link.c_str());
    return false;
  }
  return true;
}

// Which base records of a change are, unchanged, those of a summary: its
// device and inode, and one flag per base record (in stored order).
struct KnownRecords {
  std::uint64_t device = 0, inode = 0;
  const std::vector<bool>* same = nullptr;
};

// The flags of `kept` for `records`, pointers into `files` in stored order.
struct KnownFlags {
  KnownRecords known;
  std::vector<bool> flags;
};
KnownFlags known_flags(std::span<const types::ParsedFile> files,
                       const std::vector<const types::ParsedFile*>& records, const types::SummaryRecords* kept) {
  KnownFlags out;
  if (!kept || kept->same.size() != files.size()) return out;
  out.flags.resize(records.size());
  for (std::size_t k = 0; k < records.size(); ++k)
    out.flags[k] = kept->same[static_cast<std::size_t>(records[k] - files.data())];
  out.known = {kept->device, kept->inode, nullptr};
  return out;
}

// The change from the state `base` of `base_records` (in stored order)
// that `state`, kept as the link `linked`, becomes; its records are read
// from the summary one at a time and only those that differ from the
// base's are held, as a save has the base's records at hand. Nothing when
// a record does not read or two share a path (the summary is damaged), or
// the change is refused.
std::optional<std::string> change_of_summary(const std::string& vault_root, const Stored& state,
                                             types::IndexSummary& linked, const std::string& base,
                                             const std::vector<const types::ParsedFile*>& base_records,
                                             std::uint64_t base_depth, const KnownRecords& known) {
  const std::size_t n = linked.size();
  std::vector<std::string> paths(n);
  std::vector<Compared> compared(n, Compared::Kept);
  std::vector<std::unique_ptr<types::ParsedFile>> held(n);
  // The base records that are this very summary's own are kept as they
  // are: only the others are read back from it.
  std::vector<char> same(n, 0);
  if (known.same && known.same->size() == base_records.size()) {
    const auto id = linked.file_identity();
    if (id && id->device == known.device && id->inode == known.inode) {
      for (std::size_t k = 0; k < base_records.size(); ++k) {
        if (!(*known.same)[k]) continue;
        const std::size_t i = linked.position(base_records[k]->path);
        if (i == types::IndexSummary::npos) continue;
        same[i] = 1;
        paths[i] = base_records[k]->path;
      }
    }
  }
  const auto in_base = [&](std::string_view p) -> const types::ParsedFile* {
    const auto it = std::lower_bound(base_records.begin(), base_records.end(), p,
                                     [](const types::ParsedFile* f, std::string_view q) { return f->path < q; });
    return it != base_records.end() && (*it)->path == p ? *it : nullptr;
  };
  std::atomic<bool> ok{true};
  parallel_batches(n, 256, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end && ok.load(std::memory_order_relaxed); ++i) {
      if (same[i]) continue;
      auto lean = linked.lean_record(i);
      if (!lean) {
        ok = false;
        return;
      }
      paths[i] = lean->path;
      compared[i] = compare_to_base(in_base(lean->path), *lean);
      if (compared[i] != Compared::Kept) held[i] = std::make_unique<types::ParsedFile>(std::move(*lean));
    }
  });
  if (!ok) return std::nullopt;
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return paths[a] < paths[b]; });
  DeltaParts parts;
  parts.records = n;
  auto at = base_records.begin();
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = order[k];
    const std::string& p = paths[i];
    if (k > 0 && paths[order[k - 1]] == p) return std::nullopt;
    for (; at != base_records.end() && (*at)->path < p; ++at) parts.removed.push_back((*at)->path);
    if (at != base_records.end() && (*at)->path == p) ++at;
    switch (compared[i]) {
      case Compared::Changed: parts.changed.push_back(held[i].get()); break;
      case Compared::Retimed: parts.retimed.push_back(held[i].get()); [[fallthrough]];
      case Compared::Kept: ++parts.kept; break;
    }
  }
  for (; at != base_records.end(); ++at) parts.removed.push_back((*at)->path);
  std::deque<types::ParsedFile> made;
  const WholeRecord whole = [&](const types::ParsedFile& f) -> Result<const types::ParsedFile*> {
    types::ParsedFile& out = made.emplace_back(f);
    if (!linked.complete(out)) return fail(damaged_delta(linked_path(vault_root, state.key)));
    return &out;
  };
  auto delta = encode_delta(state.key, base, base_depth, parts, whole);
  if (!delta || !*delta) return std::nullopt;
  return std::move(**delta);
}

// The change from the state stored under `base` that `state`, kept as a
// link, would become: from `base_records` (in stored order, behind
// `base_depth` bases) when given, else from the stored state. Nothing when
// it cannot be (its link does not read, or the change is refused).
std::optional<std::string> change_of_linked(const std::string& vault_root, const Stored& state,
                                            const std::string& base,
                                            const std::vector<const types::ParsedFile*>* base_records,
                                            std::uint64_t base_depth, const KnownRecords& known = {}) {
  auto text = fs::read_existing_state_file(state.path);
  if (!text) return std::nullopt;
  auto linked = open_linked(vault_root, state.key, *text);
  if (!linked) return std::nullopt;
  if (base_records) return change_of_summary(vault_root, state, *linked, base, *base_records, base_depth, known);
  auto lean = linked_lean(*linked, nullptr);
  if (!lean) return std::nullopt;
  std::vector<const types::ParsedFile*> records;
  records.reserve(lean->size());
  for (const auto& [p, e] : *lean) records.push_back(&e.file);
  std::deque<types::ParsedFile> made;
  const WholeRecord whole = [&](const types::ParsedFile& f) -> Result<const types::ParsedFile*> {
    types::ParsedFile& out = made.emplace_back(f);
    if (!linked->complete(out)) return fail(damaged_delta(linked_path(vault_root, state.key)));
    return &out;
  };
  auto delta = base_records ? delta_from(state.key, records, base, base_depth, *base_records, whole)
                            : delta_over(vault_root, state.key, records, base, whole);
  if (!delta || !*delta) return std::nullopt;
  return std::move(**delta);
}

// Writes `change` as the file of `state`, kept as a link so far, keeping
// its last-write time; the link goes only once the state file no longer
// needs it.
bool rest_with(const std::string& vault_root, const Stored& state, const std::string& change) {
  if (!fs::write_file_atomic(state.path, change)) return false;
  const timespec times[2] = {state.mtime, state.mtime};
  (void)::utimensat(AT_FDCWD, state.path.c_str(), times, 0);
  for (const std::string& side : {linked_path(vault_root, state.key), summary_path(vault_root, state.key),
                                  digest_path(vault_root, state.key)})
    ::unlink(side.c_str());
  return true;
}

// The state kept as a link, with the change from the newly linked state
// made for it beforehand.
struct Prepared {
  Stored state;
  std::string change;
};

// After `key`'s state was linked: every other state kept as a link rests
// on it from now on, or is made whole where resting on it would make some
// chain of bases longer than readers follow. So the store keeps no summary
// alive that the cache has replaced.
void rest_older_links_on(const std::string& vault_root, const std::string& key, const Prepared* prepared) {
  const auto states = stored_states(vault_root + "/.skav/history");
  if (!states) return;
  // How far the farthest state resting on each one reads to reach it.
  std::unordered_map<std::string, std::string> base_of;
  for (const Stored& st : *states) {
    std::string base;
    if (const auto depth = chain_depth(st.path, &base); depth && *depth > 0) base_of.emplace(st.key, std::move(base));
  }
  std::unordered_map<std::string, std::uint64_t> height;
  for (const Stored& st : *states) {
    std::string at = st.key;
    for (std::uint64_t hops = 1; hops <= kMaxDeltaDepth + 1; ++hops) {
      const auto it = base_of.find(at);
      if (it == base_of.end()) break;
      at = it->second;
      std::uint64_t& h = height[at];
      h = std::max(h, hops);
    }
  }
  for (const Stored& st : *states) {
    if (st.key == key || !is_key_text(st.key) || !is_linked(vault_root, st.key)) continue;
    if (height[st.key] + 1 <= kMaxDeltaDepth) {
      if (prepared && prepared->state.key == st.key && rest_with(vault_root, st, prepared->change)) continue;
      if (auto change = change_of_linked(vault_root, st, key, nullptr, 0); change && rest_with(vault_root, st, *change))
        continue;
    }
    make_whole(vault_root, st);
  }
}

// An exclusive lock on the directory itself for the object's life. Saves
// that cannot take it store no link, which is what makes one save rewrite
// another's states.
class DirLock {
 public:
  explicit DirLock(const std::string& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    int rc = -1;
    while (fd_ && (rc = ::flock(fd_.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    held_ = fd_ && rc == 0;
  }
  bool held() const { return held_; }

 private:
  fs::UniqueFd fd_;
  bool held_ = false;
};

Status tidy(std::size_t keep, const std::string& vault_root, const std::string& dir);

}  // namespace

struct LinkedChange {
  std::string key;          // of the state linked in its place
  Stored state;             // the newest state kept as a link
  fs::FileIdentity linked;  // the summary file it was a link to
  std::string change;
};

namespace {

// The newest state but `key`, when it is kept as a link.
std::optional<Stored> newest_linked(const std::string& vault_root, const std::string& key) {
  auto states = stored_states(vault_root + "/.skav/history");
  if (!states) return std::nullopt;
  for (auto it = states->rbegin(); it != states->rend(); ++it) {
    if (it->key == key || !is_key_text(it->key)) continue;
    if (is_linked(vault_root, it->key)) return *it;
    break;
  }
  return std::nullopt;
}

// Whether the link summary file is still the one `early` read, replaced
// by nothing since (its status changes when the cache drops its own name
// for it, its contents and place never).
bool same_linked(const std::string& vault_root, const Stored& state, const LinkedChange& early) {
  const auto id = fs::file_identity(linked_path(vault_root, state.key));
  return id && id->device == early.linked.device && id->inode == early.linked.inode &&
         id->size == early.linked.size && id->mtime_sec == early.linked.mtime_sec &&
         id->mtime_nsec == early.linked.mtime_nsec && early.state.key == state.key &&
         early.state.path == state.path && early.state.mtime.tv_sec == state.mtime.tv_sec &&
         early.state.mtime.tv_nsec == state.mtime.tv_nsec;
}

}  // namespace

std::shared_ptr<const LinkedChange> prepare_linked_change(const std::string& vault_root, const std::string& key,
                                                          std::span<const types::ParsedFile> files,
                                                          const types::SummaryRecords* kept) {
  const auto state = newest_linked(vault_root, key);
  if (!state) return nullptr;
  const auto linked = fs::file_identity(linked_path(vault_root, state->key));
  if (!linked) return nullptr;
  const auto records = stored_order(files);
  KnownFlags known = known_flags(files, records, kept);
  if (!known.flags.empty()) known.known.same = &known.flags;
  auto change = change_of_linked(vault_root, *state, key, &records, 0, known.known);
  if (!change) return nullptr;
  return std::make_shared<const LinkedChange>(LinkedChange{key, *state, *linked, std::move(*change)});
}

Status save(std::size_t keep, const std::string& vault_root, const std::string& key,
            const std::vector<types::ParsedFile>& files, const WholeRecord& whole,
            const IndexSummarySource& index_summary, const fs::FileIdentity* records_summary,
            const types::SummaryRecords* kept, const LinkedChange* early) {
  std::string dir = vault_root + "/.skav/history";
  if (auto made = types::create_state_dirs(vault_root, dir); !made) return made;
  const DirLock locked(dir);
  // Records read as they stand from the very summary the state is a link
  // to are the state's records: nothing is compared.
  if (records_summary) {
    if (const auto digest = linked_digest(vault_root, key, *records_summary)) {
      if (refresh_stored(vault_root, key, [&] { return stored_order(files); }, whole))
        write_digest(vault_root, key, digest);
      return {};
    }
  }
  // A state already stored is not written again: the same root hash is the
  // same pages.
  const auto records = stored_order(files);
  const auto digest = lean_digest(records);
  if (digest_matches(vault_root, key, digest)) {
    if (refresh_stored(vault_root, key, [&] { return records; }, whole)) write_digest(vault_root, key, digest);
    return {};
  }
  if (already_stored(vault_root, key, records, whole)) {
    refresh_stored(vault_root, key, [&] { return records; }, whole);
    write_digest(vault_root, key, digest);
    return {};
  }
  if (index_summary && locked.held()) {
    // The newest state, when kept as a link, becomes the change from this
    // one. The change is made first, from the records at hand, while the
    // cache may still be writing the summary this state is kept as.
    std::optional<Prepared> prepared;
    if (const auto state = newest_linked(vault_root, key)) {
      if (early && early->key == key && same_linked(vault_root, *state, *early)) {
        prepared = Prepared{*state, early->change};
      } else {
        KnownFlags known = known_flags(files, records, kept);
        if (!known.flags.empty()) known.known.same = &known.flags;
        if (auto change = change_of_linked(vault_root, *state, key, &records, 0, known.known))
          prepared = Prepared{*state, std::move(*change)};
      }
    }
    if (const auto source = index_summary(); source && store_linked(vault_root, key, records, *source)) {
      write_digest(vault_root, key, digest);
      rest_older_links_on(vault_root, key, prepared ? &*prepared : nullptr);
      return tidy(keep, vault_root, dir);
    }
  }
  std::optional<std::string> delta;
  if (auto before = stored_states(dir)) {
    auto made = delta_document(vault_root, key, records, *before, whole);
    if (!made) return fail(std::move(made.error()));
    delta = std::move(*made);
  }
  // A whole state, and the summary beside it, are written from whole
  // records: the summary counts their leaves.
  const bool whole_state = !delta;
  std::vector<const types::ParsedFile*> full = records;
  if (whole_state) {
    if (Status made = complete_records(full, whole); !made) return made;
  }
  const auto produce = [&](const fs::PieceSink& sink) -> Status {
    if (whole_state) return write_whole_document(key, full, sink);
    return sink(*delta);
  };
  if (Status written = write_state(vault_root, key, produce, full, whole_state); !written) return written;
  write_digest(vault_root, key, digest);
  return tidy(keep, vault_root, dir);
}

namespace {

// Drops the side files that no state needs any more, then prunes the
// directory to the `keep` newest states.
Status tidy(std::size_t keep, const std::string& vault_root, const std::string& dir) {
  namespace sfs = std::filesystem;
  auto listed = fs::list_dir(dir);
  if (!listed) return {};
  std::vector<std::pair<std::string, bool>> beside;  // side files, and whether each is a summary
  const auto with_extension = [](const std::string& path, std::string_view ext) {
    return path.substr(0, path.rfind('.') + 1) + std::string(ext);
  };
  for (const fs::DirEntry& e : *listed) {
    const std::string& name = e.name;
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;
    const std::string_view ext = std::string_view(name).substr(dot + 1);
    if (ext == "summary" || ext == "digest") beside.emplace_back(dir + "/" + name, ext == "summary");
    // A link whose state is gone or kept in another form now, and one a
    // save left before it was in place (under the lock no save is making
    // one now).
    if (ext == "new" || (ext == "isum" && !is_linked(vault_root, name.substr(0, dot)))) {
      std::error_code ignored;
      sfs::remove(dir + "/" + name, ignored);
    }
  }
  // Summaries and digests whose JSON file is gone (pruned by an older
  // build, or removed by hand) are dropped; they could never be used again.
  // So are the summaries an older build kept beside states stored as
  // changes, which read through their bases now.
  for (const auto& [s, is_summary] : beside) {
    const std::string state = with_extension(s, "json");
    struct stat st {};
    const bool gone = ::stat(state.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
    if (gone || (is_summary && chain_depth(state).value_or(0) > 0)) {
      std::error_code ignored;
      sfs::remove(s, ignored);
    }
  }
  auto states = stored_states(dir);
  if (!states || states->size() <= keep) return {};
  const std::vector<Stored>& entries = *states;
  std::size_t excess = entries.size() - keep;
  // A kept state resting on a state about to go is made whole first, while
  // every base it reads through is still there.
  std::unordered_set<std::string> going;
  for (std::size_t i = 0; i < excess; ++i) going.insert(entries[i].key);
  for (std::size_t i = excess; i < entries.size(); ++i) {
    std::string base;
    if (const auto depth = chain_depth(entries[i].path, &base); depth && *depth > 0 && going.count(base))
      make_whole(vault_root, entries[i]);
  }
  for (std::size_t i = 0; i < excess; ++i) {
    std::error_code rec;
    if (!sfs::remove(entries[i].path, rec) && rec) {
      return fail(Error(rec.message()).context(fmt::format("failed to remove {}", entries[i].path)));
    }
    std::error_code ignored;
    for (std::string_view ext : {"summary", "digest", "isum"}) sfs::remove(with_extension(entries[i].path, ext), ignored);
  }
  return {};
}

}  // namespace

Result<std::optional<LeanState>> load_lean_state(const std::string& vault_root, const std::string& key,
                                                 bool split_links) {
  auto table = split_links ? std::make_shared<LinkTable>() : nullptr;
  auto lean = lean_hops(vault_root, key, 0, nullptr, false, table.get());
  if (!lean) return fail(std::move(lean.error()));
  if (!*lean) return std::optional<LeanState>();
  LeanState out;
  out.files.reserve((*lean)->size());
  if (table) out.link_ranges.reserve((*lean)->size());
  for (auto& [p, e] : **lean) {
    out.total_leaves += e.leaves.total;
    out.dual_hash_leaves += e.leaves.dual_hash;
    out.files.push_back(std::move(e.file));
    if (table) out.link_ranges.push_back(e.links);
  }
  out.links = std::move(table);
  return std::optional<LeanState>(std::move(out));
}

Result<std::optional<std::vector<types::ParsedFile>>> load_lean(const std::string& vault_root,
                                                                 const std::string& key) {
  auto state = load_lean_state(vault_root, key);
  if (!state) return fail(std::move(state.error()));
  if (!*state) return std::optional<std::vector<types::ParsedFile>>();
  return std::optional<std::vector<types::ParsedFile>>(std::move((*state)->files));
}

}  // namespace historical_index

void LinkTable::add(std::string_view target, std::string_view raw, bool embed, std::uint32_t line,
                    std::uint32_t column) {
  links_.push_back(Link{target.data(), raw.data(), target.size(), raw.size(), line, column, kNoParts, embed});
}

void LinkTable::add_parts(std::optional<std::string_view> heading, std::optional<std::string_view> block_ref,
                          std::optional<std::string_view> alias) {
  links_.back().parts = static_cast<std::uint32_t>(parts_.size());
  parts_.push_back({heading, block_ref, alias});
}

LinkTable::Range LinkTable::take(std::vector<types::WikiLink>&& links) {
  const std::vector<types::WikiLink>& held = owned_.emplace_back(std::move(links));
  start();
  for (const types::WikiLink& l : held) {
    add(l.target_page, l.raw_target, l.is_embed, l.line, l.column);
    if (l.heading || l.block_ref || l.alias) {
      const auto view = [](const Boxed<std::string>& s) {
        return s ? std::optional<std::string_view>(*s) : std::nullopt;
      };
      add_parts(view(l.heading), view(l.block_ref), view(l.alias));
    }
  }
  return finish();
}

void LinkTable::for_each(Range r, FunctionRef<void(const types::WikiLinkView&)> fn) const {
  for (std::size_t i = r.begin; i < r.begin + r.count; ++i) {
    const Link& l = links_[i];
    types::WikiLinkView v;
    v.target_page = std::string_view(l.target, l.target_size);
    v.raw_target = std::string_view(l.raw, l.raw_size);
    if (l.parts != kNoParts) {
      v.heading = parts_[l.parts][0];
      v.block_ref = parts_[l.parts][1];
      v.alias = parts_[l.parts][2];
    }
    v.is_embed = l.embed;
    v.line = l.line;
    v.column = l.column;
    fn(v);
  }
}

namespace {

// Shards keep threads reading different states off each other's lock.
constexpr std::size_t kPoolShards = 64;

std::uint64_t pool_key(std::string_view path, const types::Hash32& hash) {
  std::uint64_t h = 0;
  std::memcpy(&h, hash.bytes.data(), sizeof h);
  return h ^ (std::hash<std::string_view>{}(path) * 0x9E3779B97F4A7C15ull);
}

}  // namespace

struct RecordPool::Shard {
  mutable std::mutex lock;
  std::deque<StateRecord> records;  // never moves its elements
  std::unordered_map<std::uint64_t, std::vector<const StateRecord*>> by_key;
};

RecordPool::RecordPool() : shards_(new Shard[kPoolShards]) {}
RecordPool::~RecordPool() = default;

const StateRecord* RecordPool::find(std::string_view path, const types::Hash32& hash) const {
  std::uint64_t key = pool_key(path, hash);
  const Shard& shard = shards_[key % kPoolShards];
  std::lock_guard held(shard.lock);
  auto it = shard.by_key.find(key);
  if (it == shard.by_key.end()) return nullptr;
  for (const StateRecord* r : it->second) {
    if (r->path == path && r->content_hash == hash) return r;
  }
  return nullptr;
}

const StateRecord* RecordPool::share(StateRecord r) {
  std::uint64_t key = pool_key(r.path, *r.content_hash);
  Shard& shard = shards_[key % kPoolShards];
  std::lock_guard held(shard.lock);
  auto& same_key = shard.by_key[key];
  for (const StateRecord* pooled : same_key) {
    if (*pooled == r) return pooled;
  }
  return same_key.emplace_back(&shard.records.emplace_back(std::move(r)));
}

namespace {

StateRecord state_record(const types::ParsedFile& f) {
  StateRecord r;
  r.path = f.path;
  r.page_name = f.page_name;
  r.page_folded = core::fold_name(f.page_name);
  r.targets_folded.reserve(f.links.size());
  for (const types::WikiLink& l : f.links) r.targets_folded.push_back(core::fold_name(l.target_page));
  if (f.file_merkle) r.content_hash = f.file_merkle->root_hash;
  return r;
}

// The records of a linked index summary as the history queries read
// them; nothing when it turns out damaged. With a pool, a record equal to
// a pooled one is shared.
std::optional<StateRecords> linked_state(types::IndexSummary& linked, const std::shared_ptr<RecordPool>& pool) {
  auto doc = linked.document(types::RecordParts::Lean);
  if (!doc || doc->files.size() != linked.size()) return std::nullopt;
  StateRecords out;
  out.reserve(doc->files.size());
  std::size_t i = 0;
  for (const auto& [p, f] : doc->files) {
    std::optional<types::Hash32> hash;
    if (f.file_merkle) hash = f.file_merkle->root_hash;
    const std::size_t links = linked.link_count(i);
    if (pool && hash) {
      const StateRecord* found = pool->find(f.path, *hash);
      if (found && found->page_name == f.page_name && found->targets_folded.size() == links) {
        bool same = true;
        std::size_t k = 0;
        linked.for_each_link(i, [&](const types::WikiLinkView& l) {
          same = same && core::folds_to(l.target_page, found->targets_folded[k]);
          ++k;
        });
        if (same) {
          out.push_back(found, pool);
          ++i;
          continue;
        }
      }
    }
    StateRecord r;
    r.path = f.path;
    r.page_name = f.page_name;
    r.page_folded = core::fold_name(f.page_name);
    r.content_hash = hash;
    r.targets_folded.reserve(links);
    linked.for_each_link(i, [&](const types::WikiLinkView& l) { r.targets_folded.push_back(core::fold_name(l.target_page)); });
    if (pool && r.content_hash) out.push_back(pool->share(std::move(r)), pool);
    else out.push_back(std::move(r));
    ++i;
  }
  return out;
}

}  // namespace

Result<std::optional<StateRecords>> historical_index::load_state(const std::string& vault_root,
                                                                  const std::string& key,
                                                                  const std::shared_ptr<RecordPool>& pool) {
  using Records = std::optional<StateRecords>;
  auto stamp = summary::stamp_of(historical_index::path(vault_root, key));
  if (!stamp) return Records();
  if (auto bytes = fs::read_existing_state_file(historical_index::summary_path(vault_root, key))) {
    if (auto decoded = summary::decode_state(*bytes, pool); decoded && decoded->stamp == *stamp) {
      return Records(std::move(decoded->records));
    }
  }
  // A state kept as a link to an index summary: its records straight from
  // the summary's links, without making a link record of each.
  const std::string file = historical_index::path(vault_root, key);
  if (auto head = fs::read_file_head(file, kLinkMagic.size()); head && is_link_file(*head)) {
    if (auto text = fs::read_existing_state_file(file)) {
      if (auto linked = open_linked(vault_root, key, *text)) {
        if (auto records = linked_state(*linked, pool)) return Records(std::move(*records));
      }
    }
  }
  // A delta has no summary of its own: it reads through its base's.
  auto full = historical_index::load_lean(vault_root, key);
  if (!full) return fail(std::move(full.error()));
  if (!*full) return Records();
  StateRecords out;
  out.reserve((*full)->size());
  for (const auto& f : **full) {
    StateRecord r = state_record(f);
    if (pool && r.content_hash) out.push_back(pool->share(std::move(r)), pool);
    else out.push_back(std::move(r));
  }
  return Records(std::move(out));
}

StateRecords state_records(const std::vector<types::ParsedFile>& files) {
  StateRecords out;
  out.reserve(files.size());
  for (const types::ParsedFile& f : files) out.push_back(state_record(f));
  return out;
}

namespace {

// The states of one load. A state stored as its changes is made from its
// base's records (read once for all the states resting on it) and those
// changes, sharing every record it keeps with the base.
class ChainedStates {
 public:
  ChainedStates(const std::string& vault_root, std::shared_ptr<RecordPool> pool)
      : root_(vault_root), pool_(std::move(pool)) {}

  void known(const std::string& key, State state) { memo_.insert_or_assign(key, std::move(state)); }

  // A delta read ahead of its turn (on another thread): its head and body,
  // or nothing when it did not read.
  struct Prepared {
    std::optional<DeltaHead> head;
    std::optional<DeltaBody> body;
  };
  // Reads the state file of `key` as far as it stands alone: a whole state
  // to its records, a delta to its parsed body, which needs its base only
  // to be applied. Safe to call for many keys at once.
  void prepare(const std::string& key, State& whole, Prepared& delta) const {
    const std::string file = historical_index::path(root_, key);
    auto head = fs::read_file_head(file, kDeltaMagic.size());
    if (!head) return;
    if (!is_delta_file(*head)) {
      auto records = historical_index::load_state(root_, key, pool_);
      if (records && *records) whole = std::make_shared<const StateRecords>(std::move(**records));
      return;
    }
    auto text = fs::read_existing_state_file(file);
    if (!text) return;
    auto h = delta_head(*text);
    if (!h) return;
    auto body = historical_index::read_delta_body(file, *h);
    if (!body) return;
    h->body = {};  // it pointed into `text`
    delta.head = std::move(*h);
    delta.body = std::move(*body);
  }
  void prepared(const std::string& key, Prepared delta) { prepared_.insert_or_assign(key, std::move(delta)); }

  // The state, or null when it is not stored or does not read.
  State get(const std::string& key, std::uint64_t hops = 0) {
    if (const auto it = memo_.find(key); it != memo_.end()) return it->second;
    State out = read(key, hops);
    memo_.emplace(key, out);
    return out;
  }

 private:
  State read(const std::string& key, std::uint64_t hops) {
    const std::string file = historical_index::path(root_, key);
    if (auto it = prepared_.find(key); it != prepared_.end()) {
      Prepared p = std::move(it->second);
      prepared_.erase(it);
      if (!p.head || !p.body || hops > kMaxDeltaDepth + 1 || !is_key_text(p.head->base)) return nullptr;
      State base = get(p.head->base, hops + 1);
      if (!base) return nullptr;
      return apply(base, *p.head, *p.body);
    }
    auto head = fs::read_file_head(file, kDeltaMagic.size());
    if (head && is_delta_file(*head)) {
      auto text = fs::read_existing_state_file(file);
      if (!text) return nullptr;
      const auto delta = delta_head(*text);
      if (!delta || hops > kMaxDeltaDepth + 1 || !is_key_text(delta->base)) return nullptr;
      State base = get(delta->base, hops + 1);
      if (!base) return nullptr;
      auto body = historical_index::read_delta_body(file, *delta);
      if (!body) return nullptr;
      return apply(base, *delta, *body);
    }
    auto records = historical_index::load_state(root_, key, pool_);
    if (!records || !*records) return nullptr;
    return std::make_shared<const StateRecords>(std::move(**records));
  }

  // Both run in path order: the base's records, less those gone (or, in
  // the first form, not listed as kept), with the changed ones in place.
  // A change touches few of a large state's records, so the second form
  // finds each change's place by search and takes the runs between them
  // whole.
  State apply(const State& base, const DeltaHead& head, const DeltaBody& body) {
    const std::shared_ptr<const void> owner = base;
    const StateRecords& from = *base;
    auto out = std::make_shared<StateRecords>();
    out->reserve(from.size() + body.changed.size());
    auto changed = body.changed.begin();
    const auto put_changed = [&] {
      StateRecord r = state_record(changed->second);
      if (r.content_hash) out->push_back(pool_->share(std::move(r)), pool_);
      else out->push_back(std::move(r));
      ++changed;
    };
    if (head.listed) {
      std::unordered_set<std::string_view> kept;
      for (const auto& [p, t] : body.times) kept.insert(p);
      for (std::size_t i = 0; i < from.size(); ++i) {
        const StateRecord& r = from[i];
        while (changed != body.changed.end() && changed->first < r.path) put_changed();
        if (changed != body.changed.end() && changed->first == r.path) {
          put_changed();
          continue;
        }
        if (kept.count(r.path) > 0) out->push_back(&r, owner);
      }
      while (changed != body.changed.end()) put_changed();
      return out;
    }
    std::vector<std::string_view> gone(body.removed.begin(), body.removed.end());
    std::sort(gone.begin(), gone.end());
    auto drop = gone.begin();
    std::size_t at = 0;
    // The first record from `at` on whose path is not before `p`.
    const auto place = [&](std::string_view p) {
      std::size_t lo = at, hi = from.size();
      while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (std::string_view(from[mid].path) < p) lo = mid + 1;
        else hi = mid;
      }
      return lo;
    };
    while (changed != body.changed.end() || drop != gone.end()) {
      const bool change_next =
          drop == gone.end() || (changed != body.changed.end() && std::string_view(changed->first) <= *drop);
      const std::string_view p = change_next ? std::string_view(changed->first) : *drop;
      const std::size_t to = place(p);
      out->append_held(from, at, to, owner);
      at = to;
      const bool in_base = at < from.size() && from[at].path == p;
      if (change_next) put_changed();
      else ++drop;
      if (in_base) ++at;
    }
    out->append_held(from, at, from.size(), owner);
    return out;
  }

  const std::string& root_;
  std::shared_ptr<RecordPool> pool_;
  std::unordered_map<std::string, State> memo_;
  std::unordered_map<std::string, Prepared> prepared_;
};

}  // namespace

// Each state's link count as its link graph has it: a link whose target
// names one of today's attachments (by its whole file name or its path)
// and no page of that state leads to no page, as the graph leaves it out
// (a snapshot keeps no attachment list of its own; the `--at` road counts
// under today's too).
void note_graph_links(const std::vector<State>& states, const std::string& vault_root) {
  if (std::none_of(states.begin(), states.end(), [](const State& s) { return s && !s->graph_links(); })) return;
  // The summary, while it matches index.json, holds the document's list
  // without the records: reading those would cost more than the counts.
  std::optional<types::AttachmentList> listed;
  if (auto summary = types::IndexSummary::open(vault_root)) {
    listed = summary->attachments();
  } else if (auto doc = types::CacheIndex::load_document(vault_root); doc && *doc && (*doc)->attachments) {
    listed = std::move(*(*doc)->attachments);
  }
  std::unordered_set<std::string> attachments;
  if (listed)
    for (const std::string& path : *listed) {
      std::string folded = text::to_lower(path);
      const std::size_t slash = folded.rfind('/');
      if (slash != std::string::npos) attachments.insert(folded.substr(slash + 1));
      attachments.insert(std::move(folded));
    }
  // Each state is counted on its own.
  parallel_batches(states.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      const State& state = states[k];
      if (!state || state->graph_links()) continue;
      std::unordered_set<std::string_view> pages;
      if (!attachments.empty())
        for (const StateRecord& r : *state) pages.insert(r.page_folded);
      std::uint64_t n = 0;
      for (const StateRecord& r : *state)
        for (const std::string& t : r.targets_folded)
          if (attachments.empty() || !attachments.contains(t) || pages.contains(t)) ++n;
      state->note_graph_links(n);
    }
  });
}

SnapshotStates load_snapshot_files(const std::vector<SnapshotInfo>& snapshots, const std::string& vault_root) {
  // Each distinct state is read once. States with a summary that matches
  // them are read on a few threads, since a long history holds many large
  // states; the others are made from their bases, or parsed.
  std::vector<std::string> keys;
  std::vector<std::size_t> key_of(snapshots.size(), SIZE_MAX);
  std::unordered_map<std::string, std::size_t> index_of;
  for (std::size_t i = 0; i < snapshots.size(); ++i) {
    auto hash = core::find_vault_root_hash(snapshots[i].description);
    if (!hash) continue;
    auto [it, fresh] = index_of.emplace(*hash, keys.size());
    if (fresh) keys.push_back(*hash);
    key_of[i] = it->second;
  }
  std::vector<State> loaded(keys.size());
  auto shared = std::make_shared<RecordPool>();
  ChainedStates chained(vault_root, shared);
  // A state without a summary that matches it has its file read and
  // parsed on the same thread at once; only laying each change over its
  // base is left in order.
  std::vector<ChainedStates::Prepared> deltas(keys.size());
  parallel_batches(keys.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      if (auto stamp = summary::stamp_of(historical_index::path(vault_root, keys[k])))
        if (auto bytes = fs::read_existing_state_file(historical_index::summary_path(vault_root, keys[k])))
          if (auto decoded = summary::decode_state(*bytes, shared); decoded && decoded->stamp == *stamp) {
            loaded[k] = std::make_shared<const StateRecords>(std::move(decoded->records));
            continue;
          }
      chained.prepare(keys[k], loaded[k], deltas[k]);
    }
  });
  for (std::size_t k = 0; k < keys.size(); ++k) {
    if (loaded[k]) chained.known(keys[k], loaded[k]);
    else if (deltas[k].head) chained.prepared(keys[k], std::move(deltas[k]));
  }
  for (std::size_t k = 0; k < keys.size(); ++k)
    if (!loaded[k]) loaded[k] = chained.get(keys[k]);
  note_graph_links(loaded, vault_root);
  SnapshotStates out(snapshots.size());
  for (std::size_t i = 0; i < snapshots.size(); ++i) {
    if (key_of[i] != SIZE_MAX) out[i] = loaded[key_of[i]];
  }
  return out;
}

}  // namespace skav::history
