// Links to a place a page lacks are listed by `check` as missing places,
// apart from dead links, on a first run and a warm one alike; they fail a
// run only at the warning level.
#include <set>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "commands/vault_fixture.hpp"

namespace skav::testing {
namespace {

using Found = std::set<std::tuple<std::string, std::uint64_t, std::string, std::string>>;

Found missing_places(const Run& r) {
  auto doc = json::from_text<json::Value>(r.out);
  Found out;
  if (!doc || !doc->find("missing_places")) return out;
  for (const json::Value& m : doc->find("missing_places")->as_array())
    out.insert({m.find("source")->as_string(), m.find("line")->as_u64(), m.find("target")->as_string(),
                m.find("place")->as_string()});
  return out;
}

TEST(MissingPlaces, CheckListsLinksToAPlaceThePageLacks) {
  Vault v;
  v.write("Home.md",
          "# Home\n\n## Real\n\n[[#Real]] [[#Gone]]\n\n[[Guide#Start]] [[Guide#Nope]] [[Guide^b1]] [[Guide^zz]]\n\n"
          "[[Nowhere#x]]\n");
  v.write("Guide.md", "# Guide\n\n## Start\n\nA paragraph ^b1\n\n[[Home]]\n");
  // A name two folders share: each link reaches its own folder's file.
  v.write("en/Same.md", "# Same\n\n## English\n\n[[Same#English]] [[Same#Deutsch]]\n");
  v.write("de/Same.md", "# Same\n\n## Deutsch\n\n[[Same#Deutsch]] [[#English]]\n");
  const Found want = {{"Home", 5, "Home", "Gone"},
                      {"Home", 7, "Guide", "Nope"},
                      {"Home", 7, "Guide", "^zz"},
                      {"en/Same.md", 5, "Same", "Deutsch"},
                      {"de/Same.md", 5, "Same", "English"}};
  for (const char* run : {"first", "warm"}) {
    const skav::testing::Run r = v.json({"check"});
    EXPECT_EQ(missing_places(r), want) << run << "\n" << r.out;
    auto doc = json::from_text<json::Value>(r.out);
    ASSERT_TRUE(doc) << r.out;
    EXPECT_EQ(doc->find("summary")->find("missing_places")->as_u64(), want.size()) << run;
    // The missing page is a dead link, not a missing place.
    ASSERT_EQ(doc->find("dead_links")->as_array().size(), 1u) << r.out;
    EXPECT_EQ(doc->find("dead_links")->as_array()[0].find("target")->as_string(), "Nowhere");
  }
  const skav::testing::Run table = v.table({"check"});
  EXPECT_NE(table.out.find("Missing Places:"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("^zz"), std::string::npos) << table.out;
}

TEST(MissingPlaces, FailARunAtTheWarningLevelOnly) {
  Vault v;
  v.write("Home.md", "# Home\n\n[[Guide#Nope]]\n");
  v.write("Guide.md", "# Guide\n\n[[Home]]\n");
  EXPECT_EQ(v.json({"check"}).status, 0);
  EXPECT_NE(v.json({"check", "--fail-on", "warning"}).status, 0);
  v.write("Home.md", "# Home\n\n[[Guide]]\n");
  EXPECT_EQ(v.json({"check", "--fail-on", "warning"}).status, 0);
}

// Two files of one name: each link is judged against the file it reaches
// (the file a path names, else the nearest), as the page body draws it and
// the site's graph joins it, on a first run and a warm one alike.
TEST(SharedNames, CheckFollowsEachLinkToItsOwnFile) {
  Vault v;
  v.write("a/Same.md", "# A\n\n## Only A\n\n[[Y]]\n");
  v.write("b/Same.md", "# B\n\n## Only B\n\n[[X]]\n");
  v.write("X.md", "[[a/Same#Only B]] [[c/Same]]\n\n[[a/Same#Only A]] [[b/Same#Only B]]\n");
  v.write("Y.md", "y\n");
  v.write("a/z.md", "[[Same]]\n");
  for (const char* run : {"first", "warm"}) {
    const skav::testing::Run r = v.json({"check"});
    EXPECT_EQ(missing_places(r), (Found{{"X", 1, "Same", "Only B"}})) << run << "\n" << r.out;
    auto doc = json::from_text<json::Value>(r.out);
    ASSERT_TRUE(doc) << r.out;
    std::set<std::pair<std::string, std::uint64_t>> orphans;
    for (const json::Value& o : doc->find("orphans")->as_array())
      orphans.insert({o.find("page")->as_string(), o.find("forward_links")->as_u64()});
    // b/Same has no link reaching it: "[[c/Same]]" names no file of the name.
    EXPECT_EQ(orphans, (std::set<std::pair<std::string, std::uint64_t>>{{"z", 1}})) << run << "\n" << r.out;
    ASSERT_EQ(doc->find("dead_links")->as_array().size(), 1u) << r.out;
    EXPECT_EQ(doc->find("dead_links")->as_array()[0].find("target")->as_string(), "c/Same");
  }
  // Without the link to it, b/Same is an orphan of its own, named by its path.
  v.write("X.md", "[[a/Same#Only B]] [[c/Same]]\n");
  const skav::testing::Run r = v.json({"check"});
  auto doc = json::from_text<json::Value>(r.out);
  ASSERT_TRUE(doc) << r.out;
  std::set<std::pair<std::string, std::uint64_t>> orphans;
  for (const json::Value& o : doc->find("orphans")->as_array())
    orphans.insert({o.find("page")->as_string(), o.find("forward_links")->as_u64()});
  EXPECT_EQ(orphans, (std::set<std::pair<std::string, std::uint64_t>>{{"b/Same.md", 1}, {"z", 1}})) << r.out;
  // Nor does the dead link on X's line make X a backlink of b/Same.
  const skav::testing::Run back = v.json({"backlinks", "b/Same"});
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(back.out.find("\"source\""), std::string::npos) << back.out;
}

}  // namespace
}  // namespace skav::testing
