// Passkey sign-in costs, for bench/passkey_bench.sh:
//   passkey_bench verify [seconds]  whole ES256 assertion checks per second
//                                   (client data, hashes, key, signature)
//   passkey_bench serve <dir>       a vault of 100 users with a passkey
//                                   each under <dir>, served on 127.0.0.1
//                                   without rate limits; prints the port,
//                                   stops at end of input
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "base/crypto/crypto.hpp"
#include "base/fs/fs.hpp"
#include "engine/vault_index.hpp"
#include "http/server.hpp"
#include "user/passkey.hpp"
#include "user/profile.hpp"
#include "user/webauthn.hpp"
#include "vault/vault.hpp"
#include "web/app.hpp"
#include "web/app_state.hpp"
#include "web/services/session.hpp"

namespace {

using namespace skav;
using Bytes = crypto::Bytes;

// The key pair, the client data and the signature are made once, before the clock starts, so the
// loop times verify_assertion alone. The first refused check ends the run with 1, and no rate is
// printed.
int verify(double seconds) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  // An uncompressed P-256 point is 65 bytes: the marker 0x04, 32 bytes of X, then 32 of Y. That is
  // why x is read from offset 1 and y from offset 33.
  std::uint8_t point[65];
  std::size_t len = 0;
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &len);
  user::webauthn::PublicKey pk{.alg = user::webauthn::kAlgEs256,
                               .x = crypto::base64url_encode(crypto::View(point + 1, 32)),
                               .y = crypto::base64url_encode(crypto::View(point + 33, 32))};
  const user::webauthn::RelyingParty rp{"localhost", "http://localhost:3000", "skav vault"};
  // 43 characters is the length of 32 bytes in unpadded base64url. The same string goes into the
  // client data and to verify_assertion, and the two must agree.
  const std::string challenge = std::string(43, 'A');
  const std::string client = "{\"type\":\"webauthn.get\",\"challenge\":\"" + challenge +
                             "\",\"origin\":\"http://localhost:3000\",\"crossOrigin\":false}";
  const crypto::Digest32 rp_hash = crypto::sha256(std::string("localhost"));
  // Authenticator data is the 32-byte hash of the relying party's id, a flags byte and a
  // big-endian counter of four bytes: 37 bytes here. 0x05 sets user present (0x01) and user
  // verified (0x04); the counter is 1.
  Bytes auth(rp_hash.begin(), rp_hash.end());
  auth.insert(auth.end(), {0x05, 0, 0, 0, 1});
  const crypto::Digest32 ch = crypto::sha256(client);
  // A WebAuthn signature covers the authenticator data followed by the SHA-256 of the client data,
  // here 37 + 32 = 69 bytes.
  Bytes message = auth;
  message.insert(message.end(), ch.begin(), ch.end());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t sig_len = 0;
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  // With no buffer the call only reports the largest size a signature may have. A DER-encoded
  // ECDSA signature can be shorter, so sig is cut to the length that the second call writes.
  EVP_DigestSign(ctx, nullptr, &sig_len, message.data(), message.size());
  Bytes sig(sig_len);
  EVP_DigestSign(ctx, sig.data(), &sig_len, message.data(), message.size());
  sig.resize(sig_len);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  std::size_t n = 0;
  Clock::time_point now;
  do {
    // The clock is read once per 64 checks to keep its cost out of the rate. At least one batch
    // runs, even for 0 seconds, and the rate divides by the time really spent, including the
    // overrun of the last batch.
    for (int i = 0; i < 64; ++i)
      if (!user::webauthn::verify_assertion(rp, challenge, pk, 0, client, auth, sig)) {
        std::fprintf(stderr, "a check failed\n");
        return 1;
      }
    n += 64;
    now = Clock::now();
  } while (now < until);
  std::printf("%.0f\n", static_cast<double>(n) / std::chrono::duration<double>(now - start).count());
  return 0;
}

// Fills the directory first and loads the vault from it afterwards, so the users and the page are
// on disk before the server state is built. A setup step that fails returns 1 before a port is
// printed.
int serve(const std::string& dir) {
  for (int i = 0; i < 100; ++i) {
    user::UserProfile p;
    p.id = "user-" + std::to_string(i);
    p.name = "User " + std::to_string(i);
    p.created_at = "2026-01-01T00:00:00Z";
    p.owner = i == 0;
    if (!user::save_profile(dir, p)) return 1;
    user::passkey::PasskeyRecord r;
    // Algorithm -7 is ES256 in COSE. The records share one x and y, each as long as a 32-byte
    // coordinate in base64url, and differ in their random credential id.
    r.cred.cred_id = crypto::base64url_encode(*crypto::random_bytes(16));
    r.cred.cred = {.alg = -7, .x = std::string(43, 'A'), .y = std::string(43, 'B')};
    if (!user::passkey::save_passkeys(dir, p.id, {r})) return 1;
  }
  if (!fs::write_file_atomic(dir + "/Home.md", "# Home\n")) return 1;
  auto loaded = vault::load({.dir = dir, .no_cache = true});
  if (!loaded) return 1;
  auto shared = std::make_shared<const vault::LoadedVault>(std::move(*loaded));
  // Port 0 lets the kernel pick a free port. It is read here because the listener is moved away
  // when the server thread starts.
  auto listener = http::Listener::bind("127.0.0.1", 0);
  if (!listener) return 1;
  const std::uint16_t port = listener->port();
  auto state = web::make_state(
      std::make_shared<const engine::VaultIndex>(shared),
      {.theme = "default", .collab = true, .port = port, .search = false, .live_editing = false, .git = false},
      nullptr);
  if (!state->passkeys) return 1;
  // wrk signs in far faster than anyone would: no limits here.
  state->rate_limiters.reset();
  const http::Router app = web::build_app(state, {});
  http::StopSignal stop;
  // The thread uses listener, app and stop by reference, so it has to be joined before this
  // function returns.
  std::thread server([&] { (void)http::Server::run(std::move(*listener), app, stop, {}); });
  std::printf("%u\n", port);
  // Output to a pipe is held in a buffer, so without the flush a script waiting for the port would
  // not see it while the server runs.
  std::fflush(stdout);
  std::string line;
  // The lines themselves are ignored; only the end of input leads on to the stop request and the
  // join.
  while (std::getline(std::cin, line)) {}
  stop.request();
  server.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "verify";
  if (mode == "verify") return verify(argc > 2 ? std::atof(argv[2]) : 3.0);
  if (mode == "serve" && argc > 2) return serve(argv[2]);
  std::fprintf(stderr, "usage: passkey_bench verify [seconds] | serve <dir>\n");
  return 2;
}
