// `list`: every page with its path, from a walk of its own (no index cache,
// no graph, and `--at` plays no part).
#include <string>

#include "base/table.hpp"
#include "main/commands/commands.hpp"
#include "main/commands/common.hpp"
#include "main/commands/vault_front.hpp"
#include "query/list.hpp"

namespace skav::main {

Status cmd_list(const GlobalOptions& cli, OutputMode mode) {
  auto root = resolve_vault_root(cli.dir);
  if (!root) return fail(std::move(root.error()));
  auto listed = query::list({.root = *root, .scan = scan_options(cli)});
  if (!listed) return fail(std::move(listed.error()));
  const query::ListResult& result = *listed;

  if (mode == OutputMode::Json) return print_json_result(result);
  if (result.pages.empty()) {
    write_stdout("No pages found.\n");
    return {};
  }
  Table table({"Page", "Path"});
  for (const auto& p : result.pages) table.add_row({shown(p.page), shown(p.path)});
  write_stdout(table.render());
  return {};
}

}  // namespace skav::main
