// The web server as one piece: the index it serves, the state every route
// shares, the application of every route over it, and the run that serves
// it with its background work beside it.
// `serve` starts through web/setup.hpp, which builds these; tests and
// benches build their states here too.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/log.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "web/app_state.hpp"
#include "web/clock.hpp"
#include "web/route_set.hpp"
#include "web/server.hpp"

namespace skav::vault {
struct LoadedVault;
}

namespace skav::web {

class HistoryPreload;

// Where the server listens, bound now: port 0 takes a free port, so that
// the owner's bootstrap address, the hooks, the state and the start line
// all name the real one; a port in use is "port N is in use (another
// server?): choose one with --port" (Conflict).
Result<ServeTarget> listen_target(const std::string& host, std::uint16_t port);

// The index over a loaded vault (slug collisions are warned of through
// `log`), with the search index rebuilt from its files.
Result<std::shared_ptr<const engine::VaultIndex>> build_index(std::shared_ptr<const vault::LoadedVault> vault,
                                                              const LogSink& log);

struct AppOptions {
  std::string theme;
  ScanFlags scan{};
  bool verbose = false;
  bool collab = false;
  // The real port (also when asked for port 0).
  std::uint16_t port = 0;
  // The public host (--hostname): the passkeys' relying party, Secure
  // cookies and the Host the guard lets in besides loopback.
  std::optional<std::string> hostname{};
  std::optional<std::string> public_dir{};
  // What sessions and rate limits measure time on.
  MonoClock clock = system_mono_clock();
  // The parts a test or bench may leave out: the vault's search index, the
  // live-editing stores (CRDT store, write-ahead logs, hub, tickets), the
  // git handle and passkey sign-in.
  bool search = true;
  bool live_editing = true;
  bool git = true;
  bool passkeys = true;
  // The history, loading since the vault's folder was known.
  std::shared_ptr<HistoryPreload> history{};
  // The hash of the token of the owner's sign-in link, when one was printed.
  std::optional<std::array<std::uint8_t, 32>> bootstrap_hash{};
};

// The server's state over the index; `log` takes the warnings of building
// it and of the stores that keep it.
std::shared_ptr<AppState> make_state(std::shared_ptr<const engine::VaultIndex> index, const AppOptions& options,
                                     const LogSink& log);

// Every route of the application over the state, as the areas add them.
RouteSet app_routes(SharedState state, http::LogSink log);

// The whole application for the state; `log` takes the one line each
// unexpected handler failure leaves.
http::Router build_app(SharedState state, http::LogSink log);

struct RunOptions {
  std::chrono::milliseconds git_poll_interval{0};
  // Every line the server and its tasks leave.
  LogSink log;
  // Called once the start line is out and the socket listens.
  std::function<void(std::uint16_t port)> on_listening{};
};

// Serves until `stop`, with the live-editing flush (logs left by a crash
// replayed first), the file watcher and git poller once listening, the
// hook workers, the comment prune and the session housekeeping beside it.
// Threads start here: the caller sets the signal mask first.
Status run(const std::shared_ptr<AppState>& state, ServeTarget target, const http::StopSignal& stop,
           const RunOptions& options);

}  // namespace skav::web
