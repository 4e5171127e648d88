// Parses generated TVL files of 100,000 and 1,000,000 rules and reports
// rules per second on one core and how the time grows with the size.
//   ninja -C <build> tvl_parse_bench && <build>/bench/tvl_parse_bench [rules]
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>

#include "torvane/parser/parse.hpp"

namespace {

// A realistic mix: facts, labelled and automatic rules, conjunctions with
// comparisons and arithmetic, temporal literals, modal heads, priorities.
std::string generate(std::size_t rules) {
  std::string s;
  s.reserve(rules * 64);
  s += "#lang torvane\n; generated\n";
  for (std::size_t i = 0; i < rules; ++i) {
    std::string n = std::to_string(i);
    switch (i % 8) {
      case 0: s += "(given (employee e" + n + " dept" + std::to_string(i % 97) + "))\n"; break;
      case 1: s += "(given age e" + n + " " + std::to_string(20 + i % 50) + ")\n"; break;
      case 2: s += "(normally (and (employee ?x ?d) (age ?x ?a) (> ?a 30)) (senior ?x))\n"; break;
      case 3: s += "(always rule" + n + " (and (senior ?x) (not (retired ?x))) (must (review ?x)))\n"; break;
      case 4: s += "(given (during (on-call e" + n + ") 1000 2000))\n"; break;
      case 5: s += "(normally (and (salary ?x ?s) (bind ?t (* ?s 1.05))) (raise ?x ?t)) ; comment\n"; break;
      case 6: s += "(except (and (leave ?x) (past-at ?i 1700000000000)) (not (review ?x)))\n"; break;
      default: s += "(prefer rule" + std::to_string(i - 4) + " r" + std::to_string(i - 5) + ")\n"; break;
    }
  }
  return s;
}

// CPU time of this thread: on a shared machine, wall time also counts the
// time other processes held the core.
double cpu_now() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct Timing {
  double cold;  // the first parse, which also pays for touching fresh memory
  double warm;  // the best of the following runs, on memory the process already has
};

Timing time_parse(const std::string& text, std::size_t expect) {
  Timing t{0, 1e30};
  for (int run = 0; run < 4; ++run) {
    double t0 = cpu_now();
    auto theory = torvane::parser::parse(text);
    double t1 = cpu_now();
    if (!theory) {
      std::fprintf(stderr, "parse failed: %s\n", theory.error().display().c_str());
      std::exit(1);
    }
    if (theory->rule_count() + theory->superiorities().size() != expect) {
      std::fprintf(stderr, "unexpected rule count %zu\n", theory->rule_count());
      std::exit(1);
    }
    if (run == 0) t.cold = t1 - t0;
    else t.warm = std::min(t.warm, t1 - t0);
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  // Keep freed memory in the process so that the warm runs of both sizes
  // measure the parser and not the kernel handing out pages.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  std::size_t big = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  std::size_t small = big / 10;
  std::string small_text = generate(small), big_text = generate(big);
  Timing ts = time_parse(small_text, small);
  Timing tb = time_parse(big_text, big);
  std::printf("CPU time of the parsing thread; cold = first parse, warm = best of 3 more\n");
  for (auto [n, size, t] : {std::tuple{small, small_text.size(), ts}, std::tuple{big, big_text.size(), tb}})
    std::printf("%8zu statements (%5.1f MB): cold %.3f s (%.0f/s), warm %.3f s (%.0f/s)\n", n, size / 1e6, t.cold,
                n / t.cold, t.warm, n / t.warm);
  std::printf("10x statements: cold %.2fx the time, warm %.2fx\n", tb.cold / ts.cold, tb.warm / ts.warm);
  return 0;
}
