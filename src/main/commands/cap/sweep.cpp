// `cap sweep`: every grant past its expiry marked revoked.
#include <fmt/format.h>

#include "base/output.hpp"
#include "cap/maintenance.hpp"
#include "cap/messages.hpp"
#include "main/commands/cap/verbs.hpp"

namespace skav::main {

// The time printed is the one returned with the outcome, not a second clock reading, so it belongs
// to the same sweep as the counts.
Status cmd_cap_sweep(const GlobalOptions& cli) {
  auto swept = cap::sweep_grants(cli.dir);
  if (!swept) return tl::unexpected(std::move(swept.error()));
  const cap::SweepOutcome& outcome = swept->outcome;
  constexpr std::string_view kPrefix = "[skav cap sweep]";
  // Nothing newly revoked counts as success and ends here without the rebuild hint, since no
  // recipient was dropped. Expired grants that were revoked before appear only as a count.
  if (outcome.newly_revoked.empty()) {
    write_stderr(fmt::format("{} no past-expires grants to revoke at {} (active={}, already-revoked-expired={}).\n",
                             kPrefix, swept->at, outcome.active, outcome.already_revoked.size()));
    return {};
  }
  // The summary, the ids and the hints are gathered into one string and written with a single
  // call.
  std::string out =
      fmt::format("{} revoked {} past-expires grant(s) at {} (active={}, already-revoked-expired={}).\n", kPrefix,
                  outcome.newly_revoked.size(), swept->at, outcome.active, outcome.already_revoked.size());
  for (const std::string& id : outcome.newly_revoked) out += fmt::format("  - {}\n", id);
  out +=
      "Next: run `skav build` to rebuild without the swept recipients, then invalidate the `/c/*` cache on your CDN.\n";
  out += cap::no_capability_site_warning(kPrefix);
  write_stderr(out);
  return {};
}

}  // namespace skav::main
