// How pages are named and found: the page name of a file, the slug of a name
// or path, and the resolution of a link text to one existing page.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace skav::scanner {

// One scanned file as resolution sees it. Two entries may share a name.
struct PageEntry {
  std::string page_name;
  std::string path;  // relative to the vault root
};

// The file stem of the path's last component (".." and a name whose only
// "." is its first character are their own stems), invalid UTF-8 replaced
// by U+FFFD; empty when the path has no last component.
std::string page_name_of(std::string_view path);

// The lower-case, hyphenated form used in web addresses and the graph
// export: one ".md", ".tvl" or ".fountain" removed, full Unicode lower-case,
// each space turned into "-". Separators stay; nothing is trimmed.
std::string page_slug(std::string_view name_or_path);

// The form in which two slugs or page names a request gives are one page:
// full Unicode lower-case, then NFC, so that "Café" and "café" spelt
// composed or decomposed meet. ASCII text only has its letters lowered.
std::string slug_key(std::string_view slug);

// Lower-case, then "_" and "-" become spaces.
std::string fold_page_name(std::string_view text);

// The page name of the single entry that `text` means, trying ever looser
// comparisons (case, folding, then the path for texts with a "/", then the
// end of the path from a folder boundary on). A step that matches several
// entries ends the search with nothing.
std::optional<std::string> resolve_page_path(std::string_view text, const std::vector<PageEntry>& entries);
// The same resolution, answering with the entry's position: the file the
// text names, which matters when several files share its page name.
std::optional<std::size_t> resolve_page_entry(std::string_view text, const std::vector<PageEntry>& entries);

// How many leading folder names two folders share ("a/b/c" and "a/b/d":
// 2; "" is the vault root and shares none).
std::size_t shared_leading_folders(std::string_view a, std::string_view b);
// The folder of a vault path ("" at the root).
std::string_view folder_of(std::string_view path);

// Of several files one link matches (`paths`, with their page `names`),
// the one a link written `text` from folder `from_dir` means: the nearest
// (nearest_file); among files tied nearest, those in the fewest folders,
// and of those the one whose page name is the text exactly, else the last.
// `tied` tells whether the nearest tied with not exactly one of the text's
// own name among them. `paths` must not be empty.
std::size_t pick_nearest(const std::vector<std::string_view>& paths, const std::vector<std::string_view>& names,
                         std::string_view text, std::string_view from_dir, bool* tied = nullptr);

// When resolve_page_path finds nothing because one of its steps matched
// several entries: the positions of those entries in `entries`, in order.
// Empty when the text resolves or matches nothing at all.
std::vector<std::size_t> ambiguous_matches(std::string_view text, const std::vector<PageEntry>& entries);

// resolve_page_path over a fixed list of entries, with the entries'
// lower-cased and folded forms worked out once: for callers that resolve
// many texts against one scan (the link graph's target map).
class PageResolver {
 public:
  explicit PageResolver(const std::vector<PageEntry>& entries);
  std::optional<std::string> resolve(std::string_view text) const;
  std::optional<std::size_t> resolve_entry(std::string_view text) const;
  const std::string& name_of(std::size_t entry) const { return names_[entry]; }
  // Whether some step matches the text at all, one entry or several.
  bool names_any(std::string_view text) const;
  // The position of the first entry the first matching step matches, one
  // entry or several: a file that several files alike name stands for them.
  std::optional<std::size_t> first_named(std::string_view text) const;

  // The entries the first matching step matches (one, several, or none),
  // in scan order.
  std::vector<std::size_t> candidates(std::string_view text) const;
  // The entry a link written `text` on a page in folder `from_dir` means:
  // the one entry the first matching step matches, or of several the
  // nearest (pick_nearest). `tied` tells whether the nearest tied.
  std::optional<std::size_t> resolve_entry_near(std::string_view text, std::string_view from_dir,
                                                bool* tied = nullptr) const;

 private:
  // Comparison key -> the first entry that carries it, and whether others
  // do (then `others` lists them after the first).
  struct Hit {
    std::size_t first = 0;
    bool many = false;
    std::vector<std::size_t> others{};
  };
  using Keys = std::unordered_map<std::string, Hit>;
  std::vector<std::string> names_;
  std::vector<std::string> paths_;
  Keys by_lower_name_, by_folded_name_, by_lower_path_, by_folded_path_;
  Keys by_tail_;  // lower-cased and folded path tails after a "/"
};

}  // namespace skav::scanner
