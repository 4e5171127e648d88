// `cap emergency-shutdown`: the runbook, as text or JSON; reads
// recipients.toml and changes nothing.
#include "cap/emergency_shutdown.hpp"
#include "base/json/json.hpp"
#include "base/output.hpp"
#include "cap/state.hpp"
#include "main/commands/cap/verbs.hpp"
#include "main/process_args.hpp"

namespace skav::main {

// The runbook is gathered once and then rendered in one of two forms, so text and JSON are drawn
// from the same data.
Status cmd_cap_emergency_shutdown(const GlobalOptions& cli) {
  auto root = cap::resolve_vault_dir(cli.dir);
  if (!root) return tl::unexpected(std::move(root.error()));
  auto gathered = cap::emergency_shutdown::gather_runbook(*root);
  // A warning does not stop the run: it goes to standard error, and the runbook still follows
  // alone on standard output.
  if (gathered.warning) write_stderr(*gathered.warning + "\n");
  if (cli.json || raw_args_ask_for_json(process_arguments())) {
    auto text = json::to_pretty(cap::emergency_shutdown::runbook_json(gathered.runbook));
    if (!text) return fail(text.error().to_error());
    // Added before the write, so the document and its line feed go out together.
    text->push_back('\n');
    write_stdout(*text);
    return {};
  }
  write_stdout(cap::emergency_shutdown::render_runbook_text(gathered.runbook));
  return {};
}

}  // namespace skav::main
