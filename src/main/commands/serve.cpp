// The `serve` front: loads the vault, sets up collaborative mode (and the
// owner with --init-owner), checks the theme, builds the index and the
// search index, reports the hook audit and safe mode, runs the pre-serve
// hooks, builds the server state and serves on loopback (every interface
// only with --collab and SKAV_INSECURE_COLLAB=1) until SIGINT or SIGTERM.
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
#include "hooks/audit.hpp"
#include "hooks/lifecycle/context.hpp"
#include "hooks/lifecycle/lifecycle.hpp"
#include "http/server.hpp"
#include "main/commands/commands.hpp"
#include "main/commands/common.hpp"
#include "main/commands/vault_front.hpp"
#include "search_index/index.hpp"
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

std::string trimmed_end(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// The pre-serve point: nothing without a hook for it. The first failing
// run ends the start.
Status run_pre_serve(const lc::LifecycleHookSet& set, LoadedVault& v, const cmd::Serve& args, std::uint16_t port,
                     bool verbose) {
  if (lc::hooks_for_point(set, "pre-serve").empty()) return {};
  v.finish_cache_write();
  config::HookContext ctx = lc::build_context("pre-serve", v.root, args.theme, config::kSkavVersion, v.files, v.graph);
  lc::ExtraEnv env = lc::set_pre_serve(ctx, port);
  auto text = ctx.to_json();
  if (!text) return fail(std::move(text.error()));
  const auto outcomes = lc::run_point(set, "pre-serve", *text,
                                      {v.root, args.theme, std::string(config::kSkavVersion), std::move(env)},
                                      {.verbose = verbose, .log = stderr_line});
  for (const lc::LifecycleOutcome& o : outcomes) {
    if (!o) return fail(fmt::format("pre-serve hook failed to execute: {}", lc::error_text(o.error())));
    if (o->success() && !o->timed_out) continue;
    if (!o->stderr_text.empty()) {
      stderr_line(fmt::format("error: pre-serve hook '{}' failed:", text::for_terminal(o->hook)));
      stderr_line(text::for_terminal(trimmed_end(o->stderr_text), true));
    } else {
      stderr_line(fmt::format("error: pre-serve hook '{}' ({}) exited with code {}", text::for_terminal(o->path),
                              lc::to_string(o->source), o->exit_code.value_or(-1)));
    }
    return fail("pre-serve hook failed, aborting serve");
  }
  return {};
}

// SIGINT and SIGTERM, taken by a thread of their own while the server
// runs, request its stop. The mask is set before any server thread starts,
// so no other thread takes them.
class StopOnSignals {
 public:
  explicit StopOnSignals(const http::StopSignal& stop) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    thread_ = std::thread([this, stop] {
      const timespec tick{0, 100'000'000};
      while (!done_) {
        if (sigtimedwait(&set_, nullptr, &tick) > 0) stop.request();
      }
    });
  }
  ~StopOnSignals() {
    done_ = true;
    thread_.join();
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

 private:
  sigset_t set_{};
  sigset_t old_{};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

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

  // Port 0 takes a free port now, so that the owner's bootstrap address,
  // the hooks, the state and the start line all name the real one.
  const bool all_interfaces = args.collab && web::insecure_collab_enabled();
  const std::string host = all_interfaces ? "0.0.0.0" : "127.0.0.1";
  web::ServeTarget target{.host = host, .port = args.port, .bound = std::nullopt};
  if (args.port == 0) {
    auto bound = http::Listener::bind(host, 0);
    if (!bound) return fail(std::move(bound.error()));
    target.port = bound->port();
    target.bound.emplace(std::move(*bound));
  }

  if (args.init_owner)
    if (auto owner = web::init_owner(v.root, args.owner_name, target.port, 2, args.hostname); !owner) return fail(std::move(owner.error()));

  if (Status s = theme::resolve_theme(args.theme, v.root); !s) return s;

  auto index = std::make_shared<const engine::VaultIndex>(vault::SharedVault(shared));
  if (!index->slug_collisions().empty()) write_stderr(engine::collision_warnings(index->slug_collisions()));

  if (Status s = vault::rebuild_search_index(v.root, v.files); !s)
    return fail(std::move(s.error()).context("building search index for serve"));

  const lc::LifecycleHookSet set = lc::discover(v.root, lc::resolve_theme_hooks_dir(v.root, args.theme), verbose,
                                                stderr_line);
  for (const std::string& w : set.warnings) stderr_line("warning: " + w);
  const std::optional<config::ThemeManifest> manifest = theme::load_theme(v.root, args.theme);
  const auto theme_dir = hooks::theme_hooks_dir(v.root, args.theme);
  const std::optional<std::string> theme_path = theme_dir ? std::optional(theme_dir->path) : std::nullopt;
  const auto plans = hooks::composition::plans_to_run(args.theme, v.root, theme_path,
                                                      manifest ? &*manifest : nullptr, args.safe_mode);
  for (const std::string& m : plans.messages) stderr_line(m);

  if (!args.safe_mode)
    if (Status s = run_pre_serve(set, v, args, target.port, verbose); !s) return s;

  if (args.public_) {
    std::error_code ec;
    if (std::filesystem::is_directory(*args.public_, ec))
      stderr_line("skav serve  →  public overlay: " + *args.public_);
    else
      stderr_line("warning: --public directory does not exist: " + *args.public_);
  }

  auto state = std::make_shared<web::AppState>();
  state->index = std::make_shared<web::IndexLock>(index);
  state->vault_root = std::make_shared<const std::string>(v.root);
  if (auto opened = search_index::open_existing(v.root); opened && *opened)
    state->search = std::make_shared<const search_index::SearchIndex>(std::move(**opened));
  state->theme = args.theme;
  state->sessions = std::make_shared<web::SessionStore>();
  state->renderer = std::make_shared<web::TemplateRenderer>(v.root, args.theme);
  state->views = std::make_shared<web::ViewCache>(v.root, verbose, stderr_line);
  if (auto repo = history::GitRepository::open(v.root))
    state->git = std::make_shared<web::GitRepository>(std::move(*repo));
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
  state->port = target.port;
  state->secure_cookies = args.hostname.has_value();
  if (all_interfaces) stderr_line(std::string(web::kInsecureCollabWarning));
  // The relying party is the public host when there is one, else
  // localhost on the real port. Without it passkey sign-in is off.
  {
    const std::string rp_id = args.hostname ? *args.hostname : std::string("localhost");
    const std::string origin =
        args.hostname ? "https://" + *args.hostname : "http://localhost:" + std::to_string(target.port);
    auto manager = user::passkey::PasskeyManager::make(rp_id, origin, "skav vault");
    if (manager) state->passkeys = std::move(*manager);
    else stderr_line("warning: passkey sign-in is off: " + manager.error().message());
  }

  // What every page view shares (the site context over the whole vault,
  // the history's states) is made beside the start, not by the first
  // request.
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
    if (!state->git) return;
    git_poll.emplace(flushes, [git = state->git](const std::function<void(history::GitRepository&)>& fn) {
      git->with([&](history::GitRepository& repo) { fn(repo); });
    }, std::chrono::duration_cast<std::chrono::milliseconds>(args.git_poll_interval));
  };
  auto err_line = [&](std::string_view line) {
    stderr_line(line);
    if (line.starts_with("skav serve  ")) std::call_once(watching, start_watching);
  };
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

}  // namespace skav::main
