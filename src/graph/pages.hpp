// Finding the page a typed reference means, for every front that takes a
// page name: the command line, the web routes, the MCP tools, the viewer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "scanner/names.hpp"

namespace skav::graph {

// How far a reference may be from a page name for `OrNearest` to take it.
inline constexpr std::uint32_t kNearestPageDistance = 10;

enum class PageMatch {
  Exact,      // the scanner's resolution only
  OrNearest,  // then the nearest page name by signature, if close enough
};

// The name of the page `reference` designates among `pages` (in load
// order): scanner::resolve_page_path, then with OrNearest the closest page
// name within kNearestPageDistance bits (ties: the first in `pages`).
// Fails with a NotFound "Page not found: '<reference>'".
Result<std::string> resolve_page(std::string_view reference, const std::vector<scanner::PageEntry>& pages,
                                 PageMatch match = PageMatch::Exact);

}  // namespace skav::graph
