#include "graph/shared_files.hpp"

namespace skav::graph {

SharedFiles::SharedFiles(const std::vector<scanner::PageEntry>& pages) : pages_(pages) {
  StringMap<std::vector<std::size_t>> all;
  for (std::size_t i = 0; i < pages.size(); ++i) all[pages[i].page_name].push_back(i);
  for (auto& [name, files] : all)
    if (files.size() > 1) files_.emplace(name, std::move(files));
}

const std::vector<std::size_t>& SharedFiles::files_of(std::string_view name) const {
  static const std::vector<std::size_t> none;
  const auto it = files_.find(name);
  return it == files_.end() ? none : it->second;
}

std::optional<std::size_t> SharedFiles::file_reached(std::string_view name, std::string_view target_page,
                                                     std::string_view from_path) const {
  const auto it = files_.find(name);
  if (it == files_.end()) return std::nullopt;
  const std::vector<std::size_t>& files = it->second;
  if (target_page.find('/') != std::string_view::npos) {
    // The resolution's own steps over the name's files alone.
    std::vector<scanner::PageEntry> group;
    group.reserve(files.size());
    for (const std::size_t f : files) group.push_back(pages_[f]);
    if (const auto at = scanner::resolve_page_entry(target_page, group)) return files[*at];
  }
  std::vector<std::string_view> paths;
  paths.reserve(files.size());
  for (const std::size_t f : files) paths.push_back(pages_[f].path);
  if (const auto at = scanner::nearest_file(paths, scanner::folder_of(from_path))) return files[*at];
  return files.back();
}

}  // namespace skav::graph
