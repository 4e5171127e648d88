// Page names compared by a 64-bit SimHash-style signature: words, word
// prefixes and three-character runs each set a few bits, and two names are
// close when few bits differ. Used by `similar`, `links --fuzzy`, the MCP
// similar tool, the viewer's page picker and the reasoning commands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace skav::main::fuzzy {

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
std::vector<FuzzyCandidate> collect_name_signatures(
    const std::vector<std::pair<std::string, std::string>>& names);

// The candidates within `max_distance` bits of the query, nearest first
// (ties keep the input order), at most `limit` of them.
std::vector<FuzzyMatch> rank_matches(const std::vector<FuzzyCandidate>& candidates,
                                     std::string_view query, std::uint32_t max_distance,
                                     std::size_t limit);

}  // namespace skav::main::fuzzy
