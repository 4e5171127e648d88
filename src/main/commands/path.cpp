// `path FROM TO`: the shortest chain of links from one page to another.
#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "main/commands/commands.hpp"
#include "main/commands/common.hpp"
#include "main/loader.hpp"

namespace skav::main {

Status cmd_path(const GlobalOptions& cli, OutputMode mode, const cmd::Path& args) {
  auto vault = load_vault(cli);
  if (!vault) return fail(std::move(vault.error()));
  const auto from = scanner::resolve_page_path(args.from, vault->page_index);
  if (!from) return fail(page_not_found(fmt::format("Page not found: '{}'", args.from)));
  const auto to = scanner::resolve_page_path(args.to, vault->page_index);
  if (!to) return fail(page_not_found(fmt::format("Page not found: '{}'", args.to)));

  const auto path = vault->graph.shortest_path(*from, *to, static_cast<std::uint32_t>(std::min<std::uint64_t>(args.max_depth, UINT32_MAX)));
  if (!path) {
    const std::string message =
        fmt::format("No path found from '{}' to '{}' within {} hops", *from, *to, args.max_depth);
    std::string text = fmt::format("{}.\n\nHint: try increasing --max-depth (currently {}) to search further.\n",
                                   shown(message), args.max_depth);
    return fail(Error::problem(ErrorKind::NotFound, message, std::move(text)));
  }
  if (mode == OutputMode::Json) return print_json_result(*path);
  std::string line = "  ";
  for (std::size_t i = 0; i < path->path.size(); ++i) {
    if (i) line += " -> ";
    line += shown(path->path[i]);
  }
  write_stdout(fmt::format("Shortest path from '{}' to '{}' ({} hops):\n{}\n", shown(*from), shown(*to),
                           path->hops, line));
  return {};
}

}  // namespace skav::main
