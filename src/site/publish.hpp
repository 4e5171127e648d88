// The whole `build` pipeline over a loaded vault: the theme is resolved,
// the lifecycle hooks discovered, the theme's hooks audited (safe mode),
// the mixed-parser check run, the pre-build hooks gate the build, the site
// is written and the post-build hooks run. A service like build(): every
// line goes to the caller's sink and nothing is printed; the caller maps
// its arguments in and shows the report.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/log.hpp"
#include "hooks/lifecycle/context.hpp"
#include "hooks/lifecycle/lifecycle.hpp"
#include "site/build.hpp"
#include "vault/vault.hpp"

namespace skav::site {

// The lifecycle hooks of a vault under a theme, as a build and a server
// start from them: discovered, each discovery warning logged as
// "warning: <text>", then the theme's hooks audited against its manifest
// (what safe mode skips), each audit message logged.
struct ThemeHooks {
  hooks::lifecycle::LifecycleHookSet set;
  std::optional<std::string> theme_dir;  // the theme's hook folder, when it has one
};
ThemeHooks theme_hooks(const std::string& vault_root, const config::ResolvedTheme& theme, bool verbose, bool safe_mode,
                       const LogSink& log);

// Runs a gate point ("pre-build", "pre-serve") over the vault: nothing (no
// context built) without a hook for it. The first hook that cannot start,
// fails or times out ends it: its standard error or exit code is logged
// and the error is "<point> hook failed, aborting <action>". `env` adds
// the point's own context fields and variables.
Status run_gate_point(std::string_view point, std::string_view action, const hooks::lifecycle::LifecycleHookSet& set,
                      vault::LoadedVault& v, const std::string& theme,
                      const std::function<hooks::lifecycle::ExtraEnv(config::HookContext&)>& env, bool verbose,
                      const LogSink& log);

// A server's start over a loaded vault, in the order a build takes: the
// theme resolved, then `ready` (what the server serves, made in between;
// its failure is the result), then the theme's hooks discovered and
// audited and, outside safe mode, the pre-serve hooks run with the port.
struct ServeStart {
  std::string theme = "default";
  std::uint16_t port = 0;
  bool verbose = false;
  bool safe_mode = false;
  LogSink log{};
};
Status start_serving(vault::LoadedVault& vault, const ServeStart& start, const std::function<Status()>& ready);

struct PublishOptions {
  std::string out_dir;  // as given
  std::string theme = "default";
  bool verbose = false;
  std::optional<std::string> public_dir{};
  std::optional<std::string> site_url{};
  bool brotli = true;
  unsigned threads = 0;  // 0: every usable core
  // No lifecycle hook runs and only the theme hooks the audit lets through.
  bool safe_mode = false;
  // A page that an adapter hook selects against its parser refuses the
  // build, rather than only being warned about.
  bool strict_parsers = false;
  LogSink log{};
  progress::Callback progress{};  // as BuildOptions::progress
  // Called once the site is written, before the post-build hooks: the
  // command line prints its JSON summary here. Its failure is the result.
  std::function<Status(const BuildReport&)> built{};
};

// The vault must be a whole load of the vault as it is now (no snapshot);
// its deferred cache files are put in place before a hook runs and after
// the build. The report's `held` also holds the index the build read,
// which borrows the vault: let it go before the vault.
Result<BuildReport> publish(vault::LoadedVault& vault, const PublishOptions& options);

}  // namespace skav::site
