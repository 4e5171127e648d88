/*
 * Declares the command line of `skav search`, turns the parsed matches into a Search value, and
 * runs the search. The builder and the mapping function are tied together by the argument ids, so
 * an id renamed in one has to be renamed in the other. The handler checks the options, finds the
 * vault root, loads the vault only when a snapshot or a neighbourhood is asked for, and passes
 * everything to query::search. The result is printed as JSON or as a table, and a search without
 * matches ends as NotFound in both modes.
 */
#include "main/commands/search.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/table.hpp"
#include "main/cli/builders.hpp"
#include "main/commands/common.hpp"
#include "main/commands/vault_front.hpp"
#include "query/search.hpp"
#include "search/search.hpp"
#include "types/cache.hpp"

namespace skav::main {

namespace cmd {

using namespace build;

Command search_command() {
  Command c("search");
  c.arg(positional("query", "QUERY", "Search string").required());
  // The default is given as text, like a typed value. Because of it the mapping below can read the
  // value as required; the same holds for limit.
  c.arg(option("context", "context", "CONTEXT", "Include N characters of surrounding text")
            .value_parser(u64())
            .default_value("40"));
  c.arg(option("limit", "limit", "LIMIT", "Max results to return").value_parser(u64()).default_value("50"));
  c.arg(flag("case_sensitive", "case-sensitive", "Require exact case match"));
  c.arg(option("path", "path", "PATH", "Restrict results to files matching glob (relative to vault root)"));
  // The hint marks the value as a page name; the value itself is parsed as a plain string.
  c.arg(option("near", "near", "PAGE", "Restrict results to pages within --depth hops of PAGE")
            .value_parser(cli::ValueParser::string().with_hint(cli::ValueParser::Hint::PageName)));
  // No default here: the search applies the radius 1 and checks the rules.
  c.arg(option("depth", "depth", "N", "Neighbourhood radius (default: 1, must be >= 1; only valid with --near)")
            .value_parser(u64()));
  c.arg(flag("semantic", "semantic", "Pure vector (semantic) search ranked by cosine similarity"));
  c.arg(flag("hybrid", "hybrid", "Hybrid BM25 + vector search via reciprocal rank fusion"));
  // Adds the scan options, which scan_args_from_matches reads back in the mapping below.
  augment_scan_args(c);
  const std::string examples =
      "Examples:\n"
      "  skav search \"wikilink\"                 Basic search\n"
      "  skav search \"API\" --near \"Backend\"     Search near a page\n"
      "  skav search \"TODO\" --case-sensitive    Exact case match";
  // --help adds how a query reads (the query parser of search_index).
  c.about("Search vault file contents for text")
      .after_help(examples)
      .after_long_help(examples +
                       "\n\n"
                       "Query syntax:\n"
                       "  compost water        either word; places with more of them rank higher\n"
                       "  '\"compost heap\"'     the words side by side, in this order\n"
                       "  +compost             must occur        -water    must not occur\n"
                       "  page_name:Compost    the page of that exact name\n"
                       "There are no wildcards (comp* searches for comp) and no operators:\n"
                       "AND, OR and NOT are searched as words.");
  return c;
}

// Copies the matches into a Search by id. Each SKAV_MAP_TRY names a local that holds the mapped
// value, which is then stored in the struct.
mapping::Mapped<Search> search_from_matches(const cli::ArgMatches& m) {
  Search s;
  SKAV_MAP_TRY(query, mapping::required_string(m, "query"));
  SKAV_MAP_TRY(context, mapping::required_unsigned<std::uint64_t>(m, "context"));
  SKAV_MAP_TRY(limit, mapping::required_unsigned<std::uint64_t>(m, "limit"));
  SKAV_MAP_TRY(case_sensitive, mapping::required_flag(m, "case_sensitive"));
  s.query = std::move(query);
  s.context = context;
  s.limit = limit;
  s.case_sensitive = case_sensitive;
  // These three stay empty when not given. For depth this matters: the handler has to tell a
  // missing --depth from an explicit --depth 1, since the latter is refused without --near.
  s.path = mapping::optional_string(m, "path");
  s.near = mapping::optional_string(m, "near");
  s.depth = mapping::optional_unsigned<std::uint64_t>(m, "depth");
  SKAV_MAP_TRY(semantic, mapping::required_flag(m, "semantic"));
  SKAV_MAP_TRY(hybrid, mapping::required_flag(m, "hybrid"));
  SKAV_MAP_TRY(scan, scan_args_from_matches(m));
  s.semantic = semantic;
  s.hybrid = hybrid;
  s.scan = std::move(scan);
  return s;
}

}  // namespace cmd

// Runs a search from option checks to printed result. Failures with a message go through fail; a
// search that merely found nothing returns a reported NotFound after its own output.
Status cmd_search(const GlobalOptions& cli, OutputMode mode, const cmd::Search& args) {
  // Option checks come before anything is read from disk.
  if (args.semantic || args.hybrid) {
    // Both flags are accepted on the command line but end here. If both are given, the message
    // names --semantic.
    return fail(ErrorKind::Failure,
                fmt::format("{} requires the semantic feature. This build of skav has no vector search; use the "
                            "full-text search without the flag.",
                            args.semantic ? "--semantic" : "--hybrid"));
  }
  if (args.depth && !args.near) return fail(ErrorKind::Usage, "--depth requires --near to be specified");
  // The radius falls back to 1, so leaving out --depth passes the zero check below, while an
  // explicit 0, which the u64 parser lets through, is refused.
  const std::uint64_t depth = args.depth.value_or(1);
  if (depth == 0) return fail(ErrorKind::Usage, "--depth must be >= 1");

  auto root = resolve_vault_root(cli.dir);
  if (!root) return fail(std::move(root.error()));

  // Stays empty for a plain search, in which case query::search gets a null pointer and works from
  // the root and the scan options. It is declared out here so that a loaded vault outlives that
  // call.
  std::optional<LoadedVault> vault;
  // Tested before --near, so a search with both skips the check for an index file and loads the
  // vault directly.
  if (cli.at) {
    auto loaded = vault::load(open_options(cli, args.scan));
    if (!loaded) return fail(std::move(loaded.error()));
    vault = std::move(*loaded);
  } else if (args.near) {
    // With an error_code, exists reports a filesystem failure instead of throwing. Such a failure
    // is treated like a missing index and leads to the same advice.
    std::error_code ec;
    if (!std::filesystem::exists(types::CacheIndex::file_path(*root), ec) || ec)
      return fail(ErrorKind::Failure, "Graph required for --near. Run `skav index` first.");
    auto loaded = vault::load(open_options(cli, args.scan));
    if (!loaded) return fail(std::move(loaded.error()));
    vault = std::move(*loaded);
  }

  // Hands over the options by name. The depth is passed even without --near, where it is simply
  // the fallback 1.
  auto found = query::search({.root = *root,
                              .scan = scan_options(cli, args.scan),
                              .query = args.query,
                              .context = args.context,
                              .limit = args.limit,
                              .path = args.path,
                              .case_sensitive = args.case_sensitive,
                              .near = args.near,
                              .depth = depth,
                              .verbose = cli.verbose > 0,
                              .log = stderr_log()},
                             vault ? &*vault : nullptr);
  if (!found) return fail(std::move(found.error()));
  query::SearchResult& result = *found;

  if (mode == OutputMode::Json) {
    // An empty result still prints its JSON document, so a script has something to parse, and then
    // returns NotFound. If the printing itself fails, that error comes first.
    const bool none = result.total_matches == 0;
    if (auto printed = print_json_result(result); !printed) return printed;
    if (none) return fail(Error::reported(ErrorKind::NotFound));
    return {};
  }
  // The message goes to standard error, which leaves standard output empty for a pipe.
  if (result.total_matches == 0) {
    write_stderr(search::no_matches_message(shown(args.query)));
    return fail(Error::reported(ErrorKind::NotFound));
  }

  // Stays empty without --near. Otherwise neighbourhood_size must be set along with near, as it is
  // dereferenced here. With the page Backend, depth 2 and 7 pages, the heading ends in "(3
  // matches, near: Backend, depth: 2, 7 pages):".
  std::string suffix;
  if (result.near)
    suffix = fmt::format(", near: {}, depth: {}, {} pages", shown(*result.near), depth, *result.neighbourhood_size);
  // The call to fit below picks the Context column by its index, 4 counted from zero, so moving or
  // adding columns means changing that number too.
  Table table({"Page", "Score", "Line", "Heading", "Context"});
  // On a terminal the context gives way to its width; a pipe or a file
  // takes it whole.
  table.fit(terminal_columns(1), 4);
  // Scores are rounded to three decimals, so 12.3456 shows as 12.346. A missing heading or context
  // becomes an empty cell, which keeps every row at five cells.
  for (const auto& hit : result.results) {
    table.add_row({shown(hit.page), fmt::format("{:.3f}", hit.score), std::to_string(hit.line),
                   hit.heading ? shown(*hit.heading) : std::string(),
                   hit.context ? shown(*hit.context) : std::string()});
  }
  // Heading and table are joined and written in one call.
  write_stdout(
      fmt::format("Search results for '{}' ({} matches{}):\n", shown(args.query), result.total_matches, suffix) +
      table.render());
  return {};
}

}  // namespace skav::main
