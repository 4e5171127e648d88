// The history service over a fixture vault changed step by step, with a
// snapshot and a cached index after each step.
#include <functional>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "history/core.hpp"
#include "history/historical_index.hpp"
#include "history/jj_backend.hpp"
#include "history/service.hpp"
#include "support/json_member.hpp"

namespace skav::history {
namespace {

using namespace testing;
using types::ParsedFile;

class FixtureVault : public ::testing::Test {
 protected:
  // Writes the pages, then snapshots and caches them as the index command
  // does: state n gets the fake root hash hash_of(n).
  std::optional<std::string> step(int n, const std::vector<std::pair<ParsedFile, std::string>>& pages,
                                  std::vector<CoAuthor> co_authors = {}) {
    std::filesystem::remove_all(vault / "pages");
    std::vector<ParsedFile> files;
    for (const auto& [f, text] : pages) {
      write(vault / f.path, text);
      files.push_back(f);
    }
    auto taken = take_snapshot(vault.path(), hash_of(n), std::nullopt, co_authors);
    EXPECT_TRUE(taken.has_value()) << taken.error().report();
    EXPECT_TRUE(historical_index::save(kHistoricalIndexKeep, vault.path(), hash_of(n), files).has_value());
    return taken ? *taken : std::nullopt;
  }
  static std::pair<ParsedFile, std::string> pg(const std::string& name, std::vector<std::string> links, int content) {
    return {page(name, links, content, "pages/" + name + ".md"), fmt::format("{} {}", name, content)};
  }
  TempDir vault;
};

TEST_F(FixtureVault, WithoutHistory) {
  auto opened = open_history(vault.path());
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message(), kNoHistoryMessage);
  EXPECT_FALSE(std::filesystem::exists(vault / ".skav"));
  EXPECT_TRUE(hook_history_json(vault.path()).is_null());
  EXPECT_FALSE(vault_trend(vault.path()).has_value());
  EXPECT_FALSE(page_evolution("A", vault.path()).has_value());
  EXPECT_FALSE(export_history_index(vault.path(), {"A"}).has_value());
  EXPECT_TRUE(link_first_seen("A", {}, vault.path()).empty());
  EXPECT_TRUE(link_first_seen("A", {"B"}, vault.path()).empty());
  // An empty store directory is opened as a new, empty history.
  std::filesystem::create_directories(vault / ".skav/jj");
  auto empty = open_history(vault.path());
  ASSERT_TRUE(empty.has_value()) << empty.error().report();
  EXPECT_TRUE(list_snapshots(*empty, 10)->empty());
}

TEST_F(FixtureVault, Descriptions) {
  EXPECT_EQ(snapshot_description(std::nullopt, {}), "skav-snapshot");
  EXPECT_EQ(snapshot_description(std::string("ab"), {}), "skav-snapshot vault_root_hash=ab");
  EXPECT_EQ(snapshot_description(std::string("ab"), {{"A B", "a@vault"}, {"C", "c@vault"}}),
            "skav-snapshot vault_root_hash=ab\n\nCo-authored-by: A B <a@vault>\nCo-authored-by: C <c@vault>");
}

TEST_F(FixtureVault, StepByStepHistory) {
  // 1: A links to B.  2: B edited, links to C (dead).  3: B renamed to B2,
  // A's link now dead.  4: A deleted.  5: nothing changed.
  auto s1 = step(1, {pg("A", {"B"}, 1), pg("B", {}, 1)});
  auto s2 = step(2, {pg("A", {"B"}, 1), pg("B", {"C"}, 2)}, {{"Ann", "ann@vault"}});
  auto s3 = step(3, {pg("A", {"B"}, 1), pg("B2", {"C"}, 2)});
  auto s4 = step(4, {pg("B2", {"C"}, 2)});
  ASSERT_TRUE(s1 && s2 && s3 && s4);
  EXPECT_FALSE(step(4, {pg("B2", {"C"}, 2)}).has_value());  // same root hash: no snapshot
  // Without a hash the working copy decides: unchanged files, no snapshot.
  auto unhashed = take_snapshot(vault.path(), std::nullopt, std::nullopt, {});
  ASSERT_TRUE(unhashed.has_value());
  EXPECT_FALSE(unhashed->has_value());

  auto repo = open_history(vault.path());
  ASSERT_TRUE(repo.has_value());
  auto snaps = list_snapshots(*repo, kSnapshotListLimit);
  ASSERT_EQ(snaps->size(), 4u);
  EXPECT_EQ((*snaps)[0].change_id, *s4);
  EXPECT_EQ((*snaps)[2].description,
            "skav-snapshot vault_root_hash=" + hash_of(2) + "\n\nCo-authored-by: Ann <ann@vault>");

  time::DateTime now = time::now_local();
  auto log = core::vault_history(*snaps, vault.path(), std::nullopt, core::kNoLimit, now);
  ASSERT_EQ(log->size(), 4u);
  EXPECT_EQ((*log)[0].delta, (SnapshotDelta{{}, {"A"}, 0, 1}));
  EXPECT_EQ((*log)[1].delta, (SnapshotDelta{{"B2"}, {"B"}, 0, 0}));
  EXPECT_EQ((*log)[2].delta, (SnapshotDelta{{}, {}, 1, 0}));
  EXPECT_EQ((*log)[3].delta, std::nullopt);

  SnapshotStates states = load_snapshot_files(*snaps, vault.path());
  auto b = core::page_history("b", *snaps, states, core::kNoLimit);
  ASSERT_EQ(b.size(), 4u);
  // Gone after the rename, B still loses its last backlinker when A goes.
  EXPECT_EQ(b[0].delta, (PageDelta{false, false, {}, {}, {}, {"a"}, false}));
  EXPECT_EQ(b[1].delta, (PageDelta{false, true, {}, {"c"}, {}, {}, false}));
  EXPECT_EQ(b[1].backlink_count, 1u);
  EXPECT_EQ(b[2].delta, (PageDelta{false, false, {"c"}, {}, {}, {}, true}));
  EXPECT_EQ(b[2].co_authors, (std::vector<CoAuthor>{{"Ann", "ann@vault"}}));
  EXPECT_EQ(b[3].delta, (PageDelta{true, false, {}, {}, {"a"}, {}, false}));
  // A keeps linking to "B" after the rename; B2 never gains A.
  auto a = core::page_history("A", *snaps, states, core::kNoLimit);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_TRUE(a[0].delta->disappeared);

  auto timeline = core::vault_timeline(*snaps, vault.path(), 100);
  std::vector<std::string> seen;
  for (const auto& c : timeline) seen.push_back(c.page_title + ":" + std::string(change_kind_text(c.change_kind)));
  EXPECT_EQ(seen, (std::vector<std::string>{"A:removed", "B2:added", "B:removed", "B:modified"}));
  EXPECT_EQ(timeline[1].page_slug, "pages/b2");

  auto trend = vault_trend(vault.path());
  ASSERT_TRUE(trend.has_value());
  EXPECT_EQ(trend->snapshot_count, 4u);
  EXPECT_EQ(trend->unique_states, 4u);
  EXPECT_EQ(trend->trend.size(), 4u);
  EXPECT_EQ(trend->trend.front().total_pages, 2u);
  EXPECT_EQ(trend->trend.back().total_pages, 1u);

  auto evo = page_evolution("B2", vault.path());
  ASSERT_TRUE(evo.has_value());
  EXPECT_EQ(evo->created_at, evo->last_changed);
  EXPECT_EQ(evo->age_days, 0);

  auto first = link_first_seen("A", {"B", "b", "Nothing"}, vault.path());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first.at("b"), time::to_rfc3339((*snaps)[3].timestamp));

  auto hook = hook_history_json(vault.path());
  ASSERT_TRUE(hook.is_object());
  EXPECT_EQ(skav::testing::member(hook, "snapshot_count").as_u64(), 4u);
  EXPECT_EQ(skav::testing::member(hook, "vault_root_hash").as_string(), hash_of(4));
  EXPECT_EQ(skav::testing::member(hook, "previous_vault_root_hash").as_string(), hash_of(3));
  EXPECT_EQ(skav::testing::member(hook, "oldest").as_string(), time::to_rfc3339((*snaps)[3].timestamp));
  json::Writer w;
  json::write_value(w, skav::testing::member(hook, "delta"));
  EXPECT_EQ(w.take(), R"({"links_added":0,"links_removed":1,"pages_added":[],"pages_removed":["A"]})");

  // Without the previous state's cache the delta is null. (The newest
  // state is stored as its change from that one, so it goes too until the
  // file is back.)
  const std::string previous = historical_index::path(vault.path(), hash_of(3));
  const std::string previous_bytes = fs::read_file(previous).value();
  std::filesystem::remove(previous);
  EXPECT_TRUE(skav::testing::member(hook_history_json(vault.path()), "delta").is_null());
  write(previous, previous_bytes);

  auto doc = export_history_index(vault.path(), {"B2", "Nothing"});
  ASSERT_TRUE(doc.has_value());
  EXPECT_TRUE(doc->starts_with(R"({"pages":{"B2":{"created_at":")")) << *doc;
  EXPECT_EQ(doc->find("Nothing"), std::string::npos);
  EXPECT_NE(doc->find(R"("snapshot_count":4)"), std::string::npos);
}

TEST_F(FixtureVault, SnapshotsWithoutHashes) {
  write(vault / "a.md", "a");
  ASSERT_TRUE(take_snapshot(vault.path(), std::nullopt, Author{"Web User", "u1@vault"}, {})->has_value());
  auto hook = hook_history_json(vault.path());
  EXPECT_EQ(skav::testing::member(hook, "snapshot_count").as_u64(), 1u);
  EXPECT_TRUE(skav::testing::member(hook, "vault_root_hash").is_null());
  EXPECT_TRUE(skav::testing::member(hook, "previous_vault_root_hash").is_null());
  EXPECT_TRUE(skav::testing::member(hook, "delta").is_null());
  EXPECT_EQ(skav::testing::member(hook, "oldest").as_string(), skav::testing::member(hook, "newest").as_string());
  auto repo = open_history(vault.path());
  auto snaps = list_snapshots(*repo, 10);
  EXPECT_EQ((*snaps)[0].description, "skav-snapshot");
  EXPECT_EQ((*snaps)[0].author_name, "Web User");
  auto trend = vault_trend(vault.path());
  ASSERT_TRUE(trend.has_value());
  EXPECT_EQ(trend->unique_states, 0u);
}

// An unchanged vault skips its snapshot by the note beside the store, but
// only while the branch still names the noted commit: a snapshot another
// writer took since, or a note that does not read back, sends it to the
// store again.
TEST_F(FixtureVault, TheNewestSnapshotNoteDecidesOnlyWhileTheBranchNamesItsCommit) {
  const std::string note = vault / ".skav/jj/newest.note";
  struct Case {
    const char* what;
    std::function<void()> meddle;
    bool noted;     // the note still answers for state 1
    bool snapshot;  // so state 1 is snapshotted again
  };
  const std::vector<Case> cases = {
      {"nothing since", [] {}, true, false},
      {"another writer's snapshot since",
       [&] {
         write(vault / "pages/Other.md", "other");
         auto repo = open_history(vault.path());
         ASSERT_TRUE(repo.has_value());
         ASSERT_TRUE(snapshot_commit(*repo, snapshot_description(hash_of(9), {}), std::nullopt)->has_value());
         std::filesystem::remove(vault / "pages/Other.md");
       },
       false, true},
      {"note gone", [&] { std::filesystem::remove(note); }, false, false},
      {"note of another commit",
       [&] {
         std::string text = fs::read_file(note).value();
         text[10] = text[10] == '0' ? '1' : '0';
         write(note, text);
       },
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(vault / ".skav");
    std::filesystem::remove_all(vault / "pages");
    ASSERT_TRUE(step(1, {pg("A", {"B"}, 1), pg("B", {}, 1)}).has_value());
    EXPECT_TRUE(noted_newest_holds(vault.path(), hash_of(1)));
    EXPECT_FALSE(noted_newest_holds(vault.path(), hash_of(2)));
    c.meddle();
    EXPECT_EQ(noted_newest_holds(vault.path(), hash_of(1)), c.noted);
    auto again = take_snapshot(vault.path(), hash_of(1), std::nullopt, {});
    ASSERT_TRUE(again.has_value()) << again.error().report();
    EXPECT_EQ(again->has_value(), c.snapshot);
    // Whichever road it took, the note now answers for the newest state.
    EXPECT_TRUE(noted_newest_holds(vault.path(), hash_of(1)));
  }
}

}  // namespace
}  // namespace skav::history
