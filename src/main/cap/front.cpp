/*
 * Routes a parsed `skav cap` command to the handler of its verb. cmd_cap first turns away a
 * text-only verb when JSON was asked for, then visits the command variant and passes on the Status
 * it gets. List and share end in cap_verb_stub. The verb names, the text-only set and the dispatch
 * are separate type lists over one variant, so they have to be kept in step when a verb is added.
 */
#include <type_traits>
#include <variant>

#include "base/output.hpp"
#include "base/text/find.hpp"
#include "base/text/text.hpp"
#include "main/cap/cap_commands.hpp"
#include "main/cap/audit.hpp"
#include "main/cap/pair.hpp"
#include "main/dispatch.hpp"
#include "main/process_args.hpp"

#include <fmt/format.h>

namespace skav::main {

// Scans the arguments as typed, leaving out element 0. The first hit decides, even if a later
// option names another format: "--format json --format table" gives true.
bool raw_args_ask_for_json(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--json" || a == "-f=json" || a == "--format=json") return true;
    if (a == "-f" || a == "--format") {
      if (i + 1 < args.size() && text::ascii_iequals(args[i + 1], "json")) return true;
      // Steps over the option's value so that it is not read as an option itself: in "-f --json"
      // the second word is the value of -f and does not count.
      ++i;
    }
  }
  return false;
}

namespace {

// Serves the refusal in cmd_cap, which asks only for text-only verbs. A verb added to that set
// needs a branch here too, or the message shows an empty name.
const char* cap_verb_name(const cmd::Cap& cap) {
  return std::visit(
      [](const auto& verb) -> const char* {
        using T = std::decay_t<decltype(verb)>;
        namespace c = cmd::cap;
        if constexpr (std::is_same_v<T, c::Invite>) return "invite";
        else if constexpr (std::is_same_v<T, c::Revoke>) return "revoke";
        else if constexpr (std::is_same_v<T, c::Rotate>) return "rotate";
        else if constexpr (std::is_same_v<T, c::Finalise>) return "finalise";
        else if constexpr (std::is_same_v<T, c::Sweep>) return "sweep";
        else return "";
      },
      cap.command);
}

}  // namespace

// Prints the message itself and returns an error made from the exit status alone. Plain text is
// used only in table mode without `json`; any other output mode gets the JSON error even when
// `json` is false.
Status cap_verb_stub(bool json, bool table_output, std::string_view verb) {
  std::string message = "\tskav cap " + std::string(verb) + ": not-yet-implemented";
  if (json || !table_output) {
    print_json_error(message, kExitUsage);
  } else {
    write_stderr(message + "\n");
    write_stderr("Hint: this verb is planned but its implementation has not landed yet.\n");
  }
  return fail(Error::reported_status(kExitUsage));
}

Status cmd_cap(const GlobalOptions& cli, OutputMode mode, const cmd::Cap& cap) {
  const bool table_output = mode == OutputMode::Table;
  // The verbs that print a URL and status lines have no JSON form; asked
  // for one, they say so rather than print nothing on standard output.
  const bool text_only = std::visit(
      [](const auto& verb) {
        using T = std::decay_t<decltype(verb)>;
        namespace c = cmd::cap;
        return std::is_same_v<T, c::Invite> || std::is_same_v<T, c::Revoke> || std::is_same_v<T, c::Rotate> ||
               std::is_same_v<T, c::Finalise> || std::is_same_v<T, c::Sweep>;
      },
      cap.command);
  // Refusing before the dispatch means that no handler has started, so a rejected invite or revoke
  // has done nothing yet.
  if (text_only && (cli.json || raw_args_ask_for_json(process_arguments()))) {
    const std::string verb = cap_verb_name(cap);
    return fail(ErrorKind::Usage,
                fmt::format("`skav cap {}` prints text only; --json and --format json are not supported here", verb));
  }
  // Each branch is compiled only for its own verb type, which is why fields such as grant_id need
  // to exist only there.
  return std::visit(
      [&](const auto& verb) -> Status {
        using T = std::decay_t<decltype(verb)>;
        namespace c = cmd::cap;
        if constexpr (std::is_same_v<T, c::Genkey>) {
          return cmd_cap_genkey(cli.json);
        } else if constexpr (std::is_same_v<T, c::Invite>) {
          return cmd_cap_invite(cli, verb);
        } else if constexpr (std::is_same_v<T, c::List>) {
          return cap_verb_stub(cli.json, table_output, "list");
        } else if constexpr (std::is_same_v<T, c::Revoke>) {
          return cmd_cap_revoke(cli, verb.grant_id);
        } else if constexpr (std::is_same_v<T, c::Rotate>) {
          return cmd_cap_rotate(cli, verb.cohort);
        } else if constexpr (std::is_same_v<T, c::Finalise>) {
          return cmd_cap_finalise(cli, verb.grant_id, verb.rotate_grant);
        } else if constexpr (std::is_same_v<T, c::Share>) {
          return cap_verb_stub(cli.json, table_output, "share");
        } else if constexpr (std::is_same_v<T, c::Check>) {
          return cmd_cap_check(cli, mode, verb.public_safety);
        } else if constexpr (std::is_same_v<T, c::Sweep>) {
          return cmd_cap_sweep(cli);
        } else if constexpr (std::is_same_v<T, c::RotateSigningKey>) {
          return cmd_cap_rotate_signing_key(cli);
        } else if constexpr (std::is_same_v<T, c::EmergencyShutdown>) {
          return cmd_cap_emergency_shutdown(cli);
        } else if constexpr (std::is_same_v<T, c::Pair>) {
          return cmd_cap_pair(cli, mode, verb);
        } else {
          // Stops the build when the variant gains a verb without a branch above, which would
          // otherwise be taken for an audit diff.
          static_assert(std::is_same_v<T, c::AuditDiff>);
          return cmd_cap_audit_diff(cli.dir, verb.old_ref, verb.new_ref, verb.corpus, verb.corpus_root,
                                    cli.json);
        }
      },
      cap.command);
}

}  // namespace skav::main
