// Outside changes under `skav serve` with real inotify: a clean page edited
// outside reaches its editor as one "external:fs" op and a sync; a dirty
// page edited outside keeps both sides; the server's own flush comes back
// as no outside batch.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "base/fs/fs.hpp"
#include "base/json/json.hpp"
#include "base/proc/proc.hpp"
#include "support/child_output.hpp"
#include "support/git.hpp"
#include "support/temp_dir.hpp"
#include "user/profile.hpp"
#include "web/serve_process.hpp"

namespace skav::testing {
namespace {

// The Node editor of outside_edit.mjs, its output gathered as it comes.
class Editor {
 public:
  Editor(std::uint16_t port, const std::string& page, int count, const std::string& typed = "", int wait_ms = 20000)
      : node_(command(port, page, count, typed, wait_ms)) {}
  bool ready() {
    return node_.out().wait_until([](const std::string& out) { return out.find("READY\n") != std::string::npos; });
  }
  json::Value messages() {
    const std::string out = node_.finish();
    const std::size_t at = out.find("READY\n");
    auto v = json::from_text<json::Value>(at == std::string::npos ? "" : out.substr(at + 6));
    EXPECT_TRUE(v) << out;
    return v ? *v : json::Value();
  }

 private:
  static proc::Command command(std::uint16_t port, const std::string& page, int count, const std::string& typed,
                               int wait_ms) {
    proc::Command node("node");
    node.args({std::string(SKAV_SOURCE_DIR) + "/tests/collab/outside_edit.mjs", SKAV_SOURCE_DIR, std::to_string(port),
               page, std::to_string(count), typed, std::to_string(wait_ms)});
    node.stdin_mode(proc::Stdio::Null).stderr_mode(proc::Stdio::Null);
    return node;
  }
  PipedChild node_;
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

namespace skav::testing {
namespace {

void save_user(const std::string& vault, const std::string& id) {
  user::UserProfile p;
  p.id = id;
  p.name = id;
  p.created_at = "2026-01-01T00:00:00Z";
  ASSERT_TRUE(user::save_profile(vault, p));
}

// A page changed outside that a registered user may not edit: the log line,
// an acl_violation to every editor and the on-acl-violation hook, once for
// the batch; with no profile nothing of it.
TEST(OutsideEdits, AChangeToAPageSomeoneMayNotEditIsAnAccessViolation) {
  struct Case {
    const char* name;
    bool profiles;
    const char* types;
    const char* hook;  // what the hook saw, empty: it did not run
  };
  for (const Case& c : {Case{"profiles", true, "external_edit acl_violation ", "1|Notes/Plan\n"},
                        Case{"no profiles", false, "external_edit ", ""}}) {
    SCOPED_TRACE(c.name);
    TempDir vault;
    vault.write("Notes/Plan.md", "plan\n");
    vault.write("other.md", "other\n");
    vault.script(".skav/hooks/on-acl-violation",
                 "#!/bin/sh\nprintf '%s|%s\\n' \"$SKAV_ACL_VIOLATION_COUNT\" \"$SKAV_ACL_VIOLATION_PAGES\" >> "
                 "\"$SKAV_VAULT_ROOT/seen\"\n");
    if (c.profiles) {
      // ada administers the vault; bob is a reader, who edits nothing.
      vault.write(".skav/collab/access.tvl", "(given (role \"ada\" admin))\n");
      save_user(vault.path(), "ada");
      save_user(vault.path(), "bob");
    }
    ServeProcess serve(vault.path());
    auto port = serve.port();
    ASSERT_TRUE(port) << serve.err();
    // An editor of another page: what goes to every editor reaches it.
    Editor ed(*port, "other", 2);
    ASSERT_TRUE(ed.ready());
    ASSERT_TRUE(fs::write_file_atomic(vault / "Notes/Plan.md", "plan, changed\n"));
    const json::Value got = ed.messages();
    EXPECT_EQ(types_of(got), c.types) << serve.err();
    const std::string warning =
        "warning: ACL violation detected \xE2\x80\x94 page 'Notes/Plan' edited externally but "
        "user 'bob' is denied edit access (";
    EXPECT_EQ(serve.err().find(warning) != std::string::npos, c.profiles) << serve.err();
    EXPECT_EQ(serve.err().find("user 'ada'"), std::string::npos) << serve.err();
    if (c.profiles) {
      ASSERT_EQ(got.as_array().size(), 2u);
      EXPECT_EQ(field(got.as_array()[1], "page"), "Notes/Plan");
      EXPECT_EQ(field(got.as_array()[1], "user_id"), "bob");
    }
    // The hooks run after the messages are out: wait for what they write.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         *c.hook != '\0' && vault.read("seen") != c.hook && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(vault.read("seen"), c.hook);
    serve.interrupt();
    serve.wait_exit();
  }
}

// Two pages changed outside, each denied to two readers: four violations,
// each page named once per denied user. The watcher may split the two
// writes into batches, so the hook's runs are summed.
TEST(OutsideEdits, EveryDeniedUserOfEveryChangedPageIsAViolation) {
  TempDir vault;
  vault.write("a.md", "a\n");
  vault.write("b.md", "b\n");
  vault.script(".skav/hooks/on-acl-violation",
               "#!/bin/sh\nprintf '%s|%s\\n' \"$SKAV_ACL_VIOLATION_COUNT\" \"$SKAV_ACL_VIOLATION_PAGES\" >> "
               "\"$SKAV_VAULT_ROOT/seen\"\n");
  vault.write(".skav/collab/access.tvl", "(given (role \"ada\" admin))\n");
  for (const char* id : {"ada", "bob", "cy"}) save_user(vault.path(), id);
  ServeProcess serve(vault.path());
  ASSERT_TRUE(serve.port()) << serve.err();
  ASSERT_TRUE(fs::write_file_atomic(vault / "a.md", "a, changed\n"));
  ASSERT_TRUE(fs::write_file_atomic(vault / "b.md", "b, changed\n"));
  int count = 0;
  std::map<std::string, int> listed;
  for (int i = 0; i < 400 && count < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    count = 0;
    listed.clear();
    std::istringstream lines(vault.read("seen"));
    for (std::string line; std::getline(lines, line);) {
      const std::size_t bar = line.find('|');
      ASSERT_NE(bar, std::string::npos) << line;
      count += std::stoi(line.substr(0, bar));
      std::istringstream pages(line.substr(bar + 1));
      for (std::string page; std::getline(pages, page, ',');) ++listed[page];
    }
  }
  EXPECT_EQ(count, 4) << vault.read("seen") << serve.err();
  EXPECT_EQ(listed, (std::map<std::string, int>{{"a", 2}, {"b", 2}})) << vault.read("seen");
  for (const char* who : {"'bob'", "'cy'"})
    for (const char* page : {"'a'", "'b'"})
      EXPECT_NE(serve.err().find(std::string("page ") + page + " edited externally but user " + who), std::string::npos)
          << page << who << serve.err();
  EXPECT_EQ(serve.err().find("user 'ada'"), std::string::npos) << serve.err();
  serve.interrupt();
  serve.wait_exit();
}

void run(const std::string& dir, std::vector<std::string> argv) {
  proc::Command c(argv.front());
  c.cwd(dir);
  c.args(std::vector<std::string>(argv.begin() + 1, argv.end()));
  auto r = c.run();
  ASSERT_TRUE(r && r->status.code == 0) << argv.front() << (r ? r->err : " did not start");
}

// A clean page renamed outside (mv): its document goes and its editor is
// told of the deletion (which closes the socket), every other editor of
// both names; a dirty page deleted outside (rm): its text is kept in
// .skav/recovery first, its log goes, and a restart brings nothing back.
TEST(OutsideEdits, RenamedAndDeletedPagesLeaveTheirEditors) {
  TempDir vault;
  vault.write("a.md", "alpha\n");
  vault.write("p.md", "one\n");
  vault.write("other.md", "other\n");
  {
    ServeProcess serve(vault.path());
    auto port = serve.port();
    ASSERT_TRUE(port) << serve.err();
    Editor renamed(*port, "a", 1);
    Editor other(*port, "other", 1);
    ASSERT_TRUE(renamed.ready());
    ASSERT_TRUE(other.ready());
    run(vault.path(), {"mv", "a.md", "b.md"});
    const json::Value got = renamed.messages();
    ASSERT_EQ(types_of(got), "deleted ") << serve.err();
    EXPECT_EQ(field(got.as_array()[0], "page"), "a");
    const json::Value told = other.messages();
    ASSERT_EQ(types_of(told), "external_edit ") << serve.err();
    std::vector<std::string> files;
    for (const auto& f : told.as_array()[0].find("files")->as_array()) files.push_back(f.as_string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"a", "b"}));

    Editor dirty(*port, "p", 1, "typed ");
    ASSERT_TRUE(dirty.ready());
    run(vault.path(), {"rm", "p.md"});
    EXPECT_EQ(types_of(dirty.messages()), "deleted ") << serve.err();
    EXPECT_EQ(vault.read(".skav/recovery/p.md"), "typed one\n");
    EXPECT_EQ(vault.read(".skav/crdt/p.wal"), "");
    serve.interrupt();
    serve.wait_exit();
  }
  ServeProcess again(vault.path());
  ASSERT_TRUE(again.port()) << again.err();
  EXPECT_FALSE(std::filesystem::exists(vault / "p.md")) << again.err();
  EXPECT_EQ(vault.read("b.md"), "alpha\n");
  again.interrupt();
  again.wait_exit();
}

// A save through either page route is the server's own write: its
// editors get the saver's batch and nothing more (no outside batch, no
// snapshot without author, no external on-save hook).
TEST(OutsideEdits, ASaveComesBackAsNoOutsideChange) {
  for (const char* route : {"/p/", "/api/pages/p"}) {
    SCOPED_TRACE(route);
    TempDir vault;
    vault.write("p.md", "one\n");
    vault.script(".skav/hooks/on-save", "#!/bin/sh\ngrep -o 'external:[a-z]*' >> \"$SKAV_VAULT_ROOT/seen\"\n");
    ServeProcess serve(vault.path());
    auto port = serve.port();
    ASSERT_TRUE(port) << serve.err();
    ASSERT_TRUE(serve.wait_err("fs-watch: watching "));
    // Two messages asked for, one expected, 3 s after the save.
    Editor ed(*port, "p", 2, "", 3000);
    ASSERT_TRUE(ed.ready());
    run(vault.path(), {"curl", "-sf", "-X", "PUT", "--data-binary", "one\nsaved\n", "-H",
                       "Content-Type: text/plain; charset=utf-8", "http://localhost:" + std::to_string(*port) + route});
    const json::Value got = ed.messages();
    EXPECT_EQ(types_of(got), "op ") << serve.err();
    EXPECT_EQ(vault.read("p.md"), "one\nsaved\n");
    EXPECT_EQ(serve.err().find("fs-watch: jj snapshot"), std::string::npos) << serve.err();
    EXPECT_EQ(vault.read("seen").find("external:"), std::string::npos) << vault.read("seen");
    serve.interrupt();
    serve.wait_exit();
  }
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// HEAD moved over a commit and its revert between two checks (one pull
// from a bare repository): no files, no batch; the next real change is
// reported from the reverting commit.
TEST(GitPoller, ACommitAndItsRevertBetweenTwoChecksChangeNothing) {
  TempDir tmp;
  const std::string bare = tmp / "bare.git", vault = tmp / "vault", work = tmp / "work";
  git(tmp.path(), {"init", "-q", "--bare", "-b", "main", bare});
  git(tmp.path(), {"clone", "-q", bare, work});
  tmp.write("work/a.md", "a\n");
  git(work, {"add", "."});
  git(work, {"commit", "-qm", "start"});
  git(work, {"push", "-q", "origin", "HEAD:main"});
  git(tmp.path(), {"clone", "-q", bare, vault});
  ServeProcess serve(vault, {"--port", "0", "--collab", "--git-poll-interval", "1s"});
  ASSERT_TRUE(serve.port()) << serve.err();
  ASSERT_TRUE(serve.wait_err("git-poll: watching HEAD every 1s (current: ")) << serve.err();
  tmp.write("work/a.md", "changed\n");
  git(work, {"commit", "-qam", "change"});
  git(work, {"revert", "--no-edit", "HEAD"});
  git(work, {"push", "-q", "origin", "HEAD:main"});
  const std::string reverted = first_line(git(work, {"rev-parse", "--short=7", "HEAD"}));
  git(vault, {"pull", "-q", "--ff-only"});
  // Two checks at least pass over the revert.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  tmp.write("work/a.md", "later\n");
  git(work, {"commit", "-qam", "later"});
  git(work, {"push", "-q", "origin", "HEAD:main"});
  const std::string later = first_line(git(work, {"rev-parse", "--short=7", "HEAD"}));
  git(vault, {"pull", "-q", "--ff-only"});
  ASSERT_TRUE(serve.wait_err("git-poll: HEAD advanced ")) << serve.err();
  const std::string err = serve.err();
  const std::size_t at = err.find("git-poll: HEAD advanced ");
  EXPECT_EQ(err.substr(at, err.find('\n', at) - at),
            "git-poll: HEAD advanced " + reverted + " \xE2\x86\x92 " + later + " (1 file(s) changed)");
  serve.interrupt();
  serve.wait_exit();
}

}  // namespace
}  // namespace skav::testing
