// What the benchmarks share: the best of several timed runs, and the
// vault they run over.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace skav::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

template <class F>
double best_of(int runs, F&& f) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    auto t = Clock::now();
    f();
    best = std::min(best, seconds_since(t));
  }
  return best;
}

// The vault named on the command line, else the default one, generated
// with bench/gen_vault.py (from `bench_dir`) when it does not exist yet;
// empty when generating fails.
inline std::string bench_vault(int argc, char** argv, const char* bench_dir) {
  std::string root = argc > 1 ? argv[1] : "/tmp/skav-scan-bench";
  struct stat st;
  if (argc <= 1 && ::stat(root.c_str(), &st) != 0) {
    std::string gen = std::string("python3 ") + bench_dir + "/gen_vault.py " + root;
    if (std::system(gen.c_str()) != 0) {
      std::fprintf(stderr, "could not generate the vault\n");
      return {};
    }
  }
  return root;
}

}  // namespace skav::bench
