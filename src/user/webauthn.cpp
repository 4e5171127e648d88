#include "user/webauthn.hpp"

#include <cbor.h>

#include <cstring>
#include <optional>

#include "base/json/json.hpp"

namespace skav::user::webauthn {

namespace {

constexpr std::uint8_t kFlagUp = 0x01;
constexpr std::uint8_t kFlagUv = 0x04;
constexpr std::uint8_t kFlagBe = 0x08;
constexpr std::uint8_t kFlagBs = 0x10;
constexpr std::uint8_t kFlagAt = 0x40;
constexpr std::size_t kAuthDataHead = 37;  // rpIdHash, flags, counter

// Owns one decoded CBOR item.
class Item {
 public:
  Item(const std::uint8_t* data, std::size_t size) {
    cbor_load_result result{};
    item_ = cbor_load(data, size, &result);
    if (item_ != nullptr && result.error.code != CBOR_ERR_NONE) reset();
    read_ = item_ != nullptr ? result.read : 0;
  }
  ~Item() { reset(); }
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;
  cbor_item_t* get() const { return item_; }
  std::size_t read() const { return read_; }

 private:
  void reset() {
    if (item_ != nullptr) cbor_decref(&item_);
    item_ = nullptr;
  }
  cbor_item_t* item_ = nullptr;
  std::size_t read_ = 0;
};

std::optional<std::int64_t> int_of(const cbor_item_t* item) {
  if (cbor_isa_uint(item)) {
    const std::uint64_t v = cbor_get_int(item);
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (cbor_isa_negint(item)) {
    const std::uint64_t v = cbor_get_int(item);
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return -1 - static_cast<std::int64_t>(v);
  }
  return std::nullopt;
}

std::optional<crypto::Bytes> bytes_of(const cbor_item_t* item) {
  if (!cbor_isa_bytestring(item) || !cbor_bytestring_is_definite(item)) return std::nullopt;
  const unsigned char* p = cbor_bytestring_handle(item);
  return crypto::Bytes(p, p + cbor_bytestring_length(item));
}

std::optional<std::string> text_of(const cbor_item_t* item) {
  if (!cbor_isa_string(item) || !cbor_string_is_definite(item)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(cbor_string_handle(item)), cbor_string_length(item));
}

// The value under an integer key of a CBOR map (COSE keys).
const cbor_item_t* map_int(const cbor_item_t* map, std::int64_t key) {
  const cbor_pair* pairs = cbor_map_handle(map);
  for (std::size_t i = 0; i < cbor_map_size(map); ++i)
    if (int_of(pairs[i].key) == key) return pairs[i].value;
  return nullptr;
}

// The value under a text key of a CBOR map (the attestation object).
const cbor_item_t* map_text(const cbor_item_t* map, std::string_view key) {
  const cbor_pair* pairs = cbor_map_handle(map);
  for (std::size_t i = 0; i < cbor_map_size(map); ++i)
    if (text_of(pairs[i].key) == key) return pairs[i].value;
  return nullptr;
}

std::string b64(crypto::View v) { return crypto::base64url_encode(v); }

// A COSE_Key map: EC2 on P-256 with ES256, or RSA with RS256.
Result<PublicKey> cose_key(const cbor_item_t* map) {
  if (!cbor_isa_map(map) || !cbor_map_is_definite(map)) return fail("credential public key is not a COSE map");
  const auto kty = map_int(map, 1) ? int_of(map_int(map, 1)) : std::nullopt;
  const auto alg = map_int(map, 3) ? int_of(map_int(map, 3)) : std::nullopt;
  if (!kty || !alg) return fail("credential public key lacks kty or alg");
  const std::int64_t key_type = *kty;
  PublicKey key;
  key.alg = *alg;
  auto part = [&](std::int64_t label) { return map_int(map, label) ? bytes_of(map_int(map, label)) : std::nullopt; };
  if (*alg == kAlgEs256 && key_type == 2) {
    const auto crv = map_int(map, -1) ? int_of(map_int(map, -1)) : std::nullopt;
    auto x = part(-2), y = part(-3);
    if (crv != 1 || !x || !y) return fail("credential public key is not a P-256 key");
    key.x = b64(*x);
    key.y = b64(*y);
  } else if (*alg == kAlgRs256 && key_type == 3) {
    auto n = part(-1), e = part(-2);
    if (!n || !e) return fail("credential public key is not an RSA key");
    key.n = b64(*n);
    key.e = b64(*e);
  } else {
    return fail("unsupported credential algorithm " + std::to_string(*alg));
  }
  if (!is_usable_key(key)) return fail("credential public key is not usable");
  return key;
}

struct AuthData {
  std::uint8_t flags = 0;
  std::uint32_t counter = 0;
};

// The common head: the relying party's hash, presence and verification.
Result<AuthData> check_auth_data(const RelyingParty& rp, crypto::View data) {
  if (data.size() < kAuthDataHead) return fail("authenticator data too short");
  const crypto::Digest32 want = crypto::sha256(rp.id);
  if (!crypto::constant_time_eq(crypto::View(data.data(), 32), crypto::View(want.data(), want.size())))
    return fail("rpIdHash does not match the relying party");
  AuthData out;
  out.flags = data.data()[32];
  if ((out.flags & kFlagUp) == 0) return fail("user not present");
  if ((out.flags & kFlagUv) == 0) return fail("user not verified");
  const std::uint8_t* c = data.data() + 33;
  out.counter = (std::uint32_t{c[0]} << 24) | (std::uint32_t{c[1]} << 16) | (std::uint32_t{c[2]} << 8) | c[3];
  return out;
}

Status check_client_data(const RelyingParty& rp, crypto::View json, std::string_view type, std::string_view challenge) {
  auto cd = parse_client_data(json);
  if (!cd) return fail(std::move(cd.error()));
  if (cd->type != type) return fail("clientData type is not " + std::string(type));
  if (!crypto::constant_time_eq(cd->challenge, challenge)) return fail("challenge does not match");
  if (cd->origin != rp.origin) return fail("origin " + cd->origin + " is not " + rp.origin);
  if (cd->cross_origin) return fail("cross-origin ceremony refused");
  return {};
}

std::optional<crypto::Bytes> decode(std::string_view text) {
  auto r = crypto::base64url_decode(text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace

Result<ClientData> parse_client_data(crypto::View client_data_json) {
  if (client_data_json.size() > kMaxCeremonyBytes) return fail("clientDataJSON too large");
  const std::string_view text(reinterpret_cast<const char*>(client_data_json.data()), client_data_json.size());
  auto value = json::from_text<json::Value>(text);
  if (!value || !value->is_object()) return fail("clientDataJSON is not a JSON object");
  ClientData out;
  auto str = [&](std::string_view key) -> const std::string* {
    const json::Value* v = value->find(key);
    return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
  };
  const std::string *type = str("type"), *challenge = str("challenge"), *origin = str("origin");
  if (type == nullptr || challenge == nullptr || origin == nullptr)
    return fail("clientDataJSON lacks type, challenge or origin");
  out.type = *type;
  out.challenge = *challenge;
  out.origin = *origin;
  if (const json::Value* co = value->find("crossOrigin"); co != nullptr && !co->is_null()) {
    if (!co->is_bool()) return fail("clientDataJSON crossOrigin is not a boolean");
    out.cross_origin = co->as_bool();
  }
  return out;
}

bool is_usable_key(const PublicKey& key) {
  if (key.alg == kAlgEs256) {
    auto x = decode(key.x), y = decode(key.y);
    return x && y && crypto::p256_is_valid_point(*x, *y);
  }
  if (key.alg == kAlgRs256) {
    auto n = decode(key.n), e = decode(key.e);
    return n && e && n->size() >= 256 && n->size() <= 2048 && !e->empty() && e->size() <= 8;
  }
  return false;
}

Result<NewCredential> verify_registration(const RelyingParty& rp, std::string_view expected_challenge,
                                          crypto::View client_data_json, crypto::View attestation_object) {
  if (Status s = check_client_data(rp, client_data_json, "webauthn.create", expected_challenge); !s)
    return fail(std::move(s.error()));
  if (attestation_object.size() > kMaxCeremonyBytes) return fail("attestation object too large");
  Item att(attestation_object.data(), attestation_object.size());
  if (att.get() == nullptr || !cbor_isa_map(att.get()) || !cbor_map_is_definite(att.get()))
    return fail("attestation object is not a CBOR map");
  const cbor_item_t* fmt = map_text(att.get(), "fmt");
  const cbor_item_t* auth = map_text(att.get(), "authData");
  const auto format = fmt ? text_of(fmt) : std::nullopt;
  const auto data = auth ? bytes_of(auth) : std::nullopt;
  if (!format || !data) return fail("attestation object lacks fmt or authData");
  if (*format != "none") return fail("attestation format " + *format + " is not accepted");
  auto head = check_auth_data(rp, *data);
  if (!head) return fail(std::move(head.error()));
  if ((head->flags & kFlagAt) == 0) return fail("no attested credential data");
  // aaguid (16), credential id length (2), credential id, COSE key.
  const std::size_t at = kAuthDataHead + 16;
  if (data->size() < at + 2) return fail("attested credential data too short");
  const std::size_t id_len = (std::size_t{(*data)[at]} << 8) | (*data)[at + 1];
  if (id_len == 0 || id_len > kMaxCredentialIdBytes) return fail("credential id length out of range");
  const std::size_t key_at = at + 2 + id_len;
  if (data->size() <= key_at) return fail("attested credential data too short");
  Item cose(data->data() + key_at, data->size() - key_at);
  if (cose.get() == nullptr) return fail("credential public key is not CBOR");
  auto key = cose_key(cose.get());
  if (!key) return fail(std::move(key.error()));
  NewCredential out;
  out.id.assign(data->begin() + static_cast<std::ptrdiff_t>(at + 2),
                data->begin() + static_cast<std::ptrdiff_t>(key_at));
  out.key = std::move(*key);
  out.counter = head->counter;
  out.user_verified = true;
  out.backup_eligible = (head->flags & kFlagBe) != 0;
  out.backup_state = (head->flags & kFlagBs) != 0;
  out.format = *format;
  return out;
}

Result<Assertion> verify_assertion(const RelyingParty& rp, std::string_view expected_challenge, const PublicKey& key,
                                   std::uint32_t stored_counter, crypto::View client_data_json,
                                   crypto::View authenticator_data, crypto::View signature) {
  if (authenticator_data.size() > kMaxCeremonyBytes || signature.size() > kMaxCeremonyBytes)
    return fail("assertion too large");
  if (Status s = check_client_data(rp, client_data_json, "webauthn.get", expected_challenge); !s)
    return fail(std::move(s.error()));
  auto head = check_auth_data(rp, authenticator_data);
  if (!head) return fail(std::move(head.error()));
  // The signature covers authData followed by SHA-256 of clientDataJSON.
  const crypto::Digest32 cd_hash = crypto::sha256(client_data_json);
  crypto::Bytes signed_bytes(authenticator_data.data(), authenticator_data.data() + authenticator_data.size());
  signed_bytes.insert(signed_bytes.end(), cd_hash.begin(), cd_hash.end());
  bool ok = false;
  if (key.alg == kAlgEs256) {
    auto x = decode(key.x), y = decode(key.y);
    ok = x && y && crypto::p256_verify_sha256(*x, *y, signed_bytes, signature);
  } else if (key.alg == kAlgRs256) {
    auto n = decode(key.n), e = decode(key.e);
    ok = n && e && crypto::rs256_verify(*n, *e, signed_bytes, signature);
  }
  if (!ok) return fail("signature does not verify");
  if ((head->counter != 0 || stored_counter != 0) && head->counter <= stored_counter)
    return fail("signature counter did not increase (possible cloned authenticator)");
  Assertion out;
  out.counter = head->counter;
  out.user_verified = true;
  out.backup_eligible = (head->flags & kFlagBe) != 0;
  out.backup_state = (head->flags & kFlagBs) != 0;
  return out;
}

}  // namespace skav::user::webauthn
