/*
 * Prints the vault's pages as JSON or as a two-column table, taking them from one of two sources
 * that both end in a query::ListResult, so the printing does not depend on which was used.
 */
#include "main/commands/list.hpp"

#include <string>

#include "base/table.hpp"
#include "main/cli/builders.hpp"
#include "main/commands/common.hpp"
#include "main/commands/vault_front.hpp"
#include "query/list.hpp"

namespace skav::main {

namespace cmd {

using namespace build;

Command list_command() { return Command("list").about("List all pages in the vault"); }

mapping::Mapped<List> list_from_matches(const cli::ArgMatches&) { return List{}; }

}  // namespace cmd

Status cmd_list(const GlobalOptions& cli, OutputMode mode, const cmd::List&) {
  auto root = resolve_vault_root(cli.dir);
  if (!root) return fail(std::move(root.error()));
  // The return type is spelled out so that results and fail() errors convert to one type, and a
  // single check below covers both sources.
  Result<query::ListResult> listed = [&]() -> Result<query::ListResult> {
    if (!cli.at) return query::list({.root = *root, .scan = scan_options(cli)});
    vault::OpenOptions open = open_options(cli, types::RecordParts::Lean);
    open.figures = false;
    open.page_tables = false;
    auto loaded = vault::load(open);
    if (!loaded) return fail(std::move(loaded.error()));
    return query::list_of(std::move(loaded->files));
  }();
  if (!listed) return fail(std::move(listed.error()));
  const query::ListResult& result = *listed;

  // Comes before the empty test, so a vault without pages still gives JSON.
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
