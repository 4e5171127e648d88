// `cap check`: the expired grants still active, as lines or one JSON
// document; changes nothing.
#include <fmt/format.h>

#include "base/json/json.hpp"
#include "base/output.hpp"
#include "cap/maintenance.hpp"
#include "main/commands/cap/verbs.hpp"
#include "main/commands/common.hpp"

namespace skav::main {

Status cmd_cap_check(const GlobalOptions& cli, OutputMode mode, bool public_safety) {
  // No build gate stands behind the public-safety audit, so it claims
  // nothing and answers as a verb not built yet.
  if (public_safety) return cap_verb_stub(cli.json, mode == OutputMode::Table, "check --public-safety");
  auto checked = cap::check_expiry(cli.dir);
  if (!checked) return tl::unexpected(std::move(checked.error()));
  const cap::ExpiryAudit& audit = checked->audit;
  const std::string& now = checked->at;
  // Under --json one document on standard output; the exit status says
  // the same. Without it the lines stay on standard error, piped or not.
  if (cli.json) {
    json::Value::Array unrevoked;
    for (const cap::ExpiredGrant& g : audit.unrevoked)
      unrevoked.push_back(json::Value(json::Value::Object{{"cohort", g.cohort}, {"expires", g.expires}, {"id", g.id}}));
    json::Value doc(json::Value::Object{{"active", static_cast<std::uint64_t>(audit.active)},
                                        {"at", now},
                                        {"expired_revoked", static_cast<std::uint64_t>(audit.revoked.size())},
                                        {"ok", audit.unrevoked.empty()},
                                        {"unrevoked", json::Value(std::move(unrevoked))}});
    if (Status printed = print_json_result(doc); !printed) return printed;
    if (audit.unrevoked.empty()) return {};
    return fail(Error::reported(ErrorKind::Failure));
  }
  if (audit.unrevoked.empty()) {
    write_stderr(fmt::format("[skav cap check] OK at {} (active={}, expired-revoked={}).\n", now, audit.active,
                             audit.revoked.size()));
    return {};
  }
  std::string out = fmt::format(
      "[skav cap check] FAIL at {}: {} expired grant(s) are still active (revoked=false). Run `skav cap sweep` or "
      "`skav cap revoke <id>` to resolve.\n",
      now, audit.unrevoked.size());
  for (const cap::ExpiredGrant& g : audit.unrevoked) {
    out += fmt::format("  - {}  cohort={}  expires={}\n", g.id, g.cohort, g.expires);
  }
  write_stderr(out);
  return fail(Error::reported(ErrorKind::Failure));
}

}  // namespace skav::main
