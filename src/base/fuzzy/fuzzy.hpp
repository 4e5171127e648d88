// Approximate name matching, one place for every "did you mean".
//
// Page names are compared by a 64-bit SimHash-style signature: words, word
// prefixes and three-character runs each set a few bits, and two names are
// close when few bits differ. Used by `similar`, `links --fuzzy`, the
// literal suggestions of the reasoning commands, the MCP similar tool and
// the viewer's page picker.
//
// The plainer suggestion of a page lookup that found nothing, the names
// that overlap the typed text letter case aside, lives here too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text/text.hpp"

namespace skav::fuzzy {

struct FuzzyCandidate {
  std::string name;
  std::string path;
  std::uint64_t signature = 0;
};

struct FuzzyMatch {
  std::string name;
  std::string path;
  std::uint32_t distance = 0;
  friend bool operator==(const FuzzyMatch&, const FuzzyMatch&) = default;
};

// The signature of a text; 0 for a text without letters or digits.
std::uint64_t text_signature(std::string_view text);

// One candidate per (name, path) pair, same order, signed by the name.
std::vector<FuzzyCandidate> collect_name_signatures(const std::vector<std::pair<std::string, std::string>>& names);

// The candidates of page records, anything with `page_name` and `path`
// (the loaded files, the page index), in their order.
template <class Pages>
std::vector<FuzzyCandidate> page_candidates(const Pages& pages) {
  std::vector<FuzzyCandidate> out;
  out.reserve(std::size(pages));
  for (const auto& p : pages) out.push_back({p.page_name, p.path, text_signature(p.page_name)});
  return out;
}

// The candidates within `max_distance` bits of the query, nearest first
// (ties keep the input order), at most `limit` of them.
std::vector<FuzzyMatch> rank_matches(const std::vector<FuzzyCandidate>& candidates, std::string_view query,
                                     std::uint32_t max_distance, std::size_t limit);

// The one candidate a name that found no page may stand for: the nearest
// within `max_distance` bits (ties: the first) whose signature and the
// query's share at least half the bits of the larger of the two, that is
// whose distance is at most the bits of the smaller. A short name sets few
// bits (about one a character), so any two short names lie within a fixed
// distance of each other; the shared half keeps the bound in step with the
// names' lengths. None for a query without letters or digits.
std::optional<FuzzyMatch> nearest_match(const std::vector<FuzzyCandidate>& candidates, std::string_view query,
                                        std::uint32_t max_distance);

// rank_matches over bare names: the names themselves, nearest first.
std::vector<std::string> closest_names(std::string_view query, const std::vector<std::string>& names,
                                       std::uint32_t max_distance, std::size_t limit);

// Whether one of the two texts holds the other, compared in their full
// lower-case forms; `lowered_query` is already lower-cased.
bool overlaps(std::string_view lowered_query, std::string_view name);
// The names sorted by their bytes and cut to `limit`.
std::vector<std::string> first_in_byte_order(std::vector<std::string> names, std::size_t limit);

// The names that overlap the query (see overlaps), in byte order, at most
// `limit` of them.
template <class Names>
std::vector<std::string> overlapping_names(std::string_view query, const Names& names, std::size_t limit) {
  const std::string q = text::to_lower(query);
  std::vector<std::string> kept;
  for (const auto& name : names)
    if (overlaps(q, name)) kept.emplace_back(name);
  return first_in_byte_order(std::move(kept), limit);
}

// "Page not found: '<page>'", then ". Did you mean: " and the suggestions
// joined by ", " when there are any. The caller makes both printable.
std::string page_not_found_text(std::string_view page, const std::vector<std::string>& suggestions);

}  // namespace skav::fuzzy
