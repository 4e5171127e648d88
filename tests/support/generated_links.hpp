// The links of a generated vault of `nodes` pages: page 0 is a hub that
// every fifth page links to, the rest link to a random earlier page, and
// every third page also to a random one. Distinct pairs, no loops, in the
// order made; the same on every run.
#pragma once

#include <random>
#include <set>
#include <utility>
#include <vector>

namespace skav::testing {

inline std::vector<std::pair<int, int>> generated_links(int nodes) {
  std::mt19937 rng(7);
  std::vector<std::pair<int, int>> made, out;
  for (int i = 1; i < nodes; ++i) {
    made.push_back({i, i % 5 == 0 ? 0 : static_cast<int>(rng() % static_cast<unsigned>(i))});
    if (i % 3 == 0) made.push_back({i, static_cast<int>(rng() % static_cast<unsigned>(nodes))});
  }
  std::set<std::pair<int, int>> seen;
  for (auto [a, b] : made)
    if (a != b && seen.insert({a, b}).second) out.push_back({a, b});
  return out;
}

}  // namespace skav::testing
