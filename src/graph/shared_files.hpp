// Names several files share, and which of those files one link reaches:
// the file a link's path names, else the nearest to the linking page
// (scanner::pick_nearest: on a tie the last of the files tied nearest). The page body, cards and backlinks reach the
// same file.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "base/string_map.hpp"
#include "scanner/names.hpp"

namespace skav::graph {

class SharedFiles {
 public:
  // `pages` in scan order; the files of each shared name are kept here, so
  // this may outlive `pages` and move freely.
  explicit SharedFiles(const std::vector<scanner::PageEntry>& pages);
  bool shared(std::string_view name) const { return files_.find(name) != files_.end(); }
  // The file a link written `target_page` ("Note", "b/Note") from the file
  // at `from_path` reaches, for a link the graph gives the shared name
  // `name`; nothing when `name` is no shared name.
  std::optional<std::size_t> file_reached(std::string_view name, std::string_view target_page,
                                          std::string_view from_path) const;

 private:
  struct Group {
    std::vector<std::size_t> files;           // positions in `pages`
    std::vector<scanner::PageEntry> entries;  // theirs, in the same order
  };
  StringMap<Group> files_;
};

}  // namespace skav::graph
