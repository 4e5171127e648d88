#include "graph/shared_files.hpp"

namespace skav::graph {

SharedFiles::SharedFiles(const std::vector<scanner::PageEntry>& pages) {
  StringMap<std::vector<std::size_t>> all;
  for (std::size_t i = 0; i < pages.size(); ++i) all[pages[i].page_name].push_back(i);
  for (auto& [name, files] : all) {
    if (files.size() < 2) continue;
    Group g;
    g.entries.reserve(files.size());
    for (const std::size_t f : files) g.entries.push_back(pages[f]);
    g.files = std::move(files);
    files_.emplace(name, std::move(g));
  }
}

const std::vector<std::size_t>& SharedFiles::files_of(std::string_view name) const {
  static const std::vector<std::size_t> none;
  const auto it = files_.find(name);
  return it == files_.end() ? none : it->second.files;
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
  if (const auto at = scanner::nearest_file(paths, scanner::folder_of(from_path))) return g.files[*at];
  return g.files.back();
}

}  // namespace skav::graph
