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

// The `tags` list of a page's frontmatter (text items only); empty without
// one.
std::vector<std::string> frontmatter_tags(std::string_view page_text);

// Drift of the rule blocks against the last theory build: for each page
// with Merkle data, in load order, its section drift then its explicit-
// grounding drift.
std::vector<types::DriftDiagnostic> drift_findings(const std::vector<types::ParsedFile>& files,
                                                   const types::TheoryCache& theory);

}  // namespace skav::main
