// `path FROM TO`: the shortest chain of links from one page to another.
#include <fmt/format.h>

#include "main/commands/commands.hpp"
#include "main/commands/common.hpp"
#include "main/commands/vault_front.hpp"
#include "query/path.hpp"

namespace skav::main {

Status cmd_path(const GlobalOptions& cli, OutputMode mode, const cmd::Path& args) {
  auto vault = vault::load(open_options(cli));
  if (!vault) return fail(std::move(vault.error()));
  const auto path = query::path(*vault, {.from = args.from, .to = args.to, .max_depth = args.max_depth});
  if (!path) return fail(path.error());
  if (mode == OutputMode::Json) return print_json_result(*path);
  std::string line = "  ";
  for (std::size_t i = 0; i < path->path.size(); ++i) {
    if (i) line += " -> ";
    line += shown(path->path[i]);
  }
  write_stdout(fmt::format("Shortest path from '{}' to '{}' ({} hops):\n{}\n", shown(path->from),
                           shown(path->to), path->hops, line));
  return {};
}

}  // namespace skav::main
