// The web history API's diff and page jobs on a vault with history, timed
// in process (median of the runs), for the side-by-side comparison with
// `skav diff` and `skav history page` in history_jobs_bench.sh.
// Usage: history_jobs_bench VAULT PAGE [runs]
//        history_jobs_bench VAULT PAGE --load-only              (the states alone, for a profiler)
//        history_jobs_bench VAULT PAGE --once diff|page   (one job, for hyperfine)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "history/core.hpp"
#include "history/historical_index.hpp"
#include "history/service.hpp"
#include "web/services/history_jobs.hpp"

using namespace skav;
using Clock = std::chrono::steady_clock;

namespace {

bool run_diff(const std::string& root) {
  auto r = web::history_diff_job(root, "HEAD~1", "HEAD");
  return r && r->delta;
}

bool run_page(const std::string& root, const std::string& page) {
  auto r = web::history_page_job(root, page, 50);
  return r && !r->empty();
}

double median_ms(int runs, const std::function<bool()>& job) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t = Clock::now();
    if (!job()) {
      std::fprintf(stderr, "job failed\n");
      std::exit(1);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: history_jobs_bench VAULT PAGE [runs | --once diff|page]\n");
    return 2;
  }
  const std::string root = argv[1], page = argv[2];
  if (argc > 3 && std::string(argv[3]) == "--load-only") {
    // For a profiler: the snapshot states alone, many times.
    auto repo = history::open_history(root);
    auto snaps = history::list_snapshots(*repo, history::kSnapshotListLimit);
    for (int i = 0; i < 20; ++i) (void)history::snapshot_parsed_files(root, *snaps);
    return 0;
  }
  if (argc > 4 && std::string(argv[3]) == "--once") {
    const std::string which = argv[4];
    return (which == "diff" ? run_diff(root) : run_page(root, page)) ? 0 : 1;
  }
  const int runs = argc > 3 ? std::atoi(argv[3]) : 10;
  std::printf("diff job (HEAD~1 -> HEAD): median %.1f ms\n", median_ms(runs, [&] { return run_diff(root); }));
  std::printf("page job (%s): median %.1f ms\n", page.c_str(), median_ms(runs, [&] { return run_page(root, page); }));
  // Where the page job's time goes.
  auto repo = history::open_history(root);
  auto snaps = repo ? history::list_snapshots(*repo, history::kSnapshotListLimit)
                    : decltype(history::list_snapshots(*repo, 1)){};
  if (!snaps) return 1;
  history::SnapshotStates states;
  const double load = median_ms(runs, [&] {
    states = history::snapshot_parsed_files(root, *snaps);
    return true;
  });
  const double rows = median_ms(runs, [&] { return !history::core::page_history(page, *snaps, states, 50).empty(); });
  std::printf("  of which: %zu snapshot states %.1f ms, page history over them %.1f ms\n", states.size(), load, rows);
  return 0;
}
