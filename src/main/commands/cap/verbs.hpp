// The `cap` verbs: one handler each, picked by `cmd_cap` (the `cap` row's
// handler). Status lines go to standard error with the verb's bracketed
// prefix; capability URLs, printed keys and split-key material go to
// standard output. A handler's failure is reported by the entry as an
// error chain with status 1, in either output mode.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "main/cli/global_options.hpp"
#include "main/commands/cap.hpp"
#include "main/output_mode.hpp"

namespace skav::main {

Status cmd_cap(const GlobalOptions& cli, OutputMode mode, const cmd::Cap& cap);

// Whether the process's own arguments (the program name first, skipped)
// ask for JSON: "--json", "-f=json" or "--format=json", or "-f" or
// "--format" followed by "json" in any ASCII case. The argument after
// "-f" or "--format" is taken by that test either way.
bool raw_args_ask_for_json(const std::vector<std::string>& args);

// A verb that is not built: "\tskav cap <verb>: not-yet-implemented" as the
// JSON error envelope (code 2) when `json` is on or the output is not a
// table, else on standard error with a hint line; status 2.
Status cap_verb_stub(bool json, bool table_output, std::string_view verb);

Status cmd_cap_genkey(bool json);
Status cmd_cap_rotate_signing_key(const GlobalOptions& cli);
Status cmd_cap_invite(const GlobalOptions& cli, const cmd::cap::Invite& args);
Status cmd_cap_revoke(const GlobalOptions& cli, const std::string& grant_id);
Status cmd_cap_rotate(const GlobalOptions& cli, const std::string& cohort);
Status cmd_cap_sweep(const GlobalOptions& cli);
Status cmd_cap_check(const GlobalOptions& cli, OutputMode mode, bool public_safety);
Status cmd_cap_finalise(const GlobalOptions& cli, const std::string& grant_id, bool rotate_grant);
Status cmd_cap_emergency_shutdown(const GlobalOptions& cli);

}  // namespace skav::main
