#include "graph/shared_files.hpp"

#include <unordered_map>

namespace skav::graph {

SharedFiles::SharedFiles(const std::vector<scanner::PageEntry>& pages) {
  // Most names have one file: a first pass finds the others without a
  // list per name (the viewer builds this at every start).
  std::unordered_map<std::string_view, std::size_t> first;
  first.reserve(pages.size());
  std::vector<std::size_t> later;  // files whose name an earlier file has
  for (std::size_t i = 0; i < pages.size(); ++i)
    if (!first.try_emplace(pages[i].page_name, i).second) later.push_back(i);
  for (const std::size_t i : later) {
    const std::string_view name = pages[i].page_name;
    auto it = files_.find(name);
    const bool fresh = it == files_.end();
    if (fresh) it = files_.try_emplace(std::string(name)).first;
    Group& g = it->second;
    if (fresh) {
      const std::size_t f = first.at(name);
      g.files.push_back(f);
      g.entries.push_back(pages[f]);
    }
    g.files.push_back(i);
    g.entries.push_back(pages[i]);
  }
}

std::optional<std::size_t> SharedFiles::file_reached(std::string_view name, std::string_view target_page,
                                                     std::string_view from_path) const {
  const auto it = files_.find(name);
  if (it == files_.end()) return std::nullopt;
  const Group& g = it->second;
  // The resolution's own steps over the name's files alone.
  if (target_page.find('/') != std::string_view::npos)
    if (const auto at = scanner::resolve_page_entry(target_page, g.entries)) return g.files[*at];
  std::vector<std::string_view> paths;
  paths.reserve(g.entries.size());
  for (const scanner::PageEntry& e : g.entries) paths.push_back(e.path);
  return g.files[scanner::pick_nearest(paths, {}, target_page, scanner::folder_of(from_path))];
}

}  // namespace skav::graph
