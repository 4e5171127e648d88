// The one resolution of a page name into a vault file, shared by every
// road that names a page (the web routes, the live-editing socket, the MCP
// tools): a slug, page name or vault path maps to the file the page view
// shows, and a name that would lead out of the vault (a ".." or an
// absolute path, a symbolic link of the file or of a parent folder to a
// place outside, anything inside ".skav/", ".git/" or a site written by
// `skav build`) is refused before any file is touched.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs/confined.hpp"
#include "engine/vault_index.hpp"

namespace skav::engine {

enum class PageFound { found, missing, refused };

struct PageTarget {
  PageFound found = PageFound::missing;
  std::optional<std::size_t> file;  // position in files() when found
  std::string rel;                  // the file, relative to the root: the record's, else the name plus ".md"
  std::string key;                  // the page's slug: its file's, else the name's
  std::string name;                 // the page name: the record's, else the name's last segment
  // For a write: the file exists and is no regular file (a FIFO, a
  // device, a link), which no write replaces.
  bool not_regular = false;
};

// The page of `name` (trailing "/" ignored): the first file whose slug is
// the name by slug_key (any case, composed or decomposed), else the file
// of that path, else the first file whose slug is the name's slug. A name
// with a page_name_fault is refused. `root` is the vault
// root the files lie in; the file found or to be made is checked on disk,
// from `held` when the front holds that root open.
// With `for_write` (the write roads) a name the index does not hold
// stands for the file of file_in_any_case, so that a write never makes a
// second file beside one that differs only in case, and not_regular is
// set. The read roads answer a missing page and a refused one alike, and
// skip those looks at the disk.
PageTarget locate_page(const VaultIndex& index, const std::string& root, std::string_view name,
                       const fs::ConfinedRoot* held = nullptr, bool for_write = false);

// The file below `root` that page `name` (no ".md") stands for when the
// index does not hold it: `name`.md when that exists, else the first
// "*.md" entry of its folder (the least name) whose slug has the slug_key
// of the name's slug, of whatever kind (a link, a FIFO); none when
// neither.
std::optional<std::string> file_in_any_case(const std::string& root, std::string_view name);

// The target of file `rel` of the page `name`, which a front found by its
// own resolution (the command line's, which names a page two files share
// by its path): found, or refused when it leads out of the vault, with the
// same check on disk. `file` is its position in the front's own records.
PageTarget file_target(const std::string& root, std::string rel, std::string name, std::size_t file,
                       const fs::ConfinedRoot* held = nullptr);
// The same target, its check on disk left to the read that follows it
// (vault::read_if_stays), which makes it in the open that reads the file.
PageTarget read_target(std::string rel, std::string name, std::size_t file);

}  // namespace skav::engine
