// What the viewer's first frame needs of a vault, kept beside the index
// cache (`.skav/view.start`): every page entry in the loader's order and
// every page's backlinks. A viewer draws its first frame from it and loads
// the vault behind that frame, so that opening a page of a large vault
// does not wait for the load.
//
// The table is a cache of a load, never a source of truth: it carries the
// identity of the index.json it was made beside and is used only while
// that file is the same one; a checksum guards its bytes. The load that
// follows the first frame is what the viewer finally shows.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fs/fs.hpp"
#include "scanner/names.hpp"
#include "view/app.hpp"

namespace skav::view {

class StartTable {
 public:
  // <vault root>/.skav/view.start
  static std::string file_path(const std::string& vault_root);

  // The table while it was made beside the index.json of `index_identity`;
  // nothing when it is missing, stale or damaged.
  static std::optional<StartTable> open(const std::string& vault_root, const fs::FileIdentity& index_identity);
  // The table's bytes for these entries and the backlinks `source` gives
  // for each name (asked once per name), made beside `index_identity`.
  static std::string encode(const fs::FileIdentity& index_identity, const std::vector<scanner::PageEntry>& pages,
                            const BacklinkSource& source);
  // Puts `bytes` in place (atomically, without waiting for the disk: a
  // table lost to a power cut is made again).
  static Status write(const std::string& vault_root, std::string_view bytes);

  const std::vector<scanner::PageEntry>& pages() const { return pages_; }
  std::vector<scanner::PageEntry> take_pages() { return std::move(pages_); }
  // Reads a page's backlinks from the table's bytes (which the source
  // keeps); none for a name the table does not hold.
  BacklinkSource backlink_source() const;
  // The bytes as read.
  std::string_view bytes() const { return *bytes_; }

 private:
  struct Shared;
  StartTable() = default;
  std::vector<scanner::PageEntry> pages_;
  std::shared_ptr<const std::string> bytes_;
  std::shared_ptr<const Shared> shared_;
};

}  // namespace skav::view
