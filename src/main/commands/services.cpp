#include "main/commands/services.hpp"

#include "scanner/frontmatter.hpp"
#include "scanner/page.hpp"
#include "search_index/index.hpp"

namespace skav::main {

Status rebuild_search_index(const std::string& root, const std::vector<types::ParsedFile>& files) {
  auto built = search_index::rebuild(root, files, [](std::string_view text) {
    auto ranges = scanner::prose_ranges(text);
    return std::vector<search_index::ByteRange>(ranges.begin(), ranges.end());
  });
  if (!built) return fail(std::move(built.error()));
  return {};
}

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
