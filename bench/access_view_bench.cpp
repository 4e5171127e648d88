// viewer_for on a 10,000-page vault whose reader is denied 1,000 pages:
// the tables kept per user (what a view pays once the cache is warm)
// side by side with the walk over every page from the warm cache that the
// tables save. The ratio is printed after the table.
//   ninja -C <build> access_view_bench && <build>/bench/access_view_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "user/profile.hpp"
#include "vault/vault.hpp"
#include "web/app.hpp"
#include "web/layers/sign_in.hpp"
#include "web/services/access.hpp"
#include "web/services/session.hpp"

using namespace skav;

namespace {

// Writes a temporary vault and its policy to disk, loads it into collaborative app state and times
// two routes to one signed-in reader's access restrictions. Both benchmarks use the same fixture,
// built on first use; its constructor has to finish the pages, policy and profile before the vault
// is loaded, and makes one viewer_for call last so that timing starts warm. The reporter keeps
// each time by function name, and main turns the pair into a ratio.
struct Fixture {
  std::string root;
  std::shared_ptr<web::AppState> state;
  http::Request request;

  Fixture() {
    // mkdtemp overwrites the trailing X characters in place, so the template has to be a writable
    // array.
    char tmpl[] = "/tmp/skav-access-view-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    std::filesystem::create_directories(root + "/.skav/collab");
    std::string policy = "(given (visibility-mode mixed))\n";
    for (int i = 0; i < 10'000; ++i) {
      const std::string name = "page-" + std::to_string(i);
      std::ofstream(root + "/" + name + ".md") << "# " << name << "\n\nSee [[page-" << (i + 1) % 10'000 << "]].\n";
      // Picks page-0, page-10 and so on up to page-9990, which is 1,000 of the 10,000 pages, each
      // with a rule of its own.
      if (i % 10 == 0)
        policy += "(normally no-" + name + " (authenticated \"reader\") (not (can-read \"reader\" \"" + name +
                  "\")))\n(prefer no-" + name + " r-default-read)\n";
    }
    // The temporary stream is flushed and closed at the end of this statement, so the policy is
    // complete on disk before the load below.
    std::ofstream(root + "/.skav/collab/access.tvl") << policy;
    user::UserProfile p;
    p.id = "reader";
    p.name = "Reader";
    p.created_at = "2026-01-01T00:00:00Z";
    if (!user::save_profile(root, p)) std::abort();
    auto loaded = vault::load({.dir = root, .no_cache = true});
    if (!loaded) std::abort();
    auto shared = std::make_shared<const vault::LoadedVault>(std::move(*loaded));
    state = web::make_state(
        std::make_shared<const engine::VaultIndex>(shared),
        {.theme = "default", .collab = true, .search = false, .live_editing = false, .git = false, .passkeys = false},
        nullptr);
    // The session comes from this state's own store and names the same id as the profile and the
    // policy rules.
    request.headers.set("Cookie", "skav_session=" + state->sessions->create("reader"));
    web::viewer_for(*state, request);  // warms the cache
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_viewer_kept_tables(benchmark::State& s) {
  Fixture& f = fixture();
  for (auto _ : s) benchmark::DoNotOptimize(web::viewer_for(*f.state, f.request));
}

void BM_anchor_walk_warm_cache(benchmark::State& s) {
  Fixture& f = fixture();
  // Fetched outside the loop, so only the restrictions walk is timed.
  auto pages = f.state->access->pages(f.state->index->read());
  for (auto _ : s) benchmark::DoNotOptimize(f.state->access->control().restrictions(pages->pages, "reader"));
}

BENCHMARK(BM_viewer_kept_tables)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_anchor_walk_warm_cache)->Unit(benchmark::kMicrosecond);

class Collect : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Both benchmarks report in microseconds, so the times can be divided unconverted; a later run
    // of the same name replaces the earlier one.
    for (const Run& r : runs) t[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> t;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collect c;
  benchmark::RunSpecifiedBenchmarks(&c);
  // A benchmark filter can leave either one out, and operator[] would then insert a zero into the
  // ratio.
  if (c.t.count("BM_viewer_kept_tables") && c.t.count("BM_anchor_walk_warm_cache"))
    std::printf("viewer_for with kept tables: %.2f us, %.2e x the warm walk's %.1f us\n", c.t["BM_viewer_kept_tables"],
                c.t["BM_viewer_kept_tables"] / c.t["BM_anchor_walk_warm_cache"], c.t["BM_anchor_walk_warm_cache"]);
  benchmark::Shutdown();
  return 0;
}
