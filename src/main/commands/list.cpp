// `list`: every page with its path, from a walk of its own (no index cache,
// no graph, and `--at` plays no part).
#include <string>
#include <vector>

#include "base/table.hpp"
#include "graph/pages.hpp"
#include "main/commands/commands.hpp"
#include "main/commands/common.hpp"
#include "main/commands/vault_front.hpp"
#include "scanner/walk.hpp"

namespace skav::main {

namespace {

struct ListedPage {
  std::string page;
  std::string path;
};
constexpr auto json_shape(json::Of<ListedPage>) {
  return json::record<ListedPage>("PageEntry", json::field("page", &ListedPage::page),
                                  json::field("path", &ListedPage::path));
}

struct ListResult {
  std::vector<ListedPage> pages;
  std::uint64_t total = 0;
};
constexpr auto json_shape(json::Of<ListResult>) {
  return json::record<ListResult>("ListResult", json::field("pages", &ListResult::pages),
                                  json::field("total", &ListResult::total));
}

}  // namespace

Status cmd_list(const GlobalOptions& cli, OutputMode mode) {
  auto root = resolve_vault_root(cli.dir);
  if (!root) return fail(std::move(root.error()));
  auto files = scan_vault(*root, scan_options(cli));
  if (!files) return fail(std::move(files.error()));

  ListResult result;
  result.pages.reserve(files->size());
  for (auto& f : *files) result.pages.push_back({std::move(f.page_name), std::move(f.path)});
  graph::sort_by_name(result.pages, [](const ListedPage& p) -> const std::string& { return p.page; });
  result.total = result.pages.size();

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
