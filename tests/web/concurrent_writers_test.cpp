// Two processes writing one vault at once: a `serve` saving a page through
// its page API while a `skav index` of the same vault runs, round after
// round. Both go through the re-index lock, so after each round the caches
// agree with a fresh load, the page holds the whole of the last save, and
// every save has its commit.
#include <fstream>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "base/proc/proc.hpp"
#include "support/run_skav.hpp"
#include "support/temp_dir.hpp"
#include "web/serve_process.hpp"

namespace skav::testing {
namespace {

constexpr int kRounds = 100;

std::string git(const std::string& dir, std::vector<std::string> args) {
  proc::Command c("git");
  c.cwd(dir);
  c.args(std::move(args));
  c.env("GIT_AUTHOR_NAME", "t").env("GIT_AUTHOR_EMAIL", "t@example.org");
  c.env("GIT_COMMITTER_NAME", "t").env("GIT_COMMITTER_EMAIL", "t@example.org");
  auto r = c.run();
  EXPECT_TRUE(r && r->status.code == 0) << (r ? r->err : "git did not start");
  return r ? r->out : "";
}

int put_page(std::uint16_t port, const std::string& body_file) {
  proc::Command c("curl");
  c.args({"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "60", "-X", "PUT", "-H", "X-Create: true",
          "--data-binary", "@" + body_file, "http://127.0.0.1:" + std::to_string(port) + "/api/pages/busy"});
  auto r = c.run();
  return r && r->status.success() ? std::stoi(r->out) : -1;
}

TEST(ConcurrentWriters, AServeSaveAndAnIndexAtOnceKeepCachesPagesAndCommits) {
  TempDir vault;
  {
    std::ofstream(vault / "Home.md") << "# Home\n\nSee [[Busy]].\n";
    std::ofstream(vault / "Busy.md") << "# Busy\n\nround -\n";
  }
  git(vault.path(), {"init", "-q"});
  git(vault.path(), {"add", "."});
  git(vault.path(), {"commit", "-qm", "start"});
  ServeProcess serve(vault.path());
  const auto port = serve.port();
  ASSERT_TRUE(port) << serve.err();
  TempDir tmp;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Long enough that a torn write would show.
    std::string body = "# Busy\n\nround " + std::to_string(round) + "\n\n";
    for (int i = 0; i < 400; ++i) body += "line " + std::to_string(i) + " of round " + std::to_string(round) + "\n";
    const std::string file = tmp / "body.md";
    std::ofstream(file, std::ios::binary) << body;
    auto saved = std::async(std::launch::async, [&] { return put_page(*port, file); });
    const skav::testing::Run index = run_skav({"-d", vault.path(), "index"});
    ASSERT_EQ(saved.get(), 200) << serve.err();
    ASSERT_EQ(index.status, 0) << index.err;
    std::ifstream in(vault / "Busy.md", std::ios::binary);
    ASSERT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), body);
    ASSERT_EQ(git(vault.path(), {"rev-list", "--count", "HEAD"}), std::to_string(round + 2) + "\n");
    const skav::testing::Run cached = run_skav({"-d", vault.path(), "check", "--format", "json"});
    const skav::testing::Run fresh = run_skav({"-d", vault.path(), "check", "--format", "json", "--no-cache"});
    ASSERT_EQ(cached.status, fresh.status);
    ASSERT_EQ(cached.out, fresh.out);
  }
  serve.interrupt();
  EXPECT_TRUE(serve.wait_exit());
}

}  // namespace
}  // namespace skav::testing
