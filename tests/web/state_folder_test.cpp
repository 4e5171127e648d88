// The server's writers into `.skav` keep it out of the user's git as the
// commands do: whichever of them makes the folder first, `git status` and
// `git add -A` list none of it.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/proc/proc.hpp"
#include "collab/wal.hpp"
#include "commands/vault_fixture.hpp"
#include "engine/vault_index.hpp"
#include "serve_process.hpp"
#include "support/git.hpp"
#include "user/profile.hpp"
#include "user/server_key.hpp"
#include "vault/vault.hpp"
#include "web/app.hpp"
#include "web/app_state.hpp"
#include "web/services/comments.hpp"

namespace skav::testing {
namespace {

using namespace std::chrono_literals;

// The live-editing state over the vault, its edit log writing one page's
// sequence.
void log_an_edit(const Vault& v) {
  // no_cache keeps the load itself from making `.skav`; otherwise the edit log would not be the
  // folder's first writer, and the check below would fail.
  auto loaded = vault::load({.dir = v.root(), .no_cache = true});
  ASSERT_TRUE(loaded) << loaded.error().report();
  auto index =
      std::make_shared<const engine::VaultIndex>(std::make_shared<const vault::LoadedVault>(std::move(*loaded)));
  ASSERT_FALSE(v.exists(".skav")) << "loading without the cache writes nothing";
  auto state = web::make_state(index, {.theme = "default", .search = false, .git = false, .passkeys = false}, nullptr);
  ASSERT_TRUE(state->wal);
  // Keeping a sequence makes the log write to disk, so `.skav/crdt` has to exist afterwards.
  ASSERT_TRUE(state->wal->keep_sequence("A", collab::Sequence{.version = 1, .clients = {}}));
  EXPECT_TRUE(v.exists(".skav/crdt"));
}

TEST(StateFolder, NoWriterOfTheServerPutsItIntoTheUsersGit) {
  const struct {
    const char* what;
    std::function<void(const Vault&)> write;
  } writers[] = {
      {"edit log", log_an_edit},
      {"comments", [](const Vault& v) { ASSERT_TRUE(web::comments::add(v.root(), "A", "jo", "a note", "key")); }},
      {"profile",
       [](const Vault& v) {
         user::UserProfile p;
         p.id = "jo-1";
         p.name = "Jo";
         p.created_at = "2026-01-01T00:00:00Z";
         ASSERT_TRUE(user::save_profile(v.root(), p));
       }},
      {"collab folder", [](const Vault& v) { ASSERT_TRUE(user::create_collab_dir(v.root())); }},
      {"serve --collab --init-owner",
       [](const Vault& v) {
         // Port 0 lets the system choose a free port, so servers running side by side do not
         // collide.
         ServeProcess serve(v.root(), {"--collab", "--init-owner", "--owner-name", "Jo", "--port", "0"});
         ASSERT_TRUE(serve.port()) << serve.err();
         serve.interrupt();
         // The server has exited before the folder is looked at, so it writes nothing more while
         // git lists the vault.
         ASSERT_EQ(serve.wait_exit(15s), 0) << serve.err();
         EXPECT_TRUE(v.exists(".skav/search"));
         EXPECT_TRUE(v.exists(".skav/users"));
       }},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.what);
    // Each writer gets its own vault and repository: in a shared one, the first writer's
    // `.gitignore` would cover for a later writer that makes none.
    Vault v;
    git(v.root(), {"init", "-q"});
    v.write("A.md", "[[B]]\n");
    v.write("B.md", "plain\n");
    w.write(v);
    // A failed ASSERT inside a writer returns from that writer alone, so the loop still gets here.
    // Without the folder, the searches for `.skav` below would pass with nothing to find.
    ASSERT_TRUE(v.exists(".skav"));
    // The pattern `*` matches the `.gitignore` too, so git does not list even that file.
    EXPECT_EQ(v.read(".skav/.gitignore"), "*\n");
    const std::string status = git(v.root(), {"status", "--porcelain", "--untracked-files=all"});
    EXPECT_EQ(status.find(".skav"), std::string::npos) << status;
    // A.md must be listed: an empty status would otherwise satisfy the check above.
    EXPECT_NE(status.find("A.md"), std::string::npos) << status;
    EXPECT_EQ(git(v.root(), {"add", "-A", "-n"}).find(".skav"), std::string::npos);
  }
}

}  // namespace
}  // namespace skav::testing
