#include "main/commands/services.hpp"

namespace skav::main {

// The full-text index and frontmatter reading are not part of this build
// yet: the search index is left as it is and pages carry no tags.
Status rebuild_search_index(const std::string& /*root*/, const std::vector<types::ParsedFile>& /*files*/) {
  return {};
}

std::vector<std::string> frontmatter_tags(std::string_view /*page_text*/) { return {}; }

}  // namespace skav::main
