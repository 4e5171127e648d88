#pragma once
// Our WebAuthn relying party: the checks of a registration (an attestation
// of format "none" is all we take; attestation statements are trusted for
// nothing) and of an assertion, over the browser's clientDataJSON and the
// authenticator's data. ES256 (COSE -7) and RS256 (COSE -257) keys only;
// user presence and user verification are required. CBOR is read only
// inside webauthn.cpp.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/crypto.hpp"
#include "base/error.hpp"
#include "base/json/record.hpp"

namespace skav::user::webauthn {

inline constexpr std::int64_t kAlgEs256 = -7;
inline constexpr std::int64_t kAlgRs256 = -257;
// The longest credential id a registration may bring.
inline constexpr std::size_t kMaxCredentialIdBytes = 1023;
// The largest clientDataJSON, attestation object or assertion part we read.
inline constexpr std::size_t kMaxCeremonyBytes = 64 * 1024;

// A credential public key, the parts as base64url text: x and y for ES256,
// n and e for RS256 (the other two empty).
struct PublicKey {
  std::int64_t alg = kAlgEs256;
  std::string x{}, y{}, n{}, e{};
  friend bool operator==(const PublicKey&, const PublicKey&) = default;
};
constexpr auto json_shape(json::Of<PublicKey>) {
  using K = PublicKey;
  return json::record<K>("PublicKey", json::field("alg", &K::alg), json::field("x", &K::x).defaulted().omit_if_empty(),
                         json::field("y", &K::y).defaulted().omit_if_empty(),
                         json::field("n", &K::n).defaulted().omit_if_empty(),
                         json::field("e", &K::e).defaulted().omit_if_empty());
}

struct RelyingParty {
  std::string id;      // "localhost", or the public host name
  std::string origin;  // "http://localhost:<port>" or "https://<host>"
  std::string name;
};

// The members of clientDataJSON that the checks read.
struct ClientData {
  std::string type;
  std::string challenge;  // base64url text, as the browser wrote it
  std::string origin;
  bool cross_origin = false;
};
Result<ClientData> parse_client_data(crypto::View client_data_json);

// What a verified registration yields.
struct NewCredential {
  crypto::Bytes id;
  PublicKey key;
  std::uint32_t counter = 0;
  bool user_verified = false;
  bool backup_eligible = false;
  bool backup_state = false;
  std::string format;  // "none"
};
Result<NewCredential> verify_registration(const RelyingParty& rp, std::string_view expected_challenge,
                                          crypto::View client_data_json, crypto::View attestation_object);

struct Assertion {
  std::uint32_t counter = 0;
  bool user_verified = false;
  bool backup_eligible = false;
  bool backup_state = false;
};
// The assertion of a credential whose stored counter is `stored_counter`:
// a counter that does not grow (while either is non-zero) is refused as a
// possible clone.
Result<Assertion> verify_assertion(const RelyingParty& rp, std::string_view expected_challenge, const PublicKey& key,
                                   std::uint32_t stored_counter, crypto::View client_data_json,
                                   crypto::View authenticator_data, crypto::View signature);

// Whether a key's parts decode and name a usable key.
bool is_usable_key(const PublicKey& key);

}  // namespace skav::user::webauthn
