/*
 * Checks the cache of access decisions and the AccessControl that fills it. A question is either
 * served from a stored decision or evaluated anew, and a counter around the profile lookup tells
 * the two apart. Stored decisions hold for one state of the policy file, so the tests touch,
 * rewrite and remove that file and watch the count. Later tests cover the cache's own rules and
 * the tables of restricted pages made for listings.
 */
#include "acl/cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "acl_fixture.hpp"

namespace skav::acl {
namespace {

using testing::AclVault;
using testing::page_block;

// Counts the evaluations: each one looks the asker's profile up once.
struct Counted {
  AclVault vault;
  std::shared_ptr<std::atomic<int>> asked = std::make_shared<std::atomic<int>>(0);
  // The counter is captured as a shared pointer, so copies of the context count together. The
  // inner lookup points into the vault, so this object has to outlive each context made from it
  // and stay where it is.
  AclContext context() {
    AclContext ctx = vault.context();
    auto inner = ctx.profiles;
    auto n = asked;
    ctx.profiles = [inner, n](std::string_view user) {
      ++*n;
      return inner(user);
    };
    return ctx;
  }
};

AclQuery read_of(const char* user, const char* page, std::int64_t now = 1) {
  return AclQuery{user, page, now, Permission::read, false};
}

// An ASSERT needs a function that returns void, and on failure it ends this helper, not the test
// that called it.
void set_mtime(const std::string& path, long sec) {
  timespec times[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(DecisionCache, ServesHitsUntilThePolicyFileChanges) {
  Counted c;
  c.vault.add_user("bob");
  c.vault.write_policy("(given (role \"bob\" editor))\n(given (scope \"bob\" \"**\"))\n");
  // An interval of zero makes each question look at the file again, so a change shows at once.
  AccessControl acl(c.context(), std::chrono::milliseconds(0));
  AclQuery edit{"bob", "home", 1, Permission::edit, false};
  EXPECT_TRUE(acl.decide(edit, {}, {}).allowed);
  EXPECT_EQ(*c.asked, 1);
  // An unreadable file keeps the decisions made under it: a chmod is no edit.
  ASSERT_EQ(::chmod(c.vault.policy().c_str(), 0), 0);
  EXPECT_TRUE(acl.decide(edit, {}, {}).allowed);
  EXPECT_EQ(*c.asked, 1);
  ASSERT_EQ(::chmod(c.vault.policy().c_str(), 0644), 0);
  // A read of the same page is its own entry.
  EXPECT_TRUE(acl.decide(read_of("bob", "home"), {}, {}).allowed);
  EXPECT_EQ(*c.asked, 2);
  // A touch empties the cache.
  set_mtime(c.vault.policy(), 12345);
  // Only the file's times have changed, to a value far from what a fresh write gives, yet the same
  // answer is worked out again.
  EXPECT_TRUE(acl.decide(edit, {}, {}).allowed);
  EXPECT_EQ(*c.asked, 3);
  // So does a hand edit, and the new policy decides.
  c.vault.write_policy("(given (role \"bob\" reader))\n");
  EXPECT_FALSE(acl.decide(edit, {}, {}).allowed);
  EXPECT_EQ(*c.asked, 4);
  // And the file going away.
  ASSERT_EQ(::unlink(c.vault.policy().c_str()), 0);
  // Without a policy bob may not edit. The repeat is a hit, with the count still at 5, so
  // decisions made while no file exists are stored too.
  EXPECT_FALSE(acl.decide(edit, {}, {}).allowed);
  EXPECT_EQ(*c.asked, 5);
  EXPECT_FALSE(acl.decide(edit, {}, {}).allowed);
  EXPECT_EQ(*c.asked, 5);
}

TEST(DecisionCache, AnAgentsQuestionsAreEntriesOfTheirOwn) {
  AclVault v;
  v.add_user("adam");
  v.write_policy("(given (role \"adam\" admin))\n");
  AccessControl acl(v.context());
  // The two queries differ in is_agent alone. With one shared entry the agent would be served the
  // browser's grant; asking the browser's question again shows that the agent's refusal has not
  // replaced it either.
  AclQuery browser{"adam", "access", 1, Permission::edit, false};
  AclQuery agent{"adam", "access", 1, Permission::edit, true};
  EXPECT_TRUE(acl.decide(browser, {}, {}).allowed);
  EXPECT_FALSE(acl.decide(agent, {}, {}).allowed);
  EXPECT_TRUE(acl.decide(browser, {}, {}).allowed);
  EXPECT_EQ(acl.cache().size(), 2u);
}

TEST(DecisionCache, LooksAtThePolicyFileOncePerInterval) {
  Counted c;
  c.vault.add_user("bob");
  c.vault.write_policy("(given (role \"bob\" reader))\n");
  AccessControl acl(c.context(), std::chrono::hours(1));
  AclQuery edit{"bob", "home", 1, Permission::edit, false};
  EXPECT_FALSE(acl.decide(edit, {}, {}).allowed);
  c.vault.write_policy("(given (role \"bob\" editor))\n(given (scope \"bob\" \"**\"))\n");
  // Within the hour the file is not looked at again, so the stored refusal stands although the new
  // policy lets bob edit.
  EXPECT_FALSE(acl.decide(edit, {}, {}).allowed);
  EXPECT_EQ(*c.asked, 1);
  // The routes that write the policy empty the cache themselves.
  acl.cache().clear();
  EXPECT_TRUE(acl.decide(edit, {}, {}).allowed);
}

TEST(DecisionCache, FailuresAndTimeWindowsAreNeverStored) {
  Counted c;
  AclContext ctx = c.context();
  auto n = c.asked;
  ctx.profiles = [n](std::string_view) -> Result<std::optional<AclProfile>> {
    ++*n;
    return fail("profile is damaged");
  };
  AccessControl failing(ctx);
  for (int i = 0; i < 2; ++i) {
    AclDecision d = failing.decide(read_of("bob", "home"), {}, {});
    // decide reports no error: a failed lookup gives a default AclDecision, and the count of 2
    // below shows that the second round asked again.
    EXPECT_EQ(d, AclDecision{});
  }
  EXPECT_EQ(*c.asked, 2);
  EXPECT_EQ(failing.cache().size(), 0u);

  Counted w;
  w.vault.add_user("bob");
  w.vault.write_policy(
      "(given (during (maintenance) 100 200))\n(normally maint (active maintenance) (can-edit \"bob\" \"home\"))\n");
  AccessControl timed(w.context());
  // 150 lies within 100 to 200, and 201 does not. A lookup in the cache takes no time, so a grant
  // stored at 150 would still be served at 201.
  EXPECT_TRUE(timed.decide(AclQuery{"bob", "home", 150, Permission::edit, false}, {}, {}).allowed);
  EXPECT_FALSE(timed.decide(AclQuery{"bob", "home", 201, Permission::edit, false}, {}, {}).allowed);
  EXPECT_EQ(*w.asked, 2);
  EXPECT_EQ(timed.cache().size(), 0u);
}

TEST(DecisionCache, VersionClearAndBound) {
  AclDecisionCache cache;
  AclDecision yes{true, ConclusionType::DefeasiblyProvable, {}};
  // A new cache already has the version nullopt, so this is no change. A result of true means that
  // the version changed and the entries were dropped.
  EXPECT_FALSE(cache.set_version(std::nullopt));
  cache.insert("bob", "home", Permission::read, yes);
  EXPECT_TRUE(cache.set_version(std::string(64, 'a')));
  EXPECT_EQ(cache.size(), 0u);
  cache.insert("bob", "home", Permission::read, yes);
  EXPECT_FALSE(cache.set_version(std::string(64, 'a')));
  EXPECT_EQ(cache.get("bob", "home", Permission::read), yes);
  EXPECT_EQ(cache.get("bob", "home", Permission::edit), std::nullopt);
  // Joined without a separator, bo and bhome spell the same as bob and home, so the key has to
  // keep its parts apart.
  EXPECT_EQ(cache.get("bo", "bhome", Permission::read), std::nullopt);
  EXPECT_TRUE(cache.set_version(std::nullopt));
  EXPECT_EQ(cache.size(), 0u);
  cache.insert("bob", "home", Permission::read, yes);
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_FALSE(cache.set_version(std::nullopt));

  // A decision made before an emptying is dropped.
  std::uint64_t g = cache.generation();
  cache.clear();
  // clear has moved the generation on from g, so nothing is stored. Otherwise an evaluation begun
  // under an old policy could leave its result in a cache just emptied for the new one.
  cache.insert_if(g, "bob", "home", Permission::read, yes);
  EXPECT_EQ(cache.size(), 0u);

  for (std::size_t i = 0; i < AclDecisionCache::kMaxEntries; ++i)
    cache.insert("u", std::to_string(i), Permission::read, yes);
  EXPECT_EQ(cache.size(), AclDecisionCache::kMaxEntries);
  // At the limit the whole cache is emptied before the insert, instead of one entry making room:
  // kMaxEntries entries become 1.
  cache.insert("u", "one more", Permission::read, yes);
  EXPECT_EQ(cache.size(), 1u);
}

TEST(AccessControl, OneCanonicalPageForEverySpelling) {
  Counted c;
  c.vault.add_user("bob");
  c.vault.write_policy(
      "(given (role \"bob\" editor))\n(given (scope \"bob\" \"**\"))\n"
      "(normally no-fin (authenticated \"bob\") (not (can-edit \"bob\" \"finance\")))\n"
      "(prefer no-fin r-scoped-edit)\n");
  std::vector<types::ParsedFile> files(2);
  files[0].path = "Finance.md";
  files[0].page_name = "Finance";
  files[1].path = "Home.md";
  files[1].page_name = "Home";
  AclPages pages = AclPages::of(files);
  AccessControl acl(c.context());
  EXPECT_FALSE(acl.can_edit(pages, "bob", "Finance"));
  EXPECT_FALSE(acl.can_edit(pages, "bob", "finance"));
  EXPECT_FALSE(acl.can_edit(pages, "bob", "FINANCE"));
  // Three spellings, one evaluation: each is resolved to the same page before the cache is asked.
  EXPECT_EQ(*c.asked, 1);
  EXPECT_TRUE(acl.can_edit(pages, "bob", "Home"));
  // A page that does not exist yet is named by the request's slug made canonical.
  EXPECT_TRUE(acl.can_edit(pages, "bob", "New Page"));
  EXPECT_TRUE(acl.cache().get("bob", "new-page", Permission::edit));
}

TEST(AccessControl, ListingTables) {
  struct Row {
    const char* mode;  // the policy's visibility-mode line, or ""
    // What the page Other, which has no title fact, gets under this mode. Secret and Plans have
    // title facts and come out the same in each mode.
    VisibilityMode plain_name;
    TreeRestriction plain_tree;
  };
  for (const Row& r : std::vector<Row>{
           {"", VisibilityMode::mixed, TreeRestriction::hidden},
           {"(given (visibility-mode transparent))\n", VisibilityMode::transparent, TreeRestriction::grayed},
           {"(given (visibility-mode hidden))\n", VisibilityMode::hidden, TreeRestriction::hidden},
       }) {
    AclVault v;
    v.add_user("bob");
    v.write_policy(std::string(r.mode) +
                   "(normally no-bob (authenticated \"bob\") (not (can-read \"bob\" \"secret\")))\n"
                   "(prefer no-bob r-default-read)\n"
                   "(normally no-bob2 (authenticated \"bob\") (not (can-read \"bob\" \"plans\")))\n"
                   "(prefer no-bob2 r-default-read)\n"
                   "(normally no-bob3 (authenticated \"bob\") (not (can-read \"bob\" \"other\")))\n"
                   "(prefer no-bob3 r-default-read)\n"
                   "(given (hidden-from \"bob\" \"secret\"))\n(given (visible-title \"bob\" \"plans\"))\n");
    std::vector<types::ParsedFile> files(4);
    const char* names[] = {"Secret", "Plans", "Other", "Open"};
    for (int i = 0; i < 4; ++i) {
      files[i].path = std::string(names[i]) + ".md";
      files[i].page_name = names[i];
    }
    AclPages pages = AclPages::of(files);
    AccessControl acl(v.context());
    for (int round = 0; round < 2; ++round) {  // the second from the cache
      auto by_name = acl.restricted_page_names(pages, "bob");
      // Open is readable and so in neither table. This table is keyed by page name, the tree by
      // slug. A visible-title fact gives transparent here but locked in the tree.
      EXPECT_EQ(by_name, (std::map<std::string, VisibilityMode>{{"Secret", VisibilityMode::hidden},
                                                                {"Plans", VisibilityMode::transparent},
                                                                {"Other", r.plain_name}}))
          << r.mode;
      auto by_slug = acl.restricted_tree_slugs(pages, "bob");
      EXPECT_EQ(by_slug,
                (std::map<std::string, TreeRestriction>{
                    {"secret", TreeRestriction::hidden}, {"plans", TreeRestriction::locked}, {"other", r.plain_tree}}))
          << r.mode;
      bool kept = false;
      const auto both = acl.restrictions(pages, "bob", &kept);
      EXPECT_EQ(both.names, by_name);
      EXPECT_EQ(both.tree, by_slug);
      EXPECT_TRUE(kept);
    }
    EXPECT_TRUE(acl.restricted_page_names(pages, "alice").empty());
  }
}

TEST(Listings, TablesOfTimeBoundQuestionsAreNotKept) {
  AclVault v;
  v.add_user("bob");
  v.write_policy("(given (during (maintenance) 100 200))\n");
  std::vector<types::ParsedFile> files(1);
  files[0].path = "Open.md";
  files[0].page_name = "Open";
  AclPages pages = AclPages::of(files);
  AccessControl acl(v.context());
  bool kept = true;
  // The window concerns no page here, yet its presence alone makes the answers depend on the time,
  // so kept has to turn false.
  acl.restrictions(pages, "bob", &kept);
  EXPECT_FALSE(kept);
}

}  // namespace
}  // namespace skav::acl
