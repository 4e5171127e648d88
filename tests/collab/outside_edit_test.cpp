// Outside changes under `skav serve` with real inotify: a clean page edited
// outside reaches its editor as one "external:fs" op and a sync; a dirty
// page edited outside keeps both sides; the server's own flush comes back
// as no outside batch.
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "base/fs/fs.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/json/json.hpp"
#include "base/proc/proc.hpp"
#include "support/temp_dir.hpp"
#include "web/serve_process.hpp"

namespace skav::testing {
namespace {

// The Node editor of outside_edit.mjs, its output gathered as it comes.
class Editor {
 public:
  Editor(std::uint16_t port, const std::string& page, int count, const std::string& typed = "") {
    proc::Command node("node");
    node.args({std::string(SKAV_SOURCE_DIR) + "/tests/collab/outside_edit.mjs", SKAV_SOURCE_DIR,
               std::to_string(port), page, std::to_string(count)});
    if (!typed.empty()) node.arg(typed);
    node.stdin_mode(proc::Stdio::Null).stdout_mode(proc::Stdio::Pipe).stderr_mode(proc::Stdio::Null);
    auto child = node.spawn();
    EXPECT_TRUE(child);
    if (!child) return;
    child_.emplace(std::move(*child));
    reader_ = std::thread([this, fd = child_->stdout_pipe().release()] {
      fs::UniqueFd owned(fd);
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        out_.append(buf, static_cast<std::size_t>(n));
        cv_.notify_all();
      }
    });
  }
  ~Editor() {
    if (child_ && !child_->wait_for(std::chrono::seconds(60))) child_->kill(SIGKILL);
    if (reader_.joinable()) reader_.join();
  }
  bool ready() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return out_.find("READY\n") != std::string::npos; });
  }
  json::Value messages() {
    if (child_) child_->wait_for(std::chrono::seconds(60));
    if (reader_.joinable()) reader_.join();
    const std::size_t at = out_.find("READY\n");
    auto v = json::from_text<json::Value>(at == std::string::npos ? "" : out_.substr(at + 6));
    EXPECT_TRUE(v) << out_;
    return v ? *v : json::Value();
  }

 private:
  std::optional<proc::Child> child_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
};

std::string field(const json::Value& m, const char* key) {
  const json::Value* f = m.find(key);
  return f && f->is_string() ? f->as_string() : "";
}

std::string types_of(const json::Value& list) {
  std::string out;
  for (const auto& m : list.as_array()) out += field(m, "type") + " ";
  return out;
}

TEST(OutsideEdits, ACleanPageFollowsTheFileByItsCanonicalPage) {
  TempDir vault;
  vault.write("Notes/My Page.md", "hello\n");
  ServeProcess serve(vault.path());
  auto port = serve.port();
  ASSERT_TRUE(port) << serve.err();
  Editor ed(*port, "notes/my-page", 3);
  ASSERT_TRUE(ed.ready());
  ASSERT_TRUE(fs::write_file_atomic(vault / "Notes/My Page.md", "hello!\n"));
  const json::Value got = ed.messages();
  ASSERT_EQ(types_of(got), "op sync external_edit ") << serve.err();
  EXPECT_EQ(field(got.as_array()[0], "user_id"), "external:fs");
  EXPECT_EQ(field(got.as_array()[1], "text"), "hello!\n");
  const json::Value* files = got.as_array()[2].find("files");
  ASSERT_TRUE(files && files->is_array());
  EXPECT_EQ(files->as_array()[0].as_string(), "Notes/My Page");
  serve.interrupt();
  serve.wait_exit();
}

TEST(OutsideEdits, ADirtyPageKeepsBothSidesAndTheFlushIsNoOutsideEdit) {
  TempDir vault;
  vault.write("p.md", "one\n\ntwo\n");
  ServeProcess serve(vault.path());
  auto port = serve.port();
  ASSERT_TRUE(port) << serve.err();
  // Four messages asked for, three expected: the flush that follows the
  // merge (after the 5 s debounce, within the editor's 20 s) must not come
  // back as an outside change.
  Editor ed(*port, "p", 4, "typed ");
  ASSERT_TRUE(ed.ready());
  ASSERT_TRUE(fs::write_file_atomic(vault / "p.md", "one\n\ntwo!\n\nthree\n"));
  const json::Value got = ed.messages();
  ASSERT_EQ(types_of(got), "op external_merge external_edit ") << serve.err();
  EXPECT_EQ(field(got.as_array()[1], "summary"), "1 paragraph added, 1 paragraph modified");
  EXPECT_EQ(fs::read_file(vault / "p.md").value_or(""), "typed one\n\ntwo!\n\nthree\n") << serve.err();
  serve.interrupt();
  serve.wait_exit();
}

}  // namespace
}  // namespace skav::testing

namespace skav::testing {
namespace {

void git(const std::string& dir, std::vector<std::string> args) {
  proc::Command c("git");
  c.cwd(dir);
  c.args(args);
  c.env("GIT_AUTHOR_NAME", "Gail").env("GIT_AUTHOR_EMAIL", "gail@example.org");
  c.env("GIT_COMMITTER_NAME", "Gail").env("GIT_COMMITTER_EMAIL", "gail@example.org");
  auto r = c.run();
  ASSERT_TRUE(r && r->status.code == 0) << (r ? r->err : "git did not start");
}

bool wait_for(ServeProcess& serve, const std::string& text) {
  for (int i = 0; i < 1200; ++i) {
    if (serve.err().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(GitPoller, ReportsTheFirstCommitFromNoneAndCanBeTurnedOff) {
  TempDir vault;
  git(vault.path(), {"init", "-q"});
  {
    ServeProcess serve(vault.path(), {"--port", "0", "--collab", "--git-poll-interval", "0"});
    ASSERT_TRUE(serve.port()) << serve.err();
    // The poller starts after the start line, so its line may follow it.
    EXPECT_TRUE(wait_for(serve, "git-poll: disabled (interval=0)\n")) << serve.err();
    serve.interrupt();
    serve.wait_exit();
  }
  ServeProcess serve(vault.path(), {"--port", "0", "--collab", "--git-poll-interval", "1s"});
  ASSERT_TRUE(serve.port()) << serve.err();
  ASSERT_TRUE(wait_for(serve, "git-poll: watching HEAD every 1s (current: (none))\n")) << serve.err();
  vault.write("a.md", "a\n");
  vault.write("b.md", "b\n");
  vault.write("c.txt", "not a page\n");
  git(vault.path(), {"add", "."});
  git(vault.path(), {"commit", "-qm", "two pages"});
  EXPECT_TRUE(wait_for(serve, "git-poll: HEAD advanced (none) \xE2\x86\x92 ")) << serve.err();
  const std::string err = serve.err();
  const std::size_t at = err.find("git-poll: HEAD advanced (none) \xE2\x86\x92 ");
  ASSERT_NE(at, std::string::npos);
  const std::string rest = err.substr(at + std::string("git-poll: HEAD advanced (none) \xE2\x86\x92 ").size());
  EXPECT_EQ(rest.substr(7, rest.find('\n') - 7), " (2 file(s) changed)") << rest;
  serve.interrupt();
  serve.wait_exit();
}

}  // namespace
}  // namespace skav::testing

namespace skav::testing {
namespace {

TEST(OutsideEdits, OnSaveHooksRunForEachChangedFileAsTheFileSystem) {
  TempDir vault;
  vault.write("a.md", "a\n");
  vault.write(".skav/hooks/on-save",
              "#!/bin/sh\nid=$(grep -o '\"id\": \"external:[a-z]*\"')\n"
              "printf '%s|%s|%s\\n' \"$SKAV_SAVED_FILE\" \"$SKAV_SAVED_PAGE\" \"$id\" >> \"$SKAV_VAULT_ROOT/seen\"\n",
              0755);
  ServeProcess serve(vault.path());
  ASSERT_TRUE(serve.port()) << serve.err();
  ASSERT_TRUE(wait_for(serve, "fs-watch: watching "));
  ASSERT_TRUE(fs::write_file_atomic(vault / "a.md", "changed\n"));
  std::string seen;
  for (int i = 0; i < 1200 && seen.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    seen = fs::read_file(vault / "seen").value_or("");
  }
  EXPECT_EQ(seen, "a.md|a|\"id\": \"external:filesystem\"\n") << serve.err();
  serve.interrupt();
  serve.wait_exit();
}

}  // namespace
}  // namespace skav::testing
