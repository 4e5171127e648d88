#include "query/path.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "query/pages.hpp"

namespace skav::query {

Result<graph::LinkPath> path(const vault::LoadedVault& v, const PathRequest& request) {
  auto from = resolve_page(v, request.from);
  if (!from) return fail(from.error());
  auto to = resolve_page(v, request.to);
  if (!to) return fail(to.error());
  return path(v, {std::move(*from)}, {std::move(*to)}, request.max_depth);
}

Result<graph::LinkPath> path(const vault::LoadedVault& v, const FoundPage& from, const FoundPage& to,
                             std::uint64_t max_depth) {
  auto found = v.graph.shortest_path(from.page, to.page,
                                     static_cast<std::uint32_t>(std::min<std::uint64_t>(max_depth, UINT32_MAX)));
  if (!found) {
    const std::string message =
        fmt::format("No path found from '{}' to '{}' within {} hops", from.page, to.page, max_depth);
    return fail(Error::problem(ErrorKind::NotFound, message)
                    .with_hint(fmt::format("try increasing --max-depth (currently {}) to search further.", max_depth))
                    .tagged(std::string(kNoPathTag)));
  }
  return std::move(*found);
}

}  // namespace skav::query
