#include "view/start_table.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/bytes.hpp"
#include "base/string_map.hpp"
#include "base/text/text.hpp"

namespace skav::view {

namespace {

// Layout, all words little-endian:
//   magic, format word, the index.json identity (7 words), the checksum
//   of all that follows the header, the entry count, the slot count (a
//   power of two), the offsets of the five parts (from the file's start);
//   entries: name offset, name length, path offset, path length, backlink
//     list offset (into the string part), 5 x 4 bytes each;
//   two slot tables of 4-byte entry numbers plus one (0 free, top bit:
//     several entries carry the key): by name (first entry of each name)
//     and by lower-cased name;
//   strings; backlink lists: a count, then per link the source's offset,
//     length and line, 4 bytes each.
constexpr std::string_view kMagic = "skav-view-start\n";
constexpr std::uint64_t kFormat = 2;
constexpr std::size_t kIdentityWords = fs::identity_words({}).size();
constexpr std::size_t kHeader = kMagic.size() + 8 * (1 + kIdentityWords + 1) + 4 + 4 + 8 * 5;
constexpr std::uint32_t kMany = 0x80000000u;
constexpr std::size_t kEntryWords = 5;

std::uint64_t key_hash(std::string_view s) {
  bytes::Fnv1a h;
  h.add(s);
  return h.value;
}

void put_identity(bytes::Writer& w, const fs::FileIdentity& id) {
  for (std::uint64_t x : fs::identity_words(id)) w.u64(x);
}

std::uint32_t word_at(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

std::uint64_t u64_at(std::string_view b, std::size_t at) {
  return std::uint64_t{word_at(b, at)} | (std::uint64_t{word_at(b, at + 4)} << 32);
}

}  // namespace

// The mapped file and where its parts lie.
struct StartTable::Map {
  void* base = nullptr;
  std::size_t size = 0;
  std::string_view bytes;
  std::uint32_t entries = 0, slots = 0;
  std::size_t entry_at = 0, by_name_at = 0, by_lower_at = 0, strings_at = 0, lists_at = 0;

  ~Map() {
    if (base != nullptr) ::munmap(base, size);
  }

  // The entry's word k.
  std::uint32_t entry_word(std::uint32_t e, std::size_t k) const {
    return word_at(bytes, entry_at + (std::size_t{e} * kEntryWords + k) * 4);
  }
  // A string of the string part; empty when it lies outside.
  std::optional<std::string_view> text(std::uint32_t off, std::uint32_t len) const {
    const std::size_t room = bytes.size() - strings_at;
    if (off > room || len > room - off) return std::nullopt;
    return bytes.substr(strings_at + off, len);
  }
  std::optional<std::string_view> name(std::uint32_t e) const { return text(entry_word(e, 0), entry_word(e, 1)); }
  std::optional<std::string_view> path(std::uint32_t e) const { return text(entry_word(e, 2), entry_word(e, 3)); }

  // Probes a slot table for `key` (as `same` compares an entry to it); the
  // slot's word, 0 when there is none.
  template <typename Same>
  std::uint32_t probe(std::size_t table_at, std::string_view key, Same same) const {
    const std::uint32_t mask = slots - 1;
    for (std::uint32_t i = static_cast<std::uint32_t>(key_hash(key)) & mask, n = 0; n < slots;
         i = (i + 1) & mask, ++n) {
      const std::uint32_t w = word_at(bytes, table_at + std::size_t{i} * 4);
      if (w == 0) return 0;
      const std::uint32_t e = (w & ~kMany) - 1;
      if (e < entries && same(e)) return w;
    }
    return 0;
  }
  std::optional<std::uint32_t> first_named(std::string_view name) const {
    const std::uint32_t w = probe(by_name_at, name, [&](std::uint32_t e) { return this->name(e) == name; });
    if (w == 0) return std::nullopt;
    return (w & ~kMany) - 1;
  }
};

std::string StartTable::file_path(const std::string& vault_root) { return vault_root + "/.skav/view.start"; }

std::string StartTable::encode(const fs::FileIdentity& index_identity, const std::vector<scanner::PageEntry>& pages,
                               const BacklinkSource& source) {
  const auto n = static_cast<std::uint32_t>(pages.size());
  std::uint32_t slots = 16;
  while (slots < 2 * std::size_t{n}) slots *= 2;

  bytes::Writer strings;
  std::vector<std::uint32_t> name_off(n), path_off(n);
  StringMap<std::uint32_t> first;  // name -> its first entry
  first.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const auto [it, fresh] = first.try_emplace(pages[i].page_name, i);
    // A later entry of a name points at the first one's text.
    if (fresh) {
      name_off[i] = static_cast<std::uint32_t>(strings.out.size());
      strings.raw(pages[i].page_name);
    } else {
      name_off[i] = name_off[it->second];
    }
    path_off[i] = static_cast<std::uint32_t>(strings.out.size());
    strings.raw(pages[i].path);
  }
  // Each name's backlinks, asked once; a source no entry names keeps its
  // own text among the strings.
  std::vector<std::vector<BacklinkEntry>> found(n);
  std::vector<std::vector<std::uint32_t>> source_off(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (first.find(pages[i].page_name)->second != i || !source) continue;
    found[i] = source(pages[i].page_name);
    for (const BacklinkEntry& b : found[i]) {
      if (auto s = first.find(b.source); s != first.end()) {
        source_off[i].push_back(name_off[s->second]);
      } else {
        source_off[i].push_back(static_cast<std::uint32_t>(strings.out.size()));
        strings.raw(b.source);
      }
    }
  }
  // The lists follow the strings, so that their offsets count from the
  // string part too; entries of one name share the first one's list.
  bytes::Writer lists;
  std::vector<std::uint32_t> list_off(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t f = first.find(pages[i].page_name)->second;
    if (f != i) {
      list_off[i] = list_off[f];
      continue;
    }
    list_off[i] = static_cast<std::uint32_t>(strings.out.size() + lists.out.size());
    lists.word32(static_cast<std::uint32_t>(found[i].size()));
    for (std::size_t k = 0; k < found[i].size(); ++k) {
      lists.word32(source_off[i][k]);
      lists.word32(static_cast<std::uint32_t>(found[i][k].source.size()));
      lists.word32(found[i][k].line);
    }
  }

  std::vector<std::uint32_t> by_name(slots, 0), by_lower(slots, 0);
  std::vector<std::string> lowered(n);
  const auto place = [&](std::vector<std::uint32_t>& table, std::string_view key, std::uint32_t entry, auto same) {
    for (std::uint32_t i = static_cast<std::uint32_t>(key_hash(key)) & (slots - 1);; i = (i + 1) & (slots - 1)) {
      if (table[i] == 0) {
        table[i] = entry + 1;
        return;
      }
      if (same((table[i] & ~kMany) - 1)) {
        table[i] |= kMany;
        return;
      }
    }
  };
  for (std::uint32_t i = 0; i < n; ++i) {
    lowered[i] = text::to_lower(pages[i].page_name);
    place(by_name, pages[i].page_name, i, [&](std::uint32_t e) { return pages[e].page_name == pages[i].page_name; });
    place(by_lower, lowered[i], i, [&](std::uint32_t e) { return lowered[e] == lowered[i]; });
  }

  bytes::Writer body;
  for (std::uint32_t i = 0; i < n; ++i) {
    for (std::uint32_t w : {name_off[i], static_cast<std::uint32_t>(pages[i].page_name.size()), path_off[i],
                            static_cast<std::uint32_t>(pages[i].path.size()), list_off[i]})
      body.word32(w);
  }
  const std::size_t entry_at = kHeader;
  const std::size_t by_name_at = entry_at + body.out.size();
  for (std::uint32_t w : by_name) body.word32(w);
  const std::size_t by_lower_at = entry_at + body.out.size();
  for (std::uint32_t w : by_lower) body.word32(w);
  const std::size_t strings_at = entry_at + body.out.size();
  body.raw(strings.out);
  const std::size_t lists_at = entry_at + body.out.size();
  body.raw(lists.out);

  bytes::Writer out;
  out.raw(kMagic);
  out.u64(kFormat);
  put_identity(out, index_identity);
  out.u64(bytes::checksum(body.out));
  out.word32(n);
  out.word32(slots);
  for (std::size_t at : {entry_at, by_name_at, by_lower_at, strings_at, lists_at}) out.u64(at);
  out.raw(body.out);
  return std::move(out.out);
}

std::optional<StartTable> StartTable::open(const std::string& vault_root, const fs::FileIdentity& index_identity) {
  const int fd = ::open(file_path(vault_root).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct ::stat st {};
  void* base = MAP_FAILED;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) >= kHeader)
    base = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (base == MAP_FAILED) return std::nullopt;
  auto map = std::make_shared<Map>();
  map->base = base;
  map->size = static_cast<std::size_t>(st.st_size);
  map->bytes = std::string_view(static_cast<const char*>(base), map->size);
  const std::string_view b = map->bytes;

  bytes::Writer want;
  want.u64(kFormat);
  put_identity(want, index_identity);
  if (b.substr(0, kMagic.size()) != kMagic || b.substr(kMagic.size(), want.out.size()) != want.out) return std::nullopt;
  std::size_t at = kMagic.size() + want.out.size() + 8;
  map->entries = word_at(b, at);
  map->slots = word_at(b, at + 4);
  at += 8;
  std::size_t* parts[] = {&map->entry_at, &map->by_name_at, &map->by_lower_at, &map->strings_at, &map->lists_at};
  for (std::size_t* p : parts) {
    *p = static_cast<std::size_t>(u64_at(b, at));
    at += 8;
  }
  // The parts must follow one another as written, each of its size.
  const std::uint32_t slots = map->slots;
  if (map->entries > kMany - 1 || slots == 0 || (slots & (slots - 1)) != 0 || slots < map->entries ||
      map->entry_at != kHeader || map->by_name_at != map->entry_at + std::size_t{map->entries} * kEntryWords * 4 ||
      map->by_lower_at != map->by_name_at + std::size_t{slots} * 4 ||
      map->strings_at != map->by_lower_at + std::size_t{slots} * 4 || map->lists_at < map->strings_at ||
      map->lists_at > map->size)
    return std::nullopt;
  StartTable t;
  t.map_ = std::move(map);
  return t;
}

bool StartTable::intact() const {
  const std::string_view b = map_->bytes;
  const std::uint64_t sum = u64_at(b, kMagic.size() + 8 * (1 + kIdentityWords));
  return bytes::checksum(b.substr(kHeader)) == sum;
}

std::optional<std::string> StartTable::only_named(std::string_view text) const {
  const Map& m = *map_;
  const std::string lowered = text::to_lower(text);
  const std::uint32_t w = m.probe(m.by_lower_at, lowered, [&](std::uint32_t e) {
    const auto name = m.name(e);
    return name && text::to_lower(*name) == lowered;
  });
  if (w == 0 || (w & kMany) != 0) return std::nullopt;
  const auto name = m.name((w & ~kMany) - 1);
  if (!name) return std::nullopt;
  return std::string(*name);
}

std::optional<std::string> StartTable::path_of(std::string_view name) const {
  const auto e = map_->first_named(name);
  if (!e) return std::nullopt;
  const auto path = map_->path(*e);
  if (!path) return std::nullopt;
  return std::string(*path);
}

BacklinkSource StartTable::backlink_source() const {
  // The mapping stays with the source for as long as it is kept.
  return [map = map_](std::string_view page) {
    std::vector<BacklinkEntry> out;
    const auto e = map->first_named(page);
    if (!e) return out;
    const std::size_t room = map->bytes.size() - map->strings_at;
    const std::size_t at = map->entry_word(*e, 4);
    if (at > room || room - at < 4) return out;
    const std::size_t list = map->strings_at + at;
    const std::uint32_t count = word_at(map->bytes, list);
    if (count > (room - at - 4) / 12) return out;
    out.reserve(count);
    for (std::uint32_t k = 0; k < count; ++k) {
      const std::size_t item = list + 4 + std::size_t{k} * 12;
      const auto source = map->text(word_at(map->bytes, item), word_at(map->bytes, item + 4));
      if (!source) return std::vector<BacklinkEntry>{};
      out.push_back({std::string(*source), word_at(map->bytes, item + 8)});
    }
    return out;
  };
}

Status StartTable::write(const std::string& vault_root, std::string_view bytes) {
  return fs::write_file_atomic(file_path(vault_root), bytes, {.durable = false});
}

}  // namespace skav::view
