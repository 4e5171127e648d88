#include "graph/pages.hpp"

#include "base/fuzzy/fuzzy.hpp"

namespace skav::graph {

Result<std::string> resolve_page(std::string_view reference, const std::vector<scanner::PageEntry>& pages,
                                 PageMatch match) {
  if (auto name = scanner::resolve_page_path(reference, pages)) return std::move(*name);
  if (match == PageMatch::OrNearest) {
    auto best = fuzzy::rank_matches(fuzzy::page_candidates(pages), reference, kNearestPageDistance, 1);
    if (!best.empty()) return std::move(best.front().name);
  }
  return fail(ErrorKind::NotFound, fuzzy::page_not_found_text(reference, {}));
}

}  // namespace skav::graph
