#include "history/pack_writer.hpp"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <numeric>

#include <memory>
#include <string>

namespace skav::history {

namespace {

constexpr std::size_t kPiece = 1 << 20;

struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

Status write_pack(std::span<const PackObject> objects, FunctionRef<Status(std::string_view)> sink,
                  PackLayout* layout) {
  return write_pack(
      objects.size(), [&](std::size_t i) -> Result<PackObject> { return objects[i]; }, sink, layout);
}

Status write_pack(std::size_t object_count, FunctionRef<Result<PackObject>(std::size_t)> fetch,
                  FunctionRef<Status(std::string_view)> sink, PackLayout* layout) {
  if (object_count > UINT32_MAX) return fail("pack: too many objects");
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

  const auto count = static_cast<std::uint32_t>(object_count);
  const char header[12] = {'P', 'A', 'C', 'K', 0, 0, 0, 2, static_cast<char>(count >> 24),
                           static_cast<char>(count >> 16), static_cast<char>(count >> 8), static_cast<char>(count)};
  if (Status s = put({header, sizeof header}); !s) return s;
  std::uint64_t at = sizeof header;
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
    if (o.type < 1 || o.type > 4) return fail("pack: object of unknown type");
    // Type and size: four bits of size in the first byte, then seven a
    // byte, low bits first, the top bit saying more follow.
    char head[10];
    std::size_t n = 0;
    std::uint64_t size = o.size;
    unsigned char byte = static_cast<unsigned char>((o.type << 4) | (size & 0x0F));
    size >>= 4;
    while (size != 0) {
      head[n++] = static_cast<char>(byte | 0x80);
      byte = static_cast<unsigned char>(size & 0x7F);
      size >>= 7;
    }
    head[n++] = static_cast<char>(byte);
    if (layout) {
      uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(head), static_cast<uInt>(n));
      crc = crc32_z(crc, reinterpret_cast<const Bytef*>(o.deflated.data()), o.deflated.size());
      layout->offsets.push_back(at);
      layout->crcs.push_back(static_cast<std::uint32_t>(crc));
    }
    at += n + o.deflated.size();
    if (Status s = put({head, n}); !s) return s;
    if (Status s = put(o.deflated); !s) return s;
  }
  if (Status s = emit(piece); !s) return s;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(sha.get(), digest, &length) != 1 || length != 20) return fail("pack: SHA-1 failed");
  if (layout) std::copy(digest, digest + 20, layout->checksum.begin());
  // The trailer is not part of what it sums.
  return sink({reinterpret_cast<const char*>(digest), length});
}

Result<std::string> pack_index(std::span<const std::array<std::uint8_t, 20>> ids, const PackLayout& layout) {
  const std::size_t n = ids.size();
  if (layout.offsets.size() != n || layout.crcs.size() != n) return fail("pack index: layout does not fit the objects");
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return ids[a] < ids[b]; });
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
  for (unsigned first = 0; first < 256; ++first) {
    while (k < n && ids[order[k]][0] <= first) ++k;
    word(static_cast<std::uint32_t>(k));
  }
  for (std::uint32_t i : order) out.append(reinterpret_cast<const char*>(ids[i].data()), 20);
  for (std::uint32_t i : order) word(layout.crcs[i]);
  // Offsets past 2 GiB go to a table of 8-byte ones, the word pointing there.
  std::vector<std::uint64_t> large;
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
  out.append(reinterpret_cast<const char*>(layout.checksum.data()), 20);
  std::unique_ptr<EVP_MD_CTX, DigestFree> sha(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha1(), nullptr) != 1 ||
      EVP_DigestUpdate(sha.get(), out.data(), out.size()) != 1 ||
      EVP_DigestFinal_ex(sha.get(), digest, &length) != 1 || length != 20) {
    return fail("pack index: SHA-1 failed");
  }
  out.append(reinterpret_cast<const char*>(digest), 20);
  return out;
}

}  // namespace skav::history
