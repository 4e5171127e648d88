// `cap finalise`: a grant marked bound, or with --rotate-grant reissued
// under a new reader key.
#include <fmt/format.h>

#include "base/output.hpp"
#include "cap/maintenance.hpp"
#include "cap/messages.hpp"
#include "main/commands/cap/verbs.hpp"

namespace skav::main {

namespace {

Status finalise_bound(const GlobalOptions& cli, const std::string& grant_id) {
  auto marked = cap::finalise_bound(cli.dir, grant_id);
  if (!marked) return tl::unexpected(std::move(marked.error()));
  constexpr std::string_view kPrefix = "[skav cap finalise]";
  if (marked->was_set) {
    write_stderr(fmt::format("{} grant {} was already bound; grants.toml unchanged.\n", kPrefix, grant_id));
  } else {
    write_stderr(fmt::format("{} grant {} marked bound=true (cohort={}, recipient={}).\n", kPrefix, grant_id,
                             marked->cohort, marked->recipient));
  }
  write_stderr(
      "Reminder: bound=true records operator confirmation of TOFU completion; it is not a cryptographic proof.\n");
  return {};
}

Status finalise_rotate_grant(const GlobalOptions& cli, const std::string& grant_id) {
  auto reissued = cap::reissue_grant(cli.dir, grant_id);
  if (!reissued) return tl::unexpected(std::move(reissued.error()));
  write_stderr(cap::kSecurityWarning);
  // Written as it stands: growing it for the line feed would leave an
  // unwiped copy of the key behind.
  write_stdout(reissued->url.text());
  write_stdout("\n");
  constexpr std::string_view kPrefix = "[skav cap finalise --rotate-grant]";
  write_stderr(cap::no_capability_site_warning(kPrefix));
  write_stderr(fmt::format(
      "{} reissued invite for grant {} (cohort={}, new recipient={}). Old URL is now inert; bound=false until the "
      "reader re-TOFUs on the new URL.\n",
      kPrefix, grant_id, reissued->cohort, reissued->recipient));
  return {};
}

}  // namespace

Status cmd_cap_finalise(const GlobalOptions& cli, const std::string& grant_id, bool rotate_grant) {
  return rotate_grant ? finalise_rotate_grant(cli, grant_id) : finalise_bound(cli, grant_id);
}

}  // namespace skav::main
