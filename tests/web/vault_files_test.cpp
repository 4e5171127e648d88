// What other programs leave in the vault folder while the server runs: a
// FIFO named as a page, pages far down in folders, a page that is not
// UTF-8. None of them stops the server, its stop, or the rest of the vault.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/fs.hpp"
#include "base/proc/proc.hpp"
#include "support/run_skav.hpp"
#include "support/temp_dir.hpp"
#include "web/http_get.hpp"
#include "web/serve_process.hpp"

namespace skav::testing {
namespace {

namespace stdfs = std::filesystem;

// The answer to `path` once it is `want`, or the last one after a minute.
HttpReply reply_once(std::uint16_t port, const std::string& path, int want) {
  HttpReply r;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
    r = http_get(port, path);
    if (r.status == want) break;
  }
  return r;
}

// A command that would hang is ended, and then fails.
Run bounded_skav(const std::vector<std::string>& args) { return run_skav(args, {}, "", {"timeout", "60"}); }

TEST(VaultFiles, AFifoNamedAsAPageNeverHoldsUpTheWatcherOrTheStop) {
  for (const bool before_start : {true, false}) {
    SCOPED_TRACE(before_start ? "made before the start" : "made while serving");
    TempDir vault;
    vault.write("a.md", "# A\n");
    const std::string fifo = vault / "fifo.md";
    if (before_start) {
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    }
    ServeProcess serve(vault.path());
    auto port = serve.port();
    ASSERT_TRUE(port) << serve.err();
    ASSERT_TRUE(serve.wait_err("fs-watch: watching ")) << serve.err();
    if (!before_start) {
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    vault.write("b.md", "# B, written after the FIFO\n");
    EXPECT_EQ(reply_once(*port, "/b", 200).status, 200) << serve.err();
    EXPECT_EQ(http_get(*port, "/fifo").status, 404);
    serve.terminate();
    // A test timeout, not a measure of speed: a stuck stop never ends.
    EXPECT_TRUE(serve.wait_exit(std::chrono::seconds(5))) << "SIGTERM did not stop the server\n" << serve.err();
    if (!before_start) continue;
    const auto index = bounded_skav({"-d", vault.path(), "index"});
    EXPECT_EQ(index.status, 0) << index.err;
    const auto build = bounded_skav({"-d", vault.path(), "build", "-o", vault / "dist"});
    EXPECT_EQ(build.status, 0) << build.err;
  }
}

// A chain of `depth` folders named <prefix>1 .. <prefix><depth>.
std::string folders(const std::string& prefix, int depth) {
  std::string out;
  for (int i = 1; i <= depth; ++i) out += prefix + std::to_string(i) + "/";
  return out;
}

// The page's own markup draws the folders down to it, up to a bound past
// which the outer ones are left out and said to be; a build of the whole
// vault draws the same.
TEST(VaultFiles, APageFarDownInFoldersIsServedAndBuilt) {
  struct Case {
    const char* prefix;
    int depth;
    const char* note;  // empty: every folder drawn
  };
  const Case cases[] = {{"s", 10, ""},
                        {"a", 63, "… 31 outer folders not shown"},
                        {"b", 64, "… 32 outer folders not shown"},
                        {"c", 100, "… 68 outer folders not shown"}};
  TempDir vault;
  for (const Case& c : cases)
    vault.write(folders(c.prefix, c.depth) + "p.md", std::string("# deep ") + c.prefix + "\n");
  ServeProcess serve(vault.path());
  auto port = serve.port();
  ASSERT_TRUE(port) << serve.err();
  const auto build = run_skav({"-d", vault.path(), "build", "-o", vault / "dist"});
  EXPECT_EQ(build.status, 0) << build.err;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    const std::string slug = folders(c.prefix, c.depth) + "p";
    const HttpReply page = http_get(*port, "/" + slug);
    ASSERT_EQ(page.status, 200) << page.body.substr(0, 400);
    const std::string built = vault.read("dist/" + slug + "/index.html");
    for (const std::string* html : {&page.body, &built}) {
      EXPECT_NE(html->find(std::string("deep ") + c.prefix), std::string::npos);
      if (*c.note == '\0') {
        EXPECT_EQ(html->find("outer folders not shown"), std::string::npos);
        for (int i = 1; i <= c.depth; ++i)
          EXPECT_NE(html->find("<summary>" + std::string(c.prefix) + std::to_string(i) + "</summary>"),
                    std::string::npos)
              << i;
      } else {
        EXPECT_NE(html->find(c.note), std::string::npos);
        const std::string nearest = std::string("<summary>") + c.prefix + std::to_string(c.depth) + "</summary>";
        EXPECT_NE(html->find(nearest), std::string::npos);
        EXPECT_EQ(html->find(std::string("<summary>") + c.prefix + "1</summary>"), std::string::npos);
      }
    }
  }
  serve.interrupt();
  serve.wait_exit();
}

// A page that is not UTF-8 is left out with a warning naming it; outside
// changes and saves of other pages go on, and the page comes back once it
// reads. The command line still refuses such a vault, saying how to go on.
TEST(VaultFiles, APageThatIsNotUtf8IsSkippedAndTheRestKeepsUpdating) {
  TempDir vault;
  vault.write("a.md", "# A\n");
  {
    ServeProcess serve(vault.path());
    auto port = serve.port();
    ASSERT_TRUE(port) << serve.err();
    ASSERT_TRUE(serve.wait_err("fs-watch: watching ")) << serve.err();
    vault.write("bad.md", "# bad \xff\xfe\n");
    vault.write("b.md", "# B\n");
    EXPECT_EQ(reply_once(*port, "/b", 200).status, 200) << serve.err();
    EXPECT_TRUE(serve.wait_err("Warning: skipped bad.md: stream did not contain valid UTF-8\n")) << serve.err();
    proc::Command save("curl");
    save.args({"-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "PUT", "--data-binary", "# A, saved\n", "-H",
               "Content-Type: text/plain; charset=utf-8",
               "http://127.0.0.1:" + std::to_string(*port) + "/api/pages/a"});
    auto saved = save.run();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->out, "200") << serve.err();
    EXPECT_EQ(vault.read("a.md"), "# A, saved\n");
    vault.write("bad.md", "# bad no more\n");
    EXPECT_EQ(reply_once(*port, "/bad", 200).status, 200) << serve.err();
    serve.interrupt();
    serve.wait_exit();
  }
  vault.write("bad.md", "# bad \xff\xfe again\n");
  const auto index = run_skav({"-d", vault.path(), "index"});
  EXPECT_NE(index.status, 0);
  EXPECT_NE(index.err.find("Hint: convert bad.md to UTF-8, or add it to .skavignore to leave it out of the vault"),
            std::string::npos)
      << index.err;
}

// A page its reader may not read (mode 000) is passed over by the
// server's rescans with a warning naming it, as a page that is not UTF-8
// is; the rest goes on following its files, and the editor refuses the
// page instead of opening it empty. As root every file reads, so the
// server runs as "nobody" there.
TEST(VaultFiles, AnUnreadablePageIsSkippedWithAWarningAndNeverEditedEmpty) {
  TempDir vault;
  vault.write("a.md", "# A\n");
  std::vector<std::string> runner;
  if (::geteuid() == 0) {
    if (!stdfs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "running as root, and setpriv is not installed";
    runner = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    ASSERT_EQ(::chown(vault.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((vault / "a.md").c_str(), 65534, 65534), 0);
  }
  ServeProcess serve(vault.path(), {"--port", "0"}, {{"HOME", vault.path()}}, runner);
  auto port = serve.port();
  ASSERT_TRUE(port) << serve.err();
  ASSERT_TRUE(serve.wait_err("fs-watch: watching ")) << serve.err();
  const std::string compost = vault.write("Compost.md", "# Compost\n\nturned weekly\n");
  if (!runner.empty()) {
    ASSERT_EQ(::chown(compost.c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::chmod(compost.c_str(), 0), 0);
  vault.write("b.md", "# B\n");
  EXPECT_EQ(reply_once(*port, "/b", 200).status, 200) << serve.err();
  EXPECT_TRUE(serve.wait_err("Warning: skipped Compost.md: Permission denied")) << serve.err();
  EXPECT_EQ(http_get(*port, "/Compost/").status, 404);
  const HttpReply editor = http_get(*port, "/edit/Compost");
  EXPECT_NE(editor.status, 200);
  EXPECT_NE(editor.body.find("cannot open Compost.md for editing: "), std::string::npos) << editor.body;
  ASSERT_EQ(::chmod(compost.c_str(), 0644), 0);
  EXPECT_EQ(reply_once(*port, "/Compost", 200).status, 200) << serve.err();
  serve.interrupt();
  serve.wait_exit();
  EXPECT_EQ(vault.read("Compost.md"), "# Compost\n\nturned weekly\n");
}

}  // namespace
}  // namespace skav::testing
