// `skav serve` killed with SIGKILL twenty times while two Node editors
// (live-collab.mjs, tests/collab/crash_editors.mjs) type into one page,
// restarted after each kill on the same vault, the editors reconnecting to
// it. After every restart the file holds every edit the server confirmed,
// each exactly once, and no log is left pending; at the end the editors
// agree with each other and with the file, every marker typed in it once.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "base/fs/fs.hpp"
#include "base/json/json.hpp"
#include "base/proc/proc.hpp"
#include "support/child_output.hpp"
#include "support/temp_dir.hpp"
#include "web/serve_process.hpp"

namespace skav::testing {
namespace {

using namespace std::chrono_literals;

// The Node editors, told what to do on standard input; their lines
// gathered as they come.
class Editors {
 public:
  explicit Editors(unsigned seed) {
    proc::Command node("node");
    node.args({std::string(SKAV_SOURCE_DIR) + "/tests/collab/crash_editors.mjs", SKAV_SOURCE_DIR, "trace",
               std::to_string(seed)});
    node.stdin_mode(proc::Stdio::Pipe).stdout_mode(proc::Stdio::Pipe).stderr_mode(proc::Stdio::Inherit);
    auto child = node.spawn();
    EXPECT_TRUE(child) << (child ? "" : child.error().error().report());
    if (!child) return;
    child_.emplace(std::move(*child));
    out_.start(std::move(child_->stdout_pipe()));
  }
  ~Editors() {
    if (!child_) return;
    child_->stdin_pipe() = fs::UniqueFd();
    if (!child_->wait_for(30s)) child_->kill(SIGKILL);
  }
  void tell(const std::string& line) {
    const std::string text = line + "\n";
    if (child_) EXPECT_EQ(::write(child_->stdin_pipe().get(), text.data(), text.size()), ssize_t(text.size()));
  }
  // Waits (two minutes at most) until the output holds `n` lines with `kind`.
  bool wait_for(const std::string& kind, std::size_t n) {
    return out_.wait_until([&](const std::string& out) { return count(out, kind) >= n; }, 120s);
  }
  std::size_t count(const std::string& kind) const { return count(out_.text(), kind); }
  std::set<std::string> markers(const std::string& kind) const {
    std::set<std::string> found;
    const std::regex line(kind + " (<[ab][0-9]+>)\n");
    const std::string out = out_.text();
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) found.insert((*it)[1].str());
    return found;
  }
  std::string text() const { return out_.text(); }

 private:
  static std::size_t count(const std::string& out, const std::string& kind) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = out.find(kind, at)) != std::string::npos; at += kind.size()) ++n;
    return n;
  }
  std::optional<proc::Child> child_;
  OutputPump out_;
};

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

std::set<std::string> markers_in(const std::string& text) {
  std::set<std::string> found;
  const std::regex marker("<[ab][0-9]+>");
  for (std::sregex_iterator it(text.begin(), text.end(), marker), end; it != end; ++it) found.insert(it->str());
  return found;
}

bool pending_logs(const std::string& vault) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(vault + "/.skav/crdt", ec)) {
    if (e.path().extension() == ".wal" && e.file_size() > 0) return true;
  }
  return false;
}

// Every marker of `wanted` once in `text`, and none twice.
void expect_each_once(const std::string& text, const std::set<std::string>& wanted) {
  for (const std::string& m : wanted) EXPECT_EQ(occurrences(text, m), 1u) << m << " in " << text;
  for (const std::string& m : markers_in(text)) EXPECT_EQ(occurrences(text, m), 1u) << m << " twice in " << text;
}

TEST(CrashRecovery, KillNineAtAnyMomentLosesAndDoublesNoConfirmedEdit) {
  std::mt19937 rng(61);
  TempDir vault;
  vault.write("trace.md", "start\n");
  Editors editors(1000);
  int recovered = 0;
  std::optional<ServeProcess> serve;
  serve.emplace(vault.path());
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    auto port = serve->port();
    ASSERT_TRUE(port) << serve->err();
    // Both editors have their sync and the server has confirmed something
    // new before it dies: then the kill lands among live edits.
    const std::size_t acks = editors.count("ACK ");
    editors.tell("PORT " + std::to_string(*port));
    ASSERT_TRUE(editors.wait_for("SYNCED " + std::to_string(run + 1) + " ", 2)) << editors.text() << serve->err();
    ASSERT_TRUE(editors.wait_for("ACK ", acks + 1)) << serve->err();
    if (run % 4 == 3) {
      // Quiet past the flush's debounce: the kill comes during or after a
      // flush.
      editors.tell("PAUSE");
      std::this_thread::sleep_for(std::chrono::milliseconds(5000 + rng() % 1500));
      editors.tell("GO");
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 2700));
    }
    serve->kill_hard();
    serve->wait_exit();
    const std::set<std::string> confirmed = editors.markers("ACK");
    const bool had_log = pending_logs(vault.path());
    recovered += had_log;

    serve.emplace(vault.path());
    ASSERT_TRUE(serve->port()) << serve->err();
    const std::string err = serve->err();
    EXPECT_EQ(err.find("[skav] WAL recovery") != std::string::npos, had_log) << err;
    const std::string text = fs::read_file(vault / "trace.md").value_or("");
    expect_each_once(text, confirmed);
    EXPECT_EQ(occurrences(text, "start\n"), 1u) << text;
    EXPECT_FALSE(pending_logs(vault.path())) << err;
  }
  EXPECT_GT(recovered, 10) << "most runs die with a log to replay";

  // The last server stays: the editors reconnect, send what is left and
  // agree.
  editors.tell("PORT " + std::to_string(serve->port().value_or(0)));
  editors.tell("STOP");
  ASSERT_TRUE(editors.wait_for("DONE ", 1)) << editors.text();
  const std::string out = editors.text();
  auto done = json::from_text<json::Value>(out.substr(out.find("DONE ") + 5));
  ASSERT_TRUE(done) << out;
  const std::string a = done->find("a")->as_string(), b = done->find("b")->as_string();
  EXPECT_TRUE(done->find("agreed")->as_bool()) << out;
  EXPECT_EQ(a, b);
  const std::set<std::string> typed = editors.markers("SENT");
  expect_each_once(a, typed);
  EXPECT_EQ(markers_in(a), typed) << "every marker typed reaches the page";
  serve->interrupt();
  EXPECT_EQ(serve->wait_exit(), 0) << serve->err();
  EXPECT_EQ(fs::read_file(vault / "trace.md").value_or(""), a);
}

}  // namespace
}  // namespace skav::testing
