// `path FROM TO`: the shortest chain of links from one page to another.
#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "graph/pages.hpp"
#include "main/commands/commands.hpp"
#include "main/commands/common.hpp"
#include "main/commands/vault_front.hpp"

namespace skav::main {

Status cmd_path(const GlobalOptions& cli, OutputMode mode, const cmd::Path& args) {
  auto vault = vault::load(open_options(cli));
  if (!vault) return fail(std::move(vault.error()));
  const auto from = graph::resolve_page(args.from, vault->page_index);
  if (!from) return fail(page_not_found(from.error()));
  const auto to = graph::resolve_page(args.to, vault->page_index);
  if (!to) return fail(page_not_found(to.error()));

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
