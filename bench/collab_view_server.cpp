// The server side of bench/collab_view_bench.sh: one vault served twice
// from one process, through every layer of `serve`, on 127.0.0.1 with four
// socket threads each: in single-user mode, and in collaborative mode with
// a signed-in reader whom the vault's policy denies one page (so each view
// finds the session, issues the anti-forgery token and takes the kept
// access decisions). Prints "<single port> <collab port> <session id>",
// serves until SIGINT or SIGTERM.
//
//   collab_view_server <vault> <denied slug>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "engine/vault_index.hpp"
#include "http/server.hpp"
#include "user/profile.hpp"
#include "vault/vault.hpp"
#include "web/app.hpp"
#include "web/layers/rate_limit.hpp"
#include "web/services/access.hpp"
#include "web/services/session.hpp"
#include "web/services/theme_renderer.hpp"
#include "web/services/view_cache.hpp"

using namespace skav;

namespace {

std::shared_ptr<web::AppState> state_of(const std::shared_ptr<const vault::LoadedVault>& v, bool collab) {
  return web::make_state(
      std::make_shared<const engine::VaultIndex>(v),
      {.theme = "default", .collab = collab, .search = false, .live_editing = false, .git = false, .passkeys = false},
      nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: collab_view_server <vault> <denied slug>\n");
    return 2;
  }
  const std::string root = argv[1];
  const std::string denied = argv[2];
  user::UserProfile reader;
  reader.id = "reader-1";
  reader.name = "Rex Reader";
  reader.created_at = "2026-01-01T00:00:00Z";
  if (!user::save_profile(root, reader)) return 1;
  std::filesystem::create_directories(root + "/.skav/collab");
  std::ofstream(root + "/.skav/collab/access.tvl")
      << "(given (visibility-mode hidden))\n"
         "(normally no-secret (authenticated \"reader-1\") (not (can-read \"reader-1\" \""
      << denied << "\")))\n(prefer no-secret r-default-read)\n";

  auto loaded = vault::load({.dir = root});
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().report().c_str());
    return 1;
  }
  auto shared = std::make_shared<const vault::LoadedVault>(std::move(*loaded));
  auto single = state_of(shared, false);
  auto collab = state_of(shared, true);
  const std::string session = collab->sessions->create("reader-1");
  const http::Router single_app = web::build_app(single, {});
  const http::Router collab_app = web::build_app(collab, {});

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  http::StopSignal stop_single, stop_collab;
  std::thread([&] {
    int sig = 0;
    sigwait(&set, &sig);
    stop_single.request();
    stop_collab.request();
  }).detach();

  auto l1 = http::Listener::bind("127.0.0.1", 0);
  auto l2 = http::Listener::bind("127.0.0.1", 0);
  if (!l1 || !l2) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
    return 1;
  }
  std::printf("%u %u %s\n", l1->port(), l2->port(), session.c_str());
  std::fflush(stdout);
  http::ServerOptions options;
  options.io_threads = 4;
  std::thread other([&] { (void)http::Server::run(std::move(*l1), single_app, stop_single, options); });
  auto done = http::Server::run(std::move(*l2), collab_app, stop_collab, options);
  other.join();
  return done ? 0 : 1;
}
