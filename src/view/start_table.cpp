#include "view/start_table.hpp"

#include "base/bytes.hpp"
#include "base/string_map.hpp"

namespace skav::view {

namespace {

constexpr std::string_view kMagic = "skav-view-start\n";
constexpr std::uint64_t kFormat = 1;

void put_identity(bytes::Writer& w, const fs::FileIdentity& id) {
  for (std::uint64_t x : {id.size, id.device, id.inode, static_cast<std::uint64_t>(id.mtime_sec),
                          std::uint64_t{id.mtime_nsec}, static_cast<std::uint64_t>(id.ctime_sec),
                          std::uint64_t{id.ctime_nsec}})
    w.u64(x);
}

}  // namespace

// The names of the entries (views into the bytes) and where each entry's
// backlinks start in them.
struct StartTable::Shared {
  std::vector<std::string_view> names;
  std::vector<std::uint32_t> lists;
  std::string_view blob;
};

std::string StartTable::file_path(const std::string& vault_root) { return vault_root + "/.skav/view.start"; }

std::string StartTable::encode(const fs::FileIdentity& index_identity, const std::vector<scanner::PageEntry>& pages,
                               const BacklinkSource& source) {
  bytes::Writer body;
  body.varint(pages.size());
  StringMap<std::uint32_t> first;  // name -> its first entry
  first.reserve(pages.size());
  for (std::uint32_t i = 0; i < pages.size(); ++i) {
    body.string(pages[i].page_name);
    body.string(pages[i].path);
    first.try_emplace(pages[i].page_name, i);
  }
  // Entries after the first of their name point at the first one's list.
  bytes::Writer blob;
  std::vector<std::uint32_t> lists(pages.size(), 0);
  for (std::uint32_t i = 0; i < pages.size(); ++i) {
    const std::uint32_t f = first.find(pages[i].page_name)->second;
    if (f != i) {
      lists[i] = lists[f];
      continue;
    }
    lists[i] = static_cast<std::uint32_t>(blob.out.size());
    const std::vector<BacklinkEntry> entries = source ? source(pages[i].page_name) : std::vector<BacklinkEntry>{};
    blob.varint(entries.size());
    for (const BacklinkEntry& b : entries) {
      if (auto s = first.find(b.source); s != first.end()) {
        blob.varint(std::uint64_t{s->second} + 1);
      } else {
        blob.varint(0);
        blob.string(b.source);
      }
      blob.varint(b.line);
    }
  }
  for (std::uint32_t at : lists) body.word32(at);
  body.raw(blob.out);

  bytes::Writer out;
  out.raw(kMagic);
  out.varint(kFormat);
  put_identity(out, index_identity);
  out.u64(bytes::checksum(body.out));
  out.raw(body.out);
  return std::move(out.out);
}

std::optional<StartTable> StartTable::open(const std::string& vault_root, const fs::FileIdentity& index_identity) {
  auto read = fs::read_file(file_path(vault_root));
  if (!read) return std::nullopt;
  auto held = std::make_shared<const std::string>(std::move(*read));
  const std::string_view in = *held;
  if (in.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  bytes::Reader head(in.substr(kMagic.size()));
  if (head.varint() != kFormat) return std::nullopt;
  bytes::Writer want;
  put_identity(want, index_identity);
  if (head.bytes(want.out.size()) != want.out) return std::nullopt;
  const std::uint64_t sum = head.u64();
  if (!head.ok()) return std::nullopt;
  const std::string_view body = in.substr(kMagic.size() + head.position());
  if (bytes::checksum(body) != sum) return std::nullopt;

  bytes::Reader r(body);
  const std::uint64_t n = r.varint();
  // Every entry takes at least six bytes (two lengths, a list offset).
  if (!r.ok() || n > r.remaining() / 6) return std::nullopt;
  StartTable t;
  auto shared = std::make_shared<Shared>();
  t.pages_.reserve(n);
  shared->names.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::string_view name = r.string();
    const std::string_view path = r.string();
    if (!r.ok()) return std::nullopt;
    shared->names.push_back(name);
    t.pages_.push_back({std::string(name), std::string(path)});
  }
  shared->lists.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) shared->lists.push_back(r.word32());
  if (!r.ok()) return std::nullopt;
  shared->blob = body.substr(r.position());
  for (std::uint32_t at : shared->lists)
    if (at >= shared->blob.size()) return std::nullopt;
  t.bytes_ = std::move(held);
  t.shared_ = std::move(shared);
  return t;
}

BacklinkSource StartTable::backlink_source() const {
  // The bytes stay with the source for as long as it is kept.
  return [shared = shared_, bytes = bytes_](std::string_view page) {
    std::vector<BacklinkEntry> out;
    const std::vector<std::string_view>& names = shared->names;
    std::size_t i = 0;
    while (i < names.size() && names[i] != page) ++i;
    if (i == names.size()) return out;
    bytes::Reader r(shared->blob.substr(shared->lists[i]));
    const std::uint64_t count = r.varint();
    if (!r.ok() || count > r.remaining() / 2) return out;
    out.reserve(count);
    for (std::uint64_t k = 0; k < count; ++k) {
      const std::uint64_t ref = r.varint();
      std::string source;
      if (ref == 0) source = r.string();
      else if (ref <= names.size()) source = names[ref - 1];
      else r.fail();
      const std::uint32_t line = r.u32();
      if (!r.ok()) return std::vector<BacklinkEntry>{};
      out.push_back({std::move(source), line});
    }
    return out;
  };
}

Status StartTable::write(const std::string& vault_root, std::string_view bytes) {
  return fs::write_file_atomic(file_path(vault_root), bytes, {.durable = false});
}

}  // namespace skav::view
