#include "query/search.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/text/shown.hpp"
#include "query/pages.hpp"
#include "scanner/page.hpp"
#include "search/search.hpp"

namespace skav::query {

Result<SearchResult> search(const SearchRequest& request, const vault::LoadedVault* loaded) {
  std::optional<std::string> near_page;
  std::unordered_set<std::string> neighbourhood;
  if (request.near) {
    if (!loaded) return fail(Error("a search near a page needs the loaded vault"));
    auto resolved = resolve_near(*loaded, *request.near);
    if (!resolved) return fail(std::move(resolved.error()));
    near_page = std::move(*resolved);
    // A radius beyond the node count reaches every page anyway.
    const auto radius = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(request.depth, std::numeric_limits<std::uint32_t>::max()));
    const auto start = std::chrono::steady_clock::now();
    auto pages = loaded->graph.neighbourhood(*near_page, radius);
    const std::uint64_t bfs_ms = vault::whole_ms(std::chrono::steady_clock::now() - start);
    if (!pages) return fail(std::move(pages.error()));
    neighbourhood = std::move(*pages);
    if (request.verbose) {
      vault::log_line(request.log, "near: " + text::shown(*near_page));
      vault::log_line(request.log, fmt::format("depth: {}", request.depth));
      vault::log_line(request.log, fmt::format("neighbourhood size: {}", neighbourhood.size()));
      vault::log_line(request.log, fmt::format("BFS time: {}ms", bfs_ms));
    }
  }

  search::SearchOptions options;
  options.query = request.query;
  options.context = static_cast<std::size_t>(request.context);
  options.limit = static_cast<std::size_t>(
      std::min<std::uint64_t>(request.limit, std::numeric_limits<std::size_t>::max()));
  options.path = request.path;
  options.case_sensitive = request.case_sensitive;
  if (near_page) options.pages = neighbourhood;
  auto found = search::search_vault(request.root, options, request.scan);
  if (!found) return fail(search::failure_error(found.error()));
  types::SearchResponse response = std::move(*found);
  if (near_page) search::mark_neighbourhood(response, *near_page, request.depth, neighbourhood.size());
  return SearchResult{std::move(response.query),  response.total_matches, std::move(response.near),
                      response.depth,             response.neighbourhood_size, std::move(response.results),
                      loaded ? loaded->snapshot : std::nullopt};
}

Result<types::SearchResponse> search_occurrences(const search_index::SearchIndex& index,
                                                 const OccurrenceRequest& request) {
  search::OccurrenceOptions options;
  options.query = request.query;
  options.limit = static_cast<std::size_t>(std::min<std::uint64_t>(request.limit, search::kMaxOccurrenceLimit));
  options.hidden = request.hidden;
  return search::occurrence_search(index, request.root, options,
                                   [](std::string_view text) { return scanner::prose_ranges(text); });
}

}  // namespace skav::query
