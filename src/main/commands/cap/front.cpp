/*
 * Dispatch for the `cap` verbs. cmd_cap is the entry: it first asks text_only_verb whether the
 * parsed verb has a JSON form and refuses a JSON request for one that has none, then visits the
 * same variant with Verbs, whose overloads pass each verb's fields to its command. Verbs that are
 * not built yet end in cap_verb_stub. The JSON request is looked for both in the parsed options
 * and, through raw_args_ask_for_json, in the process arguments.
 */
#include <variant>

#include "base/output.hpp"
#include "base/text/find.hpp"
#include "base/text/text.hpp"
#include "main/commands/cap/audit_diff.hpp"
#include "main/commands/cap/pair.hpp"
#include "main/commands/cap/verbs.hpp"
#include "main/output_mode.hpp"
#include "main/process_args.hpp"
#include "main/report.hpp"

#include <fmt/format.h>

namespace skav::main {

// Index 0 is the program name and is skipped. For `skav cap genkey -f JSON` the loop stops at
// `-f`, compares the next argument without regard to ASCII case and returns true.
bool raw_args_ask_for_json(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--json" || a == "-f=json" || a == "--format=json") return true;
    if (a == "-f" || a == "--format") {
      if (i + 1 < args.size() && text::ascii_iequals(args[i + 1], "json")) return true;
      // Steps over the option's value so that it is not read as an option itself; with `-f` as the
      // last argument the index passes the end and the loop stops.
      ++i;
    }
  }
  return false;
}

namespace {

namespace c = cmd::cap;

// The verbs that print a URL and status lines have no JSON form: their
// names; nullptr for the others.
const char* text_only_verb(const c::Invite&) { return "invite"; }
const char* text_only_verb(const c::Revoke&) { return "revoke"; }
const char* text_only_verb(const c::Rotate&) { return "rotate"; }
const char* text_only_verb(const c::Finalise&) { return "finalise"; }
const char* text_only_verb(const c::Sweep&) { return "sweep"; }
// A non-template overload wins over this template, so a new verb counts as having a JSON form
// until it gets an overload above.
const char* text_only_verb(const auto&) { return nullptr; }

// One handler per verb.
struct Verbs {
  // Held by reference: a Verbs object must not outlive the options it was built from, which holds
  // for the temporary in cmd_cap.
  const GlobalOptions& cli;
  OutputMode mode;
  bool table_output() const { return mode == OutputMode::Table; }

  Status operator()(const c::Genkey&) const { return cmd_cap_genkey(cli.json); }
  Status operator()(const c::Invite& v) const { return cmd_cap_invite(cli, v); }
  Status operator()(const c::List&) const { return cap_verb_stub(cli.json, table_output(), "list"); }
  Status operator()(const c::Revoke& v) const { return cmd_cap_revoke(cli, v.grant_id); }
  Status operator()(const c::Rotate& v) const { return cmd_cap_rotate(cli, v.cohort); }
  Status operator()(const c::Finalise& v) const { return cmd_cap_finalise(cli, v.grant_id, v.rotate_grant); }
  Status operator()(const c::Share&) const { return cap_verb_stub(cli.json, table_output(), "share"); }
  Status operator()(const c::Check& v) const { return cmd_cap_check(cli, mode, v.public_safety); }
  Status operator()(const c::Sweep&) const { return cmd_cap_sweep(cli); }
  Status operator()(const c::RotateSigningKey&) const { return cmd_cap_rotate_signing_key(cli); }
  Status operator()(const c::EmergencyShutdown&) const { return cmd_cap_emergency_shutdown(cli); }
  Status operator()(const c::Pair& v) const { return cmd_cap_pair(cli, mode, v); }
  Status operator()(const c::AuditDiff& v) const {
    return cmd_cap_audit_diff(cli.dir, v.old_ref, v.new_ref, v.corpus, v.corpus_root, cli.json);
  }
};

}  // namespace

Status cap_verb_stub(bool json, bool table_output, std::string_view verb) {
  std::string message = "\tskav cap " + std::string(verb) + ": not-yet-implemented";
  if (json || !table_output) {
    print_json_error(message, kExitUsage);
  } else {
    write_stderr(message + "\n");
    write_stderr("Hint: this verb is planned but its implementation has not landed yet.\n");
  }
  // The message is already out in one form or the other, so the error carries the status alone.
  return fail(Error::reported_status(kExitUsage));
}

Status cmd_cap(const GlobalOptions& cli, OutputMode mode, const cmd::Cap& cap) {
  const char* text_only = std::visit([](const auto& verb) { return text_only_verb(verb); }, cap.command);
  // Decided before the dispatch, so a refused `revoke` or `sweep` has not touched the grants.
  if (text_only && (cli.json || raw_args_ask_for_json(process_arguments()))) {
    return fail(
        ErrorKind::Usage,
        fmt::format("`skav cap {}` prints text only; --json and --format json are not supported here", text_only));
  }
  // std::visit needs a handler for every alternative, so a verb added to the variant without one
  // in Verbs does not compile.
  return std::visit(Verbs{cli, mode}, cap.command);
}

}  // namespace skav::main
