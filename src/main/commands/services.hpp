// The services of other modules that the report commands reach through one
// seam each, so that a command's front does not depend on how the module
// behind it is put together.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "types/cache.hpp"
#include "types/page.hpp"
#include "types/results.hpp"

namespace skav::main {

// Makes `.skav/search` hold one document per record.
Status rebuild_search_index(const std::string& root, const std::vector<types::ParsedFile>& files);

}  // namespace skav::main
