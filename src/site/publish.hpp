// The whole `build` pipeline over a loaded vault: the theme is resolved,
// the lifecycle hooks discovered, the theme's hooks audited (safe mode),
// the mixed-parser check run, the pre-build hooks gate the build, the site
// is written and the post-build hooks run. A service like build(): every
// line goes to the caller's sink and nothing is printed; the caller maps
// its arguments in and shows the report.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/log.hpp"
#include "site/build.hpp"
#include "vault/vault.hpp"

namespace skav::site {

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
