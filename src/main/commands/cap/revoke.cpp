// `cap revoke`: the grant marked revoked in grants.toml.
#include <fmt/format.h>

#include "base/output.hpp"
#include "cap/maintenance.hpp"
#include "cap/messages.hpp"
#include "main/commands/cap/verbs.hpp"

namespace skav::main {

// Revoking twice is not an error: both outcomes end with status 0 and differ only in the first
// line printed.
Status cmd_cap_revoke(const GlobalOptions& cli, const std::string& grant_id) {
  auto marked = cap::revoke_grant(cli.dir, grant_id);
  if (!marked) return tl::unexpected(std::move(marked.error()));
  constexpr std::string_view kPrefix = "[skav cap revoke]";
  // Cohort and recipient are named only when this call made the change.
  if (marked->was_set) {
    write_stderr(fmt::format("{} grant {} was already revoked; grants.toml unchanged.\n", kPrefix, grant_id));
  } else {
    write_stderr(fmt::format("{} grant {} marked revoked (cohort={}, recipient={}).\n", kPrefix, grant_id,
                             marked->cohort, marked->recipient));
  }
  // Printed for an already revoked grant too, since the flag alone does not alter pages that were
  // built earlier.
  write_stderr(
      "Next: run `skav build` to rebuild without the revoked recipient, then invalidate the `/c/*` cache on your CDN "
      "(revocation takes effect after the rebuild + cache expiry).\n");
  // All messages go to standard error; standard output stays empty.
  write_stderr(cap::no_capability_site_warning(kPrefix));
  return {};
}

}  // namespace skav::main
