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
    if (child_) {
      EXPECT_EQ(::write(child_->stdin_pipe().get(), text.data(), text.size()), ssize_t(text.size()));
    }
  }
  // Waits (two minutes at most) until the output holds `n` lines with `kind`.
  bool wait_for(const std::string& kind, std::size_t n) {
    return out_.wait_until([&](const std::string& out) { return count(out, kind) >= n; }, 120s);
  }
  // Waits (two minutes at most) until a whole line starting with `kind` is there.
  bool wait_for_line(const std::string& kind) {
    return out_.wait_until(
        [&](const std::string& out) {
          const std::size_t at = out.find(kind);
          return at != std::string::npos && out.find('\n', at) != std::string::npos;
        },
        120s);
  }
  std::size_t count(const std::string& kind) const { return count(out_.text(), kind); }
  std::set<std::string> markers(const std::string& kind) const {
    std::set<std::string> found;
    const std::regex line(kind + " ([ab][0-9]+)\n");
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

// The marker "a17" is the character U+4E00 + 2*17, "b17" the one after it
// (three bytes of UTF-8 each).
std::string marker_char(const std::string& name) {
  const unsigned cp = 0x4e00 + 2 * std::stoul(name.substr(1)) + (name[0] == 'b');
  return {static_cast<char>(0xe0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3f)),
          static_cast<char>(0x80 | (cp & 0x3f))};
}

std::set<std::string> markers_in(const std::string& text) {
  std::set<std::string> found;
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if ((b0 & 0xf0) != 0xe0) continue;
    const unsigned cp = ((b0 & 0x0f) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3f) << 6) |
                        (static_cast<unsigned char>(text[i + 2]) & 0x3f);
    if (cp < 0x4e00 || cp > 0x9fff) continue;
    found.insert(std::string(1, (cp - 0x4e00) % 2 ? 'b' : 'a') + std::to_string((cp - 0x4e00) / 2));
    i += 2;
  }
  return found;
}

bool pending_logs(const std::string& vault) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(vault + "/.skav/crdt", ec)) {
    if (e.path().extension() == ".wal" && e.file_size() > 0) return true;
  }
  return false;
}

// What is left of the page's first text: markers go anywhere, also into it.
std::string without_markers(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i + 2 < text.size() && !markers_in(text.substr(i, 3)).empty()) {
      i += 2;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

// Every marker of `wanted` once in `text`, and none twice.
void expect_each_once(const std::string& text, const std::set<std::string>& wanted) {
  for (const std::string& m : wanted) EXPECT_EQ(occurrences(text, marker_char(m)), 1u) << m << " in " << text;
  for (const std::string& m : markers_in(text)) {
    EXPECT_EQ(occurrences(text, marker_char(m)), 1u) << m << " twice in " << text;
  }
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
    EXPECT_EQ(without_markers(text), "start\n") << text;
    EXPECT_FALSE(pending_logs(vault.path())) << err;
  }
  EXPECT_GT(recovered, 10) << "most runs die with a log to replay";

  // The last server stays: the editors reconnect, send what is left and
  // agree.
  editors.tell("PORT " + std::to_string(serve->port().value_or(0)));
  editors.tell("STOP");
  ASSERT_TRUE(editors.wait_for_line("DONE ")) << editors.text();
  const std::string out = editors.text();
  const std::size_t from = out.find("DONE ") + 5;
  const std::string line = out.substr(from, out.find('\n', from) - from);
  auto done = json::from_text<json::Value>(line);
  ASSERT_TRUE(done) << done.error().to_error().message() << "\n" << line;
  const std::string a = done->find("a")->as_string(), b = done->find("b")->as_string();
  EXPECT_TRUE(done->find("agreed")->as_bool()) << out;
  EXPECT_EQ(a, b);
  const std::set<std::string> typed = editors.markers("SENT");
  expect_each_once(a, typed);
  EXPECT_EQ(markers_in(a), typed) << "every marker typed reaches the page";
  EXPECT_EQ(without_markers(a), "start\n");
  serve->interrupt();
  EXPECT_EQ(serve->wait_exit(), 0) << serve->err();
  // What a stop leaves in the log, the next start writes.
  serve.emplace(vault.path());
  ASSERT_TRUE(serve->port()) << serve->err();
  EXPECT_EQ(fs::read_file(vault / "trace.md").value_or(""), a);
  serve->interrupt();
  EXPECT_EQ(serve->wait_exit(), 0) << serve->err();
}

// A graceful stop (SIGTERM or SIGINT) the moment an edit is confirmed,
// with the editors still typing: once the server has ended, before any
// restart, the file holds every confirmed edit exactly once and no log is
// left for the next start to replay.
TEST(GracefulStop, AStopRightAfterTheLastOpLeavesEveryConfirmedEditInTheFile) {
  TempDir vault;
  vault.write("trace.md", "start\n");
  Editors editors(2000);
  std::optional<ServeProcess> serve;
  for (int run = 0; run < 4; ++run) {
    const bool term = run % 2 == 0;
    SCOPED_TRACE(std::string(term ? "SIGTERM" : "SIGINT") + " run " + std::to_string(run));
    serve.emplace(vault.path());
    auto port = serve->port();
    ASSERT_TRUE(port) << serve->err();
    const std::size_t acks = editors.count("ACK ");
    editors.tell("PORT " + std::to_string(*port));
    ASSERT_TRUE(editors.wait_for("SYNCED " + std::to_string(run + 1) + " ", 2)) << editors.text() << serve->err();
    ASSERT_TRUE(editors.wait_for("ACK ", acks + 5)) << serve->err();
    if (term) serve->terminate();
    else serve->interrupt();
    EXPECT_EQ(serve->wait_exit(), 0) << serve->err();
    const std::set<std::string> confirmed = editors.markers("ACK");
    const std::string text = fs::read_file(vault / "trace.md").value_or("");
    expect_each_once(text, confirmed);
    EXPECT_EQ(without_markers(text), "start\n") << text;
    EXPECT_FALSE(pending_logs(vault.path())) << serve->err();
  }
  serve.emplace(vault.path());
  ASSERT_TRUE(serve->port()) << serve->err();
  editors.tell("PORT " + std::to_string(serve->port().value_or(0)));
  editors.tell("STOP");
  ASSERT_TRUE(editors.wait_for_line("DONE ")) << editors.text();
  serve->interrupt();
  EXPECT_EQ(serve->wait_exit(), 0) << serve->err();
}

}  // namespace
}  // namespace skav::testing
