// `path`: the shortest chain of links from one page to another.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "graph/link_graph.hpp"
#include "query/pages.hpp"
#include "vault/vault.hpp"

namespace skav::query {

struct PathRequest {
  std::string from;
  std::string to;
  std::uint64_t max_depth = 0;
};

// The path as the link graph gives it; page_not_found for a name that
// finds no page (the start's before the end's), NotFound "No path found
// ..." when none lies within max_depth hops, tagged kNoPathTag with the
// hint to search further.
Result<graph::LinkPath> path(const vault::LoadedVault& v, const PathRequest& request);
inline constexpr std::string_view kNoPathTag = "no-path";
// The same between pages the front has found.
Result<graph::LinkPath> path(const vault::LoadedVault& v, const FoundPage& from, const FoundPage& to,
                             std::uint64_t max_depth);

}  // namespace skav::query
