/*
 * Answers which links leave a page and which arrive at it, with one code path for both directions.
 * The two commands share their arguments and the template that reads them back; each then copies
 * its record into a query::LinksRequest and picks the direction as the template argument of
 * run_links. That function loads the vault, asks the query library and prints JSON or a table
 * whose columns depend on the direction and the options.
 */
#include "main/commands/links.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/parallel.hpp"
#include "base/table.hpp"
#include "main/cli/builders.hpp"
#include "main/commands/common.hpp"
#include "main/commands/vault_front.hpp"
#include "query/links.hpp"

namespace skav::main {

namespace cmd {

using namespace build;

namespace {

// The five options shared by links and backlinks.
Command& link_query_args(Command& c) {
  c.arg(positional("page", "PAGE", "Page name (case-insensitive)")
            .value_parser(cli::ValueParser::string().with_hint(cli::ValueParser::Hint::PageName))
            .required());
  c.arg(flag("fuzzy", "fuzzy", "Enable fuzzy page name matching"));
  // With 0 the table has no Context column; run_links adds it only above 0.
  c.arg(option("context", "context", "CONTEXT", "Include N characters of surrounding text")
            .value_parser(u64())
            .default_value("0"));
  c.arg(option("depth", "depth", "DEPTH", "Traverse N hops (1 = direct only)").value_parser(u64()).default_value("1"));
  c.arg(flag("with_conclusions", "with-conclusions", "Show which conclusions each linked page contributes"));
  return c;
}

// R must have these fields in this order, because designated initializers follow the order of
// declaration. Links and Backlinks both do.
template <class R>
mapping::Mapped<R> link_query_from_matches(const cli::ArgMatches& m) {
  SKAV_MAP_TRY(page, mapping::required_string(m, "page"));
  SKAV_MAP_TRY(fuzzy, mapping::required_flag(m, "fuzzy"));
  SKAV_MAP_TRY(context, mapping::required_unsigned<std::uint64_t>(m, "context"));
  SKAV_MAP_TRY(depth, mapping::required_unsigned<std::uint64_t>(m, "depth"));
  SKAV_MAP_TRY(with_conclusions, mapping::required_flag(m, "with_conclusions"));
  return R{.page = std::move(page),
           .fuzzy = fuzzy,
           .context = context,
           .depth = depth,
           .with_conclusions = with_conclusions};
}

}  // namespace

Command links_command() {
  Command c("links");
  link_query_args(c);
  c.about("Query forward links from a page")
      .after_help(
          "Examples:\n"
          "  skav links \"My Page\"              Direct links\n"
          "  skav links \"My Page\" --depth 2    Two hops deep");
  return c;
}

mapping::Mapped<Links> links_from_matches(const cli::ArgMatches& m) { return link_query_from_matches<Links>(m); }

Command backlinks_command() {
  Command c("backlinks");
  link_query_args(c);
  c.about("Query backlinks to a page");
  return c;
}

mapping::Mapped<Backlinks> backlinks_from_matches(const cli::ArgMatches& m) {
  return link_query_from_matches<Backlinks>(m);
}

}  // namespace cmd

namespace {

using query::Conclusions;

// An absent list and an empty one both give `-`. Otherwise each entry is its type, a space and its
// literal: types a and b with literals x and y give `a x, b y`.
std::string conclusions_cell(const Conclusions& c) {
  if (!c || c->empty()) return "-";
  std::string out;
  for (const auto& e : *c) {
    if (!out.empty()) out += ", ";
    out += e.conclusion_type + " " + e.literal;
  }
  return out;
}

// The direction is fixed at compile time because the two results differ in their fields. The
// branch that `if constexpr` discards is not instantiated, so it may name a field that the other
// result lacks.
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
    if constexpr (Forward) return query::links(v, o);
    else return query::backlinks(v, o);
  }();
  if (!result) return fail(std::move(result.error()));
  // An answer for another page than the one asked for says so.
  if (result->asked)
    write_stderr(fmt::format("Note: no page is named '{}'; --fuzzy answers for '{}', the nearest name\n",
                             shown(*result->asked), shown(result->page)));
  // The note above goes to standard error, so it does not break the JSON on standard output.
  if (mode == OutputMode::Json) return print_json_result(*result);
  const std::string& page = result->page;
  // The `const auto&` return type matters: plain auto would copy the rows. They belong to result,
  // which has to stay in place while the table is filled.
  const auto& rows = [&]() -> const auto& {
    if constexpr (Forward) return result->links;
    else return result->backlinks;
  }
  ();
  std::vector<std::string> headers = Forward ? std::vector<std::string>{"Hop", "Source", "Target", "Line"}
                                             : std::vector<std::string>{"Hop", "Source", "Line"};
  // On a terminal the context gives way to its width.
  const std::size_t context_column = headers.size();
  // context_column was taken before this step, so it is the index the new header gets: 4 for
  // forward links, 3 for backlinks.
  if (o.context > 0) headers.emplace_back("Context");
  if (o.with_conclusions) headers.emplace_back("Conclusions");
  Table table(std::move(headers));
  // Without the Context column that index would mean Conclusions or no column at all, hence the
  // same condition.
  if (o.context > 0) table.fit(terminal_columns(1), context_column);
  // Cells follow the order of the headers, and the conditions in this loop must match those above,
  // or values would slide under the wrong heading.
  for (const auto& r : rows) {
    std::vector<std::string> cells{std::to_string(r.hop), shown(r.source)};
    // A source several files share is told apart by its file.
    if constexpr (!Forward)
      if (r.path) cells.back() += " (" + shown(*r.path) + ")";
    if constexpr (Forward) cells.push_back(shown(r.target));
    cells.push_back(std::to_string(r.line));
    // A row without context still gets an empty cell, which keeps Conclusions in its column.
    if (o.context > 0) cells.push_back(r.context ? shown(*r.context) : std::string());
    if (o.with_conclusions) cells.push_back(shown(conclusions_cell(r.conclusions)));
    table.add_row(std::move(cells));
  }
  const char* title = Forward ? "Forward links from '{}':\n" : "Backlinks to '{}':\n";
  // fmt::runtime is needed because title is a variable, not a constant format string; both texts
  // take one argument.
  write_stdout(fmt::format(fmt::runtime(title), shown(page)) + table.render());
  return {};
}

}  // namespace

// The records are separate types, so the fields are copied one by one. A new shared option has to
// be added here, in cmd_backlinks and in link_query_from_matches.
Status cmd_links(const GlobalOptions& cli, OutputMode mode, const cmd::Links& a) {
  return run_links<true>(cli, mode,
                         {.page = a.page,
                          .fuzzy = a.fuzzy,
                          .context = a.context,
                          .depth = a.depth,
                          .with_conclusions = a.with_conclusions});
}

Status cmd_backlinks(const GlobalOptions& cli, OutputMode mode, const cmd::Backlinks& a) {
  return run_links<false>(cli, mode,
                          {.page = a.page,
                           .fuzzy = a.fuzzy,
                           .context = a.context,
                           .depth = a.depth,
                           .with_conclusions = a.with_conclusions});
}

}  // namespace skav::main
