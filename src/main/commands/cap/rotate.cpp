// `cap rotate`: a fresh content salt for a cohort.
#include <fmt/format.h>

#include "base/output.hpp"
#include "cap/maintenance.hpp"
#include "cap/messages.hpp"
#include "main/commands/cap/verbs.hpp"

namespace skav::main {

// There is no already-done case as in `cap revoke`: each successful call reports a rotation, so
// repeating the command means another rebuild.
Status cmd_cap_rotate(const GlobalOptions& cli, const std::string& cohort) {
  auto rotated = cap::rotate_cohort(cli.dir, cohort);
  if (!rotated) return tl::unexpected(std::move(rotated.error()));
  constexpr std::string_view kPrefix = "[skav cap rotate]";
  write_stderr(
      fmt::format("{} cohort {} salt rotated (last_rotated={}, URLs unchanged).\n", kPrefix, cohort, rotated->at));
  // Pages built earlier stay encrypted under the old content key until the rebuild, hence the
  // reminder after each rotation.
  write_stderr(
      "Next: run `skav build` to re-encrypt every page under the new content key, then invalidate the `/c/*` cache on "
      "your CDN so readers pick up the new ciphertexts.\n");
  write_stderr(cap::no_capability_site_warning(kPrefix));
  return {};
}

}  // namespace skav::main
