// `agent run`: the group's definition and mapping; the run itself is in
// main/commands/hook_run.cpp with the other fronts that run hooks.
#include "main/commands/agent.hpp"

#include <variant>

#include "main/cli/group_builders.hpp"
#include "main/commands/hook_run.hpp"
#include "main/report.hpp"

namespace skav::main {

namespace cmd {

using namespace build;

// The ids given to the options here are the keys agent_run reads by, so the two functions have to
// change together.
cli::Command agent_command() {
  // Each occurrence takes zero or more pages; occurrences accumulate.
  Arg pages = option("target_pages", "pages", "TARGET_PAGES", "Target pages for the agent (empty = vault-wide)");
  // In the second example below, a single `--pages` takes both "Note A" and "Note B", while 4000
  // goes to the budget.
  pages.action(ArgAction::Append).num_args(0, SIZE_MAX);
  Command run = leaf("run", "Run an on-agent hook with task context");
  run.exit_status(
      "0 every hook accepted the action; otherwise the status of the first hook that refused it; 2 a usage error");
  run.after_help(
         "Examples:\n"
         "  skav agent run link-checker\n"
         "  skav agent run summariser --pages \"Note A\" \"Note B\" --budget 4000")
      .arg(required_positional("name", "NAME", "Agent task name"))
      .arg(theme_option())
      .arg(std::move(pages))
      .arg(unsigned_option("budget", "budget", "BUDGET", 32, "0", "Token budget for the agent action (0 = unlimited)"))
      .arg(extra_positional());

  Command c = group("agent", "Agent lifecycle integration");
  c.subcommand(std::move(run));
  return c;
}

namespace {

// Builds the record from the matches of `run`. The required reads can fail and are taken in the
// order name, theme, budget; the two lists have no failure path here.
Mapped<agent::Run> agent_run(const ArgMatches& m) {
  SKAV_MAP_TRY(name, mapping::required_string(m, "name"));
  SKAV_MAP_TRY(theme, mapping::required_string(m, "theme"));
  auto target_pages = mapping::string_list(m, "target_pages");
  // An omitted `--budget` arrives as the declared default "0", which the record takes as no limit.
  SKAV_MAP_TRY(budget, mapping::required_unsigned<std::uint32_t>(m, "budget"));
  auto extra = mapping::string_list(m, "extra");
  return agent::Run{.name = std::move(name),
                    .theme = std::move(theme),
                    .target_pages = std::move(target_pages),
                    .budget = budget,
                    .extra = std::move(extra)};
}

}  // namespace

// Picks the mapping by the nested subcommand's name. A subcommand added to agent_command needs a
// branch here too, otherwise choosing it ends in the invalid-subcommand error.
mapping::Mapped<Agent> agent_from_matches(const cli::ArgMatches& m) {
  SKAV_MAP_TRY(chosen, build::nested_subcommand(m));
  if (chosen.name == "run") return into<Agent>(agent_run(chosen.matches));
  return tl::unexpected(mapping::invalid_subcommand(chosen.name));
}

}  // namespace cmd

// The visitor accepts only Run, so a further alternative in AgentCommands stops this from
// compiling until it is handled.
Status cmd_agent(const GlobalOptions& cli, OutputMode mode, const cmd::Agent& args) {
  return std::visit([&](const cmd::agent::Run& run) { return cmd_agent_run(cli, mode, run); }, args.command);
}

}  // namespace skav::main
