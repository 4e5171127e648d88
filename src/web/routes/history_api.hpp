// The history API: the snapshot log, one page's history, the vault at a
// time, the change between two times, one page file's change in a git
// commit, and the restore of a page file to its text at a commit. Answers
// are bare JSON ({"error": ...} on failure); only the identity and access
// refusals use the API envelope. In collaborative mode a page the caller
// may not read under the current policy is left out of every answer.
#pragma once

#include <optional>

#include "web/route_set.hpp"

namespace skav::web {

void add_history_routes(RouteSet& routes);

}  // namespace skav::web
