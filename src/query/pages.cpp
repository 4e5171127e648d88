/*
 * Resolves a reference to a page name through the graph's page lookup, and gives a failed lookup
 * the hint and tag that callers branch on. The usual order is resolve_page, then found_by with the
 * same reference, which recovers the one file a path reference meant and the page name alone has
 * lost. page_text goes on from the resolved name to the file's text.
 */
#include "query/pages.hpp"

#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fuzzy/fuzzy.hpp"
#include "base/text/shown.hpp"
#include "base/text/text.hpp"
#include "scanner/names.hpp"
#include "vault/page_files.hpp"

namespace skav::query {

Error page_not_found(std::string message, std::string_view reference) {
  return Error::problem(ErrorKind::NotFound, std::move(message))
      .with_hint(fmt::format("run `skav list` to see all pages, or `skav similar '{}'` for the names close to it.",
                             text::for_terminal(reference)))
      .tagged(std::string(kPageNotFoundTag));
}

Error page_not_found(Error resolution, std::string_view reference) {
  // The shared-name tag must survive: the fuzzy lookup of links tells a missing name from a shared
  // one by its tag, and fills `asked` only for a missing one.
  if (resolution.tag() == graph::kSeveralPagesTag) return resolution;
  return page_not_found(resolution.message(), reference);
}

Result<std::string> resolve_page(const vault::LoadedVault& v, std::string_view reference, graph::PageMatch match) {
  auto page = graph::find_page(reference, v.page_index, match);
  if (!page) return fail(page_not_found(std::move(page.error()), reference));
  return page;
}

FoundPage found_by(const vault::LoadedVault& v, std::string_view reference, std::string page) {
  FoundPage found{std::move(page)};
  if (const auto at = graph::page_file_by_path(reference, v.page_index)) {
    found.file = at;
  } else if (reference.find('/') != std::string_view::npos) {
    const auto at = scanner::resolve_page_entry(reference, v.page_index);
    // An entry under another name than the one resolved is ignored, and the page then stands for
    // every file of its name.
    if (at && v.page_index[*at].page_name == found.page) found.file = at;
  }
  return found;
}

Result<std::string> resolve_near(const vault::LoadedVault& v, const std::string& near) {
  auto page = graph::find_page(near, v.page_index);
  if (page) return page;
  // A name several pages share: the resolution's own hint lists them.
  if (page.error().tag() == graph::kSeveralPagesTag)
    return fail(Error::problem(ErrorKind::Usage, page.error().message()).with_hint(page.error().hint()));
  std::vector<std::string> similar = fuzzy::overlapping_names(near, v.graph.pages(), kNearSuggestions);
  for (auto& s : similar) s = text::shown(s);
  return fail(ErrorKind::Usage, fuzzy::page_not_found_text(text::shown(near), similar));
}

Result<PageText> page_text(const vault::LoadedVault& v, const PageRequest& request) {
  auto page = resolve_page(v, request.page);
  if (!page) return fail(std::move(page.error()));
  for (const auto& entry : v.page_index) {
    if (entry.page_name != *page) continue;
    std::optional<std::string> content = vault::page_reader(v)(entry.path);
    if (!content) return fail(ErrorKind::Failure, "Cannot read page file: " + entry.path);
    PageText out{.content = std::move(*content), .page = *page, .path = entry.path};
    // Counts bytes, not characters, and reads out.content because *content has already been moved
    // from.
    out.size_bytes = out.content.size();
    return out;
  }
  return fail(ErrorKind::Failure, "page '" + *page + "' not in file index");
}

}  // namespace skav::query
