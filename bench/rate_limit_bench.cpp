// RateLimiter::check with 10,000 client keys in its table, side by side
// with its anchor: the clock read, the lock and the hash lookup of the key
// in a table of the same shape, which any check has to pay. The medians of
// ten repetitions and their ratio are printed after the table; the target
// is a median check of at most 1 us.
//   ninja -C <build> rate_limit_bench && <build>/bench/rate_limit_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/string_map.hpp"
#include "web/layers/rate_limit.hpp"

using namespace skav;

namespace {

constexpr std::size_t kKeys = 10'000;

std::vector<std::string> addresses() {
  std::vector<std::string> out;
  out.reserve(kKeys);
  for (std::size_t i = 0; i < kKeys; ++i)
    out.push_back("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                  std::to_string(i % 256));
  return out;
}

// Keys that come back, as a steady flow of clients does: each key holds
// its 30 admissions, so every check drops nothing and refuses.
void BM_check_known_keys(benchmark::State& state) {
  const auto keys = addresses();
  web::RateLimiter limiter(30);
  for (int round = 0; round < 30; ++round)
    for (const auto& k : keys) limiter.check(k);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(limiter.check(keys[i]));
    if (++i == kKeys) i = 0;
  }
}

// The same keys, each admitted a few times only: every check appends.
void BM_check_admitted_keys(benchmark::State& state) {
  const auto keys = addresses();
  web::RateLimiter limiter(1'000'000'000);
  for (const auto& k : keys) limiter.check(k);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(limiter.check(keys[i]));
    if (++i == kKeys) i = 0;
  }
}

void BM_anchor_lookup(benchmark::State& state) {
  const auto keys = addresses();
  StringMap<std::vector<std::chrono::steady_clock::time_point>> table;
  for (const auto& k : keys) table[k].assign(30, std::chrono::steady_clock::now());
  std::mutex mu;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu);
    auto it = table.find(keys[i]);
    benchmark::DoNotOptimize(it->second.front() < now);
    if (++i == kKeys) i = 0;
  }
}

BENCHMARK(BM_check_known_keys)->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK(BM_check_admitted_keys)->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK(BM_anchor_lookup)->Repetitions(10)->ReportAggregatesOnly(true);

class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.aggregate_name == "median") medians_[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& m = reporter.medians_;
  const double anchor = m.count("BM_anchor_lookup") ? m.at("BM_anchor_lookup") : 0;
  for (const char* name : {"BM_check_known_keys", "BM_check_admitted_keys"}) {
    if (!m.count(name) || anchor <= 0) continue;
    std::printf("%s: median %.1f ns (target <= 1000 ns), %.2fx the anchor's %.1f ns\n", name, m.at(name),
                m.at(name) / anchor, anchor);
  }
  benchmark::Shutdown();
  return 0;
}
