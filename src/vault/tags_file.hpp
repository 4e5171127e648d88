// The frontmatter tags of the pages as `index` last read them, kept in
// `.skav/index.tags` beside the index cache, so that a report that needs
// the tags of every page (the graph export's size in `stats`) reads one
// small file instead of every page again.
//
// Each entry carries its record's path, modification time and Merkle root,
// and answers only for a record that still has all three (the loader's own
// freshness rule, and the page's content hash, frontmatter included). A page
// whose frontmatter is malformed or that could not be read is kept as
// "read it again", so that its warning still comes from the page. The file
// is a cache: missing, damaged or of another build, every page is read as
// before.
#pragma once

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/string_map.hpp"
#include "graph/export.hpp"
#include "types/page.hpp"

namespace skav::vault {

// The tags of the pages a walk read, taken from the text it read (as the
// side file would read them from the page), so that the side file need
// not open those pages again. Kept from the walk's threads; looked up once
// the walk is over.
class WalkTags {
 public:
  void keep(std::string_view path, std::string_view text);
  // The tags of `path` (nothing inside for malformed YAML); null for a page
  // not kept.
  const std::optional<std::vector<std::string>>* find(std::string_view path) const;

 private:
  static constexpr std::size_t kStripes = 16;
  struct Stripe {
    std::mutex lock;
    StringMap<std::optional<std::vector<std::string>>> by_path;
  };
  std::array<Stripe, kStripes> stripes_;
};

// <vault root>/.skav/index.tags
std::string tags_file_path(const std::string& root);

// One entry per record of `files`: its tags (empty without any) when the
// side file answers for it, nothing when its page must be read.
graph::KnownTags known_tags(const std::string& root, const std::vector<types::ParsedFile>& files);

// Brings the side file in step with `files`: the entries it holds for
// records unchanged since are kept, the pages of the others read (quietly:
// warnings stay with the reports that parse the pages). Writes nothing when
// every entry already stands; a failed write only leaves pages to be read.
// Without `reuse` (a re-index that trusts no cache) every page is read,
// but for those `seen` holds.
void update_tags_file(const std::string& root, const std::vector<types::ParsedFile>& files, bool reuse = true,
                      const WalkTags* seen = nullptr);

}  // namespace skav::vault
