// Finding the page a typed reference means, for every front that takes a
// page name (the command line, the web routes, the MCP tools, the viewer),
// and the order page names are listed in.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "scanner/names.hpp"

namespace skav::graph {

// How far a reference may be from a page name for `OrNearest` to take it.
inline constexpr std::uint32_t kNearestPageDistance = 10;

enum class PageMatch {
  Exact,      // the scanner's resolution only
  OrNearest,  // then the nearest page name by signature, if close enough
};

// The name of the page `reference` designates among `pages` (in load
// order): page_file_by_path, scanner::resolve_page_path, then with OrNearest the closest page
// name within kNearestPageDistance bits that shares at least half its bits
// with the reference (fuzzy::nearest_match; ties: the first in `pages`).
// Fails with a NotFound "Page not found: '<reference>'". When the reference
// names several pages alike (two Index.md in different folders) the error
// is tagged kSeveralPagesTag and its hint lists their paths. The fronts
// ask query::resolve_page, which adds the hint of a name that finds none.
Result<std::string> find_page(std::string_view reference, const std::vector<scanner::PageEntry>& pages,
                              PageMatch match = PageMatch::Exact);
// The file a reference names by its whole path, ".md" included
// ("README.md", "scripts/README.md"): every page can be named so, even one
// whose name other files share. find_page takes these first.
std::optional<std::size_t> page_file_by_path(std::string_view reference, const std::vector<scanner::PageEntry>& pages);
// The file a reference names: by its whole path, else the one entry
// scanner::resolve_page_entry finds.
std::optional<std::size_t> find_page_file(std::string_view reference, const std::vector<scanner::PageEntry>& pages);
inline constexpr std::string_view kSeveralPagesTag = "several-pages";
// find_page's failure for a reference that names several pages alike, for
// a front that resolved it on its own; none when it names fewer.
std::optional<Error> several_pages(std::string_view reference, const std::vector<scanner::PageEntry>& pages);

// The case-insensitive sort key of page names: the full lower-case form.
// Lists sort by it stably, so names alike but for case keep their order.
std::string name_sort_key(std::string_view name);

// Sorts records stably by the name_sort_key of `name_of(record)`.
template <class T, class NameOf>
void sort_by_name(std::vector<T>& records, NameOf name_of) {
  std::vector<std::pair<std::string, T>> keyed;
  keyed.reserve(records.size());
  for (auto& r : records) {
    std::string key = name_sort_key(name_of(r));
    keyed.emplace_back(std::move(key), std::move(r));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < keyed.size(); ++i) records[i] = std::move(keyed[i].second);
}

}  // namespace skav::graph
