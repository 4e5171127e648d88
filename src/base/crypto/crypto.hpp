#pragma once
// Hashes, MACs, key derivation, signatures, key agreement and the encodings
// keys and tokens travel in. OpenSSL's libcrypto does the hashing and key
// derivation, libsodium the curve work and the wiping; neither's headers are
// seen outside crypto.cpp. Comparisons of secrets or MACs go through
// constant_time_eq, never operator==.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace skav::crypto {

using Bytes = std::vector<std::uint8_t>;
using Digest32 = std::array<std::uint8_t, 32>;
using Digest64 = std::array<std::uint8_t, 64>;

// Overwrites `n` bytes at `p` with zeros in a way the compiler keeps.
void memzero(void* p, std::size_t n);

// A byte buffer for keys, seeds and phrases: its bytes are wiped when it is
// destroyed, cleared, resized down or assigned over. A move leaves the
// source empty.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size);
  SecretBytes(const std::uint8_t* data, std::size_t size);
  explicit SecretBytes(std::string_view text);
  SecretBytes(const SecretBytes& other);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<std::uint8_t> span() { return {data_, size_}; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  // The bytes as text (a phrase); the view lives as long as this buffer.
  std::string_view text() const { return {reinterpret_cast<const char*>(data_), size_}; }
  // Wipes and frees the bytes.
  void clear();
  // Grows (new bytes are zero) or shrinks (dropped bytes are wiped).
  void resize(std::size_t size);
  // Appends bytes, wiping the old storage when it moves.
  void append(const std::uint8_t* data, std::size_t size);
  void append(std::string_view text) { append(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()); }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Any run of bytes an operation reads: text, byte vectors, arrays and
// secret buffers all pass as they are.
class View {
 public:
  View() = default;
  View(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  View(std::string_view s) : data_(reinterpret_cast<const std::uint8_t*>(s.data())), size_(s.size()) {}
  View(const std::string& s) : View(std::string_view(s)) {}
  View(const char* s) : View(std::string_view(s)) {}
  View(std::span<const std::uint8_t> s) : data_(s.data()), size_(s.size()) {}
  View(const Bytes& b) : data_(b.data()), size_(b.size()) {}
  View(const SecretBytes& b) : data_(b.data()), size_(b.size()) {}
  template <std::size_t N>
  View(const std::array<std::uint8_t, N>& a) : data_(a.data()), size_(N) {}

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view text() const { return {reinterpret_cast<const char*>(data_), size_}; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Equal length and equal bytes, in time that depends on the length only.
bool constant_time_eq(View a, View b);

// ---- randomness (the operating system's source) ----

// Fills `out` from the system's random source.
Status random_bytes(std::span<std::uint8_t> out);
Result<Bytes> random_bytes(std::size_t n);
// `n` random bytes as 2n lower-case hex digits.
Result<std::string> random_hex(std::size_t n);

// ---- hashes and MACs ----

Digest32 sha256(View data);
Digest64 sha512(View data);
Digest32 hmac_sha256(View key, View data);
Digest64 hmac_sha512(View key, View data);

// Fed in pieces, for data that is not held in one place.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(View data);
  Digest32 finish();

 private:
  void* ctx_;
};

// HKDF with SHA-256 (RFC 5869), extract and expand; `length` at most
// 255 * 32 bytes.
Result<SecretBytes> hkdf_sha256(View ikm, View salt, View info, std::size_t length);
// PBKDF2 with HMAC-SHA-512 (RFC 8018); `iterations` at least 1.
Result<SecretBytes> pbkdf2_hmac_sha512(View password, View salt, std::uint32_t iterations, std::size_t length);

// ---- Ed25519 ----

inline constexpr std::size_t ed25519_seed_size = 32;
inline constexpr std::size_t ed25519_public_key_size = 32;
inline constexpr std::size_t ed25519_signature_size = 64;
using Ed25519PublicKey = std::array<std::uint8_t, ed25519_public_key_size>;
using Ed25519Signature = std::array<std::uint8_t, ed25519_signature_size>;

struct Ed25519Keypair {
  Ed25519PublicKey public_key{};
  // libsodium's 64-byte form: the seed, then the public key.
  SecretBytes secret_key;
  // The 32-byte seed the pair was made from.
  View seed() const { return View(secret_key.data(), secret_key.empty() ? 0 : ed25519_seed_size); }
};

// The key pair of a 32-byte seed; any other length is refused.
Result<Ed25519Keypair> ed25519_from_seed(View seed);
// A key pair from a fresh random seed.
Result<Ed25519Keypair> ed25519_generate();
Ed25519Signature ed25519_sign(const Ed25519Keypair& key, View message);
// Strict verification: the key must be 32 bytes, canonical and not of small
// order, the signature 64 bytes with a canonical scalar and an R not of
// small order. Anything else is false.
bool ed25519_verify(View public_key, View message, View signature);
// Whether 32 bytes are a public key strict verification can accept: a
// canonical encoding of a curve point in the main subgroup, not of small
// order.
bool ed25519_is_valid_public_key(View public_key);

// ---- ECDSA P-256 and RSA (WebAuthn credentials) ----

// Whether `signature` (DER-encoded ECDSA) signs `message` under SHA-256 with
// the P-256 key whose affine coordinates are `x` and `y` (32 bytes each,
// big-endian). A point off the curve or a malformed signature is false.
bool p256_verify_sha256(View x, View y, View message, View signature);
// Whether `x` and `y` name a point of P-256.
bool p256_is_valid_point(View x, View y);
// RSASSA-PKCS1-v1_5 with SHA-256 under the key (`n`, `e`, big-endian
// unsigned). Moduli below 2048 bits are refused (false).
bool rs256_verify(View n, View e, View message, View signature);

// ---- X25519 ----

inline constexpr std::size_t x25519_key_size = 32;
using X25519PublicKey = std::array<std::uint8_t, x25519_key_size>;

struct X25519Keypair {
  X25519PublicKey public_key{};
  SecretBytes secret_key;  // 32 bytes
};

Result<X25519PublicKey> x25519_public_from_secret(View secret_key);

// ---- hex and base64 ----

std::string hex_encode(View data);
// The same into `out`, which has room for twice the bytes (no allocation).
void hex_encode_into(View data, char* out);
// Lower- or upper-case digits, even length, into `out`, which has room for
// half the digits; false for an odd length or a character that is no digit.
bool hex_decode_into(std::string_view text, std::uint8_t* out);

enum class Padding : std::uint8_t { With, Without };

// RFC 4648 section 4 (+ and /) and section 5 (- and _).
std::string base64_encode(View data, Padding padding = Padding::With);
std::string base64url_encode(View data, Padding padding = Padding::Without);
// Strict decoding: only the one alphabet; with Padding::With the length is a
// multiple of four and "=" appears exactly where the encoder puts it; with
// Padding::Without no "=" at all and no length of 1 mod 4; the unused bits
// of the last character are zero; no blanks or line breaks.
Result<Bytes> base64_decode(std::string_view text, Padding padding = Padding::With);
Result<Bytes> base64url_decode(std::string_view text, Padding padding = Padding::Without);
// The same into a wiped buffer, for encoded secrets.
Result<SecretBytes> base64_decode_secret(std::string_view text, Padding padding = Padding::With);

}  // namespace skav::crypto
