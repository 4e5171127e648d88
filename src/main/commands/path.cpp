/*
 * Declares the `path` command, turns its parsed arguments into a cmd::Path and answers it.
 * cmd_path loads the vault, hands both page names and the depth limit to query::path, and prints
 * the result as JSON or as one line of names joined by arrows. A failed load or search returns its
 * error before this code prints a result.
 */
#include "main/commands/path.hpp"

#include <fmt/format.h>

#include "main/cli/builders.hpp"
#include "main/commands/common.hpp"
#include "main/commands/vault_front.hpp"
#include "query/path.hpp"

namespace skav::main {

namespace cmd {

using namespace build;

Command path_command() {
  Command c("path");
  c.arg(positional("from", "FROM", "Source page name")
            .value_parser(cli::ValueParser::string().with_hint(cli::ValueParser::Hint::PageName))
            .required());
  c.arg(positional("to", "TO", "Target page name")
            .value_parser(cli::ValueParser::string().with_hint(cli::ValueParser::Hint::PageName))
            .required());
  // The text default here and the initializer of Path::max_depth both say 10; change them
  // together.
  c.arg(option("max_depth", "max-depth", "MAX_DEPTH", "Maximum path length to search")
            .value_parser(u64())
            .default_value("10"));
  c.about("Find shortest link path between two pages")
      .after_help(
          "Examples:\n"
          "  skav path \"Page A\" \"Page B\"           Find shortest path\n"
          "  skav path \"Page A\" \"Page B\" --max-depth 5");
  return c;
}

mapping::Mapped<Path> path_from_matches(const cli::ArgMatches& m) {
  SKAV_MAP_TRY(from, mapping::required_string(m, "from"));
  SKAV_MAP_TRY(to, mapping::required_string(m, "to"));
  SKAV_MAP_TRY(max_depth, mapping::required_unsigned<std::uint64_t>(m, "max_depth"));
  return Path{.from = std::move(from), .to = std::move(to), .max_depth = max_depth};
}

}  // namespace cmd

Status cmd_path(const GlobalOptions& cli, OutputMode mode, const cmd::Path& args) {
  auto vault = vault::load(open_options(cli));
  if (!vault) return fail(std::move(vault.error()));
  const auto path = query::path(*vault, {.from = args.from, .to = args.to, .max_depth = args.max_depth});
  if (!path) return fail(path.error());
  // JSON output ends here, so the text built below serves the other modes.
  if (mode == OutputMode::Json) return print_json_result(*path);
  std::string line = "  ";
  for (std::size_t i = 0; i < path->path.size(); ++i) {
    // The arrow goes before every name but the first: pages A, B and C give `A -> B -> C`.
    if (i) line += " -> ";
    line += shown(path->path[i]);
  }
  write_stdout(fmt::format("Shortest path from '{}' to '{}' ({} hops):\n{}\n", shown(path->from), shown(path->to),
                           path->hops, line));
  return {};
}

}  // namespace skav::main
