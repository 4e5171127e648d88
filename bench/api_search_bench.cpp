// The search report of `skav search --json` in process: query::search over
// a vault's built index, its result written as compact JSON, called in a
// loop on `threads` threads for `seconds`. Prints the calls per second.
//   api_search_bench <vault> <query> [seconds] [threads]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.hpp"
#include "query/search.hpp"

using namespace skav;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: api_search_bench <vault> <query> [seconds] [threads]\n");
    return 2;
  }
  const std::string root = argv[1], words = argv[2];
  const double seconds = argc > 3 ? std::atof(argv[3]) : 10.0;
  const int threads = argc > 4 ? std::atoi(argv[4]) : 4;
  query::SearchRequest request;
  request.root = root;
  request.query = words;
  request.limit = 20;
  auto first = query::search(request, nullptr);
  if (!first) {
    std::fprintf(stderr, "search failed: %s\n", first.error().message().c_str());
    return 1;
  }
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> calls{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        auto r = query::search(request, nullptr);
        if (!r || !json::to_compact(*r)) std::abort();
        calls.fetch_add(1, std::memory_order_relaxed);
      }
    });
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : pool) t.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.1f\n", static_cast<double>(calls.load()) / elapsed);
  return 0;
}
