// `links PAGE` and `backlinks PAGE`: the links leaving (or arriving at) a
// page, hop by hop up to --depth, with optional context snippets and the
// conclusions each linked page contributes.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/parallel.hpp"
#include "base/table.hpp"
#include "main/commands/commands.hpp"
#include "main/commands/common.hpp"
#include "main/commands/vault_front.hpp"
#include "query/links.hpp"

namespace skav::main {

namespace {

using query::Conclusions;

std::string conclusions_cell(const Conclusions& c) {
  if (!c || c->empty()) return "-";
  std::string out;
  for (const auto& e : *c) {
    if (!out.empty()) out += ", ";
    out += e.conclusion_type + " " + e.literal;
  }
  return out;
}

template <bool Forward>
Status run_links(const GlobalOptions& cli, OutputMode mode, const query::LinksRequest& o) {
  // Lean records carry everything this command reads, and it reports none
  // of the load's figures.
  vault::OpenOptions open = open_options(cli, types::RecordParts::Lean);
  open.figures = false;
  open.page_names = false;  // the graph's own names serve
  open.keep_spent = true;
  auto loaded = vault::load(open);
  if (!loaded) return fail(std::move(loaded.error()));
  const LoadedVault& v = kept_to_exit(std::move(*loaded));
  auto result = [&] {
    if constexpr (Forward) return query::links(v, o); else return query::backlinks(v, o);
  }();
  if (!result) return fail(std::move(result.error()));
  if (mode == OutputMode::Json) return print_json_result(*result);
  const std::string& page = result->page;
  const auto& rows = [&]() -> const auto& {
    if constexpr (Forward) return result->links; else return result->backlinks;
  }();
  std::vector<std::string> headers = Forward ? std::vector<std::string>{"Hop", "Source", "Target", "Line"}
                                             : std::vector<std::string>{"Hop", "Source", "Line"};
  if (o.context > 0) headers.emplace_back("Context");
  if (o.with_conclusions) headers.emplace_back("Conclusions");
  Table table(std::move(headers));
  for (const auto& r : rows) {
    std::vector<std::string> cells{std::to_string(r.hop), shown(r.source)};
    if constexpr (Forward) cells.push_back(shown(r.target));
    cells.push_back(std::to_string(r.line));
    if (o.context > 0) cells.push_back(r.context ? shown(*r.context) : std::string());
    if (o.with_conclusions) cells.push_back(shown(conclusions_cell(r.conclusions)));
    table.add_row(std::move(cells));
  }
  const char* title = Forward ? "Forward links from '{}':\n" : "Backlinks to '{}':\n";
  write_stdout(fmt::format(fmt::runtime(title), shown(page)) + table.render());
  return {};
}

}  // namespace

Status cmd_links(const GlobalOptions& cli, OutputMode mode, const cmd::Links& a) {
  return run_links<true>(cli, mode,
                         {.page = a.page, .fuzzy = a.fuzzy, .context = a.context, .depth = a.depth, .with_conclusions = a.with_conclusions});
}

Status cmd_backlinks(const GlobalOptions& cli, OutputMode mode, const cmd::Backlinks& a) {
  return run_links<false>(cli, mode,
                          {.page = a.page, .fuzzy = a.fuzzy, .context = a.context, .depth = a.depth, .with_conclusions = a.with_conclusions});
}

}  // namespace skav::main
