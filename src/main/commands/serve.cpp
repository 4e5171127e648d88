// The `serve` front: loads the vault, sets up collaborative mode (and the
// owner with --init-owner), checks the theme, builds the index and the
// search index, reports the hook audit and safe mode and runs the
// pre-serve hooks as the build does (site/publish.hpp), then has the web
// server (web/app.hpp) build its state and serve on loopback (every
// interface only with --collab and SKAV_INSECURE_COLLAB=1) until SIGINT
// or SIGTERM. Every message goes to standard error.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/output.hpp"
#include "hooks/lifecycle/context.hpp"
#include "main/commands/commands.hpp"
#include "main/commands/common.hpp"
#include "main/commands/stop_signals.hpp"
#include "main/commands/vault_front.hpp"
#include "site/publish.hpp"
#include "theme/themes.hpp"
#include "web/app.hpp"
#include "web/services/collab_setup.hpp"
#include "web/services/view_cache.hpp"

namespace skav::main {

namespace {

namespace lc = hooks::lifecycle;

void stderr_line(std::string_view line) { write_stderr(std::string(line) + "\n"); }

}  // namespace

Status cmd_serve(const GlobalOptions& cli, OutputMode, const cmd::Serve& args) {
  const bool verbose = cli.verbose > 0;

  const vault::OpenOptions opening = open_options(cli, args.scan);
  // The history the page views show needs the vault's folder alone: it is
  // read while the vault loads and the rest of the start goes on.
  std::shared_ptr<web::HistoryPreload> history;
  if (auto root = vault::resolve_vault_root(opening.dir)) history = std::make_shared<web::HistoryPreload>(*root);
  auto loaded = vault::load(opening);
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
  auto target = web::listen_target(all_interfaces ? "0.0.0.0" : "127.0.0.1", args.port);
  if (!target) return fail(std::move(target.error()));

  std::optional<std::array<std::uint8_t, 32>> bootstrap_hash;
  if (args.init_owner) {
    auto owner = web::init_owner(v.root, args.owner_name, target->port, 2, args.hostname);
    if (!owner) return fail(std::move(owner.error()));
    bootstrap_hash = owner->bootstrap_hash;
  }

  const auto resolved = theme::resolve_theme(args.theme, v.root);
  if (!resolved) return fail(std::move(resolved.error()));

  auto index = web::build_index(shared, stderr_line);
  if (!index) return fail(std::move(index.error()));

  const site::ThemeHooks found = site::theme_hooks(v.root, *resolved, verbose, args.safe_mode, stderr_line);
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

  if (all_interfaces) stderr_line(std::string(web::kInsecureCollabWarning));
  const auto state = web::make_state(std::move(*index),
                                     {.theme = args.theme,
                                      .scan = {.exclude = args.scan.exclude,
                                               .include_hidden = args.scan.include_hidden,
                                               .verbose = verbose},
                                      .verbose = verbose,
                                      .collab = args.collab,
                                      .port = target->port,
                                      .hostname = args.hostname,
                                      .public_dir = args.public_,
                                      .history = history,
                                      .bootstrap_hash = bootstrap_hash},
                                     stderr_line);
  // The server's threads start after the signal mask is set, so that none
  // of them takes SIGINT or SIGTERM.
  http::StopSignal stop;
  StopOnSignals signals(stop);
  return web::run(state, std::move(*target), stop,
                  {.git_poll_interval = std::chrono::duration_cast<std::chrono::milliseconds>(args.git_poll_interval),
                   .log = stderr_line});
}

}  // namespace skav::main
