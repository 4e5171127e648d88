/*
 * Collects a page's tags from its parsed frontmatter, keeping their order and any duplicates; a
 * single text under `tags`, not in a list, yields none.
 */
#include "main/commands/services.hpp"

#include "scanner/frontmatter.hpp"

namespace skav::main {

std::vector<std::string> frontmatter_tags(std::string_view page_text) {
  std::vector<std::string> tags;
  const json::Value fm = scanner::parse_frontmatter(page_text);
  const json::Value* list = fm.find("tags");
  if (!list || !list->is_array()) return tags;
  for (const auto& item : list->as_array())
    if (item.is_string()) tags.push_back(item.as_string());
  return tags;
}

}  // namespace skav::main
