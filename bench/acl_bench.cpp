// Access decisions side by side with their anchors:
//   - a cache miss (the whole question: theory assembly, policy file and
//     profile reads, reasoning) against reason::reason_over_blocks alone on
//     the same blocks, for vaults of 100 and 10,000 pages;
//   - a cache hit against the miss;
//   - a listing of 10,000 pages, 1,000 of them hidden, from a warm cache.
// The ratios are printed after the table.
//   ninja -C <build> acl_bench && <build>/bench/acl_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "acl/acl.hpp"
#include "acl/cache.hpp"
#include "reason/vault_reasoning.hpp"

using namespace skav;
using namespace skav::acl;

namespace {

// Times access decisions on generated vaults, from bare reasoning through theory assembly and
// cache misses to cache hits and a full listing. Each vault keeps its policy on disk and its slugs
// and rule blocks in memory, with index i meaning the same page in both vectors. Benchmarks of one
// size share a vault but make their own AccessControl, so each starts with its own cache and
// primes it where a warm one is wanted. The reporter gathers times in nanoseconds and prints the
// ratios once all runs are over.
struct Vault {
  std::string root;
  std::vector<std::string> slugs;
  std::vector<std::vector<types::TvlBlock>> blocks;
  AclPages pages;

  explicit Vault(std::size_t page_count) {
    char tmpl[] = "/tmp/skav-acl-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    std::filesystem::create_directories(root + "/.skav/collab");
    std::string policy = "; bench policy\n";
    for (int u = 0; u < 20; ++u) {
      policy += "(given (role \"user-" + std::to_string(u) + "\" editor))\n";
      policy += "(given (scope \"user-" + std::to_string(u) + "\" \"team-" + std::to_string(u) + "/**\"))\n";
    }
    policy += "(given (role \"ed\" editor))\n(given (scope \"ed\" \"notes/**\"))\n(given (role \"bob\" reader))\n";
    std::ofstream(root + "/.skav/collab/access.tvl") << policy;
    // Sized once, up front, because the page list built below keeps pointers to the elements;
    // growing the vector later would leave them dangling.
    blocks.resize(page_count);
    std::vector<AclPage> list;
    for (std::size_t i = 0; i < page_count; ++i) {
      // Every tenth page is one bob may not read, its title hidden.
      bool secret = i % 10 == 0;
      // Page 0 becomes secret/p0, 1 notes/p1, 2 other/p2 and 10 secret/p10. With 100 pages that
      // makes 10 secret, 50 notes and 40 other.
      std::string slug = (secret ? "secret/p" : i % 2 ? "notes/p" : "other/p") + std::to_string(i);
      slugs.push_back(slug);
      if (secret) {
        types::TvlBlock b;
        b.source_file = slug + ".md";
        b.source_page = "p" + std::to_string(i);
        b.start_line = 3;
        b.end_line = 6;
        // The rule beats the default read permission for bob through the prefer line, and the
        // separate hidden-from fact covers the title.
        b.content = "(normally no-read (authenticated \"bob\") (not (can-read \"bob\" \"" + slug +
                    "\")))\n(prefer no-read r-default-read)\n(given (hidden-from \"bob\" \"" + slug + "\"))\n";
        blocks[i].push_back(std::move(b));
      }
    }
    // Runs after the blocks are filled and stores their addresses, so a copied Vault would still
    // point into the blocks of the one it was copied from.
    for (std::size_t i = 0; i < page_count; ++i) list.push_back(AclPage{slugs[i], slugs[i], &blocks[i]});
    pages = AclPages::of(std::move(list));
  }
  ~Vault() { std::filesystem::remove_all(root); }

  AclContext context() const {
    // Answers profile lookups from memory: bob is a reader and any other name an editor, so this
    // callback reads no file and never reports an unknown user.
    return AclContext{root, [](std::string_view user) -> Result<std::optional<AclProfile>> {
                        AclProfile p;
                        p.role = user == "bob" ? Role::reader : Role::editor;
                        return std::optional<AclProfile>(p);
                      }};
  }
};

Vault& vault(std::size_t pages) {
  // Vaults stay alive until the program exits, so the cost of generating one is paid once per
  // size. The unique_ptr keeps its address fixed, and its destructor removes the directory.
  static std::map<std::size_t, std::unique_ptr<Vault>> vaults;
  auto& v = vaults[pages];
  if (!v) v = std::make_unique<Vault>(pages);
  return *v;
}

// The question: the editor ed asks to edit a page in scope.
AclQuery question(const Vault& v) { return AclQuery{"ed", v.slugs[1], 1, Permission::edit, false}; }

void BM_ReasonOverBlocks(benchmark::State& state) {
  Vault& v = vault(state.range(0));
  // Assembled before the loop so that only reasoning is timed. Page 1 is notes/p1, inside ed's
  // scope, and its block list is empty because only multiples of ten get a rule.
  auto theory = assemble_theory(v.context(), question(v), v.blocks[1], v.slugs);
  if (!theory) return state.SkipWithError("assembly failed");
  for (auto _ : state) {
    auto r = reason::reason_over_blocks(theory->blocks);
    benchmark::DoNotOptimize(r);
  }
}

// The miss's own share: the theory made for the question, without reasoning.
void BM_AssembleTheory(benchmark::State& state) {
  Vault& v = vault(state.range(0));
  for (auto _ : state) {
    auto theory = assemble_theory(v.context(), question(v), v.blocks[1], v.slugs);
    benchmark::DoNotOptimize(theory);
  }
}

void BM_CacheMiss(benchmark::State& state) {
  Vault& v = vault(state.range(0));
  AccessControl acl(v.context());
  AclQuery q = question(v);
  for (auto _ : state) {
    // Without this, every iteration after the first could be answered from the cache. The clearing
    // itself is inside the timed loop and counts towards the miss.
    acl.cache().clear();
    AclDecision d = acl.decide(q, v.blocks[1], v.slugs);
    // A denial means the setup no longer matches the question; the run is then marked as failed
    // and the reporter leaves it out of the ratios.
    if (!d.allowed) return state.SkipWithError("denied");
  }
}

void BM_CacheHit(benchmark::State& state) {
  Vault& v = vault(state.range(0));
  AccessControl acl(v.context());
  AclQuery q = question(v);
  // Primes the new, empty cache, so that the loop below does not begin with a miss.
  acl.decide(q, v.blocks[1], v.slugs);
  for (auto _ : state) {
    AclDecision d = acl.decide(q, v.blocks[1], v.slugs);
    benchmark::DoNotOptimize(d);
  }
}

void BM_CacheGet(benchmark::State& state) {
  Vault& v = vault(state.range(0));
  AccessControl acl(v.context());
  AclQuery q = question(v);
  acl.decide(q, v.blocks[1], v.slugs);
  for (auto _ : state) {
    // Asks the cache directly, so the gap to BM_CacheHit shows what decide adds around the lookup.
    auto d = acl.cache().get(q.user, q.page, q.permission);
    benchmark::DoNotOptimize(d);
  }
}

void BM_PolicyCheck(benchmark::State& state) {
  Vault& v = vault(state.range(0));
  AclDecisionCache cache;
  // The policy file does not change between iterations, so this measures the repeated check and
  // not a reload.
  for (auto _ : state) cache.sync_policy(v.root);
}

void BM_Listing10k(benchmark::State& state) {
  Vault& v = vault(10'000);
  AccessControl acl(v.context());
  auto warm = acl.restricted_page_names(v.pages, "bob");
  // The untimed first call fills the cache and also checks the setup: one page in ten of 10,000 is
  // secret, so 1,000 names must come back.
  if (warm.size() != 1'000) return state.SkipWithError("expected 1,000 hidden pages");
  for (auto _ : state) {
    auto hidden = acl.restricted_page_names(v.pages, "bob");
    benchmark::DoNotOptimize(hidden);
  }
}

// Each Arg arrives as state.range(0) and becomes part of the run's name, as in BM_CacheMiss/100,
// which the reporter looks up by that exact text.
BENCHMARK(BM_ReasonOverBlocks)->Arg(100)->Arg(10'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AssembleTheory)->Arg(100)->Arg(10'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CacheMiss)->Arg(100)->Arg(10'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CacheHit)->Arg(100)->Arg(10'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CacheGet)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PolicyCheck)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Listing10k)->Unit(benchmark::kMillisecond);

// The console table, then each ratio against its anchor.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (!r.error_occurred) times_[r.benchmark_name()] = r.GetAdjustedRealTime() * unit_ns(r.time_unit);
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // These have to match the Arg values above; a size registered there but not listed here gets
    // no ratio.
    for (const char* n : {"100", "10000"}) {
      std::string miss = std::string("BM_CacheMiss/") + n, reason = std::string("BM_ReasonOverBlocks/") + n,
                  hit = std::string("BM_CacheHit/") + n;
      if (times_.count(miss) && times_.count(reason))
        std::printf("miss / reason_over_blocks, %s pages: %.3f (goal <= 1.2)\n", n, times_[miss] / times_[reason]);
      if (times_.count(miss) && times_.count(hit))
        std::printf("miss / hit, %s pages: %.0f (goal >= 1000)\n", n, times_[miss] / times_[hit]);
    }
    if (times_.count("BM_Listing10k"))
      std::printf("10,000-page listing, warm cache: %.2f ms (goal <= 5)\n", times_["BM_Listing10k"] / 1e6);
  }

 private:
  // Brings times to nanoseconds, since the listing is reported in milliseconds and the rest in
  // microseconds: 250 us becomes 250 * 1e3 = 250,000.
  static double unit_ns(benchmark::TimeUnit u) {
    switch (u) {
      case benchmark::kNanosecond: return 1;
      case benchmark::kMicrosecond: return 1e3;
      case benchmark::kMillisecond: return 1e6;
      default: return 1e9;
    }
  }
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
