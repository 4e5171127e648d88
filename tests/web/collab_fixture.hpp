// A collaborative vault for the sign-in, anti-forgery and access tests:
// pages on disk, three people (the owner, an admin and a reader, each
// with a recovery key from a fixed phrase, so agent tokens can be minted),
// a policy file, and the server state over it with a hand-moved clock.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "commands/vault_fixture.hpp"
#include "engine/vault_index.hpp"
#include "user/agent_token.hpp"
#include "user/profile.hpp"
#include "user/recovery.hpp"
#include "vault/vault.hpp"
#include "web/app.hpp"
#include "web/app_state.hpp"
#include "web/layers/rate_limit.hpp"
#include "web/sent_body.hpp"
#include "web/services/access.hpp"
#include "web/services/session.hpp"
#include "web/services/theme_renderer.hpp"
#include "web/services/view_cache.hpp"

namespace skav::testing {

// Time that moves only when a test moves it.
class ManualClock {
 public:
  web::MonoClock clock() const {
    return [now = now_] { return *now; };
  }
  void advance(std::chrono::steady_clock::duration d) const { *now_ += d; }

 private:
  std::shared_ptr<web::MonoInstant> now_ = std::make_shared<web::MonoInstant>(std::chrono::hours(1000));
};

inline constexpr const char* kOwnerPhrase =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
inline constexpr const char* kReaderPhrase =
    "legal winner thank year wave sausage worth useful legal winner thank yellow";
inline constexpr const char* kAdminPhrase =
    "letter advice cage absurd amount doctor acoustic avoid letter advice cage above";

// A hidden-mode vault: "Public" links to "Xenolith", which the reader may
// neither read nor know of.
inline constexpr const char* kHiddenPolicy =
    "(given (visibility-mode hidden))\n"
    "(given (role \"admin-1\" admin))\n"
    "(normally no-xenolith (authenticated \"reader-1\") (not (can-read \"reader-1\" \"xenolith\")))\n"
    "(prefer no-xenolith r-default-read)\n"
    "(given (hidden-from \"reader-1\" \"xenolith\"))\n";

class CollabVault {
 public:
  explicit CollabVault(const std::string& policy = kHiddenPolicy) {
    vault.write("Public.md", "# Public\n\nSee [[Xenolith]] and [[Other]].\n");
    vault.write("Xenolith.md", "# Xenolith\n\nQuokka marmalade plans.\n");
    vault.write("Other.md", "# Other\n\nBack to [[Public]].\n");
    vault.write(".skav/collab/access.tvl", policy);
    add_user("owner-1", "Olive Owner", kOwnerPhrase, true);
    add_user("admin-1", "Ada Admin", kAdminPhrase, false);
    add_user("reader-1", "Rex Reader", kReaderPhrase, false);
    reload();
  }

  void add_user(const std::string& id, const std::string& name, const char* phrase, bool owner) {
    user::UserProfile p;
    p.id = id;
    p.name = name;
    p.created_at = "2026-01-01T00:00:00Z";
    p.owner = owner;
    auto key = user::recovery::derive_recovery_keypair(phrase);
    ASSERT_TRUE(key);
    p.recovery_pubkey = user::recovery::public_key_text(key->public_key);
    ASSERT_TRUE(user::save_profile(vault.root(), p));
  }

  static std::string agent_token(const char* phrase, const std::string& id, std::uint8_t generation = 0) {
    auto t = user::agent_token::mint(phrase, id, generation);
    EXPECT_TRUE(t);
    return t ? *t : std::string();
  }

  // Loads the pages again and builds a fresh state around them.
  void reload() {
    auto loaded = vault::load({.dir = vault.root(), .no_cache = true});
    ASSERT_TRUE(loaded) << loaded.error().report();
    auto shared = std::make_shared<const vault::LoadedVault>(std::move(*loaded));
    state = web::make_state(std::make_shared<const engine::VaultIndex>(shared),
                            {.theme = "default",
                             .collab = true,
                             .clock = clock.clock(),
                             .search = false,
                             .live_editing = false,
                             .git = false,
                             .passkeys = false},
                            nullptr);
  }

  std::string sign_in(const std::string& user_id) { return state->sessions->create(user_id); }

  Vault vault;
  ManualClock clock;
  std::shared_ptr<web::AppState> state;
};

// One request through an application, headers in order.
inline http::Response send(const http::Router& app, http::Method method, std::string path,
                           std::vector<std::pair<std::string, std::string>> headers = {},
                           std::string peer = "127.0.0.1:40000") {
  http::Request q;
  q.method = method;
  q.target = path;
  if (const auto at = path.find('?'); at != std::string::npos) {
    q.query = path.substr(at + 1);
    path.resize(at);
  }
  q.path = std::move(path);
  q.peer = std::move(peer);
  bool has_host = false;
  for (auto& [k, v] : headers) {
    has_host = has_host || http::iequals(k, "Host");
    q.headers.add(k, v);
  }
  // As a browser at the server's machine addresses it.
  if (!has_host) q.headers.add("Host", "127.0.0.1:3000");
  return with_sent_body(app.handle(q));
}

}  // namespace skav::testing
