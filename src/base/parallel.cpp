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

Crew::Crew(unsigned extra) noexcept : extra_(extra) {
  if (extra == 0) return;
  try {
    first_ = std::thread([this, log = detail::scoped_log()] {
      detail::set_scoped_log(log);
      begin(0);
    });
  } catch (...) {  // no thread: the rounds run on the caller's
  }
}

Crew::~Crew() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (first_.joinable()) first_.join();
}

void Crew::begin(unsigned index) noexcept {
  std::thread next;
  if (index + 1 < extra_) {
    try {
      next = std::thread([this, index, log = detail::scoped_log()] {
        detail::set_scoped_log(log);
        begin(index + 1);
      });
    } catch (...) {  // the crew ends here
    }
  }
  open_heap_room();
  serve();
  if (next.joinable()) next.join();
}

void Crew::serve() noexcept {
  std::uint64_t seen = 0;
  bool own_table = false;
  for (;;) {
    const FunctionRef<void()>* work = nullptr;
    bool own_files = false;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stop_ || (work_ != nullptr && round_ != seen); });
      if (work_ == nullptr || round_ == seen) return;  // stopped
      seen = round_;
      // A thread that comes late joins a round still running, as long as
      // it wants more threads: what it takes is whatever is left.
      if (joined_ >= taking_) continue;
      ++joined_;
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
    taking_ = extra;
    joined_ = 0;
    finished_ = 0;
    own_files_ = own_files;
    ++round_;
  }
  wake_.notify_all();
  work();
  // Everything has been taken by now: no thread joins any more, and those
  // that did are waited for.
  std::unique_lock lock(mu_);
  work_ = nullptr;
  done_.wait(lock, [&] { return finished_ == joined_; });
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
