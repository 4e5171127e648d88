// What the viewer's first frame needs of a vault, kept beside the index
// cache (`.skav/view.start`): every page entry in the loader's order, the
// entries by name and by lower-cased name, and every page's backlinks,
// laid out to be looked up in place. A viewer draws its first frame from
// it and loads the vault behind that frame, so that opening a page of a
// large vault does not wait for the load.
//
// The table is a cache of a load, never a source of truth: it carries the
// identity of the index.json it was made beside and is used only while
// that file is the same one. Lookups check every offset against the file;
// the checksum of the whole is checked behind the first frame
// (`intact`), since the load that follows is what the viewer finally
// shows and a damaged table is then made again.
#pragma once

#include <cstdint>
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
  // nothing when it is missing, stale or plainly damaged.
  static std::optional<StartTable> open(const std::string& vault_root, const fs::FileIdentity& index_identity);
  // The table's bytes for these entries and the backlinks `source` gives
  // for each name (asked once per name), made beside `index_identity`.
  static std::string encode(const fs::FileIdentity& index_identity, const std::vector<scanner::PageEntry>& pages,
                            const BacklinkSource& source);
  // Puts `bytes` in place (atomically, without waiting for the disk: a
  // table lost to a power cut is made again).
  static Status write(const std::string& vault_root, std::string_view bytes);

  // The name of the one entry whose lower-cased name is the lower-cased
  // `text`; nothing when none or several are (a name two files share
  // counts twice).
  std::optional<std::string> only_named(std::string_view text) const;
  // The path of the first entry named exactly `name`.
  std::optional<std::string> path_of(std::string_view name) const;
  // Reads a page's backlinks from the table (which the source keeps
  // mapped); none for a name the table does not hold.
  BacklinkSource backlink_source() const;
  // Whether the bytes are the ones written (their checksum).
  bool intact() const;

 private:
  struct Map;
  StartTable() = default;
  std::shared_ptr<const Map> map_;
};

}  // namespace skav::view
