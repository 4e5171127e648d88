/*
 * Turns raw bytes into digests, MACs, keys, signatures and text encodings, with most inputs
 * borrowed through View and most secret results held in SecretBytes, which wipes what it frees.
 * Failures take three roads: bad lengths, bad text and entropy errors come back as a failed Result
 * or Status, a signature or point that does not check out is plain false, and a library call that
 * fails on good input usually ends in internal_fault. The Ed25519 and X25519 functions go through
 * sodium_ready before their first libsodium call. The P-256 and RSA verifiers rebuild a library
 * key from raw numbers on each call and free it before returning.
 */
#include "base/crypto/crypto.hpp"

// The EC_KEY calls verify a P-256 signature without the provider decoders,
// several times faster per credential than building an EVP_PKEY.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/x509.h>
#include <sodium.h>

#include "base/ascii.hpp"
#include "base/output.hpp"

namespace skav::crypto {

namespace {

// libsodium must be set up once before its first use; it fails only when
// the process cannot get entropy at all, which is not a state to go on in.
void sodium_ready() {
  static std::once_flag once;
  // Threads that arrive together wait here until one of them has finished the setup. sodium_init
  // returns 1 when the library was already set up, so only a negative value counts as failure.
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();
  });
}

// It never returns, so callers use the handle or result right after the check with no further
// error path.
[[noreturn]] void internal_fault(const char* what) { skav::internal_fault(std::string(what) + " failed"); }

}  // namespace

void memzero(void* p, std::size_t n) {
  // The null test lets an empty buffer that never allocated be passed in.
  if (p != nullptr && n > 0) sodium_memzero(p, n);
}

// ---- SecretBytes ----

SecretBytes::SecretBytes(std::size_t size) { resize(size); }

SecretBytes::SecretBytes(const std::uint8_t* data, std::size_t size) { append(data, size); }

SecretBytes::SecretBytes(std::string_view text) { append(text); }

SecretBytes::SecretBytes(const SecretBytes& other) { append(other.data_, other.size_); }

// The source must forget the pointer, or both destructors would wipe and free the same block.
SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
  other.data_ = nullptr;
  other.size_ = 0;
  other.capacity_ = 0;
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    // The copy is complete before the old bytes go. The move assignment then wipes and frees the
    // old storage and takes over the copy's.
    SecretBytes copy(other);
    *this = std::move(copy);
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // The bytes held so far are wiped before their pointer is overwritten; afterwards nothing
    // could reach them. The self-assignment test above keeps this from wiping the very bytes being
    // moved.
    clear();
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.size_ = 0;
    other.capacity_ = 0;
  }
  return *this;
}

SecretBytes::~SecretBytes() { clear(); }

void SecretBytes::clear() {
  if (data_ != nullptr) {
    // Wipes the whole capacity, not just the used size, and does so before the free, while the
    // block still belongs to this buffer.
    memzero(data_, capacity_);
    std::free(data_);
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

// Keeps the rule that bytes past size_ hold no old content: a shrink wipes what it drops, growth
// within the capacity zeroes what it adds, and a move to a larger block leaves the old one wiped.
void SecretBytes::resize(std::size_t size) {
  if (size <= capacity_) {
    if (size < size_) memzero(data_ + size, size_ - size);
    else if (size > size_) std::memset(data_ + size_, 0, size - size_);
    size_ = size;
    return;
  }
  // Capacity starts at 32 and doubles until it fits: growing an empty buffer to 40 bytes allocates
  // 64.
  std::size_t cap = capacity_ == 0 ? 32 : capacity_;
  while (cap < size) cap *= 2;
  // realloc would not do here, since it may free the old block with the secret still in it. calloc
  // also supplies the zeros promised for the new bytes.
  auto* fresh = static_cast<std::uint8_t*>(std::calloc(cap, 1));
  if (fresh == nullptr) internal_fault("allocation");
  if (size_ > 0) std::memcpy(fresh, data_, size_);
  // clear() resets all three fields, so the new values are stored only after it, and the old bytes
  // must already be copied out.
  clear();
  data_ = fresh;
  capacity_ = cap;
  size_ = size;
}

// `data` must lie outside this buffer, because resize may free the old storage before the copy
// reads from it.
void SecretBytes::append(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::size_t at = size_;
  resize(size_ + size);
  std::memcpy(data_ + at, data, size);
}

bool constant_time_eq(View a, View b) {
  // Leaving early here reveals only that the lengths differ, never where the contents do.
  if (a.size() != b.size()) return false;
  if (a.size() == 0) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- randomness ----

Status random_bytes(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on from `got` until the span is full. An empty span succeeds without a system call.
  while (got < out.size()) {
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno).context("reading the system's random source"));
    }
    got += static_cast<std::size_t>(n);
  }
  return {};
}

Result<Bytes> random_bytes(std::size_t n) {
  Bytes out(n);
  if (auto s = random_bytes(std::span<std::uint8_t>(out)); !s) return fail(std::move(s.error()));
  return out;
}

Result<std::string> random_hex(std::size_t n) {
  auto bytes = random_bytes(n);
  if (!bytes) return fail(std::move(bytes.error()));
  return hex_encode(*bytes);
}

// ---- hashes and MACs ----

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, View data) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  // The length check ties N to the algorithm: a digest of another size than the array stops the
  // process instead of returning a half-filled result.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) internal_fault("digest");
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> mac(const EVP_MD* md, View key, View data) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  // A zero-length key still needs a non-null pointer.
  static const std::uint8_t empty = 0;
  if (HMAC(md, key.size() ? key.data() : &empty, static_cast<int>(key.size()), data.data(), data.size(), out.data(),
           &len) == nullptr ||
      len != N)
    internal_fault("HMAC");
  return out;
}

}  // namespace

Digest32 sha256(View data) { return digest<32>(EVP_sha256(), data); }
Digest64 sha512(View data) { return digest<64>(EVP_sha512(), data); }
Digest32 hmac_sha256(View key, View data) { return mac<32>(EVP_sha256(), key, data); }
Digest64 hmac_sha512(View key, View data) { return mac<64>(EVP_sha512(), key, data); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1)
    internal_fault("SHA-256 start");
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(View data) {
  if (data.empty()) return;
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) internal_fault("SHA-256 update");
}

// Ends the computation for good: nothing here starts the context again, so call it once and call
// update only before it.
Digest32 Sha256::finish() {
  Digest32 out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len) != 1 || len != 32)
    internal_fault("SHA-256 finish");
  return out;
}

// No mode is set among the parameters, so OpenSSL runs its default, extract followed by expand.
Result<SecretBytes> hkdf_sha256(View ikm, View salt, View info, std::size_t length) {
  // HKDF numbers its 32-byte output blocks with a single byte, which caps the output at 255 * 32 =
  // 8160 bytes.
  if (length == 0 || length > 255 * 32)
    return fail(ErrorKind::Usage, fmt::format("HKDF-SHA256 cannot give {} bytes", length));
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) internal_fault("HKDF fetch");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so this one can be dropped at once.
  EVP_KDF_free(kdf);
  if (ctx == nullptr) internal_fault("HKDF context");
  static const std::uint8_t empty = 0;
  // OSSL_PARAM takes non-const pointers even for inputs that are only read, hence the cast. An
  // empty view gets the address of a static byte in place of a possibly null pointer.
  auto ptr = [](View v) { return const_cast<std::uint8_t*>(v.size() ? v.data() : &empty); };
  char digest_name[] = "SHA256";
  OSSL_PARAM params[5];
  int i = 0;
  // A size of 0 makes OpenSSL measure the name itself with strlen.
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0);
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ptr(ikm), ikm.size());
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(salt), salt.size());
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ptr(info), info.size());
  params[i] = OSSL_PARAM_construct_end();
  SecretBytes out(length);
  const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) internal_fault("HKDF derive");
  return out;
}

Result<SecretBytes> pbkdf2_hmac_sha512(View password, View salt, std::uint32_t iterations, std::size_t length) {
  // The upper bounds keep the casts to int below from turning negative.
  if (iterations == 0 || length == 0 || iterations > 0x7fffffffu || length > 0x7fffffffu)
    return fail(ErrorKind::Usage, "PBKDF2 needs at least one iteration and one byte of output");
  SecretBytes out(length);
  static const char empty = 0;
  if (PKCS5_PBKDF2_HMAC(password.size() ? reinterpret_cast<const char*>(password.data()) : &empty,
                        static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()),
                        static_cast<int>(iterations), EVP_sha512(), static_cast<int>(length), out.data()) != 1)
    internal_fault("PBKDF2");
  return out;
}

// ---- Ed25519 ----

Result<Ed25519Keypair> ed25519_from_seed(View seed) {
  if (seed.size() != ed25519_seed_size)
    return fail(ErrorKind::Usage, fmt::format("an Ed25519 seed is 32 bytes, not {}", seed.size()));
  sodium_ready();
  Ed25519Keypair key;
  // libsodium writes the full 64 bytes through a bare pointer, so the room must exist before the
  // call.
  key.secret_key.resize(crypto_sign_SECRETKEYBYTES);
  if (crypto_sign_seed_keypair(key.public_key.data(), key.secret_key.data(), seed.data()) != 0)
    internal_fault("Ed25519 key from seed");
  return key;
}

Result<Ed25519Keypair> ed25519_generate() {
  // The temporary seed is wiped when this function returns; the key pair carries its own copy
  // inside secret_key.
  SecretBytes seed(ed25519_seed_size);
  if (auto s = random_bytes(seed.span()); !s) return fail(std::move(s.error()));
  return ed25519_from_seed(seed);
}

Ed25519Signature ed25519_sign(const Ed25519Keypair& key, View message) {
  sodium_ready();
  // A default-constructed pair has an empty secret_key, and libsodium would read 64 bytes from it
  // regardless.
  if (key.secret_key.size() != crypto_sign_SECRETKEYBYTES) internal_fault("Ed25519 sign (no key)");
  Ed25519Signature sig{};
  if (crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), key.secret_key.data()) != 0)
    internal_fault("Ed25519 sign");
  return sig;
}

bool ed25519_verify(View public_key, View message, View signature) {
  // libsodium takes the key and the signature as bare pointers of fixed length, so sizes are
  // checked before it may read them.
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) return false;
  sodium_ready();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

bool ed25519_is_valid_public_key(View public_key) {
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES) return false;
  sodium_ready();
  return crypto_core_ed25519_is_valid_point(public_key.data()) == 1;
}

// ---- X25519 ----

namespace {

// The public key of P-256 affine coordinates; null for a point off the
// curve or coordinates of another size.
EC_KEY* p256_key(View x, View y) {
  if (x.size() != 32 || y.size() != 32) return nullptr;
  // Setting the coordinates checks that the point is on the curve; with
  // cofactor 1 that is the whole check (no multiplication by the order).
  EC_KEY* key = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  // The group is borrowed from the key and must not be freed on its own.
  const EC_GROUP* group = key != nullptr ? EC_KEY_get0_group(key) : nullptr;
  EC_POINT* point = group != nullptr ? EC_POINT_new(group) : nullptr;
  BIGNUM* bx = BN_bin2bn(x.data(), 32, nullptr);
  BIGNUM* by = BN_bin2bn(y.data(), 32, nullptr);
  const bool ok = point != nullptr && bx != nullptr && by != nullptr &&
                  EC_POINT_set_affine_coordinates(group, point, bx, by, nullptr) == 1 &&
                  EC_KEY_set_public_key(key, point) == 1;
  // The key took its own copy of the point, so the temporaries are freed on success and failure
  // alike; the OpenSSL free functions accept null.
  EC_POINT_free(point);
  BN_free(bx);
  BN_free(by);
  if (!ok) {
    EC_KEY_free(key);
    return nullptr;
  }
  return key;
}

// Takes ownership of `key` and frees it, so the caller must not use it afterwards. A null key
// means that building it failed, and counts as a failed verification.
bool verify_sha256(EVP_PKEY* key, View message, View signature) {
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // OpenSSL reports a wrong signature as 0 and some errors as negative values, so only a result of
  // exactly 1 is accepted.
  bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace

bool p256_is_valid_point(View x, View y) {
  EC_KEY* key = p256_key(x, y);
  EC_KEY_free(key);
  return key != nullptr;
}

bool p256_verify_sha256(View x, View y, View message, View signature) {
  EC_KEY* key = p256_key(x, y);
  // A DER signature for P-256 takes at most 72 bytes, so this bound turns away no valid one, and
  // it keeps the cast to int in range.
  if (key == nullptr || signature.size() > 256) {
    EC_KEY_free(key);
    return false;
  }
  const Digest32 digest = sha256(message);
  // ECDSA_verify takes the digest rather than the message, and returns -1 on errors such as
  // malformed DER; comparing with 1 makes that false as well.
  const bool ok = ECDSA_verify(0, digest.data(), static_cast<int>(digest.size()), signature.data(),
                               static_cast<int>(signature.size()), key) == 1;
  EC_KEY_free(key);
  return ok;
}

bool rs256_verify(View n, View e, View message, View signature) {
  // These limits count bytes: a modulus of up to 16384 bits and an exponent of up to 64, which
  // bounds the work a supplied key can cause.
  if (n.empty() || e.empty() || n.size() > 2048 || e.size() > 8) return false;
  BIGNUM* bn_n = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
  BIGNUM* bn_e = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
  EVP_PKEY* key = nullptr;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  // The size is measured on the number, not on its encoding: 256 bytes that start with a zero byte
  // give at most 2040 bits and are refused. The builder only refers to the two numbers until
  // OSSL_PARAM_BLD_to_param runs, so they are freed after it.
  if (bn_n != nullptr && bn_e != nullptr && BN_num_bits(bn_n) >= 2048 && bld != nullptr &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e) == 1 &&
      (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 ||
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
      key = nullptr;
    EVP_PKEY_CTX_free(ctx);
  }
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn_n);
  BN_free(bn_e);
  // Any failure above leaves `key` null, which verify_sha256 answers with false; otherwise it
  // frees the key. RSA keys use PKCS#1 v1.5 padding here, as none other is set.
  return verify_sha256(key, message, signature);
}

Result<X25519PublicKey> x25519_public_from_secret(View secret_key) {
  if (secret_key.size() != x25519_key_size)
    return fail(ErrorKind::Usage, fmt::format("an X25519 secret key is 32 bytes, not {}", secret_key.size()));
  sodium_ready();
  X25519PublicKey pub{};
  if (crypto_scalarmult_base(pub.data(), secret_key.data()) != 0)
    return fail("X25519 public key could not be computed");
  return pub;
}

// ---- hex and base64 ----

void hex_encode_into(View data, char* out) {
  static constexpr char digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < data.size(); ++i) {
    // The high half comes first: 0xAF gives 10 and then 15, written "af".
    out[2 * i] = digits[data.data()[i] >> 4];
    out[2 * i + 1] = digits[data.data()[i] & 15];
  }
}

std::string hex_encode(View data) {
  std::string out(data.size() * 2, '\0');
  hex_encode_into(data, out.data());
  return out;
}

// Digits are written as they are read, so after a false result `out` may already hold the bytes
// before the bad character. Empty text is true and writes nothing.
bool hex_decode_into(std::string_view text, std::uint8_t* out) {
  if (text.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < text.size() / 2; ++i) {
    const int hi = hex_digit_value(text[2 * i]);
    const int lo = hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

namespace {

constexpr char std_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char url_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(View data, const char* alphabet, Padding padding) {
  std::string out;
  // Rounds up to whole groups of four characters: 4 bytes reserve 8. Unpadded output may use less.
  out.reserve((data.size() + 2) / 3 * 4);
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  for (; n >= 3; p += 3, n -= 3) {
    // Three bytes form one 24-bit number, cut into four 6-bit indexes: "Man" is 0x4D616E, giving
    // 19, 22, 5 and 46, so "TWFu".
    const std::uint32_t v = std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (n == 1) {
    // One leftover byte fills two characters, the second with four zero bits at its end: "M" gives
    // 19 and 16, so "TQ" or "TQ==".
    const std::uint32_t v = std::uint32_t(p[0]) << 16;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (padding == Padding::With) out += "==";
  } else if (n == 2) {
    const std::uint32_t v = std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (padding == Padding::With) out += '=';
  }
  return out;
}

// The two alphabets differ only in their last two characters. "=" has no value here, so padding
// that was not stripped beforehand is caught as a bad character.
int value_of(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (url) {
    if (c == '-') return 62;
    if (c == '_') return 63;
  } else {
    if (c == '+') return 62;
    if (c == '/') return 63;
  }
  return -1;
}

// Needs only resize() and data() from Out, so vectors and SecretBytes share one decoder. On
// failure `out` may hold partial bytes, which the callers discard.
template <class Out>
Status decode_into(std::string_view text, bool url, Padding padding, Out& out) {
  const char* name = url ? "base64url" : "base64";
  std::size_t len = text.size();
  if (padding == Padding::With) {
    if (len % 4 != 0) return fail(ErrorKind::Usage, fmt::format("invalid {}: length is not a multiple of four", name));
    // At most two are stripped, so the third "=" from the end in "A===" stays in the text and is
    // refused below as unexpected padding.
    std::size_t pads = 0;
    while (pads < 2 && len > pads && text[len - 1 - pads] == '=') ++pads;
    len -= pads;
  }
  // Every character is checked before the length, so that a stray "=" or
  // "+" is named as such whatever the length.
  for (std::size_t i = 0; i < len; ++i) {
    if (value_of(text[i], url) >= 0) continue;
    if (text[i] == '=') return fail(ErrorKind::Usage, fmt::format("invalid {}: unexpected padding", name));
    return fail(ErrorKind::Usage, fmt::format("invalid {}: character outside the alphabet", name));
  }
  // A single character left over carries 6 bits, too few for a byte.
  if (len % 4 == 1) return fail(ErrorKind::Usage, fmt::format("invalid {}: impossible length", name));
  // A remainder of 2 characters adds one byte and of 3 adds two: 6 characters give 3 + 1 = 4.
  // Sizing the output once up front also means a secret never moves between blocks while it is
  // decoded.
  out.resize(len / 4 * 3 + (len % 4 == 0 ? 0 : len % 4 - 1));
  std::size_t at = 0;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < len; ++i) {
    const int v = value_of(text[i], url);
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    // `acc` holds only the bits not yet written. For "TQ" it reaches 19 * 64 + 16 = 1232 with 12
    // bits; shifting by 4 writes 77, which is "M", and the mask leaves 0.
    if (bits >= 8) {
      bits -= 8;
      out.data()[at++] = static_cast<std::uint8_t>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  // "TR" would also decode to "M" but leaves a 1 behind. Refusing it keeps one accepted text for
  // each byte string under a given alphabet and padding.
  if (acc != 0) return fail(ErrorKind::Usage, fmt::format("invalid {}: non-zero trailing bits", name));
  return {};
}

}  // namespace

std::string base64_encode(View data, Padding padding) { return encode(data, std_alphabet, padding); }

std::string base64url_encode(View data, Padding padding) { return encode(data, url_alphabet, padding); }

Result<Bytes> base64_decode(std::string_view text, Padding padding) {
  Bytes out;
  if (auto s = decode_into(text, false, padding, out); !s) return fail(std::move(s.error()));
  return out;
}

Result<Bytes> base64url_decode(std::string_view text, Padding padding) {
  Bytes out;
  if (auto s = decode_into(text, true, padding, out); !s) return fail(std::move(s.error()));
  return out;
}

Result<SecretBytes> base64_decode_secret(std::string_view text, Padding padding) {
  SecretBytes out;
  // On failure the partly decoded secret is wiped as `out` is destroyed. `text` is only viewed, so
  // clearing the encoded form is up to its owner.
  if (auto s = decode_into(text, false, padding, out); !s) return fail(std::move(s.error()));
  return out;
}

}  // namespace skav::crypto
