#include "web/app.hpp"

#include <mutex>
#include <thread>

#include "collab/endpoint.hpp"
#include "collab/flush.hpp"
#include "collab/fs_watch.hpp"
#include "collab/hub.hpp"
#include "collab/self_writes.hpp"
#include "collab/store.hpp"
#include "collab/tickets.hpp"
#include "collab/wal.hpp"
#include "history/git_commit.hpp"
#include "http/compression.hpp"
#include "template/renderer.hpp"
#include "types/state_dir.hpp"
#include "user/challenge.hpp"
#include "user/passkey.hpp"
#include "vault/change.hpp"
#include "vault/reindex.hpp"
#include "vault/root_identity.hpp"
#include "web/layers/layers.hpp"
#include "web/layers/rate_limit.hpp"
#include "web/layers/sign_in.hpp"
#include "web/pages/page_view.hpp"
#include "web/routes/account/account_routes.hpp"
#include "web/routes/api_pages.hpp"
#include "web/routes/api_query.hpp"
#include "web/routes/comment_routes.hpp"
#include "web/routes/dashboard_routes.hpp"
#include "web/routes/editor_route.hpp"
#include "web/routes/history_api.hpp"
#include "web/routes/live_editing_route.hpp"
#include "web/routes/site_routes.hpp"
#include "web/services/access.hpp"
#include "web/services/hook_jobs.hpp"
#include "web/services/live_flush.hpp"
#include "web/services/session.hpp"
#include "web/services/static_cache.hpp"
#include "web/services/tasks.hpp"
#include "web/services/theme_renderer.hpp"
#include "web/services/view_cache.hpp"

namespace skav::web {

Result<ServeTarget> listen_target(const std::string& host, std::uint16_t port) {
  // Bound before anything names the address, so that a port another
  // server holds is said before a start line that would lead there.
  auto bound = http::Listener::bind_port_option(host, port);
  if (!bound) return fail(std::move(bound.error()));
  ServeTarget target{.host = host, .port = bound->port(), .bound = std::nullopt};
  target.bound.emplace(std::move(*bound));
  return target;
}

Result<std::shared_ptr<const engine::VaultIndex>> build_index(std::shared_ptr<const vault::LoadedVault> vault,
                                                              const LogSink& log) {
  auto index = std::make_shared<const engine::VaultIndex>(vault);
  if (!index->slug_collisions().empty()) log_text(log, engine::collision_warnings(index->slug_collisions()));
  if (Status s = vault::rebuild_search_index(vault->root, vault->files); !s)
    return fail(std::move(s.error()).context("building search index for serve"));
  return index;
}

std::shared_ptr<AppState> make_state(std::shared_ptr<const engine::VaultIndex> index, const AppOptions& options,
                                     const LogSink& log) {
  auto state = std::make_shared<AppState>();
  const std::string root = index->root();
  state->index = std::make_shared<IndexLock>(std::move(index));
  state->vault_root = std::make_shared<const std::string>(root);
  state->root_id = std::make_shared<const vault::RootIdentity>(vault::RootIdentity::of(root));
  state->watch_sync = std::make_shared<collab::WatchSync>();
  if (options.search)
    if (auto opened = vault::open_search_index(root); opened && *opened)
      state->search = std::make_shared<const search_index::SearchIndex>(std::move(**opened));
  state->theme = options.theme;
  state->sessions = std::make_shared<SessionStore>(options.clock);
  if (options.bootstrap_hash) state->bootstrap = std::make_shared<BootstrapLink>(*options.bootstrap_hash);
  state->views = std::make_shared<ViewCache>(root, options.verbose, log, options.history);
  // The theme's templates are kept while the views' watch sees their
  // folder unchanged.
  state->renderer = std::make_shared<TemplateRenderer>(root, options.theme, state->views->watch());
  state->static_files = std::make_shared<StaticFileCache>(state->views->watch());
  if (options.verbose)
    log_text(log,
             templating::TemplateRenderer::resolution_report(root, options.theme.empty() ? "default" : options.theme));
  // Looked for again at each write while there is none: a vault made a
  // repository while serving gets its commits.
  if (options.git) state->git = std::make_shared<vault::GitHandle>(root);
  state->recovery_challenges = std::make_shared<user::RecoveryChallengeStore>();
  state->rate_limiters = RateLimiters::make(options.clock);
  state->access = std::make_shared<AccessGate>(root);
  if (options.live_editing) {
    state->crdt_dir = std::make_shared<const std::string>(collab::crdt_dir(root));
    // The edit log makes its folders below the state folder, which is made
    // here so that it keeps itself out of git; a failure shows at the
    // log's first write.
    (void)types::create_state_dirs(root, types::state_dir(root));
    state->wal = std::make_shared<collab::WalStore>(*state->crdt_dir);
    state->crdt_store = std::make_shared<collab::CrdtStore>(root, collab::wal_edit_log(state->wal),
                                                            collab::CrdtStore::Options{.root_id = state->root_id}, log);
    state->ws_hub = std::make_shared<collab::WsHub>();
    state->ws_tickets = std::make_shared<collab::TicketStore>();
    state->ws_user_sockets = std::make_shared<collab::UserSockets>();
    state->self_writes = std::make_shared<collab::SelfWriteSet>();
  }
  state->public_dir = options.public_dir;
  state->scan = options.scan;
  state->verbose = options.verbose;
  state->collab = options.collab;
  state->port = options.port;
  state->secure_cookies = options.hostname.has_value();
  state->hostname = options.hostname;
  if (options.passkeys) {
    // The relying party is the public host when there is one, else
    // localhost on the real port. Without it passkey sign-in is off.
    const std::string rp_id = options.hostname ? *options.hostname : std::string("localhost");
    const std::string origin =
        options.hostname ? "https://" + *options.hostname : "http://localhost:" + std::to_string(options.port);
    auto manager = user::passkey::PasskeyManager::make(rp_id, origin, "skav vault");
    if (manager) state->passkeys = std::move(*manager);
    else log_line(log, "warning: passkey sign-in is off: " + manager.error().message());
  }
  return state;
}

Status run(const std::shared_ptr<AppState>& state, ServeTarget target, const http::StopSignal& stop,
           const RunOptions& options) {
  const LogSink& log = options.log;
  // Logs left by a crash are replayed and flushed before anyone connects;
  // the flush loop then runs for the server's life.
  const collab::FlushEnv flushes = flush_env(state, log);
  collab::recover_all(flushes);
  std::optional<collab::FlushLoop> flush_loop;
  flush_loop.emplace(flushes);
  // The watcher and the git poller start once the server listens, so that
  // the start line stays the server's first line.
  std::optional<collab::FsWatchLoop> fs_watch;
  std::optional<collab::GitPoller> git_poll;
  // What every page view shares (the site context over the whole vault,
  // the history's states, the theme's templates) is made beside the
  // routes, and the start line waits for it: the first request would wait
  // for it otherwise.
  std::thread warm([state] {
    std::thread theme([&state] { (void)state->renderer->current(); });
    state->views->warm(state->index->read());
    theme.join();
  });
  const auto warmed = [&] {
    if (warm.joinable()) warm.join();
  };
  auto listening = [&](std::uint16_t port) {
    fs_watch.emplace(flushes, state->watch_sync);
    if (state->git && state->git->present())
      git_poll.emplace(
          flushes,
          [git = state->git](const std::function<void(history::GitRepository&)>& fn) {
            git->with([&](history::GitRepository& repo) { fn(repo); });
          },
          options.git_poll_interval);
    if (options.on_listening) options.on_listening(port);
  };
  state->hook_jobs = std::make_shared<HookJobQueue>(kHookJobWorkers, kHookJobQueueCapacity, log);
  // The hourly comment prune and the session housekeeping, until the
  // server stops.
  const auto comment_prune = spawn_comment_prune(state->vault_root, log);
  const auto housekeeping = session_housekeeping([sessions = state->sessions] { sessions->prune(); });
  const http::Router app = build_app(state, log);
  Status served = run_server(app, std::move(target), stop, log, warmed, listening);
  // A graceful stop leaves no confirmed edit only in its log: with the
  // watchers and the loop ended (its pass in progress first), every page
  // with edits is written and committed before the server returns.
  git_poll.reset();
  fs_watch.reset();
  flush_loop.reset();
  if (state->crdt_store) collab::flush_all(flushes, collab::kStopFlushTime);
  if (warm.joinable()) warm.join();
  return served;
}

RouteSet app_routes(SharedState state, http::LogSink log) {
  RouteSet routes(std::move(state), std::move(log));
  // A path's Allow lists its methods in the order added: GET before PUT.
  add_page_view_routes(routes);
  add_account_routes(routes);
  add_site_routes(routes);
  add_api_query_routes(routes);
  add_api_pages_routes(routes);
  add_dashboard_routes(routes);
  add_comment_routes(routes);
  add_history_routes(routes);
  add_editor_routes(routes);
  add_live_editing_routes(routes);
  return routes;
}

http::Router build_app(SharedState state, http::LogSink log) {
  http::Router sign_in, admin, main, ws;
  const RouteSet routes = app_routes(state, log);
  for (const Route& route : routes.all()) {
    http::Router& target = route.area == Area::sign_in ? sign_in
                           : route.area == Area::admin ? admin
                           : route.area == Area::ws    ? ws
                                                       : main;
    if (state->collab && !route.options.gated)
      target.route(route.method, route.path, [](http::Request&) { return not_available_yet(); });
    else {
      http::RouteOptions options{.blocking = route.options.blocking};
      if (route.options.quick)
        options.quick = quick_when_current(
            state, [state, quick = route.options.quick](http::Request& r) { return quick(*state, r); });
      target.route(route.method, route.path,
                   route.options.blocking ? after_outside_changes(state, route.handler) : route.handler,
                   std::move(options));
    }
  }
  sign_in.route_layer(rate_limit_mw(state));
  admin.route_layer(require_admin_mw(state));
  // The administration routes join after /_static/{*path}; the order of
  // adding does not change which route a path meets.
  main.merge(std::move(admin));
  // The last added runs first: login, then the token issue, then its check.
  main.route_layer(check_csrf_mw(state));
  main.route_layer(issue_csrf_mw(state));
  main.route_layer(require_login_mw(state));

  http::Router app;
  app.merge(std::move(sign_in)).merge(std::move(ws)).merge(std::move(main));
  app.route_layer(page_name_guard());
  app.log(std::move(log));
  app.layer(vault_in_place(state));
  app.layer(api_paths(state));
  app.layer(loopback_guard(state->hostname));
  app.layer(security_headers());
  app.layer(etag_mw());
  app.layer(http::compression());
  return app;
}

}  // namespace skav::web
