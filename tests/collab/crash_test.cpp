// `skav serve` killed with SIGKILL while two Node editors type: at random
// moments, right after the first line of a fresh log, and in the middle of
// a flush. After the restart the page holds every confirmed marker
// exactly once and no marker twice, and no log is left pending.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "base/fs/fs.hpp"
#include "base/proc/proc.hpp"
#include "support/child_output.hpp"
#include "support/temp_dir.hpp"
#include "web/serve_process.hpp"

namespace skav::testing {
namespace {

// The Node trace, its lines gathered as they come.
class Trace {
 public:
  Trace(std::uint16_t port, unsigned seed, int pause_after) : node_(command(port, seed, pause_after)) {}
  // Waits for at least `n` confirmed markers (or gives up after a minute).
  bool wait_acks(std::size_t n) {
    return node_.out().wait_until([&](const std::string& out) { return count(out, "ACK ") >= n; });
  }
  std::set<std::string> markers(const std::string& kind) {
    const std::string out = node_.out().text();
    std::set<std::string> found;
    std::size_t at = 0;
    while ((at = out.find(kind, at)) != std::string::npos) {
      const std::size_t end = out.find('\n', at);
      if (end == std::string::npos) break;
      found.insert(out.substr(at + kind.size(), end - at - kind.size()));
      at = end;
    }
    return found;
  }
  void finish() { node_.finish(); }

 private:
  static proc::Command command(std::uint16_t port, unsigned seed, int pause_after) {
    proc::Command node("node");
    node.args({std::string(SKAV_SOURCE_DIR) + "/tests/collab/crash_trace.mjs", SKAV_SOURCE_DIR, std::to_string(port),
               "trace", std::to_string(seed), std::to_string(pause_after)});
    node.stdin_mode(proc::Stdio::Null).stderr_mode(proc::Stdio::Null);
    return node;
  }
  static std::size_t count(const std::string& out, const std::string& kind) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = out.find(kind, at)) != std::string::npos; at += kind.size()) ++n;
    return n;
  }
  PipedChild node_;
};

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

bool pending_logs(const std::string& vault) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(vault + "/.skav/crdt", ec)) {
    if (e.path().extension() == ".wal" && e.file_size() > 0) return true;
  }
  return false;
}

TEST(CrashRecovery, KillNineAtAnyMomentLosesAndDoublesNoConfirmedEdit) {
  std::mt19937 rng(61);
  int recovered = 0;
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    TempDir vault;
    vault.write("trace.md", "start\n");
    // Run 0 dies right after the first line of a new log; every fourth
    // one pauses past the debounce and dies during the flush that follows.
    const bool mid_flush = run % 4 == 3;
    const std::size_t acks_before = run == 0 ? 1 : 2 + rng() % 30;
    std::optional<ServeProcess> serve;
    serve.emplace(vault.path());
    const auto port = serve->port();
    ASSERT_TRUE(port) << serve->err();
    Trace trace(*port, 1000 + run, mid_flush ? static_cast<int>(acks_before) : -1);
    ASSERT_TRUE(trace.wait_acks(acks_before)) << serve->err();
    if (mid_flush) {
      // The flush starts once the page has been quiet for 5 s.
      std::this_thread::sleep_for(std::chrono::milliseconds(5000 + rng() % 1500));
    } else if (run != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
    }
    serve->kill_hard();
    serve->wait_exit();
    trace.finish();
    const bool had_log = pending_logs(vault.path());
    recovered += had_log;

    ServeProcess again(vault.path());
    ASSERT_TRUE(again.port()) << again.err();
    const std::string err = again.err();
    EXPECT_EQ(err.find("[skav] WAL recovery") != std::string::npos, had_log) << err;
    const std::string text = fs::read_file(vault / "trace.md").value_or("");
    for (const std::string& m : trace.markers("ACK ")) EXPECT_EQ(occurrences(text, m), 1u) << m << " in " << text;
    for (const std::string& m : trace.markers("SENT ")) EXPECT_LE(occurrences(text, m), 1u) << m << " in " << text;
    EXPECT_EQ(occurrences(text, "start\n"), 1u) << text;
    EXPECT_FALSE(pending_logs(vault.path())) << err;
    again.interrupt();
    again.wait_exit();
  }
  EXPECT_GT(recovered, 10) << "most runs die with a log to replay";
}

}  // namespace
}  // namespace skav::testing
