/*
 * Writes git packs and their version 2 indexes, reads index files and object headers back, and
 * makes and applies git deltas. Writing streams: objects are fetched one at a time, framed, hashed
 * and passed to a sink in pieces, while the layout collects the offsets, CRCs and checksum that
 * the index is then built from. The index therefore comes after the pack, with its ids in the
 * order the objects were fetched. The readers check bounds before each access and answer malformed
 * input with an error or an empty optional. Deltas are handled uncompressed; packs carry them
 * already deflated.
 */
#include "history/pack_writer.hpp"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <unordered_map>

#include <memory>
#include <string>

namespace skav::history {

namespace {

// Small writes gather up to this size, 1 MiB, before going to the digest and the sink.
constexpr std::size_t kPiece = 1 << 20;

struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

// Serves objects already in memory through the fetching form below, with no prefix.
Status write_pack(std::span<const PackObject> objects, FunctionRef<Status(std::string_view)> sink, PackLayout* layout) {
  return write_pack(
      objects.size(), [&](std::size_t i) -> Result<PackObject> { return objects[i]; }, sink, layout);
}

// Objects are written in index order, each fetched just before it is written. On failure the sink
// may already have received part of a pack, and `layout` may be partly filled, so neither may be
// used.
Status write_pack(std::size_t object_count, FunctionRef<Result<PackObject>(std::size_t)> fetch,
                  FunctionRef<Status(std::string_view)> sink, PackLayout* layout, const PackPrefix* prefix) {
  const std::uint64_t kept = prefix ? prefix->count : 0;
  // The pack header holds the count in 32 bits, prefix objects included.
  if (object_count + kept > UINT32_MAX) return fail("pack: too many objects");
  std::unique_ptr<EVP_MD_CTX, DigestFree> sha(EVP_MD_CTX_new());
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha1(), nullptr) != 1) return fail("pack: cannot start SHA-1");
  std::string piece;
  piece.reserve(kPiece + 32);
  // Every byte goes through the digest on its way to the sink.
  const auto emit = [&](std::string_view bytes) -> Status {
    if (bytes.empty()) return {};
    if (EVP_DigestUpdate(sha.get(), bytes.data(), bytes.size()) != 1) return fail("pack: SHA-1 failed");
    return sink(bytes);
  };
  // Keeps the byte order: what is waiting goes out before a write that does not fit. A write of
  // kPiece or more then skips the buffer, sparing a copy.
  const auto put = [&](std::string_view bytes) -> Status {
    if (piece.size() + bytes.size() <= kPiece) {
      piece.append(bytes);
      return {};
    }
    if (Status s = emit(piece); !s) return s;
    piece.clear();
    if (bytes.size() >= kPiece) return emit(bytes);
    piece.append(bytes);
    return {};
  };

  const auto count = static_cast<std::uint32_t>(object_count + kept);
  const char header[12] = {'P',
                           'A',
                           'C',
                           'K',
                           0,
                           0,
                           0,
                           2,
                           static_cast<char>(count >> 24),
                           static_cast<char>(count >> 16),
                           static_cast<char>(count >> 8),
                           static_cast<char>(count)};
  if (Status s = put({header, sizeof header}); !s) return s;
  std::uint64_t at = sizeof header;
  // The prefix body goes in as it is, right after the 12-byte header, so with a body of 100 bytes
  // the first fetched object stands at 112. `layout` covers only the fetched objects.
  if (prefix) {
    if (Status s = put(prefix->body); !s) return s;
    at += prefix->body.size();
  }
  std::vector<std::uint64_t> offsets;  // of the fetched objects
  offsets.reserve(object_count);
  if (layout) {
    layout->offsets.clear();
    layout->crcs.clear();
    layout->offsets.reserve(object_count);
    layout->crcs.reserve(object_count);
  }
  for (std::size_t i = 0; i < object_count; ++i) {
    auto fetched = fetch(i);
    if (!fetched) return fail(std::move(fetched.error()));
    const PackObject& o = *fetched;
    if ((o.type < 1 || o.type > 4) && o.type != kOfsDelta) return fail("pack: object of unknown type");
    std::uint64_t base_offset = o.base_offset;
    // A base among the fetched objects is given by its index and must already be written, since
    // its offset is known only then. With npos, `base_offset` is taken as given, which lets a
    // delta build on an object in the prefix.
    if (o.type == kOfsDelta && o.base_object != PackObject::npos) {
      if (o.base_object >= i) return fail("pack: a delta whose base does not come before it");
      base_offset = offsets[o.base_object];
    }
    if (o.type == kOfsDelta && (base_offset < sizeof header || base_offset >= at))
      return fail("pack: a delta whose base does not come before it");
    offsets.push_back(at);
    // Type and size: four bits of size in the first byte, then seven a
    // byte, low bits first, the top bit saying more follow.
    char head[24];
    std::size_t n = 0;
    std::uint64_t size = o.size;
    // Type 3 with size 300 (0x12C) gives 0xBC, holding the type, the low bits 0xC and the continue
    // bit, then 0x12. A 64-bit size takes at most 10 bytes, which with 10 for the distance fits in
    // `head`.
    unsigned char byte = static_cast<unsigned char>((o.type << 4) | (size & 0x0F));
    size >>= 4;
    while (size != 0) {
      head[n++] = static_cast<char>(byte | 0x80);
      byte = static_cast<unsigned char>(size & 0x7F);
      size >>= 7;
    }
    head[n++] = static_cast<char>(byte);
    if (o.type == kOfsDelta) {
      // How far back the base stands: seven bits a byte, high bits first,
      // each continued byte standing for one more than its bits.
      std::uint64_t back = at - base_offset;
      // Filled from the end, as the low bits come first here but last in the pack. A distance of
      // 200 ends in 0x48; the 1 left over is stored less one, giving 0x80 0x48.
      char ofs[10];
      std::size_t pos = sizeof ofs - 1;
      ofs[pos] = static_cast<char>(back & 0x7F);
      while (back >>= 7) ofs[--pos] = static_cast<char>(0x80 | (--back & 0x7F));
      std::memcpy(head + n, ofs + pos, sizeof ofs - pos);
      n += sizeof ofs - pos;
    }
    if (layout) {
      // The index's CRC covers the object as it stands in the pack: its header, any base distance
      // and the zlib stream.
      uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(head), static_cast<uInt>(n));
      crc = crc32_z(crc, reinterpret_cast<const Bytef*>(o.deflated.data()), o.deflated.size());
      layout->offsets.push_back(at);
      layout->crcs.push_back(static_cast<std::uint32_t>(crc));
    }
    at += n + o.deflated.size();
    if (Status s = put({head, n}); !s) return s;
    if (Status s = put(o.deflated); !s) return s;
  }
  // The last piece must go through the digest before it is closed; otherwise the trailer would not
  // match the pack's end.
  if (Status s = emit(piece); !s) return s;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(sha.get(), digest, &length) != 1 || length != 20) return fail("pack: SHA-1 failed");
  if (layout) std::copy(digest, digest + 20, layout->checksum.begin());
  // The trailer is not part of what it sums.
  return sink({reinterpret_cast<const char*>(digest), length});
}

// `ids[i]` must be the id of the object at `layout.offsets[i]`. The tables are written in id order
// through a sorted list of positions, so the caller's arrays stay as they are.
Result<std::string> pack_index(std::span<const std::array<std::uint8_t, 20>> ids, const PackLayout& layout) {
  const std::size_t n = ids.size();
  if (layout.offsets.size() != n || layout.crcs.size() != n) return fail("pack index: layout does not fit the objects");
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return ids[a] < ids[b]; });
  // Equal ids are neighbours once sorted, so one pass finds them.
  for (std::size_t i = 1; i < n; ++i)
    if (ids[order[i]] == ids[order[i - 1]]) return fail("pack index: an object is in the pack twice");
  std::string out;
  out.reserve(8 + 256 * 4 + n * 28 + 40);
  const auto word = [&](std::uint32_t v) {
    const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
    out.append(b, 4);
  };
  out.append("\377tOc", 4);
  word(2);
  // Fan-out: how many ids start with a byte up to each value.
  std::size_t k = 0;
  // The counts are cumulative: for ids starting 00, 02 and 02 the words run 1, 1, 3, and stay 3 to
  // the end. The last word is thus the number of objects.
  for (unsigned first = 0; first < 256; ++first) {
    while (k < n && ids[order[k]][0] <= first) ++k;
    word(static_cast<std::uint32_t>(k));
  }
  for (std::uint32_t i : order) out.append(reinterpret_cast<const char*>(ids[i].data()), 20);
  for (std::uint32_t i : order) word(layout.crcs[i]);
  // Offsets past 2 GiB go to a table of 8-byte ones, the word pointing there.
  std::vector<std::uint64_t> large;
  // The top bit tells the two kinds apart: an offset of 0x80000000 as the first large one is
  // stored as the word 0x80000000, meaning entry 0 of the large table.
  for (std::uint32_t i : order) {
    const std::uint64_t at = layout.offsets[i];
    if (at < 0x80000000ull) {
      word(static_cast<std::uint32_t>(at));
    } else {
      word(0x80000000u | static_cast<std::uint32_t>(large.size()));
      large.push_back(at);
    }
  }
  for (std::uint64_t at : large) {
    word(static_cast<std::uint32_t>(at >> 32));
    word(static_cast<std::uint32_t>(at));
  }
  // The pack's checksum ties the index to its pack; the index's own digest comes last and covers
  // that checksum too.
  out.append(reinterpret_cast<const char*>(layout.checksum.data()), 20);
  std::unique_ptr<EVP_MD_CTX, DigestFree> sha(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha1(), nullptr) != 1 ||
      EVP_DigestUpdate(sha.get(), out.data(), out.size()) != 1 || EVP_DigestFinal_ex(sha.get(), digest, &length) != 1 ||
      length != 20) {
    return fail("pack index: SHA-1 failed");
  }
  out.append(reinterpret_cast<const char*>(digest), 20);
  return out;
}

namespace {

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

bool sha1_of(std::string_view bytes, unsigned char* out) {
  std::unique_ptr<EVP_MD_CTX, DigestFree> sha(EVP_MD_CTX_new());
  unsigned int length = 0;
  return sha && EVP_DigestInit_ex(sha.get(), EVP_sha1(), nullptr) == 1 &&
         EVP_DigestUpdate(sha.get(), bytes.data(), bytes.size()) == 1 &&
         EVP_DigestFinal_ex(sha.get(), out, &length) == 1 && length == 20;
}

// A delta's sizes: seven bits a byte, low bits first.
void put_size(std::string& out, std::uint64_t v) {
  // 300 becomes 0xAC 0x02: its low seven bits, 44, with the continue bit, then 2. Zero still takes
  // one byte.
  while (v >= 0x80) {
    out += static_cast<char>(0x80 | (v & 0x7F));
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// Moves `at` past the size it reads. Input that ends inside a size, or a size still continuing
// after ten bytes, gives nothing.
std::optional<std::uint64_t> get_size(std::string_view d, std::size_t& at) {
  std::uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (at >= d.size()) return std::nullopt;
    const auto c = static_cast<unsigned char>(d[at++]);
    v |= std::uint64_t{c & 0x7Fu} << shift;
    if (!(c & 0x80)) return v;
  }
  return std::nullopt;
}

constexpr std::size_t kBlock = 16;

// Reads exactly 16 bytes. Different blocks may share a hash, so a match has to be confirmed on the
// bytes.
std::uint64_t block_hash(const char* p) {
  std::uint64_t a = 0, b = 0;
  std::memcpy(&a, p, 8);
  std::memcpy(&b, p + 8, 8);
  return (a * 0x9E3779B97F4A7C15ULL) ^ (b * 0xC2B2AE3D27D4EB4FULL + (a >> 29));
}

}  // namespace

Result<PackIndex> read_pack_index(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  constexpr std::size_t kFanout = 8 + 256 * 4;
  if (bytes.size() < kFanout + 40 || bytes.substr(0, 4) != "\377tOc" || be32(p + 4) != 2)
    return fail("not a pack index of version 2");
  const std::size_t n = be32(p + 8 + 255 * 4);
  // Each object takes 28 bytes: 20 of id, 4 of CRC and 4 of offset. Dividing the room left, rather
  // than multiplying the count, cannot overflow, and it keeps the table positions below within the
  // file.
  if (n > (bytes.size() - kFanout - 40) / 28) return fail("pack index: cut short");
  const std::size_t ids = kFanout, crcs = ids + 20 * n, offsets = crcs + 4 * n, large = offsets + 4 * n;
  // No count of large offsets is stored, so it follows from what lies between the offset table and
  // the two checksums, which must be a whole number of 8-byte entries.
  const std::size_t large_count = (bytes.size() - 40 - large) / 8;
  if (large + 8 * large_count + 40 != bytes.size()) return fail("pack index: cut short");
  unsigned char digest[20];
  if (!sha1_of(bytes.substr(0, bytes.size() - 20), digest) || std::memcmp(digest, p + bytes.size() - 20, 20) != 0)
    return fail("pack index: checksum mismatch");
  PackIndex out;
  out.entries.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    PackEntry& e = out.entries[i];
    std::memcpy(e.id.data(), p + ids + 20 * i, 20);
    // Strictly rising ids rule out duplicates as well as disorder.
    if (i > 0 && !(out.entries[i - 1].id < e.id)) return fail("pack index: ids out of order");
    e.crc = be32(p + crcs + 4 * i);
    const std::uint32_t word = be32(p + offsets + 4 * i);
    // With the top bit set, the other 31 bits are a place in the large table, to be checked before
    // it is read.
    if (word & 0x80000000u) {
      const std::size_t k = word & 0x7FFFFFFFu;
      if (k >= large_count) return fail("pack index: offset out of range");
      e.offset = (std::uint64_t{be32(p + large + 8 * k)} << 32) | be32(p + large + 8 * k + 4);
    } else {
      e.offset = word;
    }
  }
  std::memcpy(out.pack_checksum.data(), p + bytes.size() - 40, 20);
  return out;
}

// Finds an object's type and, for an offset delta, where its base stands. The size is stepped
// over, not returned.
std::optional<PackHeader> read_pack_header(std::string_view pack, std::uint64_t offset) {
  if (offset < 12 || offset >= pack.size()) return std::nullopt;
  std::size_t at = static_cast<std::size_t>(offset);
  auto c = static_cast<unsigned char>(pack[at++]);
  PackHeader h;
  h.type = (c >> 4) & 7;
  // Ends after at most nine more bytes, as many as a 64-bit size needs.
  for (int shift = 4; c & 0x80; shift += 7) {
    if (at >= pack.size() || shift > 60) return std::nullopt;
    c = static_cast<unsigned char>(pack[at++]);
  }
  if (h.type == kOfsDelta) {
    if (at >= pack.size()) return std::nullopt;
    c = static_cast<unsigned char>(pack[at++]);
    std::uint64_t back = c & 0x7F;
    while (c & 0x80) {
      if (at >= pack.size() || back > (UINT64_MAX >> 8)) return std::nullopt;
      c = static_cast<unsigned char>(pack[at++]);
      // Undoes the writer's less-one step: 0x80 0x48 gives ((0 + 1) << 7) | 0x48, which is 200.
      back = ((back + 1) << 7) | (c & 0x7F);
    }
    // The base must stand before this object and not inside the 12-byte pack header, so following
    // bases always moves backwards and ends.
    if (back == 0 || back > offset - 12) return std::nullopt;
    h.base_offset = offset - back;
  } else if (h.type < 1 || h.type > 4) {
    // 7, a delta naming its base by id, is never written here.
    if (h.type != 7) return std::nullopt;
  }
  return h;
}

// Gives nothing unless the delta comes out shorter than `limit`, so a caller can set what a delta
// must beat. Matches are taken greedily, from the target's start to its end.
std::optional<std::string> make_delta(std::string_view base, std::string_view target, std::size_t limit) {
  // Block positions are kept in 32 bits, and a copy has at most four bytes for its offset.
  if (base.size() > (std::size_t{1} << 31)) return std::nullopt;
  std::string out;
  put_size(out, base.size());
  put_size(out, target.size());
  // The first place of each 16-byte block of the base, at steps of 16.
  std::unordered_map<std::uint64_t, std::uint32_t> blocks;
  // Only blocks at multiples of 16 are entered, while the target is tried at each byte. A shared
  // run of 31 bytes holds a whole such block wherever it starts; shorter runs may be missed.
  blocks.reserve(base.size() / kBlock + 1);
  for (std::size_t i = 0; i + kBlock <= base.size(); i += kBlock)
    blocks.emplace(block_hash(base.data() + i), static_cast<std::uint32_t>(i));
  const auto insert = [&](std::size_t from, std::size_t to) {
    while (from < to) {
      // An insert's length is its opcode, with the top bit clear, so 127 bytes is the most one can
      // carry.
      const std::size_t n = std::min<std::size_t>(0x7F, to - from);
      out += static_cast<char>(n);
      out.append(target.data() + from, n);
      from += n;
    }
  };
  // Zero bytes of offset and size are left out, with the opcode's low seven bits saying which are
  // there. Copying 40 bytes from 0x120 gives 0x93 0x20 0x01 0x28. Longer copies are split at the
  // three bytes a size can fill.
  const auto copy = [&](std::size_t from, std::size_t size) {
    while (size > 0) {
      const std::size_t n = std::min<std::size_t>(0xFFFFFF, size);
      char op = static_cast<char>(0x80);
      char args[7];
      std::size_t k = 0;
      for (int b = 0; b < 4; ++b) {
        if (const auto v = static_cast<unsigned char>(from >> (8 * b)); v != 0) {
          op = static_cast<char>(op | (1 << b));
          args[k++] = static_cast<char>(v);
        }
      }
      for (int b = 0; b < 3; ++b) {
        if (const auto v = static_cast<unsigned char>(n >> (8 * b)); v != 0) {
          op = static_cast<char>(op | (0x10 << b));
          args[k++] = static_cast<char>(v);
        }
      }
      out += op;
      out.append(args, k);
      from += n;
      size -= n;
    }
  };
  std::size_t pos = 0, pending = 0;  // target[pending, pos) waits to be inserted
  while (pos + kBlock <= target.size()) {
    // Counts the waiting bytes as written, since they will be inserted or covered by a copy; this
    // gives up early on poor matches.
    if (out.size() + (pos - pending) >= limit) return std::nullopt;
    const auto it = blocks.find(block_hash(target.data() + pos));
    if (it == blocks.end() || std::memcmp(base.data() + it->second, target.data() + pos, kBlock) != 0) {
      ++pos;
      continue;
    }
    // Widens the match both ways beyond its block. Going back it stops at `pending`, as bytes
    // before that are already in the delta.
    std::size_t b = it->second, len = kBlock;
    while (pos > pending && b > 0 && target[pos - 1] == base[b - 1]) --pos, --b, ++len;
    while (pos + len < target.size() && b + len < base.size() && target[pos + len] == base[b + len]) ++len;
    insert(pending, pos);
    copy(b, len);
    pos += len;
    pending = pos;
  }
  // Takes in the tail, including the last bytes too few to fill a block.
  insert(pending, target.size());
  if (out.size() >= limit) return std::nullopt;
  return out;
}

// Rebuilds the target, or gives nothing if the delta is malformed or was made for a base of
// another length.
std::optional<std::string> apply_delta(std::string_view base, std::string_view delta) {
  std::size_t at = 0;
  const auto base_size = get_size(delta, at);
  const auto size = get_size(delta, at);
  if (!base_size || !size || *base_size != base.size() || *size > (std::uint64_t{1} << 32)) return std::nullopt;
  std::string out;
  out.reserve(static_cast<std::size_t>(*size));
  while (at < delta.size()) {
    const auto op = static_cast<unsigned char>(delta[at++]);
    if (op & 0x80) {
      std::uint64_t from = 0, n = 0;
      // Bits 0 to 3 announce offset bytes and bits 4 to 6 size bytes, low byte first; an absent
      // byte counts as zero.
      for (int b = 0; b < 7; ++b) {
        if (!(op & (1 << b))) continue;
        if (at >= delta.size()) return std::nullopt;
        const auto v = std::uint64_t{static_cast<unsigned char>(delta[at++])};
        if (b < 4) from |= v << (8 * b);
        else n |= v << (8 * (b - 4));
      }
      // Git's format reads a copy size of zero as 65536.
      if (n == 0) n = 0x10000;
      // The offset is checked first, so that the subtraction cannot wrap round.
      if (from > base.size() || n > base.size() - from || out.size() + n > *size) return std::nullopt;
      out.append(base.data() + from, static_cast<std::size_t>(n));
    } else {
      // Opcode 0 is reserved in git's format. Any other is a literal length, which must fit both
      // the rest of the delta and the declared result.
      if (op == 0 || op > delta.size() - at || out.size() + op > *size) return std::nullopt;
      out.append(delta.data() + at, op);
      at += op;
    }
  }
  // The steps above stop a result that grows too long; this catches one that ends short.
  if (out.size() != *size) return std::nullopt;
  return out;
}

}  // namespace skav::history
