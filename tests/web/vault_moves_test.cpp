// Folders moved while the server runs: a folder renamed inside the vault,
// moved out of it or into it, and the vault's own folder moved away and
// replaced. The next view, the page API, the search and a save follow the
// files at once, and nothing is written that the test did not save.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/proc/proc.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "web/http_get.hpp"
#include "web/serve_process.hpp"

namespace skav::testing {
namespace {

namespace stdfs = std::filesystem;

// Every file below `root` (relative, sorted), leaving out skav's own folder.
std::vector<std::string> files_below(const std::string& root) {
  std::vector<std::string> out;
  if (!stdfs::exists(root)) return out;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    const std::string rel = stdfs::relative(it->path(), root).generic_string();
    if (rel == ".skav" || rel == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

int put_text(std::uint16_t port, const std::string& path, const std::string& body) {
  proc::Command c("curl");
  c.args({"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30", "-X", "PUT", "--data-binary", body, "-H",
          "Content-Type: text/plain; charset=utf-8", "http://127.0.0.1:" + std::to_string(port) + path});
  auto r = c.run();
  return r && r->status.success() ? std::stoi(r->out) : -1;
}

// The answer to `path` once `done` holds of it, or the last one after a
// minute.
template <class Done>
HttpReply reply_when(std::uint16_t port, const std::string& path, Done done) {
  HttpReply r;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    r = http_get(port, path);
    if (done(r)) break;
  }
  return r;
}

bool holds(const HttpReply& r, std::string_view text) { return r.body.find(text) != std::string::npos; }

// Each step moves the folder that holds the page, views it (seen once
// before, so kept), then asks the old and the new address, the page API
// and the search: every answer is the files' state right after the move.
TEST(VaultMoves, AFolderRenamedMovedOutOrInIsFollowedOnTheNextView) {
  TempDir tmp;
  const std::string vault = tmp / "vault";
  write(vault + "/Home.md", "# Home\n\nSee [[Linktest]].\n");
  write(vault + "/t/Linktest.md", "# Linktest\n\nquokka words\n");
  ServeProcess serve(vault);
  auto port = serve.port();
  ASSERT_TRUE(port) << serve.err();
  ASSERT_TRUE(serve.wait_err("fs-watch: watching ")) << serve.err();
  ASSERT_EQ(http_get(*port, "/t/linktest/").status, 200);
  ASSERT_EQ(http_get(*port, "/t/linktest/").status, 200);  // now a kept page

  struct Step {
    std::string name;
    std::string from;  // where the folder is (below the test folder)
    std::string to;
    std::string gone;  // the page address that must answer 404 ("" for none)
    std::string here;  // the one that must show the page ("" for none)
  };
  const std::vector<Step> steps = {
      {"renamed inside", "vault/t", "vault/t2", "t/linktest", "t2/linktest"},
      {"moved out", "vault/t2", "outside", "t2/linktest", ""},
      {"moved in", "outside", "vault/t3", "", "t3/linktest"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    stdfs::rename(tmp / s.from, tmp / s.to);
    if (!s.gone.empty()) {
      const HttpReply old_view = http_get(*port, "/" + s.gone + "/");
      EXPECT_EQ(old_view.status, 404);
      EXPECT_FALSE(holds(old_view, "quokka words"));
      EXPECT_EQ(http_get(*port, "/api/pages/" + s.gone).status, 404);
    }
    if (!s.here.empty()) {
      const HttpReply view = http_get(*port, "/" + s.here + "/");
      EXPECT_EQ(view.status, 200);
      EXPECT_TRUE(holds(view, "quokka words"));
      EXPECT_EQ(http_get(*port, "/api/pages/" + s.here).status, 200);
    }
    const HttpReply found = http_get(*port, "/api/search?q=quokka");
    EXPECT_EQ(found.status, 200);
    EXPECT_EQ(holds(found, "\"total_matches\":0"), s.here.empty()) << found.body;
    if (!s.here.empty()) {
      EXPECT_TRUE(holds(found, s.to.substr(6) + "/Linktest.md")) << found.body;
    }
  }
  // A save lands in the file where the page is now.
  EXPECT_EQ(put_text(*port, "/t3/linktest/", "# Linktest\n\nquokka saved\n"), 200);
  EXPECT_EQ(read(vault + "/t3/Linktest.md"), "# Linktest\n\nquokka saved\n");
  EXPECT_EQ(files_below(vault), (std::vector<std::string>{"Home.md", "t3/Linktest.md"}));
  serve.interrupt();
  EXPECT_EQ(serve.wait_exit(), 0) << serve.err();
}

// The folder above the vault moved away: every road answers the one error,
// the kept page's too. Another vault made at the old path changes nothing
// (the server serves the folder it started with) and gets nothing written;
// the vault moved back is served again and followed.
TEST(VaultMoves, AVaultWhoseFolderMovesAnswersOneErrorOnEveryRoad) {
  TempDir tmp;
  const std::string vault = tmp / "P/vault";
  write(vault + "/a.md", "# A\n\nalpaca text\n");
  write(vault + "/b.md", "# B\n\nbison text\n");
  ServeProcess serve(vault);
  auto port = serve.port();
  ASSERT_TRUE(port) << serve.err();
  ASSERT_TRUE(serve.wait_err("fs-watch: watching ")) << serve.err();
  ASSERT_EQ(http_get(*port, "/a/").status, 200);
  ASSERT_EQ(http_get(*port, "/a/").status, 200);
  const std::vector<std::string> roads = {"/a/", "/api/pages/a", "/api/search?q=alpaca", "/edit/a"};

  stdfs::rename(tmp / "P", tmp / "P2");
  for (const std::string& road : roads) {
    const HttpReply r = http_get(*port, road);
    EXPECT_EQ(r.status, 404) << road;
    EXPECT_TRUE(holds(r, "the vault folder is gone")) << road << ": " << r.body;
    EXPECT_FALSE(holds(r, "alpaca")) << road;
  }
  EXPECT_EQ(put_text(*port, "/a/", "# A\n\nwritten while gone\n"), 404);

  write(vault + "/a.md", "# A\n\nanother vault\n");
  for (const std::string& road : roads) {
    const HttpReply r = http_get(*port, road);
    EXPECT_EQ(r.status, 404) << road;
    EXPECT_TRUE(holds(r, "the vault folder was moved or replaced")) << road << ": " << r.body;
    EXPECT_FALSE(holds(r, "another vault")) << road;
  }
  EXPECT_EQ(put_text(*port, "/a/", "# A\n\nwritten to another\n"), 404);
  EXPECT_EQ(files_below(vault), std::vector<std::string>{"a.md"});
  EXPECT_EQ(read(vault + "/a.md"), "# A\n\nanother vault\n");
  EXPECT_FALSE(stdfs::exists(vault + "/.skav"));

  stdfs::remove_all(tmp / "P");
  stdfs::rename(tmp / "P2", tmp / "P");
  EXPECT_TRUE(holds(reply_when(*port, "/a/", [](const HttpReply& r) { return r.status == 200; }), "alpaca text"));
  write(vault + "/c.md", "# C\n\ncamel text\n");
  EXPECT_EQ(reply_when(*port, "/c/", [](const HttpReply& r) { return r.status == 200; }).status, 200) << serve.err();
  EXPECT_EQ(files_below(vault), (std::vector<std::string>{"a.md", "b.md", "c.md"}));
  EXPECT_EQ(read(vault + "/a.md"), "# A\n\nalpaca text\n");
  serve.interrupt();
  EXPECT_EQ(serve.wait_exit(), 0) << serve.err();
}

// A page renamed or deleted is not served on the very next view, kept as it
// was: the view waits for the watcher to take the change in.
TEST(VaultMoves, ARenamedOrDeletedPageIsNotServedOnTheNextView) {
  TempDir vault;
  vault.write("a.md", "# A\n\naardvark text\n");
  vault.write("b.md", "# B\n\nbadger text\n");
  ServeProcess serve(vault.path());
  auto port = serve.port();
  ASSERT_TRUE(port) << serve.err();
  ASSERT_TRUE(serve.wait_err("fs-watch: watching ")) << serve.err();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(http_get(*port, "/a/").status, 200);
    ASSERT_EQ(http_get(*port, "/b/").status, 200);
    stdfs::rename(vault / "a.md", vault / "a2.md");
    stdfs::remove(vault / "b.md");
    EXPECT_EQ(http_get(*port, "/a/").status, 404);
    EXPECT_EQ(http_get(*port, "/b/").status, 404);
    EXPECT_TRUE(holds(http_get(*port, "/a2/"), "aardvark text"));
    stdfs::rename(vault / "a2.md", vault / "a.md");
    vault.write("b.md", "# B\n\nbadger text\n");
  }
  serve.interrupt();
  EXPECT_EQ(serve.wait_exit(), 0) << serve.err();
}

}  // namespace
}  // namespace skav::testing
