/*
 * Turns a typed page reference into an entry, a page name or an error. Both find functions try the
 * whole file path first and leave other forms to the scanner; find_page may then accept a near
 * name before it fails. several_pages builds the error for a shared name and returns nothing
 * otherwise, so find_page asks it just ahead of the plain not-found error.
 */
#include "graph/pages.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/fuzzy/fuzzy.hpp"
#include "base/text/text.hpp"
#include "base/text/utf8.hpp"

namespace skav::graph {

namespace {

// "'Index' names 2 pages: de/Index.md, fr/Index.md — give the path", the
// paths in byte order, at most kListed of them.
std::string several_pages_hint(std::string_view reference, const std::vector<scanner::PageEntry>& pages,
                               const std::vector<std::size_t>& matched) {
  constexpr std::size_t kListed = 10;
  std::vector<std::string> paths;
  paths.reserve(matched.size());
  for (const std::size_t i : matched) paths.push_back(text::for_terminal(text::decode_lossy(pages[i].path)));
  // Sorted before the list is cut, so the paths shown don't depend on load order.
  std::sort(paths.begin(), paths.end());
  std::string listed;
  // With 12 matches, ten paths are listed and " and 2 more" follows.
  for (std::size_t i = 0; i < paths.size() && i < kListed; ++i) listed += (i ? ", " : "") + paths[i];
  if (paths.size() > kListed) listed += fmt::format(" and {} more", paths.size() - kListed);
  return fmt::format("'{}' names {} pages: {} \u2014 give the path", text::for_terminal(reference), paths.size(),
                     listed);
}

}  // namespace

std::optional<std::size_t> page_file_by_path(std::string_view reference, const std::vector<scanner::PageEntry>& pages) {
  // "README" stops here and is left to the scanner's rules; only "README.md" is compared with
  // paths.
  if (!reference.ends_with(".md")) return std::nullopt;
  for (std::size_t i = 0; i < pages.size(); ++i)
    if (pages[i].path == reference) return i;
  return std::nullopt;
}

std::optional<std::size_t> find_page_file(std::string_view reference, const std::vector<scanner::PageEntry>& pages) {
  if (const auto at = page_file_by_path(reference, pages)) return at;
  return scanner::resolve_page_entry(reference, pages);
}

Result<std::string> find_page(std::string_view reference, const std::vector<scanner::PageEntry>& pages,
                              PageMatch match) {
  if (const auto at = page_file_by_path(reference, pages)) return pages[*at].page_name;
  if (auto name = scanner::resolve_page_path(reference, pages)) return std::move(*name);
  // This runs before the shared-name check, so with OrNearest a close enough name is returned and
  // the several-pages error isn't reached.
  if (match == PageMatch::OrNearest) {
    auto best = fuzzy::nearest_match(fuzzy::page_candidates(pages), reference, kNearestPageDistance);
    if (best) return std::move(best->name);
  }
  // A name several pages share: say which there are.
  if (auto several = several_pages(reference, pages)) return fail(std::move(*several));
  return fail(ErrorKind::NotFound, fuzzy::page_not_found_text(reference, {}));
}

std::optional<Error> several_pages(std::string_view reference, const std::vector<scanner::PageEntry>& pages) {
  const auto several = scanner::ambiguous_matches(reference, pages);
  if (several.empty()) return std::nullopt;
  return Error::problem(ErrorKind::NotFound, fuzzy::page_not_found_text(reference, {}))
      .with_hint(several_pages_hint(reference, pages, several))
      .tagged(std::string(kSeveralPagesTag));
}

std::string name_sort_key(std::string_view name) { return text::to_lower(name); }

}  // namespace skav::graph
