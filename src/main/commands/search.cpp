// `search QUERY`: full-text hits over the vault's current files, ranked,
// optionally restricted to a page's link neighbourhood (`--near`).
//
// A plain search never loads the vault: the search reads its own index (and
// builds it from a walk when it is missing), so neither a scan nor an
// index-cache update happens. Only `--near` and `--at` load the vault.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/fuzzy/fuzzy.hpp"
#include "base/table.hpp"
#include "graph/pages.hpp"
#include "main/commands/commands.hpp"
#include "main/commands/common.hpp"
#include "main/commands/vault_front.hpp"
#include "search/search.hpp"
#include "types/cache.hpp"
#include "types/results.hpp"

namespace skav::main {

namespace {

// The response with the snapshot of an `--at` load after the hits.
struct SearchResult {
  std::string query;
  std::uint64_t total_matches = 0;
  std::optional<std::string> near;
  std::optional<std::uint64_t> depth;
  std::optional<std::uint64_t> neighbourhood_size;
  std::vector<types::SearchHit> results;
  std::optional<SnapshotRecord> snapshot;
};
constexpr auto json_shape(json::Of<SearchResult>) {
  return json::record<SearchResult>(
      "SearchResult", json::field("query", &SearchResult::query),
      json::field("total_matches", &SearchResult::total_matches),
      json::field("near", &SearchResult::near).omit_if_none(),
      json::field("depth", &SearchResult::depth).omit_if_none(),
      json::field("neighbourhood_size", &SearchResult::neighbourhood_size).omit_if_none(),
      json::field("results", &SearchResult::results),
      json::field("snapshot", &SearchResult::snapshot).omit_if_none());
}

constexpr std::size_t kNearSuggestions = 5;

// The page `near` names, exactly as a link would resolve it; otherwise the
// error names the pages that share the name, or those whose names contain
// it or are contained in it.
Result<std::string> resolve_near(const LoadedVault& v, const std::string& near) {
  auto page = graph::resolve_page(near, v.page_index);
  if (page) return page;
  // A name several pages share: the resolution's own hint lists them.
  if (page.error().form() == ErrorForm::Text)
    return fail(Error::problem(ErrorKind::Usage, page.error().message(), "Error: " + page.error().table_text()));
  std::vector<std::string> similar = fuzzy::overlapping_names(near, v.page_names, kNearSuggestions);
  for (auto& s : similar) s = shown(s);
  return fail(ErrorKind::Usage, fuzzy::page_not_found_text(shown(near), similar));
}

}  // namespace

Status cmd_search(const GlobalOptions& cli, OutputMode mode, const cmd::Search& args) {
  // Option checks come before anything is read from disk.
  if (args.semantic || args.hybrid) {
    return fail(ErrorKind::Failure,
                fmt::format("{} requires the semantic feature. This build of skav has no vector search; use the "
                            "full-text search without the flag.",
                            args.semantic ? "--semantic" : "--hybrid"));
  }
  if (args.depth && !args.near) return fail(ErrorKind::Usage, "--depth requires --near to be specified");
  const std::uint64_t depth = args.depth.value_or(1);
  if (depth == 0) return fail(ErrorKind::Usage, "--depth must be >= 1");

  auto root = resolve_vault_root(cli.dir);
  if (!root) return fail(std::move(root.error()));

  std::optional<LoadedVault> vault;
  if (cli.at) {
    auto loaded = vault::load(open_options(cli, args.scan));
    if (!loaded) return fail(std::move(loaded.error()));
    vault = std::move(*loaded);
  } else if (args.near) {
    std::error_code ec;
    if (!std::filesystem::exists(types::CacheIndex::file_path(*root), ec) || ec)
      return fail(ErrorKind::Failure, "Graph required for --near. Run `skav index` first.");
    auto loaded = vault::load(open_options(cli, args.scan));
    if (!loaded) return fail(std::move(loaded.error()));
    vault = std::move(*loaded);
  }

  std::optional<std::string> near_page;
  std::unordered_set<std::string> neighbourhood;
  if (args.near) {
    auto resolved = resolve_near(*vault, *args.near);
    if (!resolved) return fail(std::move(resolved.error()));
    near_page = std::move(*resolved);
    // A radius beyond the node count reaches every page anyway.
    const auto radius = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(depth, std::numeric_limits<std::uint32_t>::max()));
    const auto start = std::chrono::steady_clock::now();
    auto pages = vault->graph.neighbourhood(*near_page, radius);
    const std::uint64_t bfs_ms = whole_ms(std::chrono::steady_clock::now() - start);
    if (!pages) return fail(std::move(pages.error()));
    neighbourhood = std::move(*pages);
    if (cli.verbose > 0) {
      write_stderr(fmt::format("near: {}\ndepth: {}\nneighbourhood size: {}\nBFS time: {}ms\n", shown(*near_page),
                               depth, neighbourhood.size(), bfs_ms));
    }
  }

  search::SearchOptions options;
  options.query = args.query;
  options.context = static_cast<std::size_t>(args.context);
  options.limit = static_cast<std::size_t>(
      std::min<std::uint64_t>(args.limit, std::numeric_limits<std::size_t>::max()));
  options.path = args.path;
  options.case_sensitive = args.case_sensitive;
  if (near_page) options.pages = neighbourhood;
  auto found = search::search_vault(*root, options, scan_options(cli, args.scan));
  if (!found) return fail(search::failure_error(found.error()));
  types::SearchResponse response = std::move(*found);
  if (near_page) search::mark_neighbourhood(response, *near_page, depth, neighbourhood.size());

  if (mode == OutputMode::Json) {
    SearchResult result{std::move(response.query),  response.total_matches, std::move(response.near),
                        response.depth,             response.neighbourhood_size, std::move(response.results),
                        vault ? vault->snapshot : std::nullopt};
    const bool none = result.total_matches == 0;
    if (auto printed = print_json_result(result); !printed) return printed;
    if (none) return fail(Error::reported(ErrorKind::NotFound));
    return {};
  }
  if (response.total_matches == 0) {
    return fail(Error::problem(ErrorKind::NotFound, "no matches", search::no_matches_message(shown(args.query))));
  }

  std::string suffix;
  if (near_page)
    suffix = fmt::format(", near: {}, depth: {}, {} pages", shown(*near_page), depth, neighbourhood.size());
  Table table({"Page", "Score", "Line", "Heading", "Context"});
  for (const auto& hit : response.results) {
    table.add_row({shown(hit.page), fmt::format("{:.3f}", hit.score), std::to_string(hit.line),
                   hit.heading ? shown(*hit.heading) : std::string(), hit.context ? shown(*hit.context) : std::string()});
  }
  write_stdout(fmt::format("Search results for '{}' ({} matches{}):\n", shown(args.query), response.total_matches,
                           suffix) +
               table.render());
  return {};
}

}  // namespace skav::main
