// The sidebar of the default layout without putting the whole vault into
// every page: the full folder tree goes once into a shared script file that
// the layout loads and inserts, and each page's own markup holds only the
// folders from the root down to the page and that folder's entries, up to a
// bound, so that it works without scripts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "engine/context.hpp"

namespace skav::engine::context {

// Where the shared tree lives, under the site root.
inline constexpr std::string_view kSidebarTreeFile = "_static/sidebar-tree.js";
inline constexpr std::size_t kSidebarEntryBound = 200;
// The folders drawn on the way down: a theme draws the tree by calling
// itself once a level, and templates stop calls nested far deeper than
// this, so a page in deeper folders shows the nearest ones only.
inline constexpr std::size_t kSidebarDepthBound = 32;

// The template value `sidebar` for a page whose folder is `folder` (the
// slug path; "" for the vault root): {"nodes": [...], "folder": <folder
// reached>, "more": <entries left out>}. Folders on the way are nodes with
// "open" true holding only the next folder; the folder reached holds its
// entries (subfolders without their contents). A folder path that the tree
// lacks stops at the deepest folder found. Of a way longer than
// kSidebarDepthBound only the last folders are nodes, and "cut" (present
// only then) counts those above them left out.
json::Value local_sidebar(const std::vector<FolderNode>& tree, std::string_view folder,
                          std::size_t bound = kSidebarEntryBound);
// The folder a page lies in: its slug up to the last "/".
std::string_view folder_of(std::string_view slug);

// The text of the shared tree file: one statement assigning the tree to
// window.__skavSidebarTree, each node {"n": name, "s": slug, "f": 1 for a
// folder, "c": children, "d": denied style}, with no raw "<" in it.
std::string sidebar_tree_script(const std::vector<FolderNode>& tree);

}  // namespace skav::engine::context
