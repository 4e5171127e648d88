#include "base/parallel.hpp"

#include <sched.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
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

namespace {

#if defined(__GLIBC__) && UINTPTR_MAX == UINT64_MAX
// glibc gives each thread's arena but the main one heaps of this size,
// aligned to it, and marks their chunks in the size word.
constexpr std::size_t kArenaHeap = std::size_t{64} << 20;

// The heap of the calling thread's arena, when it has one of these.
std::optional<std::uintptr_t> own_arena_heap() noexcept {
  constexpr std::size_t kNotMainArena = 4;
  void* p = std::malloc(1);
  if (p == nullptr) return std::nullopt;
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  std::size_t size_word = 0;
  std::memcpy(&size_word, reinterpret_cast<const void*>(at - sizeof size_word), sizeof size_word);
  std::free(p);
  if ((size_word & kNotMainArena) == 0) return std::nullopt;
  return at & ~(std::uintptr_t{kArenaHeap} - 1);
}
#endif

// Such a heap grows past its first top pad a page at a time, each step an
// mprotect that stalls the other threads' faults; one large block taken
// and given back opens most of it at once (glibc keeps it open, its pages
// untouched, once trimmed).
void open_heap_room() noexcept {
#if defined(__GLIBC__) && UINTPTR_MAX == UINT64_MAX
  // Below the mmap threshold that main() sets, so that it comes from the heap.
  constexpr std::size_t kOpenAtOnce = std::size_t{30} << 20;
  if (!own_arena_heap()) return;
  void* volatile room = std::malloc(kOpenAtOnce);
  std::free(room);
#endif
}

}  // namespace

void prefer_huge_heap() noexcept {
#if defined(__GLIBC__) && UINTPTR_MAX == UINT64_MAX
  // Asked once per heap, so a loop may ask per item: an arena that fills
  // its heap goes on in a new one, which is advised when first seen here.
  thread_local std::uintptr_t advised = 0;
  if (auto heap = own_arena_heap(); heap && *heap != advised) {
    ::madvise(reinterpret_cast<void*>(*heap), kArenaHeap, MADV_HUGEPAGE);
    advised = *heap;
  }
#endif
}

void prefer_huge_main_heap(std::size_t grow) noexcept {
#if defined(__GLIBC__) && UINTPTR_MAX == UINT64_MAX
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(std::max<std::size_t>(grow, std::size_t{64} << 20)));
  if (grow > 0) {
    void* volatile grown = std::malloc(grow);  // volatile: not elided
    std::free(grown);
  }
  void* probe = std::malloc(1);
  if (probe == nullptr) return;
  const auto at = reinterpret_cast<std::uintptr_t>(probe);
  const auto brk_end = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  if (at < brk_end && brk_end - at < (std::uintptr_t{1} << 30)) prefer_huge_pages(probe, brk_end - at);
  std::free(probe);
#else
  (void)grow;
#endif
}

namespace detail {

namespace {

// Starts a thread running `task`; false when the system refuses one.
bool start(std::vector<std::thread>& threads, FunctionRef<void()> task) noexcept {
  try {
    threads.emplace_back([task] {
      open_heap_room();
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
      open_heap_room();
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
