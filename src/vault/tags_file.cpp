/*
 * Reads and writes a checksummed side file of page tags, each entry tied to a path, a time and a
 * Merkle root. Both entry points start alike: read_side_file loads the bytes, parse turns them
 * into entries, and match pairs records with the entries that still answer for them. known_tags
 * then copies out the matched tags, while update_tags_file fills the gaps, first from WalkTags and
 * then from the pages, and writes the file anew. Entries hold views into the bytes read, so those
 * bytes must live as long as the entries.
 */
#include "vault/tags_file.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "base/bytes.hpp"
#include "base/fs/confined.hpp"
#include "base/fs/fs.hpp"
#include "base/parallel.hpp"
#include "scanner/frontmatter.hpp"
#include "types/state_dir.hpp"

namespace skav::vault {

namespace {

constexpr std::string_view kMagic = "SKAVTAG1";
// After kReadAgain no tag list follows: the entry still matches its record, but gives no tags.
constexpr std::uint8_t kKnown = 0, kReadAgain = 1;

struct Entry {
  std::string_view path;
  std::int64_t mtime_ns = 0;
  std::string_view root;  // 32 bytes
  bool known = false;
  std::vector<std::string> tags;
};

std::int64_t ns_of(types::FileTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

types::FileTime time_of(std::int64_t ns) {
  return types::FileTime(std::chrono::duration_cast<types::FileTime::duration>(std::chrono::nanoseconds(ns)));
}

// A fresh time and a cached one (in either order) as the loader compares
// them.
bool same_time(std::int64_t stored, types::FileTime now) {
  const types::FileTime t = time_of(stored);
  return t == now || types::file_time_matches_cached(t, now) || types::file_time_matches_cached(now, t);
}

// Needs file_merkle to be set. The bytes are written without a length, so parse must take exactly
// 32 back.
std::string_view root_bytes(const types::ParsedFile& f) {
  return {reinterpret_cast<const char*>(f.file_merkle->root_hash.bytes.data()), f.file_merkle->root_hash.bytes.size()};
}

// The entries of the side file, or none when it is missing or damaged.
// `bytes` must outlive them.
std::vector<Entry> parse(std::string_view bytes) {
  // Anything under 16 bytes (8 of magic, 8 of checksum) is turned away before the subtraction
  // below could wrap.
  if (bytes.size() < kMagic.size() + 8 || bytes.substr(0, kMagic.size()) != kMagic) return {};
  const std::string_view body = bytes.substr(0, bytes.size() - 8);
  bytes::Reader sum(bytes.substr(body.size()));
  if (sum.u64() != bytes::checksum(body)) return {};
  bytes::Reader r(body.substr(kMagic.size()));
  const std::uint64_t count = r.varint();
  // An entry takes more than one byte, so a count above the bytes left is damage and must not
  // reach reserve.
  if (!r.ok() || count > r.remaining()) return {};
  std::vector<Entry> out;
  out.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count && r.ok(); ++i) {
    Entry e;
    e.path = r.string();
    e.mtime_ns = static_cast<std::int64_t>(r.u64());
    e.root = r.bytes(32);
    e.known = r.byte() == kKnown;
    if (e.known) {
      const std::uint64_t n = r.varint();
      if (n > r.remaining()) r.fail();
      for (std::uint64_t k = 0; k < n && r.ok(); ++k) e.tags.emplace_back(r.string());
    }
    out.push_back(std::move(e));
  }
  if (!r.ok() || !r.at_end()) return {};
  return out;
}

// For each record, the entry that answers for it, if any.
std::vector<const Entry*> match(const std::vector<Entry>& entries, const std::vector<types::ParsedFile>& files) {
  std::vector<const Entry*> out(files.size(), nullptr);
  std::unordered_map<std::string_view, const Entry*> by_path;
  const auto lookup = [&](std::size_t i) -> const Entry* {
    // Most records stand where the last index put them.
    if (i < entries.size() && entries[i].path == files[i].path) return &entries[i];
    // Built at the first record that is out of place, so an unmoved vault never pays for the map.
    if (by_path.empty())
      for (const Entry& e : entries) by_path.emplace(e.path, &e);
    const auto it = by_path.find(files[i].path);
    return it == by_path.end() ? nullptr : it->second;
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    const types::ParsedFile& f = files[i];
    if (!f.file_merkle) continue;
    const Entry* e = lookup(i);
    if (e && e->root == root_bytes(f) && same_time(e->mtime_ns, f.mtime)) out[i] = e;
  }
  return out;
}

std::string read_side_file(const std::string& root) {
  auto bytes = fs::read_file_if_exists(tags_file_path(root));
  if (!bytes || !*bytes) return {};
  return std::move(**bytes);
}

}  // namespace

std::string tags_file_path(const std::string& root) { return root + "/.skav/index.tags"; }

void WalkTags::keep(std::string_view path, std::string_view text) {
  const auto in = scanner::frontmatter_text_in(text);
  std::optional<std::vector<std::string>> tags = in ? graph::quiet_frontmatter_tags(*in) : std::nullopt;
  std::string key(path);
  // The tags and the key are made before the lock is taken, so threads on the same stripe wait
  // only for the insertion.
  Stripe& stripe = stripes_[StringHash{}(path) % kStripes];
  std::lock_guard held(stripe.lock);
  stripe.by_path.insert_or_assign(std::move(key), std::move(tags));
}

// Takes no lock, so no keep may run meanwhile. The stripe must be chosen by the same hash as in
// keep.
const std::optional<std::vector<std::string>>* WalkTags::find(std::string_view path) const {
  const Stripe& stripe = stripes_[StringHash{}(path) % kStripes];
  const auto it = stripe.by_path.find(path);
  return it == stripe.by_path.end() ? nullptr : &it->second;
}

graph::KnownTags known_tags(const std::string& root, const std::vector<types::ParsedFile>& files) {
  graph::KnownTags out(files.size());
  const std::string bytes = read_side_file(root);
  const std::vector<Entry> entries = parse(bytes);
  if (entries.empty()) return out;
  const auto matched = match(entries, files);
  // The tags are copied, since the entries end with this call. A record left without a value
  // differs from one with an empty list, which is known to have no tags.
  for (std::size_t i = 0; i < files.size(); ++i)
    if (matched[i] && matched[i]->known) out[i] = matched[i]->tags;
  return out;
}

void update_tags_file(const std::string& root, const std::vector<types::ParsedFile>& files, bool reuse,
                      const WalkTags* seen) {
  const std::string old_bytes = reuse ? read_side_file(root) : std::string();
  const std::vector<Entry> old = parse(old_bytes);
  const auto matched = match(old, files);

  // The records the side file holds (those with a Merkle root), and which
  // of them need their page read.
  std::vector<std::size_t> kept, to_read;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!files[i].file_merkle) continue;
    kept.push_back(i);
    // A matched kReadAgain entry is not queued: it is carried over as it stands, without opening
    // the page.
    if (!matched[i]) to_read.push_back(i);
  }
  // Nothing to write when every entry stands, in order, and none is left
  // over.
  if (to_read.empty() && kept.size() == old.size()) {
    bool in_order = true;
    // Compares addresses, not contents: the k-th kept record must be answered by the k-th entry.
    // Two records that swapped places both match, yet the file is rewritten in the new order.
    for (std::size_t k = 0; k < kept.size() && in_order; ++k) in_order = matched[kept[k]] == &old[k];
    if (in_order) return;
  }

  std::vector<std::optional<std::vector<std::string>>> fresh(files.size());
  if (seen) {
    // The predicate also fills fresh. A page seen with malformed frontmatter leaves the queue too,
    // with no tags, and ends up as kReadAgain.
    std::erase_if(to_read, [&](std::size_t i) {
      const auto* tags = seen->find(files[i].path);
      if (tags) fresh[i] = *tags;
      return tags != nullptr;
    });
  }
  const auto within = std::make_shared<const fs::ConfinedRoot>(root);
  // About four batches a core, but at least 16 pages each: 1000 pages on 8 cores give 1000 / 32 +
  // 1 = 32 a batch, while 100 pages give 4, raised to 16.
  const std::size_t batch = std::max<std::size_t>(16, to_read.size() / (4 * usable_cores()) + 1);
  parallel_batches(to_read.size(), batch, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      const std::size_t i = to_read[k];
      auto fd = within->open(files[i].path);
      // A page that fails to open or read leaves its slot empty and is written as kReadAgain. Each
      // index has a slot of its own, so the threads need no lock.
      if (!fd) continue;
      const auto text = scanner::read_frontmatter_text(fd->get(), files[i].path);
      if (text) fresh[i] = graph::quiet_frontmatter_tags(*text);
    }
  });

  bytes::Writer w;
  w.raw(kMagic);
  w.varint(kept.size());
  for (const std::size_t i : kept) {
    const types::ParsedFile& f = files[i];
    const std::vector<std::string>* tags = nullptr;
    if (matched[i]) {
      if (matched[i]->known) tags = &matched[i]->tags;
    } else if (fresh[i]) {
      tags = &*fresh[i];
    }
    w.string(f.path);
    w.u64(static_cast<std::uint64_t>(ns_of(f.mtime)));
    w.raw(root_bytes(f));
    w.byte(tags ? kKnown : kReadAgain);
    if (tags) {
      w.varint(tags->size());
      for (const std::string& t : *tags) w.string(t);
    }
  }
  // Covers all that is written so far, the magic included, just as parse checks it; nothing may be
  // appended after it.
  w.u64(bytes::checksum(w.out));
  const std::string path = tags_file_path(root);
  if (types::create_state_dirs(root, fs::parent_dir(path)))
    (void)fs::write_file_atomic(path, w.out, {.durable = false});
}

}  // namespace skav::vault
