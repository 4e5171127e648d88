// `search`: full-text hits over the vault's current files, ranked,
// optionally restricted to a page's link neighbourhood (`near`).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "scanner/walk.hpp"
#include "search_index/index.hpp"
#include "types/results.hpp"
#include "vault/vault.hpp"

namespace skav::query {

// The response with the snapshot of an `at` load after the hits.
struct SearchResult {
  std::string query;
  std::uint64_t total_matches = 0;
  std::optional<std::string> near;
  std::optional<std::uint64_t> depth;
  std::optional<std::uint64_t> neighbourhood_size;
  std::vector<types::SearchHit> results;
  std::optional<vault::SnapshotRecord> snapshot;
};
constexpr auto json_shape(json::Of<SearchResult>) {
  return json::record<SearchResult>("SearchResult", json::field("query", &SearchResult::query),
                                    json::field("total_matches", &SearchResult::total_matches),
                                    json::field("near", &SearchResult::near).omit_if_none(),
                                    json::field("depth", &SearchResult::depth).omit_if_none(),
                                    json::field("neighbourhood_size", &SearchResult::neighbourhood_size).omit_if_none(),
                                    json::field("results", &SearchResult::results),
                                    json::field("snapshot", &SearchResult::snapshot).omit_if_none());
}

struct SearchRequest {
  std::string root;             // the vault root, canonical
  scanner::ScanOptions scan{};  // for the walk that builds a missing index
  std::string query;
  std::uint64_t context = 40;  // bytes on each side of a match; 0: no snippet
  std::uint64_t limit = 50;
  std::optional<std::string> path{};  // glob the page path must match
  bool case_sensitive = false;
  // The page whose link neighbourhood, `depth` links wide, the hits are
  // cut to; it needs a loaded vault.
  std::optional<std::string> near{};
  std::uint64_t depth = 1;
  // With verbose, the neighbourhood's figures go to `log`.
  bool verbose = false;
  vault::LogSink log{};
};

// A plain search reads only the search index (built from a walk when it is
// missing), so `loaded` may be null; `near` needs it, and a loaded vault
// gives the result its snapshot. A `near` that names no page is a usage
// error with the names it may have meant.
Result<SearchResult> search(const SearchRequest& request, const vault::LoadedVault* loaded);

// The search of a server (the web API with its palette, and MCP) over its
// open index: the command line's search, with snippets of 80 bytes and
// headings as the reader sees them. Pages that `hidden` names are left out
// before the count and the cut.
struct ServedSearchRequest {
  std::string root;  // the vault root
  std::string query;
  std::uint64_t limit = 20;  // at least 1, at most kMaxServedLimit
  // Each page gives only its first hit, so that `limit` counts pages.
  bool first_hit_per_page = false;
  std::function<bool(std::string_view page_name)> hidden{};
  // Files the asker's vault lacks: searched as if never indexed.
  std::vector<std::string> unseen{};
};
// The most hits one served search returns.
inline constexpr std::uint64_t kMaxServedLimit = 1000;
Result<types::SearchResponse> search_served(const search_index::SearchIndex& index, const ServedSearchRequest& request);

}  // namespace skav::query
