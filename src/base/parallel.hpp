// Work spread over the cores this process may run on. Each call starts its
// threads and joins them before it returns, the caller's thread working
// among them; no pool lives between calls. The callers are few and coarse
// (a vault walk, a cache read, a link resolution), so a persistent pool
// would buy nothing over starting a thread, which costs microseconds
// against their milliseconds.
//
// Nothing here throws: a thread that cannot be started leaves its share
// to the threads that did (the caller's at least), and the work itself
// must not throw either, since its failures are values.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <leaf/huge_pages.hpp>

#include "base/function_ref.hpp"
#include "base/log.hpp"

namespace skav {

// The cores this process may run on (its affinity mask), at least 1.
unsigned usable_cores() noexcept;

// Advises transparent huge pages over the whole 2 MB pages inside
// [p, p + bytes): for large fresh buffers that loaders fill at once.
using leaf::prefer_huge_pages;

namespace detail {

// Runs `work` on the calling thread and on up to `extra` more threads, and
// returns once every one of them has finished. With `own_files` each extra
// thread first takes a descriptor table of its own.
void run_on_threads(unsigned extra, FunctionRef<void()> work, bool own_files = false) noexcept;

// Runs `here` on the calling thread and each of `others` on a thread of its
// own (on the calling thread afterwards when none can be started); returns
// once all have finished.
void run_beside(FunctionRef<void()> here, const FunctionRef<void()>* others, std::size_t count) noexcept;

// fn(i) for each i in [0, n) on `used` threads that each take the next
// index in turn: run(extra, work) runs work on the caller's thread and on
// `extra` more.
template <class Fn, class Run>
void take_indices(std::size_t n, std::size_t used, Fn& fn, Run&& run) noexcept {
  if (used <= 1) {
    for (std::size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  run(static_cast<unsigned>(used - 1), [&] {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) fn(i);
  });
}

// parallel_for, and with `own_files` its file-opening form.
template <class Fn>
void parallel_for_on_threads(std::size_t n, unsigned threads, Fn& fn, bool own_files) noexcept {
  take_indices(n, std::min<std::size_t>(std::max(threads, 1u), n), fn,
               [&](unsigned extra, FunctionRef<void()> work) { run_on_threads(extra, work, own_files); });
}

}  // namespace detail

// Calls fn(i) once for each i in [0, n), on at most `threads` threads (the
// caller's among them) that each take the next index in turn; fewer when
// n is smaller. threads 0 counts as 1.
template <class Fn>
void parallel_for(std::size_t n, unsigned threads, Fn&& fn) noexcept {
  detail::parallel_for_on_threads(n, threads, fn, false);
}

// parallel_for for work that opens and closes many files: each thread
// started for it has a descriptor table of its own (a copy of the
// process's), so that their opens and closes do not queue on the one lock
// of a shared table. `fn` closes what it opens and hands no descriptor to
// another thread; the caller's thread keeps the shared table.
template <class Fn>
void parallel_for_opening_files(std::size_t n, unsigned threads, Fn&& fn) noexcept {
  detail::parallel_for_on_threads(n, threads, fn, true);
}

// Threads kept for the rounds of work of one task, started before the
// first round is known so that their start overlaps what the caller does
// meanwhile (a start costs milliseconds on a busy machine). Each round runs
// on some of them and on the caller's thread, as parallel_for does. A round
// that opens files gives each crew thread in it a descriptor table of its
// own, as parallel_for_opening_files does, which the thread keeps: work of
// later rounds must not share descriptors between threads either. The
// destructor lets the threads go without waiting for them: those still
// starting end as soon as they see the crew gone.
class Crew {
 public:
  // Up to `extra` threads beside the caller's; fewer when the system
  // refuses some. The caller starts one, each thread the next, so that
  // the caller goes on at once.
  explicit Crew(unsigned extra) noexcept;
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;
  ~Crew();

  // The threads a round can run on at most, the caller's included.
  unsigned size() const noexcept { return extra_ + 1; }

  // parallel_for on at most `threads` threads of the crew.
  template <class Fn>
  void parallel_for(std::size_t n, unsigned threads, Fn&& fn, bool own_files = false) noexcept {
    detail::take_indices(n, std::min<std::size_t>({std::max(threads, 1u), size(), n}), fn,
                         [&](unsigned extra, FunctionRef<void()> work) { run(work, extra, own_files); });
  }

  // What the crew and its threads share (defined where they run).
  struct State;

 private:
  void run(FunctionRef<void()> work, unsigned extra, bool own_files) noexcept;

  unsigned extra_ = 0;
  // Shared with the threads, which outlive the crew until they see it gone.
  std::shared_ptr<State> state_;
};

// Calls fn(begin, end) over [0, n) in batches of `batch`, taken in turn by
// up to usable_cores() threads (the caller's among them); small inputs run
// on the caller's thread alone.
template <class Fn>
void parallel_batches(std::size_t n, std::size_t batch, Fn&& fn) noexcept {
  batch = std::max<std::size_t>(batch, 1);
  const std::size_t batches = (n + batch - 1) / batch;
  const unsigned threads = static_cast<unsigned>(std::min<std::size_t>(usable_cores(), batches / 4 + 1));
  parallel_for(batches, threads, [&](std::size_t b) { fn(b * batch, std::min(n, (b + 1) * batch)); });
}

// Runs a few independent tasks side by side, the first on the calling
// thread, and returns once all have finished.
template <class First, class... Rest>
void run_together(First&& first, Rest&&... rest) noexcept {
  const std::array<FunctionRef<void()>, sizeof...(Rest)> others{FunctionRef<void()>(rest)...};
  detail::run_beside(first, others.data(), others.size());
}

// A task started now, beside whatever the caller does next, and joined
// where its result is needed. wait() returns once the task has run, from
// any number of threads; when no thread could be started, the first wait()
// runs it on the waiting thread. The destructor waits too. The task logs
// where its starter's scope did, through a copy of that scope's sink: a
// task may run on after the scope has ended.
class BackgroundTask {
 public:
  explicit BackgroundTask(std::function<void()> task) noexcept;
  BackgroundTask(const BackgroundTask&) = delete;
  BackgroundTask& operator=(const BackgroundTask&) = delete;
  ~BackgroundTask();

  void wait() noexcept;

 private:
  void run() noexcept;

  std::function<void()> task_;
  LogSink log_;  // empty outside any scope
  std::thread thread_;
  std::once_flag done_;
};

}  // namespace skav
