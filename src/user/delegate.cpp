/*
 * Signs and checks delegated JSON Web Tokens and parses the two command-line texts that shape
 * them, the expiry and the tool list. Signing turns the claims into compact JSON and passes it to
 * the shared JWS code. Checking goes the other way: it splits the token, decodes header and
 * claims, finds the issuer's key through the claims, and accepts them only once the signature and
 * expiry have passed.
 */
#include "user/delegate.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "user/invite.hpp"
#include "user/jws.hpp"
#include "user/recovery.hpp"

namespace skav::user::delegate {

namespace {

tl::unexpected<VerifyError> refuse(std::string message) { return tl::unexpected(VerifyError{std::move(message)}); }

}  // namespace

Result<std::uint64_t> parse_expires(std::string_view text) { return parse_expires(text, time::unix_seconds_now()); }

// Returns an absolute time, not a duration: "7d" at now = 1000 gives 7 * 86400 + 1000 = 605800.
// "0" gives now itself, which is not the 0 that means no expiry in the claims.
Result<std::uint64_t> parse_expires(std::string_view raw, std::uint64_t now) {
  const std::string_view trimmed = text::trim_white_space(raw);
  auto bad = [&] { return fail(ErrorKind::Usage, fmt::format("invalid expiry duration: {}", trimmed)); };
  std::string_view number = trimmed;
  std::uint64_t unit = 1;
  if (!number.empty()) {
    switch (number.back()) {
      case 'd':
        unit = 86400;
        number.remove_suffix(1);
        break;
      case 'h':
        unit = 3600;
        number.remove_suffix(1);
        break;
      case 's':
        unit = 1;
        number.remove_suffix(1);
        break;
      default: break;
    }
  }
  // Trimmed a second time because removing the unit can expose blanks: "7 d" is accepted like
  // "7d". A lone "d" leaves nothing here and is refused.
  number = text::trim_white_space(number);
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  if (number.empty()) return bad();
  std::uint64_t n = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : number) {
    if (c < '0' || c > '9') return bad();
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently. With n =
    // 1844674407370955161 a next digit 5 still gives the largest 64-bit value, while 6 is refused.
    if (n > (kMax - d) / 10) return bad();
    n = n * 10 + d;
  }
  // Each bound is checked by division or subtraction before the step it protects, so neither the
  // product nor the sum below can wrap.
  if (n > kMax / unit) return bad();
  const std::uint64_t seconds = n * unit;
  if (seconds > kMax - now) return bad();
  return now + seconds;
}

// The key is not compared with claims.iss. Verification picks the public key by iss, so the caller
// must name this key's issuer there or the token will not verify.
Result<std::string> sign_jwt(const crypto::Ed25519Keypair& key, const DelegateClaims& claims) {
  auto payload = json::to_compact(claims);
  if (!payload) return fail(payload.error().to_error().context("failed to serialize claims"));
  return jws::sign(key, *payload);
}

// Until the signature check near the end, the decoded claims are unproven; iss serves only to
// choose a key and to word a refusal.
tl::expected<DelegateClaims, VerifyError> verify_jwt(std::string_view token, const Issuers& issuers,
                                                     std::uint64_t now) {
  const std::size_t d1 = token.find('.');
  const std::size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return refuse("malformed JWT: expected header.payload.signature");
  const std::string_view header_part = token.substr(0, d1);
  const std::string_view payload_part = token.substr(d1 + 1, d2 - d1 - 1);
  // Everything after the second dot counts as signature, further dots included.
  const std::string_view sig_part = token.substr(d2 + 1);

  auto header = crypto::base64url_decode(header_part);
  if (!header) return refuse("JWT header base64 error: " + header.error().message());
  auto header_value = json::from_text<json::Value>(crypto::View(*header).text());
  if (!header_value) return refuse("JWT header JSON error: " + header_value.error().display());
  // A header that is not an object, lacks alg or has a non-string alg ends in the same refusal,
  // with an empty name in the message.
  const json::Value* alg = header_value->is_object() ? header_value->find("alg") : nullptr;
  if (alg == nullptr || !alg->is_string() || alg->as_string() != "EdDSA")
    return refuse("JWT alg must be EdDSA, got " +
                  (alg != nullptr && alg->is_string() ? alg->as_string() : std::string()));

  auto payload = crypto::base64url_decode(payload_part);
  if (!payload) return refuse("JWT payload base64 error: " + payload.error().message());
  auto claims = json::from_text<DelegateClaims>(crypto::View(*payload).text());
  if (!claims) return refuse("JWT payload JSON error: " + claims.error().display());

  // `skav delegate` writes the issuer's key itself as `iss`: a key any id
  // names is that issuer's.
  auto issuer = issuers.find(claims->iss);
  // Tried only after the lookup by id fails, so an id match wins. The keys are compared as text,
  // so iss must be spelled exactly as in the map.
  if (issuer == issuers.end())
    issuer = std::find_if(issuers.begin(), issuers.end(), [&](const auto& e) { return e.second == claims->iss; });
  if (issuer == issuers.end()) return refuse("unknown issuer: " + claims->iss);
  auto key = crypto::base64url_decode(issuer->second);
  if (!key) return refuse("issuer pubkey base64 error: " + key.error().message());
  if (key->size() != crypto::ed25519_public_key_size) return refuse("issuer pubkey must be 32 bytes");
  // The key's point is examined in full only when a check needs its fault
  // named: an honest token costs one verification.
  auto bad_point = [&] { return refuse("invalid ed25519 pubkey: not a canonical point of the main subgroup"); };

  auto sig = crypto::base64url_decode(sig_part);
  if (!sig) {
    if (!crypto::ed25519_is_valid_public_key(*key)) return bad_point();
    return refuse("JWT signature base64 error: " + sig.error().message());
  }
  if (sig->size() != crypto::ed25519_signature_size) {
    if (!crypto::ed25519_is_valid_public_key(*key)) return bad_point();
    return refuse("JWT signature must be 64 bytes");
  }
  // The signature covers the header and payload exactly as received, up to but not including the
  // second dot. Serializing the claims again could change the bytes and break the match.
  if (!crypto::ed25519_verify(*key, token.substr(0, d2), *sig)) {
    if (!crypto::ed25519_is_valid_public_key(*key)) return bad_point();
    return refuse("JWT signature verification failed: signature error");
  }

  // The expiry second itself still counts: exp = 1000 passes at now = 1000 and is refused at 1001.
  if (claims->exp != 0 && now > claims->exp) return refuse(fmt::format("JWT expired at {}", claims->exp));
  return std::move(*claims);
}

// " read, ,write," gives "read" and "write". An empty text gives an empty list, which the claims'
// JSON then leaves out.
std::vector<std::string> split_tools(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece = text::trim_white_space(
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace skav::user::delegate
