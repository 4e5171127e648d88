// Small helpers for the loaders that build many records at once: work
// spread over the cores this process may run on, and huge pages for large
// fresh buffers (faulting tens of MB in 4 KB pages costs more than filling
// them).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace skav::types {

// The cores this process may run on (its affinity mask), at least 1.
unsigned usable_cores();

// Asks for huge pages over the whole 2 MB pages inside [p, p + bytes).
void prefer_huge_pages(void* p, std::size_t bytes);

// Calls fn(begin, end) over [0, n) in batches of `batch`, taken in turn by
// up to usable_cores() threads (the caller's among them); small inputs run
// on the caller's thread alone.
template <class Fn>
void parallel_batches(std::size_t n, std::size_t batch, Fn fn) {
  batch = std::max<std::size_t>(batch, 1);
  const std::size_t batches = (n + batch - 1) / batch;
  const unsigned threads = static_cast<unsigned>(std::min<std::size_t>(usable_cores(), batches / 4 + 1));
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t b; (b = next.fetch_add(1)) < batches;) fn(b * batch, std::min(n, (b + 1) * batch));
  };
  std::vector<std::thread> pool;
  for (unsigned k = 1; k < threads; ++k) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
}

}  // namespace skav::types
