// Throughput of token verification beside its anchor, a bare loop of
// libsodium's crypto_sign_verify_detached over the same signed bytes: the
// whole agent-token check (decoding, generation, key text, signature) and
// the whole delegated-token check (decoding, header and claims JSON,
// issuer lookup, signature, expiry). Prints checks per second and the
// ratio to the anchor (aim: >= 0.8).
// The two sides run in alternating slices and each keeps its best slice,
// so that load from elsewhere on the machine falls on both alike.
// Usage: token_verify_bench [seconds per side]
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>

#include "user/agent_token.hpp"
#include "user/delegate.hpp"
#include "user/recovery.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Calls per second of `f`, run for about `seconds`.
double rate(double seconds, const std::function<bool()>& f) {
  std::size_t n = 0;
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  Clock::time_point now;
  do {
    for (int i = 0; i < 64; ++i)
      if (!f()) {
        std::fprintf(stderr, "a check failed\n");
        std::exit(1);
      }
    n += 64;
    now = Clock::now();
  } while (now < until);
  return static_cast<double>(n) / std::chrono::duration<double>(now - start).count();
}

// Best rates of `anchor` and `subject`, measured in alternating slices.
std::pair<double, double> paired(double seconds, const std::function<bool()>& anchor,
                                 const std::function<bool()>& subject) {
  constexpr int kSlices = 20;
  double best_anchor = 0, best_subject = 0;
  for (int i = 0; i < kSlices; ++i) {
    best_anchor = std::max(best_anchor, rate(seconds / kSlices, anchor));
    best_subject = std::max(best_subject, rate(seconds / kSlices, subject));
  }
  return {best_anchor, best_subject};
}

void report(const char* anchor_name, const char* name, std::pair<double, double> r) {
  std::printf("%-38s %10.0f /s\n", anchor_name, r.first);
  std::printf("%-38s %10.0f /s   ratio %.3f (aim >= 0.8)\n", name, r.second, r.second / r.first);
}

}  // namespace

int main(int argc, char** argv) {
  namespace user = skav::user;
  namespace crypto = skav::crypto;
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  if (sodium_init() < 0) return 1;
  const char* phrase = "legal winner thank year wave sausage worth useful legal winner thank yellow";
  auto key = user::recovery::derive_recovery_keypair(phrase);
  if (!key) return 1;
  const std::string pub = user::recovery::public_key_text(key->public_key);

  // Agent token and its anchor over the same message.
  const std::string id = "alice-1a2b3c4d";
  const std::string token = *user::agent_token::mint_with(*key, id, 0);
  const crypto::Bytes message = user::agent_token::signed_message(id, 0);
  const auto sig = crypto::ed25519_sign(*key, message);
  const auto agent = paired(
      seconds,
      [&] {
        return crypto_sign_verify_detached(sig.data(), message.data(), message.size(), key->public_key.data()) == 0;
      },
      [&] { return user::agent_token::verify(token, pub, 0).has_value(); });

  // Delegated token and its anchor over its signing input.
  user::delegate::DelegateClaims claims{
      pub, "skav-mcp", "", 1'700'000'000, 0, {"search", "get", "links"}, {"projects/**"}};
  const std::string jwt = *user::delegate::sign_jwt(*key, claims);
  const std::string input = jwt.substr(0, jwt.rfind('.'));
  const auto jwt_sig = crypto::ed25519_sign(*key, input);
  const user::delegate::Issuers issuers{{pub, pub}};
  const auto delegated = paired(
      seconds,
      [&] {
        return crypto_sign_verify_detached(jwt_sig.data(), reinterpret_cast<const unsigned char*>(input.data()),
                                           input.size(), key->public_key.data()) == 0;
      },
      [&] { return user::delegate::verify_jwt(jwt, issuers, 1'800'000'000).has_value(); });

  report("anchor: crypto_sign_verify_detached", "agent_token::verify", agent);
  report("anchor: the same over the JWT input", "delegate::verify_jwt", delegated);
  return 0;
}
