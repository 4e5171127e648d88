#include "history/pack_writer.hpp"

#include <openssl/evp.h>

#include <memory>
#include <string>

namespace skav::history {

namespace {

constexpr std::size_t kPiece = 1 << 20;

struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

Status write_pack(std::span<const PackObject> objects, FunctionRef<Status(std::string_view)> sink) {
  if (objects.size() > UINT32_MAX) return fail("pack: too many objects");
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

  const auto count = static_cast<std::uint32_t>(objects.size());
  const char header[12] = {'P', 'A', 'C', 'K', 0, 0, 0, 2, static_cast<char>(count >> 24),
                           static_cast<char>(count >> 16), static_cast<char>(count >> 8), static_cast<char>(count)};
  if (Status s = put({header, sizeof header}); !s) return s;
  for (const PackObject& o : objects) {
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
    if (Status s = put({head, n}); !s) return s;
    if (Status s = put(o.deflated); !s) return s;
  }
  if (Status s = emit(piece); !s) return s;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(sha.get(), digest, &length) != 1 || length != 20) return fail("pack: SHA-1 failed");
  // The trailer is not part of what it sums.
  return sink({reinterpret_cast<const char*>(digest), length});
}

}  // namespace skav::history
