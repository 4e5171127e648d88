/*
 * Finds known names close to a query by passing fixed limits to fuzzy::closest_names.
 */
#include "reason/suggest.hpp"

#include "base/fuzzy/fuzzy.hpp"

namespace skav::reason {

std::vector<std::string> suggest_similar(std::string_view query, const std::vector<std::string>& candidates) {
  return fuzzy::closest_names(query, candidates, 16, 5);
}

}  // namespace skav::reason
