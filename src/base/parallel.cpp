#include "base/parallel.hpp"

#include <sched.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include <thread>
#include <utility>
#include <vector>

namespace skav {

unsigned usable_cores() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

void prefer_huge_heap(std::size_t grow) noexcept {
  // glibc gives each thread but the first a heap of its own: one 64 MiB
  // mapping aligned to its size, grown inside by mprotect.
  constexpr std::uintptr_t kThreadHeap = std::uintptr_t{64} << 20;
  if (grow > 0) {
    void* volatile grown = std::malloc(grow);  // volatile: not elided
    std::free(grown);
  }
  void* probe = std::malloc(1);
  if (!probe) return;
  const auto at = reinterpret_cast<std::uintptr_t>(probe);
  const auto brk_end = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  if (at < brk_end && brk_end - at < (std::uintptr_t{1} << 30)) prefer_huge_pages(probe, brk_end - at);
  else prefer_huge_pages(reinterpret_cast<const void*>(at & ~(kThreadHeap - 1)), kThreadHeap);
  std::free(probe);
}

namespace detail {

namespace {

// Starts a thread running `task`; false when the system refuses one.
bool start(std::vector<std::thread>& threads, FunctionRef<void()> task) noexcept {
  try {
    threads.emplace_back([task] {
      prefer_huge_heap();
      task();
    });
    return true;
  } catch (...) {  // std::system_error when out of threads, or no memory for one
    return false;
  }
}

}  // namespace

void run_on_threads(unsigned extra, FunctionRef<void()> work) noexcept {
  std::vector<std::thread> threads;
  threads.reserve(extra);
  for (unsigned k = 0; k < extra && start(threads, work); ++k) {
  }
  work();
  for (std::thread& t : threads) t.join();
}

void run_beside(FunctionRef<void()> here, const FunctionRef<void()>* others, std::size_t count) noexcept {
  std::vector<std::thread> threads;
  threads.reserve(count);
  std::vector<FunctionRef<void()>> left;
  left.reserve(count);
  for (std::size_t k = 0; k < count; ++k)
    if (!start(threads, others[k])) left.push_back(others[k]);
  here();
  for (const FunctionRef<void()>& task : left) task();
  for (std::thread& t : threads) t.join();
}

}  // namespace detail

BackgroundTask::BackgroundTask(std::function<void()> task) noexcept : task_(std::move(task)) {
  try {
    thread_ = std::thread([this] {
      prefer_huge_heap();
      task_();
    });
  } catch (...) {  // no thread: wait() runs the task
  }
}

BackgroundTask::~BackgroundTask() { wait(); }

void BackgroundTask::wait() noexcept {
  std::call_once(done_, [this] {
    if (thread_.joinable()) thread_.join();
    else task_();
  });
}

}  // namespace skav
