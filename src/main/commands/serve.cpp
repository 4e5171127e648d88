// The `serve` front: loads the vault, sets up collaborative mode (and the
// owner with --init-owner), checks the theme, builds the index and the
// search index, reports the hook audit and safe mode and runs the
// pre-serve hooks as the build does (site/publish.hpp), builds the server
// state and serves on loopback (every interface only with --collab and
// SKAV_INSECURE_COLLAB=1) until SIGINT or SIGTERM.
// Every message goes to standard error.
#include <signal.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/output.hpp"
#include "base/text/text.hpp"
#include "collab/endpoint.hpp"
#include "collab/fs_watch.hpp"
#include "collab/hub.hpp"
#include "collab/self_writes.hpp"
#include "collab/store.hpp"
#include "collab/tickets.hpp"
#include "collab/wal.hpp"
#include "config/common.hpp"
#include "engine/vault_index.hpp"
#include "hooks/lifecycle/context.hpp"
#include "hooks/lifecycle/lifecycle.hpp"
#include "http/server.hpp"
#include "main/commands/commands.hpp"
#include "main/commands/common.hpp"
#include "main/commands/stop_signals.hpp"
#include "main/commands/vault_front.hpp"
#include "search_index/index.hpp"
#include "site/publish.hpp"
#include "theme/themes.hpp"
#include "user/challenge.hpp"
#include "user/passkey.hpp"
#include "vault/reindex.hpp"
#include "history/git_commit.hpp"
#include "web/access.hpp"
#include "web/app_state.hpp"
#include "web/collab_setup.hpp"
#include "web/git_handle.hpp"
#include "web/hook_jobs.hpp"
#include "web/live_flush.hpp"
#include "web/rate_limit.hpp"
#include "web/server.hpp"
#include "web/session.hpp"
#include "web/tasks.hpp"
#include "web/theme_renderer.hpp"
#include "web/view_cache.hpp"

namespace skav::main {

namespace {

namespace lc = hooks::lifecycle;

void stderr_line(std::string_view line) { write_stderr(std::string(line) + "\n"); }

// Port 0 takes a free port now, so that the owner's bootstrap address,
// the hooks, the state and the start line all name the real one.
Result<web::ServeTarget> listen_target(const std::string& host, std::uint16_t port) {
  web::ServeTarget target{.host = host, .port = port, .bound = std::nullopt};
  if (port == 0) {
    auto bound = http::Listener::bind(host, 0);
    if (!bound) return fail(std::move(bound.error()));
    target.port = bound->port();
    target.bound.emplace(std::move(*bound));
  }
  return target;
}

// The server's state over the index: the stores, caches and locks every
// route shares, and the passkey relying party.
std::shared_ptr<web::AppState> make_state(std::shared_ptr<const engine::VaultIndex> index, const LoadedVault& v,
                                          const cmd::Serve& args, std::uint16_t port, bool all_interfaces,
                                          bool verbose) {
  auto state = std::make_shared<web::AppState>();
  state->index = std::make_shared<web::IndexLock>(std::move(index));
  state->vault_root = std::make_shared<const std::string>(v.root);
  if (auto opened = vault::open_search_index(v.root); opened && *opened)
    state->search = std::make_shared<const search_index::SearchIndex>(std::move(**opened));
  state->theme = args.theme;
  state->sessions = std::make_shared<web::SessionStore>();
  state->renderer = std::make_shared<web::TemplateRenderer>(v.root, args.theme);
  state->views = std::make_shared<web::ViewCache>(v.root, verbose, stderr_line);
  // Looked for again at each write while there is none: a vault made a
  // repository while serving gets its commits.
  state->git = std::make_shared<web::GitRepository>(v.root);
  state->recovery_challenges_lock = std::make_shared<std::mutex>();
  state->key_set_lock = std::make_shared<std::mutex>();
  state->key_set = std::make_shared<std::set<std::string>>();
  state->plain_lock = std::make_shared<std::mutex>();
  state->recovery_challenges = std::make_shared<user::RecoveryChallengeStore>();
  state->rate_limiters = web::RateLimiters::make();
  state->access = std::make_shared<web::AccessGate>(v.root);
  state->crdt_dir = std::make_shared<const std::string>(collab::crdt_dir(v.root));
  state->wal = std::make_shared<collab::WalStore>(*state->crdt_dir);
  state->crdt_store = std::make_shared<collab::CrdtStore>(v.root, collab::wal_edit_log(state->wal),
                                                          collab::CrdtStore::Options{}, stderr_line);
  state->ws_hub = std::make_shared<collab::WsHub>();
  state->ws_tickets = std::make_shared<collab::TicketStore>();
  state->ws_user_sockets = std::make_shared<collab::UserSockets>();
  state->self_writes = std::make_shared<collab::SelfWriteSet>();
  state->public_dir = args.public_;
  state->scan = {.exclude = args.scan.exclude, .include_hidden = args.scan.include_hidden, .verbose = verbose};
  state->verbose = verbose;
  state->collab = args.collab;
  state->port = port;
  state->secure_cookies = args.hostname.has_value();
  state->hostname = args.hostname;
  if (all_interfaces) stderr_line(std::string(web::kInsecureCollabWarning));
  // The relying party is the public host when there is one, else
  // localhost on the real port. Without it passkey sign-in is off.
  const std::string rp_id = args.hostname ? *args.hostname : std::string("localhost");
  const std::string origin = args.hostname ? "https://" + *args.hostname : "http://localhost:" + std::to_string(port);
  auto manager = user::passkey::PasskeyManager::make(rp_id, origin, "skav vault");
  if (manager) state->passkeys = std::move(*manager);
  else stderr_line("warning: passkey sign-in is off: " + manager.error().message());
  return state;
}

// Serves until SIGINT or SIGTERM, with the live-editing flush, the file
// watcher and git poller, the hook workers and the housekeeping beside it.
Status serve_until_stopped(const std::shared_ptr<web::AppState>& state, web::ServeTarget target,
                           const cmd::Serve& args) {
  // Started after the signal mask is set, so that this thread never takes
  // SIGINT or SIGTERM.
  http::StopSignal stop;
  StopOnSignals signals(stop);
  // Logs left by a crash are replayed and flushed before anyone connects;
  // the flush loop then runs for the server's life.
  const collab::FlushEnv flushes = web::flush_env(state, stderr_line);
  collab::recover_all(flushes);
  collab::FlushLoop flush_loop(flushes);
  // The watcher and the git poller start once the start line is out, so
  // that it stays the server's first line.
  std::optional<collab::FsWatchLoop> fs_watch;
  std::optional<collab::GitPoller> git_poll;
  std::once_flag watching;
  auto start_watching = [&] {
    fs_watch.emplace(flushes);
    if (!state->git->present()) return;
    git_poll.emplace(flushes, [git = state->git](const std::function<void(history::GitRepository&)>& fn) {
      git->with([&](history::GitRepository& repo) { fn(repo); });
    }, std::chrono::duration_cast<std::chrono::milliseconds>(args.git_poll_interval));
  };
  auto err_line = [&](std::string_view line) {
    stderr_line(line);
    if (line.starts_with("skav serve  ")) std::call_once(watching, start_watching);
  };
  // What every page view shares (the site context over the whole vault,
  // the history's states) is made beside the start, not by the first
  // request.
  std::thread warm([state] { state->views->current(state->index->read()); });
  // The hook workers too start under the signal mask.
  state->hook_jobs = std::make_shared<web::HookJobQueue>(web::kHookJobWorkers, web::kHookJobQueueCapacity, stderr_line);
  // The hourly comment prune and the session housekeeping, until the
  // server stops.
  const auto comment_prune = web::spawn_comment_prune(state->vault_root, stderr_line);
  const auto housekeeping = web::session_housekeeping([sessions = state->sessions] { sessions->prune(); });
  Status served = web::run_server(state, std::move(target), stop, err_line);
  warm.join();
  return served;
}

}  // namespace

Status cmd_serve(const GlobalOptions& cli, OutputMode, const cmd::Serve& args) {
  const bool verbose = cli.verbose > 0;

  auto loaded = vault::load(open_options(cli, args.scan));
  if (!loaded) return fail(std::move(loaded.error()));
  auto shared = std::make_shared<LoadedVault>(std::move(*loaded));
  LoadedVault& v = *shared;

  if (args.collab) {
    if (args.server_key_seed && args.server_key_seed_on_command_line)
      stderr_line(std::string(web::kSeedOnCommandLineWarning));
    std::optional<std::string_view> seed;
    if (args.server_key_seed) seed = *args.server_key_seed;
    if (Status s = web::prepare_collab(v.root, seed); !s) return s;
  }

  const bool all_interfaces = args.collab && web::insecure_collab_enabled();
  auto target = listen_target(all_interfaces ? "0.0.0.0" : "127.0.0.1", args.port);
  if (!target) return fail(std::move(target.error()));

  if (args.init_owner)
    if (auto owner = web::init_owner(v.root, args.owner_name, target->port, 2, args.hostname); !owner)
      return fail(std::move(owner.error()));

  if (Status s = theme::resolve_theme(args.theme, v.root); !s) return s;

  auto index = std::make_shared<const engine::VaultIndex>(vault::SharedVault(shared));
  if (!index->slug_collisions().empty()) write_stderr(engine::collision_warnings(index->slug_collisions()));

  if (Status s = vault::rebuild_search_index(v.root, v.files); !s)
    return fail(std::move(s.error()).context("building search index for serve"));

  const site::ThemeHooks found = site::theme_hooks(v.root, args.theme, verbose, args.safe_mode, stderr_line);
  if (!args.safe_mode) {
    const std::uint16_t port = target->port;
    if (Status s = site::run_gate_point(
            "pre-serve", "serve", found.set, v, args.theme,
            [port](config::HookContext& ctx) { return lc::set_pre_serve(ctx, port); }, verbose, stderr_line);
        !s)
      return s;
  }

  if (args.public_) {
    std::error_code ec;
    if (std::filesystem::is_directory(*args.public_, ec))
      stderr_line("skav serve  →  public overlay: " + *args.public_);
    else
      stderr_line("warning: --public directory does not exist: " + *args.public_);
  }

  const auto state = make_state(std::move(index), v, args, target->port, all_interfaces, verbose);
  return serve_until_stopped(state, std::move(*target), args);
}

}  // namespace skav::main
