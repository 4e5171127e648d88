/*
 * Checks a write-ahead log of edit batches that is kept as one file per page, working on real
 * files in temporary directories. Batches go in through append_batch and come back through replay,
 * which returns the readable batches in log order plus warnings for what it dropped. The helpers
 * make numbered batches and compare them, so a lost, reordered or altered batch shows up as a
 * mismatch. Later tests damage the log by hand, append from several threads, and kill a writing
 * process.
 */
#include "collab/wal.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/wal/wal.hpp"
#include "support/temp_dir.hpp"

namespace skav::collab {
namespace {

using testing::TempDir;

// The number goes into the text and the positions, so every batch is distinct: batch_of(1) splices
// "b1" at 1 and marks 1 to 2.
std::vector<OpEntry> batch_of(std::uint64_t i) {
  return {Splice{i, 0, "b" + std::to_string(i)}, Mark{"bold", json::Value(), i, i + 1}};
}

// Compares the serialized JSON, so equality here means the same bytes would be logged. Both
// batches must serialize, since value() is taken unchecked.
bool same(const std::vector<OpEntry>& a, const std::vector<OpEntry>& b) {
  return write_batch(a).value() == write_batch(b).value();
}

TEST(PageWal, Names) {
  EXPECT_EQ(crdt_dir("/v"), "/v/.skav/crdt");
  EXPECT_EQ(wal_file_name("notes/50%/plan"), "notes%2F50%25%2Fplan.wal");
  EXPECT_EQ(wal_path("/v/.skav/crdt", "a/b%c"), "/v/.skav/crdt/a%2Fb%25c.wal");
  // Escaping the percent sign as well as the slash keeps names reversible: without it, pages "%2F"
  // and "/" would share a file.
  for (const char* page : {"a/b%c", "notes/50%/plan", "%2F", "x.wal", "plain"}) {
    EXPECT_EQ(page_of_wal_file(wal_file_name(page)), page);
  }
  for (const char* name : {"x.WAL", "x.txt", ".wal", "x", "x.wal.tmp"}) EXPECT_FALSE(page_of_wal_file(name)) << name;
}

TEST(PageWal, AppendListReplayRemove) {
  TempDir vault;
  WalStore store(crdt_dir(vault.path()));
  ASSERT_TRUE(store.append_batch("a/b%c", {}));
  EXPECT_FALSE(std::filesystem::exists(store.dir())) << "an empty batch creates nothing";
  EXPECT_TRUE(store.list_pending().empty());

  for (std::uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(store.append_batch("a/b%c", batch_of(i)));
  auto r = store.replay("a/b%c");
  EXPECT_TRUE(r.warnings.empty());
  ASSERT_EQ(r.batches.size(), 3u);
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_TRUE(same(r.batches[i], batch_of(i)));
  // The payload is the batch's JSON line.
  std::vector<std::string> payloads;
  // Reads through the base log layer rather than the store, which pins the stored bytes, including
  // the trailing newline.
  ASSERT_TRUE(wal::read_log(wal_path(store.dir(), "a/b%c"), [&](std::string_view p) { payloads.emplace_back(p); }));
  EXPECT_EQ(payloads[0], R"([{"action":"splice","pos":0,"del":0,"text":"b0"},)"
                         R"({"action":"mark","name":"bold","value":null,"start":0,"end":1}])"
                         "\n");
  EXPECT_EQ(store.size("a/b%c"), std::filesystem::file_size(wal_path(store.dir(), "a/b%c")));
  EXPECT_EQ(store.size("none"), 0u);

  // Only non-empty files named *.wal are pending.
  vault.write(".skav/crdt/x.WAL", "x");
  vault.write(".skav/crdt/x.txt", "x");
  vault.write(".skav/crdt/.wal", "x");
  vault.write(".skav/crdt/y.wal", "");
  EXPECT_EQ(store.list_pending(), std::vector<std::string>{"a/b%c"});

  ASSERT_TRUE(store.remove("a/b%c"));
  EXPECT_FALSE(std::filesystem::exists(wal_path(store.dir(), "a/b%c")));
  EXPECT_TRUE(store.replay("a/b%c").batches.empty());
  ASSERT_TRUE(store.remove("a/b%c")) << "removing a log that is not there is fine";
  // A new log after a removal starts empty.
  ASSERT_TRUE(store.append_batch("a/b%c", batch_of(9)));
  r = store.replay("a/b%c");
  ASSERT_EQ(r.batches.size(), 1u);
  EXPECT_TRUE(same(r.batches[0], batch_of(9)));
}

TEST(PageWal, ReplaySkipsWhatDoesNotRead) {
  TempDir vault;
  WalStore store(crdt_dir(vault.path()));
  std::string log = wal::frame(write_batch(batch_of(1)).value() + "\n") + wal::frame(" \n") + wal::frame("not json\n") +
                    wal::frame("[\xff]\n") + wal::frame(write_batch(batch_of(2)).value());
  vault.write(".skav/crdt/p.wal", log + "\x01\x02\x03");
  auto r = store.replay("p");
  ASSERT_EQ(r.batches.size(), 2u);
  EXPECT_TRUE(same(r.batches[0], batch_of(1)));
  EXPECT_TRUE(same(r.batches[1], batch_of(2)));
  EXPECT_EQ(r.warnings, (std::vector<std::string>{
                            "warning: WAL replay for p: skipping line 3: expected ident at line 1 column 2",
                            "warning: WAL replay for p: dropped 3 bytes of a torn end after line 5",
                        }));

  // The next append cuts the torn end first, so it reads back.
  ASSERT_TRUE(store.append_batch("p", batch_of(3)));
  r = store.replay("p");
  EXPECT_EQ(r.batches.size(), 3u);
  EXPECT_EQ(r.warnings.size(), 1u);
}

TEST(PageWal, AppendFailsWhereTheDirectoryCannotBe) {
  TempDir vault;
  vault.write(".skav", "a file where the directory should be");
  WalStore store(crdt_dir(vault.path()));
  auto st = store.append_batch("p", batch_of(0));
  ASSERT_FALSE(st);
  // And succeeds once it can.
  std::filesystem::remove(vault / ".skav");
  // Uses the same store object, so a failed append must not leave it unusable.
  EXPECT_TRUE(store.append_batch("p", batch_of(0)));
}

// Appends from several threads to one page land whole and one after another.
TEST(PageWal, ConcurrentAppendsStayWhole) {
  TempDir vault;
  WalStore store(crdt_dir(vault.path()));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Numbers never overlap between threads (thread 2 writes 200 to 209). Order across threads
      // is not fixed, so only the count and the absence of warnings are checked.
      for (std::uint64_t i = 0; i < 10; ++i) ASSERT_TRUE(store.append_batch("p", batch_of(t * 100 + i)));
    });
  }
  for (auto& th : threads) th.join();
  auto r = store.replay("p");
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_EQ(r.batches.size(), 40u);
}

// A child appends batches and reports each one the log acknowledged; it is
// killed at some point of its run. Every acknowledged batch reads back, in
// order, and nothing torn does.
TEST(PageWal, KilledWriterLosesNoAcknowledgedBatch) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    TempDir vault;
    const std::string dir = crdt_dir(vault.path());
    int acks[2];
    ASSERT_EQ(::pipe(acks), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(acks[0]);
      WalStore store(dir);
      for (std::uint64_t i = 0;; ++i) {
        // _exit keeps the forked child from running the parent's exit handlers or flushing its
        // copied output buffers.
        if (!store.append_batch("p", batch_of(i))) ::_exit(2);
        char c = 'a';
        // The byte is sent only after the append succeeded, so the bytes in the pipe never
        // outnumber the logged batches.
        if (::write(acks[1], &c, 1) != 1) ::_exit(3);
      }
    }
    ::close(acks[1]);
    // Kill it a while after its first acknowledgement.
    std::uint64_t acked = 0;
    char buf[4096];
    // Blocks until one batch is acknowledged, so no round kills the child before it has written
    // anything.
    ASSERT_EQ(::read(acks[0], buf, 1), 1);
    acked = 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 15 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << status;
    // Acknowledgements still in the pipe outlive the child. The loop ends at end of file, which
    // needs the parent's own write end closed first.
    for (ssize_t n; (n = ::read(acks[0], buf, sizeof buf)) > 0;) acked += static_cast<std::uint64_t>(n);
    ::close(acks[0]);

    WalStore store(dir);
    auto r = store.replay("p");
    for (const auto& w : r.warnings) EXPECT_NE(w.find("dropped"), std::string::npos) << w;
    ASSERT_GE(r.batches.size(), acked);
    // The kill can land between an append and its byte: with 7 acknowledged, 7 or 8 batches may
    // read back.
    ASSERT_LE(r.batches.size(), acked + 1) << "at most the batch in flight when killed";
    for (std::uint64_t i = 0; i < r.batches.size(); ++i) ASSERT_TRUE(same(r.batches[i], batch_of(i))) << i;
  }
}

}  // namespace
}  // namespace skav::collab
