#include "base/parallel.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.hpp"

namespace skav {

unsigned usable_cores() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

// A new thread's heap grows past its first top pad a page at a time, each
// step an mprotect that stalls the other threads' faults; one large block
// taken and given back opens most of it at once.
void open_heap_room() noexcept {
  // Below the mmap threshold that main() sets, so that it comes from the heap.
  constexpr std::size_t kOpenAtOnce = std::size_t{30} << 20;
  void* volatile room = std::malloc(kOpenAtOnce);
  std::free(room);
}

}  // namespace

namespace detail {

namespace {

// Starts a thread running `task`; false when the system refuses one.
bool start(std::vector<std::thread>& threads, FunctionRef<void()> task, bool own_files = false) noexcept {
  try {
    // The thread logs where its starter does.
    threads.emplace_back([task, own_files, log = scoped_log()] {
      set_scoped_log(log);
      // Should the system refuse, the thread works on in the shared table.
      if (own_files) (void)::unshare(CLONE_FILES);
      open_heap_room();
      task();
    });
    return true;
  } catch (...) {  // std::system_error when out of threads, or no memory for one
    return false;
  }
}

}  // namespace

void run_on_threads(unsigned extra, FunctionRef<void()> work, bool own_files) noexcept {
  std::vector<std::thread> threads;
  threads.reserve(extra);
  for (unsigned k = 0; k < extra && start(threads, work, own_files); ++k) {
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

Crew::Crew(unsigned extra) noexcept {
  threads_.reserve(extra);
  for (unsigned k = 0; k < extra; ++k) {
    try {
      threads_.emplace_back([this, k, log = detail::scoped_log()] {
        detail::set_scoped_log(log);
        open_heap_room();
        serve(k);
      });
    } catch (...) {  // no more threads: the rounds run on those there are
      break;
    }
  }
}

Crew::~Crew() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void Crew::serve(unsigned index) noexcept {
  std::uint64_t seen = 0;
  bool own_table = false;
  for (;;) {
    const FunctionRef<void()>* work = nullptr;
    bool own_files = false;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stop_ || round_ != seen; });
      if (round_ == seen) return;  // stopped
      seen = round_;
      if (index >= taking_) continue;  // a round for fewer threads
      work = work_;
      own_files = own_files_;
    }
    // Should the system refuse, the thread works on in the shared table.
    if (own_files && !own_table) {
      (void)::unshare(CLONE_FILES);
      own_table = true;
    }
    (*work)();
    {
      std::lock_guard lock(mu_);
      ++finished_;
    }
    done_.notify_one();
  }
}

void Crew::run(FunctionRef<void()> work, unsigned extra, bool own_files) noexcept {
  {
    std::lock_guard lock(mu_);
    work_ = &work;
    taking_ = std::min<unsigned>(extra, static_cast<unsigned>(threads_.size()));
    finished_ = 0;
    own_files_ = own_files;
    ++round_;
  }
  wake_.notify_all();
  work();
  std::unique_lock lock(mu_);
  done_.wait(lock, [&] { return finished_ == taking_; });
  work_ = nullptr;
}

BackgroundTask::BackgroundTask(std::function<void()> task) noexcept : task_(std::move(task)) {
  if (const LogSink* scoped = detail::scoped_log()) log_ = *scoped;
  try {
    thread_ = std::thread([this] {
      open_heap_room();
      run();
    });
  } catch (...) {  // no thread: wait() runs the task
  }
}

BackgroundTask::~BackgroundTask() { wait(); }

void BackgroundTask::run() noexcept {
  // On the waiting thread too (no thread could be started), the lines go
  // to the starter's scope, and the waiter's own scope is restored after.
  const LogSink* outer = detail::scoped_log();
  detail::set_scoped_log(log_ ? &log_ : nullptr);
  task_();
  detail::set_scoped_log(outer);
}

void BackgroundTask::wait() noexcept {
  std::call_once(done_, [this] {
    if (thread_.joinable()) thread_.join();
    else run();
  });
}

}  // namespace skav
