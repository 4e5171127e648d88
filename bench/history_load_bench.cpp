// The static build's load of an indexed vault's history, in its two
// steps: the snapshots and their states read (load without lookups), and
// the lookups of each state by page and by link target (make_lookups).
// Prints the minimum and median of each over the rounds. Build it at two
// commits and run them in turn to compare.
//
//   history_load_bench <vault> [rounds]   (default 7 rounds)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "site/history.hpp"
#include "timing.hpp"

namespace {

using skav::bench::Clock;

double ms_since(Clock::time_point t) { return skav::bench::seconds_since(t) * 1000; }

void row(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-28s %9.1f %9.1f\n", what, ms.front(), ms[ms.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: history_load_bench <vault> [rounds]\n");
    return 2;
  }
  const std::string vault = argv[1];
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  std::vector<double> load, lookups;
  std::size_t states = 0, held = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t = Clock::now();
    auto h = skav::site::BuildHistory::load(vault, false);
    load.push_back(ms_since(t));
    if (h.empty()) {
      std::fprintf(stderr, "%s has no history\n", vault.c_str());
      return 1;
    }
    t = Clock::now();
    const auto made = h.make_lookups();
    lookups.push_back(ms_since(t));
    states = made.size();
    held =
        static_cast<std::size_t>(std::count_if(made.begin(), made.end(), [](const auto& l) { return l != nullptr; }));
  }
  std::printf("%s: %zu states, %zu with lookups, %d rounds (ms min / median)\n", vault.c_str(), states, held, rounds);
  row("load without lookups", load);
  row("make_lookups", lookups);
  return 0;
}
