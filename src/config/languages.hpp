// The languages of a vault's pages: `[vault] languages` in
// .skav/config.toml gives top-level folders a language ("ar" = "ar",
// "zh-TW" = "zh-TW"), a page's `lang` frontmatter its own, and the script
// of a language tag its writing direction.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/toml/record.hpp"

namespace skav::config {

// Top-level folder (as the vault spells it) to language tag.
using FolderLanguages = std::map<std::string, std::string>;

// A language tag as pages carry one: subtags of ASCII letters and digits
// joined by "-", each of 1 to 8, the first of 2 to 8 letters.
bool valid_language_tag(std::string_view tag);
// "rtl" for a tag whose script is written right to left (its script subtag,
// else its language's usual script), else "ltr".
std::string_view language_direction(std::string_view tag);

// The folder map's checks: each key one folder name, each value a tag;
// "[vault] languages: ..." names the first that fails.
Status check_folder_languages(const FolderLanguages& languages);

// The map of <vault_root>/.skav/config.toml, checked; none without the
// file or the key.
Result<FolderLanguages> load_folder_languages(const std::string& vault_root);

// The language of a page: its frontmatter's `lang` when that is a tag,
// else its top-level folder's (compared by lower case), else none.
std::optional<std::string> page_language(std::optional<std::string_view> frontmatter_lang, std::string_view path,
                                         const FolderLanguages& languages);

}  // namespace skav::config
