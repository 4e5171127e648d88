#include "main/commands/services.hpp"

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

}  // namespace skav::main
