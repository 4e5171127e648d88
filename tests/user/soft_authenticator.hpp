// A software WebAuthn authenticator for the tests, written apart from the
// relying party: its own CBOR writer, OpenSSL for the keys and signatures.
// It answers the server's creation and request options the way a browser
// with a platform authenticator does, and can be told to misbehave (user
// verification off, a lower counter, another origin).
#pragma once

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/crypto.hpp"
#include "base/json/json.hpp"

namespace skav::testing {

using Bytes = std::vector<std::uint8_t>;

// Definite-length CBOR, enough for attestation objects and COSE keys.
struct Cbor {
  // Holds the encoding so far. Every writer below appends here and takes nothing back, so the
  // calls must come in the order the items are to be read.
  Bytes out;
  // Writes an item's first byte, the major type in the top three bits, then n in the shortest form
  // that fits, big-endian. For a byte string of 300 that is 0x59 0x01 0x2c. The last form has four
  // bytes, so n must stay below 2^32.
  void head(std::uint8_t major, std::uint64_t n) {
    const std::uint8_t m = static_cast<std::uint8_t>(major << 5);
    if (n < 24) {
      out.push_back(static_cast<std::uint8_t>(m | n));
    } else if (n < 256) {
      out.push_back(m | 24);
      out.push_back(static_cast<std::uint8_t>(n));
    } else if (n < 65536) {
      out.push_back(m | 25);
      out.push_back(static_cast<std::uint8_t>(n >> 8));
      out.push_back(static_cast<std::uint8_t>(n));
    } else {
      out.push_back(m | 26);
      for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(n >> s));
    }
  }
  // A negative v is stored as -1 - v under major type 1, so -7 becomes 6 and the single byte 0x26,
  // and -257 becomes 256 and the bytes 0x39 0x01 0x00.
  Cbor& integer(std::int64_t v) {
    if (v >= 0) head(0, static_cast<std::uint64_t>(v));
    else head(1, static_cast<std::uint64_t>(-1 - v));
    return *this;
  }
  Cbor& bytes(const Bytes& b) {
    head(2, b.size());
    out.insert(out.end(), b.begin(), b.end());
    return *this;
  }
  Cbor& text(const std::string& t) {
    head(3, t.size());
    out.insert(out.end(), t.begin(), t.end());
    return *this;
  }
  // Writes only the map's header. The caller must then append exactly n keys, each followed by its
  // value, or the reader takes the wrong items as part of the map.
  Cbor& map(std::size_t n) {
    head(5, n);
    return *this;
  }
};

inline std::string b64u(const Bytes& b) { return crypto::base64url_encode(b); }
// Bad input marks the test as failed and yields an empty vector. EXPECT is used because ASSERT
// cannot return from a function that has a return value.
inline Bytes unb64u(const std::string& s) {
  auto r = crypto::base64url_decode(s);
  EXPECT_TRUE(r) << s;
  return r ? *r : Bytes{};
}
inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

class SoftAuthenticator {
 public:
  explicit SoftAuthenticator(std::string origin, std::string rp_id = "localhost", bool rsa = false)
      : origin_(std::move(origin)), rp_id_(std::move(rp_id)), rsa_(rsa) {
    key_ = rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
    EXPECT_NE(key_, nullptr);
    auto id = crypto::random_bytes(16);
    cred_id_ = id ? *id : Bytes(16, 7);
  }
  // The object owns the key, which is why copying is deleted: two copies would free the same key
  // twice.
  ~SoftAuthenticator() { EVP_PKEY_free(key_); }
  SoftAuthenticator(const SoftAuthenticator&) = delete;
  SoftAuthenticator& operator=(const SoftAuthenticator&) = delete;

  // What may go wrong, set before a ceremony.
  bool user_verified = true;
  bool user_present = true;
  // An empty override means the normal value: the origin given to the constructor here, and the
  // type that fits the ceremony for the next field.
  std::string override_origin;
  std::string override_type;
  std::string format = "none";
  // Changes just the algorithm number written in the COSE key. The key pair and the way it signs
  // stay the same, so the label can be made to disagree with the key.
  std::int64_t alg_label = 0;  // 0: the key's own
  bool cross_origin = false;
  // Replaces the id in create() alone; assertions go on using cred_id_.
  Bytes override_cred_id;

  // Goes into the authenticator data of both ceremonies. get() adds one before it signs, so a
  // counter set to 5 is sent as 6.
  std::uint32_t counter = 0;
  const Bytes& credential_id() const { return cred_id_; }
  void set_credential_id(Bytes id) { cred_id_ = std::move(id); }

  // navigator.credentials.create: the JSON the page posts (without user_id).
  json::Value create(const std::string& options_text) {
    const json::Value pk = public_key_of(options_text);
    const std::string challenge = pk.find("challenge")->as_string();
    const Bytes client = client_data(override_type.empty() ? "webauthn.create" : override_type, challenge);
    // The 0x40 flag says that credential data follows, which the next lines append in fixed order:
    // aaguid, id length, id, public key. With both user flags on, the flags byte is 0x45.
    Bytes auth = auth_data(0x40);
    const Bytes& id = override_cred_id.empty() ? cred_id_ : override_cred_id;
    auth.insert(auth.end(), 16, 0);  // aaguid
    // The id's length takes two bytes, high byte first: 00 10 for the usual 16-byte id.
    auth.push_back(static_cast<std::uint8_t>(id.size() >> 8));
    auth.push_back(static_cast<std::uint8_t>(id.size()));
    auth.insert(auth.end(), id.begin(), id.end());
    const Bytes cose = cose_key();
    auth.insert(auth.end(), cose.begin(), cose.end());
    Cbor att;
    // The attestation statement is an empty map whatever the format says, so a format other than
    // "none" comes without any proof.
    att.map(3).text("fmt").text(format).text("attStmt").map(0).text("authData").bytes(auth);
    json::Value::Object response{{"attestationObject", b64u(att.out)}, {"clientDataJSON", b64u(client)}};
    return json::Value::Object{
        {"id", b64u(id)}, {"rawId", b64u(id)}, {"type", "public-key"}, {"response", std::move(response)}};
  }

  // navigator.credentials.get: the assertion the page posts.
  json::Value get(const std::string& options_text) {
    const json::Value pk = public_key_of(options_text);
    const std::string challenge = pk.find("challenge")->as_string();
    ++counter;
    return assertion(challenge);
  }

  // Signs a given challenge without moving the counter, so a test can choose the exact counter
  // value or send the same one twice.
  json::Value assertion(const std::string& challenge) {
    const Bytes client = client_data(override_type.empty() ? "webauthn.get" : override_type, challenge);
    const Bytes auth = auth_data(0);
    const crypto::Digest32 h = crypto::sha256(client);
    // The signature covers the authenticator data followed by the SHA-256 of the client data. The
    // response must carry these same bytes, since another rendering of the JSON would hash
    // differently.
    Bytes signed_bytes = auth;
    signed_bytes.insert(signed_bytes.end(), h.begin(), h.end());
    const Bytes sig = sign(signed_bytes);
    json::Value::Object response{{"authenticatorData", b64u(auth)},
                                 {"clientDataJSON", b64u(client)},
                                 {"signature", b64u(sig)},
                                 {"userHandle", nullptr}};
    return json::Value::Object{
        {"id", b64u(cred_id_)}, {"rawId", b64u(cred_id_)}, {"type", "public-key"}, {"response", std::move(response)}};
  }

 private:
  static json::Value public_key_of(const std::string& options_text) {
    auto v = json::from_text<json::Value>(options_text);
    EXPECT_TRUE(v && v->find("publicKey")) << options_text;
    return v && v->find("publicKey") ? *v->find("publicKey") : json::Value();
  }

  // The JSON is joined by hand with no escaping, so the type, challenge and origin must not
  // contain quotes or backslashes.
  Bytes client_data(const std::string& type, const std::string& challenge) const {
    std::string text = "{\"type\":\"" + type + "\",\"challenge\":\"" + challenge + "\",\"origin\":\"" +
                       (override_origin.empty() ? origin_ : override_origin) +
                       "\",\"crossOrigin\":" + (cross_origin ? "true" : "false") + "}";
    return bytes_of(text);
  }

  // Builds 37 bytes: the 32-byte hash of the relying party id, one flags byte, and the counter in
  // four bytes, high byte first.
  Bytes auth_data(std::uint8_t extra_flags) const {
    const crypto::Digest32 rp = crypto::sha256(rp_id_);
    Bytes out(rp.begin(), rp.end());
    std::uint8_t flags = extra_flags;
    if (user_present) flags |= 0x01;
    if (user_verified) flags |= 0x04;
    out.push_back(flags);
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(counter >> s));
    return out;
  }

  // OpenSSL allocates the number because bn starts as null, so it is freed here. The bytes come
  // out big-endian with no leading zeros; an exponent of 65537 gives 01 00 01.
  Bytes param(const char* name) const {
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key_, name, &bn), 1);
    Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
  }

  // The count given to map() must match the pairs written after it: four for RSA, five for the
  // elliptic curve key.
  Bytes cose_key() const {
    Cbor c;
    if (rsa_) {
      c.map(4).integer(1).integer(3).integer(3).integer(alg_label ? alg_label : -257);
      c.integer(-1).bytes(param(OSSL_PKEY_PARAM_RSA_N)).integer(-2).bytes(param(OSSL_PKEY_PARAM_RSA_E));
      return c.out;
    }
    // An uncompressed P-256 point is one form byte, then 32 bytes of x and 32 of y, hence the cuts
    // at 1, 33 and 65.
    std::uint8_t point[65];
    std::size_t len = 0;
    EXPECT_EQ(EVP_PKEY_get_octet_string_param(key_, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &len), 1);
    c.map(5).integer(1).integer(2).integer(3).integer(alg_label ? alg_label : -7).integer(-1).integer(1);
    c.integer(-2).bytes(Bytes(point + 1, point + 33)).integer(-3).bytes(Bytes(point + 33, point + 65));
    return c.out;
  }

  Bytes sign(const Bytes& message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t len = 0;
    EXPECT_EQ(EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_), 1);
    // The first call gives the largest size the signature may have. A DER-encoded ECDSA signature
    // is often shorter, so the buffer is cut to the real length after the second call.
    EXPECT_EQ(EVP_DigestSign(ctx, nullptr, &len, message.data(), message.size()), 1);
    Bytes sig(len);
    EXPECT_EQ(EVP_DigestSign(ctx, sig.data(), &len, message.data(), message.size()), 1);
    sig.resize(len);
    EVP_MD_CTX_free(ctx);
    return sig;
  }

  std::string origin_, rp_id_;
  bool rsa_ = false;
  EVP_PKEY* key_ = nullptr;
  Bytes cred_id_;
};

}  // namespace skav::testing
