#include "graph/pages.hpp"

#include <algorithm>

#include "base/fuzzy/fuzzy.hpp"
#include "base/text/text.hpp"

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

std::string name_sort_key(std::string_view name) {
  const bool ascii = std::all_of(name.begin(), name.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) return text::to_lower(name);
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

}  // namespace skav::graph
