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
  for (unsigned k = 0; k < extra && start(threads, work, own_files); ++k) {}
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

struct Crew::State {
  std::mutex mu;
  std::condition_variable wake, done;
  std::uint64_t round = 0;  // rounds started
  bool stop = false;
  const FunctionRef<void()>* work = nullptr;
  unsigned taking = 0;    // crew threads the current round takes at most
  unsigned joined = 0;    // crew threads that joined it
  unsigned finished = 0;  // of those, done with it
  bool own_files = false;
};

namespace {

void serve(Crew::State& s) noexcept;

// Crew thread `index` of `extra`: starts the next one, then serves the
// rounds.
void begin_crew_thread(const std::shared_ptr<Crew::State>& state, unsigned index, unsigned extra,
                       const LogSink* log) noexcept {
  detail::set_scoped_log(log);
  if (index + 1 < extra) {
    try {
      std::thread([state, index, extra, log] { begin_crew_thread(state, index + 1, extra, log); }).detach();
    } catch (...) {  // the crew ends here
    }
  }
  open_heap_room();
  serve(*state);
}

void serve(Crew::State& s) noexcept {
  std::uint64_t seen = 0;
  bool own_table = false;
  for (;;) {
    const FunctionRef<void()>* work = nullptr;
    bool own_files = false;
    {
      std::unique_lock lock(s.mu);
      s.wake.wait(lock, [&] { return s.stop || (s.work != nullptr && s.round != seen); });
      if (s.work == nullptr || s.round == seen) return;  // the crew is gone
      seen = s.round;
      // A thread that comes late joins a round still running, as long as
      // it wants more threads: what it takes is whatever is left.
      if (s.joined >= s.taking) continue;
      ++s.joined;
      work = s.work;
      own_files = s.own_files;
    }
    // Should the system refuse, the thread works on in the shared table.
    if (own_files && !own_table) {
      (void)::unshare(CLONE_FILES);
      own_table = true;
    }
    (*work)();
    {
      std::lock_guard lock(s.mu);
      ++s.finished;
    }
    s.done.notify_one();
  }
}

}  // namespace

Crew::Crew(unsigned extra) noexcept : extra_(extra) {
  if (extra == 0) return;
  try {
    state_ = std::make_shared<State>();
    std::thread([state = state_, extra, log = detail::scoped_log()] {
      begin_crew_thread(state, 0, extra, log);
    }).detach();
  } catch (...) {  // no thread: the rounds run on the caller's
    state_.reset();
    extra_ = 0;
  }
}

Crew::~Crew() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
  }
  state_->wake.notify_all();
}

void Crew::run(FunctionRef<void()> work, unsigned extra, bool own_files) noexcept {
  if (!state_) {
    work();
    return;
  }
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    s.work = &work;
    s.taking = extra;
    s.joined = 0;
    s.finished = 0;
    s.own_files = own_files;
    ++s.round;
  }
  s.wake.notify_all();
  work();
  // Everything has been taken by now: no thread joins any more, and those
  // that did are waited for.
  std::unique_lock lock(s.mu);
  s.work = nullptr;
  s.done.wait(lock, [&] { return s.finished == s.joined; });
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
