/*
 * Builds what a server needs before it can run, and stops at the first failure. One vault is
 * loaded into a shared object, which the collaboration setup, the owner setup, the start sequence
 * and the index then work on. The steps hand results on through locals, so their order is fixed:
 * the owner setup, the start options and the state need the port held by the listen target.
 */
#include "web/setup.hpp"

#include <array>
#include <filesystem>
#include <string_view>
#include <utility>

#include "site/publish.hpp"
#include "web/services/collab_setup.hpp"
#include "web/services/view_cache.hpp"

namespace skav::web {

Result<Serving> set_up(const ServeSetup& setup) {
  const LogSink& log = setup.log;
  const bool verbose = setup.opening.verbose > 0;
  // The history the page views show needs the vault's folder alone: it is
  // read while the vault loads and the rest of the start goes on.
  std::shared_ptr<HistoryPreload> history;
  if (auto root = vault::resolve_vault_root(setup.opening.dir)) history = std::make_shared<HistoryPreload>(*root);
  auto loaded = vault::load(setup.opening);
  if (!loaded) return fail(std::move(loaded.error()));
  // build_index takes the pointer while start_serving works through v, the same object, so the
  // index is built from the vault as start_serving has left it by then.
  auto shared = std::make_shared<vault::LoadedVault>(std::move(*loaded));
  vault::LoadedVault& v = *shared;

  if (setup.collab) {
    if (setup.server_key_seed && setup.seed_on_command_line) log_line(log, std::string(kSeedOnCommandLineWarning));
    std::optional<std::string_view> seed;
    if (setup.server_key_seed) seed = *setup.server_key_seed;
    if (Status s = prepare_collab(v.root, seed); !s) return fail(std::move(s.error()));
  }

  const bool all_interfaces = setup.collab && insecure_collab_enabled();
  auto target = listen_target(all_interfaces ? "0.0.0.0" : "127.0.0.1", setup.port);
  if (!target) return fail(std::move(target.error()));

  std::optional<std::array<std::uint8_t, 32>> bootstrap_hash;
  if (setup.init_owner) {
    auto owner = init_owner(v.root, setup.owner_name, target->port, 2, setup.hostname);
    if (!owner) return fail(std::move(owner.error()));
    bootstrap_hash = owner->bootstrap_hash;
  }

  // The index is built once the theme is resolved, before its hooks run.
  std::shared_ptr<const engine::VaultIndex> index;
  // Captures by reference, so it may run only while this call lasts. index stays null until a
  // build succeeds.
  const auto build = [&]() -> Status {
    auto built = build_index(shared, log);
    if (!built) return fail(std::move(built.error()));
    index = std::move(*built);
    return {};
  };
  const site::ServeStart start{
      .theme = setup.theme, .port = target->port, .verbose = verbose, .safe_mode = setup.safe_mode, .log = log};
  if (Status s = site::start_serving(v, start, build); !s) return fail(std::move(s.error()));

  if (setup.public_dir) {
    std::error_code ec;
    // With ec given, a folder that cannot be examined counts as missing instead of throwing.
    // Either way the start goes on, and public_dir is handed to the state.
    if (std::filesystem::is_directory(*setup.public_dir, ec))
      log_line(log, "skav serve  →  public overlay: " + *setup.public_dir);
    else log_line(log, "warning: --public directory does not exist: " + *setup.public_dir);
  }

  if (all_interfaces) log_line(log, std::string(kInsecureCollabWarning));
  const scanner::ScanOptions& scan = setup.opening.scan;
  auto state = make_state(std::move(index),
                          {.theme = setup.theme,
                           .scan = {.exclude = scan.exclude, .include_hidden = scan.include_hidden, .verbose = verbose},
                           .verbose = verbose,
                           .collab = setup.collab,
                           .port = target->port,
                           .hostname = setup.hostname,
                           .public_dir = setup.public_dir,
                           .history = history,
                           .bootstrap_hash = bootstrap_hash},
                          log);
  // The target is moved from only here, since target->port is still read for the state above.
  return Serving{.state = std::move(state),
                 .target = std::move(*target),
                 .run = {.git_poll_interval = setup.git_poll_interval, .log = log}};
}

}  // namespace skav::web
