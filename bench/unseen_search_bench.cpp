// The web API's search for a reader from whom one page is hidden beside
// the same search for one who sees every page, in one run: the hidden
// page's document is left out of the ranking's figures (a relevance set
// and a match decider), so each query also finds that document and counts
// its terms. Prints "<all> <hidden> <ratio>" in calls per second.
//   unseen_search_bench <vault> <query> <hidden page path> [seconds] [threads]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "query/search.hpp"
#include "search_index/index.hpp"

using namespace skav;

namespace {

double rate(const search_index::SearchIndex& index, const query::ServedSearchRequest& request, double seconds,
            int threads) {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> calls{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        if (!query::search_served(index, request)) std::abort();
        calls.fetch_add(1, std::memory_order_relaxed);
      }
    });
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : pool) t.join();
  return static_cast<double>(calls.load()) /
         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: unseen_search_bench <vault> <query> <hidden page path> [seconds] [threads]\n");
    return 2;
  }
  const std::string root = argv[1];
  const double seconds = argc > 4 ? std::atof(argv[4]) : 5.0;
  const int threads = argc > 5 ? std::atoi(argv[5]) : 4;
  auto opened = search_index::open_existing(root);
  if (!opened || !*opened) {
    std::fprintf(stderr, "no search index in %s (run skav index)\n", root.c_str());
    return 1;
  }
  query::ServedSearchRequest all{.root = root, .query = argv[2], .limit = 20};
  query::ServedSearchRequest hidden = all;
  hidden.unseen = {argv[3]};
  const double a = rate(**opened, all, seconds, threads);
  const double h = rate(**opened, hidden, seconds, threads);
  std::printf("%.1f %.1f %.2f\n", a, h, h / a);
  return 0;
}
