/*
 * Reads the stored states of a vault back into records, whole or lean. A state's file holds JSON
 * (plain or as a zstd frame), a link to an index summary, or a delta over another state, and its
 * bytes tell which. `load` goes through load_hops, which hands a delta to apply_delta, which calls
 * load_hops again for the base; a hop count ends a chain that loops. The lean readers go through
 * lean_hops, which prefers summaries and falls back to load_hops. Both roads share read_delta_body
 * and apply_body.
 */
#include "history/historical_index.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "base/json/json.hpp"
#include "base/parallel.hpp"
#include "base/text/text.hpp"
#include "base/text/utf8.hpp"
#include "history/core.hpp"
#include "history/state_summary.hpp"
#include "history/stored_state.hpp"
#include "merkle/blake3.hpp"
#include "types/cache.hpp"
#include "types/index_summary.hpp"
#include "types/state_dir.hpp"

namespace skav::history {

namespace {

// The version alone, for a document that does not parse as a whole. It is optional so that a
// document without a version stays a parse error and is not taken for another format.
struct VersionOnly {
  std::optional<std::uint64_t> version;
};
constexpr auto json_shape(json::Of<VersionOnly>) {
  return json::record<VersionOnly>("HistoricalIndex", json::field("version", &VersionOnly::version));
}

}  // namespace

namespace historical_index {

// The name ends in .json whatever form the content has, so a reader must look at the bytes before
// parsing.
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

// The link must be exactly the one for `key`, and the summary must carry `key` as its own root
// hash, so a summary of another state is refused. Nothing is returned for a wrong link, an
// unreadable summary and a wrong hash alike; the caller decides whether to read again or fail.
std::optional<types::IndexSummary> open_linked(const std::string& vault_root, const std::string& key,
                                               std::string_view bytes) {
  if (bytes != link_file(key)) return std::nullopt;
  auto linked = types::IndexSummary::open_file(linked_path(vault_root, key));
  if (!linked || linked->vault_root_hash() != key) return std::nullopt;
  return linked;
}

Result<DeltaBody> read_delta_body(const std::string& file, const DeltaHead& head) {
  // Frames are read into one buffer per thread: a history holds many, and
  // fresh room for each costs more than the decoding. The body keeps only
  // the few bytes its lists point into.
  thread_local std::string scratch;
  // The next call on this thread overwrites `scratch`, so nothing returned may point into it.
  // kMaxStateBytes bounds what a frame may unpack to.
  if (auto done = compress::zstd_decompress_into(head.body, kMaxStateBytes, scratch); !done)
    return fail(std::move(done.error()));
  DeltaBody out;
  bytes::Reader r(scratch);
  // A listed delta has no removals: its times name every record kept from the base, and a record
  // not named is gone.
  if (!head.listed) {
    const std::uint64_t removed = r.varint();
    for (std::uint64_t i = 0; i < removed && r.ok(); ++i) out.removed.push_back(r.string());
  }
  const std::uint64_t timed = r.varint();
  // The count comes from the file, so r.ok() also ends the loop when the data runs out before the
  // count does.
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
  // Shifts a view from `scratch` to the same offset in the copy: a path 12 bytes into `scratch`
  // ends up 12 bytes into `plain`.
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

namespace {

// Declared ahead because apply_delta and load_hops call each other.
Result<std::optional<types::FileMap>> load_hops(const std::string& vault_root, const std::string& key,
                                                std::uint64_t hops);

// Turns the base's records (a map by path) into the delta's state in place.
// `time_of` gives a record's modification time to set; `put` enters a
// changed record.
template <class Map, class TimeOf, class Put>
Status apply_body(Map& out, const std::string& file, const DeltaHead& head, DeltaBody& body, TimeOf time_of, Put put) {
  if (head.listed) {
    // Kept records take their new times, the others go; both run in path
    // order.
    auto at = out.begin();
    // One pass over two sorted lists. With base a, b, c and times for b only, a is erased by the
    // inner loop, b gets its time, and c goes with the erase after the loop. A listed path the
    // base lacks, or one out of order, is damage.
    for (const auto& [p, mtime] : body.times) {
      while (at != out.end() && std::string_view(at->first) < p) at = out.erase(at);
      if (at == out.end() || at->first != p) return fail(damaged_delta(file));
      time_of(at->second) = mtime;
      ++at;
    }
    out.erase(at, out.end());
  } else {
    // Here a record that the delta does not name stays as the base has it. A name the base lacks
    // means the delta does not fit this base; `out` is then left half changed and must be dropped.
    for (std::string_view p : body.removed) {
      const auto it = out.find(std::string(p));
      if (it == out.end()) return fail(damaged_delta(file));
      out.erase(it);
    }
    // Removals have already run, so a path in both lists fails here.
    for (const auto& [p, mtime] : body.times) {
      const auto it = out.find(std::string(p));
      if (it == out.end()) return fail(damaged_delta(file));
      time_of(it->second) = mtime;
    }
  }
  // Changed records go in last: they replace the base's record of that path or add a new one, with
  // their own times.
  for (auto& [p, f] : body.changed) put(out, p, std::move(f));
  return {};
}

// The state a delta holds, over its base's records.
Result<std::optional<types::FileMap>> apply_delta(const std::string& vault_root, const std::string& file,
                                                  const DeltaHead& head, std::uint64_t hops) {
  // A chain longer than any writer makes is a loop or damage.
  if (hops > kMaxDeltaDepth + 1 || !is_key_text(head.base)) return fail(damaged_delta(file));
  // The base comes before this delta's body, since reading the base may itself decode a delta into
  // the same per-thread buffer. The state asked for is hop 0, its base hop 1, and so on; a delta
  // that names itself as base thus ends in an error.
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

// Gives nothing for a state that is not stored or has another version, and an error for one that
// is there but does not read. `hops` counts the deltas already followed to get here.
Result<std::optional<types::FileMap>> load_hops(const std::string& vault_root, const std::string& key,
                                                std::uint64_t hops) {
  std::string file = path(vault_root, key);
  struct stat st {};
  // Whatever the reason stat fails, the state counts as not stored; only a failed read after this
  // point is an error.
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
    // There is one retry only: a link that still does not open is damage, and a file of another
    // form goes on to the checks below.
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
    // If kCacheVersion were 5, an unparsable file of version 4 would give nothing, while one of
    // version 5, or of no version, would give the parse error.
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

// Uses up `f`. The leaves are only counted: three leaves of which two have tvl_hashes give total 3
// and dual_hash 2. With a table the links move there and the entry keeps just their range.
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
  // Only the root hash is carried over; a record without file_merkle stays without one.
  if (f.file_merkle) e.file.file_merkle.emplace().root_hash = f.file_merkle->root_hash;
  return e;
}

}  // namespace

// The lean records of a linked index summary; nothing when it turns out
// damaged.
std::optional<LeanMap> linked_lean(types::IndexSummary& linked, LinkTable* table) {
  auto doc = linked.document(types::RecordParts::Lean);
  // The loop below pairs the n-th record of the document with position n of the summary. Two
  // records with one path would fall together in the map and shift every later pair, so the sizes
  // must agree.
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
                                         bool* summarised, bool heal, LinkTable* table) {
  using Out = std::optional<LeanMap>;
  if (summarised) *summarised = false;
  const std::string file = path(vault_root, key);
  // Taken before anything is read, so that the summary is checked against the state file as it was
  // at the start.
  const auto stamp = summary::stamp_of(file);
  if (!stamp) return Out();
  // Only the first bytes are read to tell the form, which spares reading a whole state that its
  // summary can answer for.
  if (auto head = fs::read_file_head(file, kDeltaMagic.size()); head && is_delta_file(*head)) {
    if (summarised) *summarised = true;
    auto text = fs::read_existing_state_file(file);
    if (!text) return fail(Error(text.error().chain().back()));
    const auto delta = delta_head(*text);
    if (!delta || hops > kMaxDeltaDepth + 1 || !is_key_text(delta->base)) return fail(damaged_delta(file));
    // `summarised` speaks of the state asked for, not of its bases, hence the null; `heal` is
    // passed on, so a whole base can get its summary too.
    auto base = lean_hops(vault_root, delta->base, hops + 1, nullptr, heal, table);
    if (!base || !*base) return base;
    auto body = read_delta_body(file, *delta);
    if (!body) return fail(std::move(body.error()));
    // Changed records are stored whole and made lean as they go in. The links of a record they
    // replace stay in the table, but no entry refers to them any more.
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
    // A summary counts only when it is complete and its stamp equals the state file's. One that is
    // missing, damaged or stale is no error: the state itself is read instead.
    if (auto decoded = summary::decode(*bytes, table); decoded && decoded->complete && decoded->stamp == *stamp) {
      for (std::size_t i = 0; i < decoded->files.size(); ++i) {
        // The path is copied first, because the record it belongs to is moved into the entry
        // below.
        std::string p = decoded->files[i].path;
        const LinkTable::Range links = table ? decoded->link_ranges[i] : LinkTable::Range{};
        out.emplace_hint(out.end(), std::move(p), LeanEntry{std::move(decoded->files[i]), decoded->leaves[i], links});
      }
      if (summarised) *summarised = true;
      return Out(std::move(out));
    }
  }
  // Still the same state, so the hop count does not grow.
  auto full = load_hops(vault_root, key, hops);
  if (!full) return fail(std::move(full.error()));
  if (!*full) return Out();
  // This must come before the loop below, which moves the contents out of the very records these
  // pointers refer to.
  if (heal && stamp->inode != 0) {
    std::vector<const types::ParsedFile*> records;
    records.reserve((*full)->size());
    for (const auto& [p, f] : **full) records.push_back(&f);
    write_summary(vault_root, key, records);
  }
  for (auto& [p, f] : **full) out.emplace_hint(out.end(), p, lean_entry(std::move(f), table));
  return Out(std::move(out));
}

// The state file must be in place first, since its stamp goes into the summary; without it nothing
// is written. A failed write is ignored because readers can do without a summary.
void write_summary(const std::string& vault_root, const std::string& key,
                   const std::vector<const types::ParsedFile*>& records) {
  if (auto stamp = summary::stamp_of(path(vault_root, key)))
    (void)fs::write_file_atomic(summary_path(vault_root, key), summary::stored_form(*stamp, records));
}

Result<std::optional<LeanState>> load_lean_state(const std::string& vault_root, const std::string& key,
                                                 bool split_links) {
  auto table = split_links ? std::make_shared<LinkTable>() : nullptr;
  // `heal` is off, so loading a state this way writes no summary.
  auto lean = lean_hops(vault_root, key, 0, nullptr, false, table.get());
  if (!lean) return fail(std::move(lean.error()));
  if (!*lean) return std::optional<LeanState>();
  LeanState out;
  out.files.reserve((*lean)->size());
  if (table) out.link_ranges.reserve((*lean)->size());
  // The map runs in path order, so files[i] and link_ranges[i] belong to the same record.
  for (auto& [p, e] : **lean) {
    out.total_leaves += e.leaves.total;
    out.dual_hash_leaves += e.leaves.dual_hash;
    out.files.push_back(std::move(e.file));
    if (table) out.link_ranges.push_back(e.links);
  }
  // Moved only now, as the loop above still tests `table`.
  out.links = std::move(table);
  return std::optional<LeanState>(std::move(out));
}

// Leaves split_links off, so each record carries its own links and no table has to be kept.
Result<std::optional<std::vector<types::ParsedFile>>> load_lean(const std::string& vault_root, const std::string& key) {
  auto state = load_lean_state(vault_root, key);
  if (!state) return fail(std::move(state.error()));
  if (!*state) return std::optional<std::vector<types::ParsedFile>>();
  return std::optional<std::vector<types::ParsedFile>>(std::move((*state)->files));
}

}  // namespace historical_index

}  // namespace skav::history
