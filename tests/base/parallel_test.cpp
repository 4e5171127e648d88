/*
 * Checks the helpers that spread work over threads: loops over indices, batches, crews reused for
 * several rounds, tasks run together and background tasks. Most loops are tested with one atomic
 * counter per index, which must end at exactly 1, so both a missed and a repeated index show. The
 * loops that open files are also tested on the descriptor table, by looking in the caller for a
 * descriptor that a worker left open.
 */
#include "base/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace skav {
namespace {

// Failures are values everywhere, so nothing here may throw.
static_assert(noexcept(parallel_for(1, 2, [](std::size_t) {})));
static_assert(noexcept(parallel_for_opening_files(1, 2, [](std::size_t) {})));
static_assert(noexcept(parallel_batches(1, 2, [](std::size_t, std::size_t) {})));
static_assert(noexcept(run_together([] {}, [] {})));
// declval names a task in an unevaluated operand, so none is started here.
static_assert(noexcept(std::declval<BackgroundTask&>().wait()));

TEST(ParallelFor, VisitsEveryIndexOnce) {
  // The sizes include no work at all, fewer indices than threads, and an odd count that doesn't
  // divide evenly.
  for (std::size_t n : {0u, 1u, 2u, 7u, 1000u, 100'003u}) {
    // Zero threads is a valid request and must still visit every index.
    for (unsigned threads : {0u, 1u, 3u, 64u}) {
      const auto seen = std::make_unique<std::atomic<int>[]>(n);
      std::atomic<std::size_t> calls{0};
      parallel_for(n, threads, [&](std::size_t i) {
        seen[i].fetch_add(1);
        calls.fetch_add(1);
      });
      EXPECT_EQ(calls.load(), n) << n << " on " << threads;
      // ASSERT stops at the first wrong index instead of reporting up to 100,003 of them.
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i].load(), 1) << i << " of " << n << " on " << threads;
    }
  }
}

TEST(ParallelFor, UsesNoMoreThreadsThanAsked) {
  std::mutex mu;
  std::vector<std::thread::id> ids;
  parallel_for(400, 3, [&](std::size_t) {
    // The body runs on several threads at once, and the vector has no locking of its own.
    std::lock_guard lock(mu);
    if (std::find(ids.begin(), ids.end(), std::this_thread::get_id()) == ids.end())
      ids.push_back(std::this_thread::get_id());
  });
  // An upper bound only, since fewer threads may end up taking all the indices.
  EXPECT_LE(ids.size(), 3u);
  // One index, or one thread: the caller's alone.
  for (auto [n, threads] : {std::pair<std::size_t, unsigned>{1, 8}, {50, 1}}) {
    const auto caller = std::this_thread::get_id();
    // A plain bool is enough because each call is expected on the calling thread.
    bool elsewhere = false;
    parallel_for(n, threads, [&](std::size_t) { elsewhere |= std::this_thread::get_id() != caller; });
    EXPECT_FALSE(elsewhere) << n;
  }
}

TEST(ParallelForOpeningFiles, VisitsEveryIndexOnce) {
  for (std::size_t n : {0u, 1u, 7u, 1000u}) {
    for (unsigned threads : {0u, 1u, 3u, 64u}) {
      const auto seen = std::make_unique<std::atomic<int>[]>(n);
      parallel_for_opening_files(n, threads, [&](std::size_t i) { seen[i].fetch_add(1); });
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i].load(), 1) << i << " of " << n << " on " << threads;
    }
  }
}

// The started threads use the descriptors open before the call (their
// table is a copy), and what they open stays out of the caller's table.
TEST(ParallelForOpeningFiles, StartedThreadsWorkInACopyOfTheTable) {
  // Opened before the loop starts, so it must appear in the started threads' copies of the table.
  const int before = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(before, 0);
  constexpr int kLeftOpen = 900;
  // The slot must be free beforehand, or finding it closed at the end would mean nothing.
  ASSERT_EQ(::fcntl(kLeftOpen, F_GETFD), -1);
  const auto caller = std::this_thread::get_id();
  std::atomic<int> on_started{0}, saw_before{0};
  parallel_for_opening_files(200, 4, [&](std::size_t) {
    // The caller lingers over its indices, leaving some to the others.
    if (std::this_thread::get_id() == caller) return std::this_thread::sleep_for(std::chrono::milliseconds(1));
    on_started.fetch_add(1);
    if (::fcntl(before, F_GETFD) != -1) saw_before.fetch_add(1);
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Leaves slot 900 open on purpose and closes only the first descriptor. If the thread shared
    // the caller's table, the slot would still be open there after the loop.
    if (fd >= 0 && ::dup2(fd, kLeftOpen) == kLeftOpen) ::close(fd);
  });
  ::close(before);
  // If the caller did all the work, the checks below would hold without testing anything.
  if (on_started.load() == 0) GTEST_SKIP() << "no thread could be started";
  EXPECT_EQ(saw_before.load(), on_started.load());
  EXPECT_EQ(::fcntl(kLeftOpen, F_GETFD), -1);
}

// Round after round on the same threads, of every size, each index once;
// a crew given no round lets its threads go.
TEST(Crew, RunsEachRoundOnItsThreads) {
  { Crew idle(3); }
  for (unsigned extra : {0u, 1u, 5u}) {
    Crew crew(extra);
    // At most the extra threads and the caller; the bound leaves room for threads that could not
    // be started.
    EXPECT_LE(crew.size(), extra + 1);
    // A round of 7 follows one of 1000, so progress left over from a larger round would show as
    // missed or repeated indices.
    for (std::size_t n : {0u, 1u, 3u, 1000u, 7u}) {
      // 64 is more than any crew here has, so a round must also cope with asking for too many.
      for (unsigned threads : {1u, 2u, 64u}) {
        const auto seen = std::make_unique<std::atomic<int>[]>(n);
        crew.parallel_for(n, threads, [&](std::size_t i) { seen[i].fetch_add(1); });
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i].load(), 1) << i << " of " << n << " on " << threads;
      }
    }
  }
}

// Rounds that share the process's descriptors, then one that opens files
// in tables of its threads' own.
TEST(Crew, ARoundThatOpensFilesKeepsThemFromTheCaller) {
  // The crew exists before the descriptor is opened, so seeing it in the first round shows that
  // its threads share the caller's table at that point.
  Crew crew(3);
  const int before = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(before, 0);
  constexpr int kLeftOpen = 901;
  ASSERT_EQ(::fcntl(kLeftOpen, F_GETFD), -1);
  const auto caller = std::this_thread::get_id();
  std::atomic<int> shared_seen{0};
  crew.parallel_for(40, 4, [&](std::size_t) {
    if (::fcntl(before, F_GETFD) != -1) shared_seen.fetch_add(1);
  });
  // All 40 calls must see it, on whichever thread they ran.
  EXPECT_EQ(shared_seen.load(), 40);
  std::atomic<int> on_crew{0};
  crew.parallel_for(
      200, 4,
      [&](std::size_t) {
        // The caller is slow on its indices so that the crew's threads get some of the 200.
        if (std::this_thread::get_id() == caller) return std::this_thread::sleep_for(std::chrono::milliseconds(1));
        on_crew.fetch_add(1);
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && ::dup2(fd, kLeftOpen) == kLeftOpen) ::close(fd);
      },
      true);
  ::close(before);
  if (on_crew.load() == 0) GTEST_SKIP() << "no thread could be started";
  EXPECT_EQ(::fcntl(kLeftOpen, F_GETFD), -1);
}

TEST(ParallelFor, NestsInsideItself) {
  std::atomic<std::size_t> sum{0};
  parallel_for(8, 4, [&](std::size_t i) { parallel_for(100, 4, [&](std::size_t j) { sum.fetch_add(i * 100 + j); }); });
  // i * 100 + j takes each value from 0 to 799 once, so the sum is 799 * 800 / 2 = 319,600; a lost
  // or repeated inner index would nearly always change it.
  EXPECT_EQ(sum.load(), 799u * 800u / 2);
}

TEST(ParallelBatches, CoverTheRangeInBoundedBatches) {
  for (std::size_t n : {0u, 1u, 63u, 64u, 65u, 10'000u}) {
    for (std::size_t batch : {0u, 1u, 64u}) {
      const auto seen = std::make_unique<std::atomic<int>[]>(n);
      // Atomic because batches on several threads may set it together.
      std::atomic<bool> oversized{false};
      parallel_batches(n, batch, [&](std::size_t begin, std::size_t end) {
        // Also catches empty batches. A batch size of 0 is held to the same bound as 1.
        if (end <= begin || end - begin > std::max<std::size_t>(batch, 1)) oversized = true;
        for (std::size_t i = begin; i < end; ++i) seen[i].fetch_add(1);
      });
      EXPECT_FALSE(oversized.load()) << n << " by " << batch;
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i].load(), 1) << i << " of " << n << " by " << batch;
    }
  }
}

TEST(RunTogether, RunsEachTaskOnceTheFirstOnTheCaller) {
  const auto caller = std::this_thread::get_id();
  std::thread::id first_on;
  std::atomic<int> a{0}, b{0}, c{0};
  run_together(
      [&] {
        first_on = std::this_thread::get_id();
        ++a;
      },
      [&] { ++b; }, [&] { ++c; });
  EXPECT_EQ(first_on, caller);
  // The weights keep the counts apart: one run each gives 1 + 10 + 100 = 111, while a second run
  // of b would give 121.
  EXPECT_EQ(a.load() + b.load() * 10 + c.load() * 100, 111);
  int alone = 0;
  run_together([&] { ++alone; });
  EXPECT_EQ(alone, 1);
}

TEST(BackgroundTask, ItsResultIsThereAfterAnyWait) {
  int result = 0;
  {
    BackgroundTask task([&] { result = 42; });
    std::atomic<int> seen{0};
    parallel_for(16, 8, [&](std::size_t) {
      task.wait();
      // result is a plain int, so these reads from several threads are sound only because wait()
      // returns after the task has written it.
      seen.fetch_add(result == 42);
    });
    EXPECT_EQ(seen.load(), 16);
  }
  // Going out of scope waits as well.
  {
    // Nobody calls wait() here; the destructor must, or the read below would race with the write.
    BackgroundTask task([&] { result = 7; });
  }
  EXPECT_EQ(result, 7);
}

}  // namespace
}  // namespace skav
