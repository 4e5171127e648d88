// Finding the page a request names, the errors of a name that finds none
// (with their "did you mean" suggestions), and a page's text with its
// record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "graph/pages.hpp"
#include "vault/vault.hpp"

namespace skav::query {

// "Page not found", tagged kPageNotFoundTag, with the hint to list the
// pages or ask `skav similar` for the names close to `reference`.
Error page_not_found(std::string message, std::string_view reference);
inline constexpr std::string_view kPageNotFoundTag = "page-not-found";
// The same for a failed page resolution; one that names several pages
// (graph::kSeveralPagesTag) is kept as it is, with its hint.
Error page_not_found(Error resolution, std::string_view reference);
// The hint of a command that offers --fuzzy and was run without it.
inline constexpr std::string_view kTryFuzzyHint =
    "run `skav list` to see all pages, or use --fuzzy for approximate matching.";

// The page `reference` names in the loaded vault; page_not_found when none.
Result<std::string> resolve_page(const vault::LoadedVault& v, std::string_view reference,
                                 graph::PageMatch match = graph::PageMatch::Exact);

// A page a front has found already, through its own resolution and its
// gate: the reports that take one resolve nothing again.
struct FoundPage {
  std::string page;
  // The file (in the load's page index) when the request named it by its
  // path: of a name several files share, then that file alone counts. None
  // for a bare name, which stands for every file of the name.
  std::optional<std::size_t> file{};
};

// The page `page` that `reference` resolved to, with the file when the
// reference names one by its path ("en/Note", "README.md").
FoundPage found_by(const vault::LoadedVault& v, std::string_view reference, std::string page);

// How many names a failed `--near` suggests.
inline constexpr std::size_t kNearSuggestions = 5;

// The page `near` names, exactly as a link would resolve it; otherwise a
// usage error naming the pages that share the name, or those whose names
// contain it or are contained in it.
Result<std::string> resolve_near(const vault::LoadedVault& v, const std::string& near);

struct PageRequest {
  std::string page;
};

// A page's text as its file holds it now, with its record's name and path.
struct PageText {
  std::string content;
  std::string page;
  std::string path;
  std::uint64_t size_bytes = 0;
};
constexpr auto json_shape(json::Of<PageText>) {
  return json::record<PageText>("PageText", json::field("content", &PageText::content),
                                json::field("page", &PageText::page), json::field("path", &PageText::path),
                                json::field("size_bytes", &PageText::size_bytes));
}

// The text of the page `request.page` names; page_not_found when none, a
// failure naming the file when it cannot be read.
Result<PageText> page_text(const vault::LoadedVault& v, const PageRequest& request);

}  // namespace skav::query
