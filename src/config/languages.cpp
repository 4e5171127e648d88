/*
 * Loads the folder-to-language map from the vault's configuration and derives a page's language
 * and a tag's writing direction. load_folder_languages passes the map through
 * check_folder_languages before returning it, so page_language can hand out a folder's tag without
 * testing it again; there it tests just the frontmatter's tag. The functions share no state: the
 * caller keeps the map and passes it in.
 */
#include "config/languages.hpp"

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/fs/fs.hpp"
#include "base/fs/state_file.hpp"
#include "base/text/utf8.hpp"
#include "base/toml/reader.hpp"
#include "config/common.hpp"
#include "config/vault_config.hpp"

namespace skav::config {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower_char(c);
  return out;
}

}  // namespace

bool valid_language_tag(std::string_view tag) {
  if (tag.empty() || tag.size() > 64) return false;
  std::size_t start = 0;
  bool first = true;
  // The bound is inclusive so that a trailing hyphen is noticed: for "en-" the second pass starts
  // at 3, which is the size, finds an empty subtag and fails. For "en" the start moves to 3, past
  // the size, and the loop ends.
  while (start <= tag.size()) {
    std::size_t end = tag.find('-', start);
    if (end == std::string_view::npos) end = tag.size();
    const std::string_view sub = tag.substr(start, end - start);
    if (sub.empty() || sub.size() > 8) return false;
    for (char c : sub)
      if (first ? !ascii_letter(c) : !ascii_alnum(c)) return false;
    if (first && sub.size() < 2) return false;
    first = false;
    start = end + 1;
  }
  return true;
}

std::string_view language_direction(std::string_view tag) {
  static constexpr std::string_view kRtlScripts[] = {"arab", "hebr", "syrc", "thaa", "nkoo", "adlm", "rohg",
                                                     "mand", "samr", "mend", "yezi", "hung", "avst", "phnx"};
  static constexpr std::string_view kRtlLanguages[] = {"ar",  "he",  "iw",  "fa",  "ur",  "yi",  "ji",  "ps",
                                                       "sd",  "ug",  "dv",  "ckb", "syr", "arc", "prs", "pnb",
                                                       "azb", "bal", "glk", "mzn", "lrc", "khw", "ks",  "nqo"};
  // Both tables are in lower case, so the tag is folded once before it is compared.
  const std::string t = lower(tag);
  const std::string_view lang = std::string_view(t).substr(0, t.find('-'));
  // A script subtag (four letters) decides; the language's own script else.
  for (std::size_t start = t.find('-'); start != std::string::npos; start = t.find('-', start + 1)) {
    std::size_t end = t.find('-', start + 1);
    if (end == std::string::npos) end = t.size();
    const std::string_view sub = std::string_view(t).substr(start + 1, end - start - 1);
    // Four characters starting with a digit are a variant, as in "de-1996", not a script.
    if (sub.size() != 4 || !ascii_letter(sub[0])) continue;
    for (std::string_view s : kRtlScripts)
      if (sub == s) return "rtl";
    // The first script subtag settles the matter, so "ar-Latn" is "ltr" although "ar" is in the
    // language table.
    return "ltr";
  }
  for (std::string_view l : kRtlLanguages)
    if (lang == l) return "rtl";
  return "ltr";
}

Status check_folder_languages(const FolderLanguages& languages) {
  for (const auto& [folder, tag] : languages) {
    // page_language compares a key with the text before the first slash of a path, so a key
    // holding a separator could not match.
    if (folder.empty() || folder == "." || folder == ".." || folder.find_first_of("/\\") != std::string::npos ||
        !text::is_valid_utf8(folder))
      return fail(ErrorKind::Invalid, fmt::format("[vault] languages: '{}' is not one top-level folder", folder));
    if (!valid_language_tag(tag))
      return fail(ErrorKind::Invalid,
                  fmt::format("[vault] languages: '{}' for folder '{}' is not a language tag", tag, folder));
  }
  return {};
}

Result<FolderLanguages> load_folder_languages(const std::string& vault_root) {
  std::string path = join_path(join_path(vault_root, ".skav"), "config.toml");
  auto bytes = fs::read_state_file(path);
  if (!bytes) return fail(fmt::format("cannot read {}: {}", path, bytes.error().chain().back()));
  if (!*bytes) return FolderLanguages{};
  if (!text::is_valid_utf8(**bytes)) return fail(fmt::format("cannot read {}: {}", path, text::kNotUtf8));
  // A file that is no TOML at all is told of by the readers of its other
  // sections, once; this one reads the key alone.
  if (!toml::parse(**bytes)) return FolderLanguages{};
  auto lens = SkavConfigLens::from_toml_str(**bytes);
  // The text has already parsed as TOML, so a failure here concerns the keys and types the lens
  // expects.
  if (!lens) return fail(lens.error().to_error().context(path + " is invalid"));
  if (!lens->vault || !lens->vault->languages) return FolderLanguages{};
  if (Status s = check_folder_languages(*lens->vault->languages); !s)
    return fail(std::move(s.error()).context(path + " is invalid"));
  return std::move(*lens->vault->languages);
}

std::optional<std::string> page_language(std::optional<std::string_view> frontmatter_lang, std::string_view path,
                                         const FolderLanguages& languages) {
  // An invalid frontmatter tag is ignored, not reported, and the folder decides instead.
  if (frontmatter_lang && valid_language_tag(*frontmatter_lang)) return std::string(*frontmatter_lang);
  const std::size_t slash = path.find('/');
  // A page directly in the vault root has no slash in its path and so no folder to take a language
  // from.
  if (slash == std::string_view::npos || languages.empty()) return std::nullopt;
  const std::string top = lower(path.substr(0, slash));
  // The keys keep the vault's spelling, so a lookup by the lowered name could miss; the scan
  // lowers each key instead.
  for (const auto& [folder, tag] : languages)
    if (lower(folder) == top) return tag;
  return std::nullopt;
}

}  // namespace skav::config
