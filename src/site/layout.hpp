// Where the static build may put things: which page slugs can become
// output folders, which output directories are acceptable for a vault, and
// the relative prefix from a page back to the site root.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "engine/vault_index.hpp"

namespace skav::site {

// The files and folders the build writes at the site root.
bool is_reserved_root_name(std::string_view name);
// The names the build writes inside each page's folder.
bool is_page_output_name(std::string_view segment);

// The home page lists this many pages; each further listing page is
// _pages/<n>/ (n from 2).
inline constexpr std::size_t kListingPageSize = 200;
// The number n of a path in the listing folder _pages/<n>/ (n >= 2, written
// as the build writes it), or none.
std::optional<std::size_t> listing_number(std::string_view rel);
// _search/meta.json and _search/<k>.json, the site search's files.
bool is_search_file(std::string_view rel);

// Every page's slug must name a folder under the output directory: no
// empty, "." or ".." segment, and no name the build itself writes there
// (a reserved root name as the first segment, a page output name as any
// other, a listing folder _pages/<n> the listing may need, a search file
// of _search/), and no byte the writer refuses (a backslash, NUL). Fails on the
// first offending file in index order, naming it.
Status check_page_slugs(const engine::VaultIndex& index);

// Every regular file below the `--public` directory `dir` must have a path
// the writer takes; fails on the first that has not, naming it.
Status check_public_names(const std::string& dir, const std::string& rel_dir = {});

// The output directory must not be the vault root or one of its
// ancestors, must not lie inside the `--public` directory (which is copied
// into it), and, inside the vault, must not hold any of the vault's pages.
// Checked on the paths as they resolve; nothing is created.
Status check_output_location(const std::string& vault_root, const std::string& out_dir,
                             const std::optional<std::string>& public_dir, const std::vector<types::ParsedFile>& files);

// "./" for an empty slug, else "../" once per "/"-separated segment (a
// trailing "/" counts one more).
std::string page_root_path(std::string_view slug);

// The vault's display name: the last component of its root, invalid UTF-8
// replaced; "vault" when there is none.
std::string vault_name_of(std::string_view root);

// The folder paths of a set of slugs: every prefix ending just before a
// "/", each once, in order of first appearance.
std::vector<std::string> folder_paths(const std::vector<std::string>& slugs);

}  // namespace skav::site
