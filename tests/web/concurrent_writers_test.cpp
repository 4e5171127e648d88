// Two processes writing one vault at once: a `serve` saving a page through
// its page API, or the server's live-editing flush writing an edited
// document, while a `skav index` of the same vault runs, round after round.
// Both go through the re-index lock, so after each round the caches agree
// with a fresh load, the page holds the whole of the last save, and every
// save has its commit.
#include <fstream>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "base/proc/proc.hpp"
#include "collab/store.hpp"
#include "engine/vault_index.hpp"
#include "support/git.hpp"
#include "support/run_skav.hpp"
#include "support/temp_dir.hpp"
#include "vault/vault.hpp"
#include "web/app.hpp"
#include "web/serve_process.hpp"
#include "web/services/live_flush.hpp"

namespace skav::testing {
namespace {

constexpr int kRounds = 100;

// Both writers work on one page, Busy, in a repository with one commit.
void seed_vault(const TempDir& vault) {
  std::ofstream(vault / "Home.md") << "# Home\n\nSee [[Busy]].\n";
  std::ofstream(vault / "Busy.md") << "# Busy\n\nround -\n";
  git(vault.path(), {"init", "-q"});
  git(vault.path(), {"add", "."});
  git(vault.path(), {"commit", "-qm", "start"});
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
  seed_vault(vault);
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

// The round's checks: the whole text on disk, one more commit, and caches
// that agree with a fresh load.
void expect_consistent(const TempDir& vault, const std::string& body, int commits) {
  std::ifstream in(vault / "Busy.md", std::ios::binary);
  ASSERT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), body);
  ASSERT_EQ(git(vault.path(), {"rev-list", "--count", "HEAD"}), std::to_string(commits) + "\n");
  const skav::testing::Run cached = run_skav({"-d", vault.path(), "check", "--format", "json"});
  const skav::testing::Run fresh = run_skav({"-d", vault.path(), "check", "--format", "json", "--no-cache"});
  ASSERT_EQ(cached.status, fresh.status);
  ASSERT_EQ(cached.out, fresh.out);
}

// The server's side is its live-editing flush: each round a client's op
// replaces the page's text in the live document, and the flush writes,
// re-indexes and commits it while `skav index` runs.
TEST(ConcurrentWriters, ALiveEditFlushAndAnIndexAtOnceKeepCachesPagesAndCommits) {
  TempDir vault;
  seed_vault(vault);
  auto loaded = vault::load({.dir = vault.path(), .no_cache = true});
  ASSERT_TRUE(loaded) << loaded.error().report();
  auto index =
      std::make_shared<const engine::VaultIndex>(std::make_shared<const vault::LoadedVault>(std::move(*loaded)));
  const auto state =
      web::make_state(std::move(index), {.theme = "default", .search = false, .passkeys = false}, nullptr);
  const collab::FlushEnv env = web::flush_env(state, nullptr);
  collab::CrdtStore& store = *state->crdt_store;
  store.register_file_path("busy", vault / "Busy.md");
  std::string text = "# Busy\n\nround -\n";
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string body = "# Busy\n\nround " + std::to_string(round) + "\n\n";
    for (int i = 0; i < 400; ++i) body += "line " + std::to_string(i) + " of round " + std::to_string(round) + "\n";
    ASSERT_TRUE(store.get_or_load("busy"));
    collab::ClientOp op;
    op.ops.push_back(collab::Splice{.pos = 0, .del = text.size(), .text = body});
    auto applied = store.apply_client_op("busy", "anonymous", op, [](collab::ServerMsg) {});
    ASSERT_TRUE(applied) << applied.error().report();
    ASSERT_EQ(*applied, collab::OpOutcome::Applied);
    text = body;
    auto indexed = std::async(std::launch::async, [&] { return run_skav({"-d", vault.path(), "index"}); });
    const std::optional<collab::FlushResult> flushed = collab::flush_page(env, "busy");
    const skav::testing::Run index = indexed.get();
    ASSERT_TRUE(flushed);
    ASSERT_TRUE(flushed->vault_root_hash) << (flushed->warnings.empty() ? "" : flushed->warnings.front());
    ASSERT_EQ(index.status, 0) << index.err;
    expect_consistent(vault, body, round + 2);
  }
}

}  // namespace
}  // namespace skav::testing
