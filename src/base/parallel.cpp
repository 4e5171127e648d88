#include "base/parallel.hpp"

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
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

// Workers build hundreds of MB of small nodes (records, search postings),
// and faulting them in 4 KB pages, and the TLB misses on them, cost a
// quarter of their time: their heaps ask for transparent huge pages
// instead. Only a hint; nothing fails.
#if defined(__GLIBC__) && UINTPTR_MAX == UINT64_MAX
constexpr std::uintptr_t kHugePage = std::uintptr_t{1} << 21;
// Where the main heap began, near enough: what lies below is the program's.
const std::uintptr_t main_heap_start = reinterpret_cast<std::uintptr_t>(::sbrk(0));
#endif

// The calling thread's heap. glibc gives each other thread's arena 64 MB
// heaps aligned to their size, and marks their chunks in the size word.
void prefer_huge_heap() noexcept {
#if defined(__GLIBC__) && UINTPTR_MAX == UINT64_MAX
  constexpr std::uintptr_t kArenaHeap = std::uintptr_t{64} << 20;
  constexpr std::size_t kNotMainArena = 4;
  // Below the mmap threshold that main() sets, so that it comes from the heap.
  constexpr std::size_t kOpenAtOnce = std::size_t{30} << 20;
  void* p = std::malloc(1);
  if (p == nullptr) return;
  std::size_t size_word = 0;
  std::memcpy(&size_word, static_cast<const char*>(p) - sizeof size_word, sizeof size_word);
  std::free(p);
  if ((size_word & kNotMainArena) != 0) {
    ::madvise(reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(p) & ~(kArenaHeap - 1)), kArenaHeap,
              MADV_HUGEPAGE);
    // Such a heap grows past its first top pad a page at a time, each step
    // an mprotect, and a mapping that grows by pages never holds a whole
    // huge page; one large block taken and given back opens most of it at
    // once (glibc keeps it open, and its pages untouched, once trimmed).
    void* volatile room = std::malloc(kOpenAtOnce);
    std::free(room);
    return;
  }
  // The main heap grows by brk, each step a mapping of its own: what it
  // holds so far (with the room the top pad leaves unwritten) is advised.
  const std::uintptr_t begin = (main_heap_start + kHugePage - 1) & ~(kHugePage - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(::sbrk(0)) & ~(kHugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

}  // namespace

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
  prefer_huge_heap();
  for (unsigned k = 0; k < extra && start(threads, work); ++k) {
  }
  work();
  for (std::thread& t : threads) t.join();
}

void run_beside(FunctionRef<void()> here, const FunctionRef<void()>* others, std::size_t count) noexcept {
  std::vector<std::thread> threads;
  threads.reserve(count);
  prefer_huge_heap();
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
