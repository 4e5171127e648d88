// The route row builders and the dashboard's recent commits.
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "engine/vault_index.hpp"
#include "support/git.hpp"
#include "support/temp_dir.hpp"
#include "vault/change.hpp"
#include "web/services/recent_commits.hpp"
#include "web/services/rows.hpp"

namespace skav::web {
namespace {

using ::skav::testing::TempDir;

// Puts all the rows in one string, so a single comparison covers their order, their keys and any
// row that should be absent. Keys of these rows come out alphabetically.
std::string compact(const std::vector<json::Value>& rows) {
  json::Writer w(json::Layout::Compact);
  w.begin_array();
  for (const json::Value& r : rows) json::write_value(w, r);
  w.end_array();
  return w.take();
}

// For typed rows rather than `json::Value`. Their fields come out in an order of their own, such
// as name, slug, is_real, so the expected texts are not alphabetical.
template <class T>
std::string compact_record(const T& v) {
  return json::to_compact(v).value();
}

// The defaults give an invitation that is not revoked and has no page limit; the missing limit
// shows as `"pages":null` in the rows.
user::invite::PendingInvitation invitation(std::string nonce, std::uint64_t exp, bool revoked = false,
                                           std::optional<std::string> pages = std::nullopt) {
  user::invite::PendingInvitation i;
  i.nonce = std::move(nonce);
  i.role = "editor";
  i.exp = exp;
  i.revoked = revoked;
  i.pages = std::move(pages);
  return i;
}

TEST(Rows, ExpiryDisplay) {
  struct Case {
    std::uint64_t remaining;
    std::string text;
  };
  // Each unit starts strictly above its length: 86400 seconds is still "24 hours" and 86401 is "1
  // days", 3600 is "60 minutes" and 60 is "< 1 minute". Division rounds down, and the unit stays
  // plural even for 1.
  const std::vector<Case> cases = {
      {86401, "1 days"},  {86400, "24 hours"}, {3601, "1 hours"}, {3600, "60 minutes"},    {61, "1 minutes"},
      {60, "< 1 minute"}, {30, "< 1 minute"},  {0, "< 1 minute"}, {20 * 86400, "20 days"},
  };
  for (const Case& c : cases) EXPECT_EQ(expires_display(c.remaining), c.text) << c.remaining;
}

TEST(Rows, InvitationRowsListWhatIsLiveAndUsePages) {
  const std::uint64_t now = 1000000;
  const std::vector<user::invite::PendingInvitation> list = {
      invitation("abcdefghijkl", now + 86400, false, "notes/**"),
      invitation("short", now + 30),
      invitation("revokedxyz", now + 61, true),
      invitation("expired000", now),
  };
  // The dashboard drops both the revoked invitation and the one whose `exp` equals `now`, so
  // expiry counts from that very second. Nonces are cut to eight characters, and a shorter one is
  // left as it is.
  EXPECT_EQ(
      compact(dashboard_invite_rows(list, now)),
      R"([{"nonce":"abcdefgh","pages":"notes/**","role":"editor"},{"nonce":"short","pages":null,"role":"editor"}])");
  // The admin list keeps the revoked invitation, flagged, and shows nonces whole, but still drops
  // the expired one. The times left are 86400, 30 and 61 seconds, which give the three display
  // texts.
  EXPECT_EQ(
      compact(admin_invite_rows(list, now)),
      R"([{"expires_display":"24 hours","nonce":"abcdefghijkl","pages":"notes/**","revoked":false,"role":"editor"},)"
      R"({"expires_display":"< 1 minute","nonce":"short","pages":null,"revoked":false,"role":"editor"},)"
      R"({"expires_display":"1 minutes","nonce":"revokedxyz","pages":null,"revoked":true,"role":"editor"}])");
}

TEST(Rows, AccessRequestRowsArePendingOnesWithTheirTime) {
  const std::vector<user::access_request::AccessRequest> list = {
      {"u1", "Ann", "Secret", "2026-01-01T00:00:00Z", "pending"},
      {"u2", "Bob", "Other", "2026-01-02T00:00:00Z", "approved"},
  };
  EXPECT_EQ(compact(dashboard_access_request_rows(list)),
            R"([{"name":"Ann","page":"Secret","requested_at":"2026-01-01T00:00:00Z","user":"u1"}])");
}

// Each target becomes a link whose raw text equals its page name, with no alias or section. `name`
// is separate from `path`, so a test can make the two differ.
types::ParsedFile file(std::string path, std::string name, std::vector<std::string> targets = {}) {
  types::ParsedFile f;
  f.path = std::move(path);
  f.page_name = std::move(name);
  for (auto& t : targets) {
    types::WikiLink l;
    l.target_page = t;
    l.raw_target = t;
    f.links.push_back(std::move(l));
  }
  return f;
}

// The files are moved into the vault first and the graph is built from `v->files`; the parameter
// is empty of use after the move.
engine::VaultIndex index_of(std::vector<types::ParsedFile> files) {
  auto v = std::make_shared<vault::LoadedVault>();
  v->root = "/v";
  v->files = std::move(files);
  v->graph = graph::LinkGraph::build(v->files, graph::build_target_map(v->files));
  return engine::VaultIndex(v);
}

TEST(Rows, DashboardPagesAndGraphRows) {
  const auto index = index_of({file("Home.md", "Home", {"Secret", "Missing"}), file("Secret Plans.md", "Secret")});
  // A name finds its page regardless of case and is shown as it was asked for. The slug comes from
  // the path, so "Secret" in Secret Plans.md gives "secret-plans"; a name with no file is its own
  // slug.
  EXPECT_EQ(compact(dashboard_page_rows(index, {"home", "Secret", "Nope"})),
            R"([{"name":"home","slug":"home"},{"name":"Secret","slug":"secret-plans"},{"name":"Nope","slug":"Nope"}])");
  // The predicate is given the slug, not the name, and a page it refuses gets no row.
  EXPECT_EQ(
      compact(dashboard_page_rows(index, {"Home", "Secret"}, [](std::string_view slug) { return slug == "home"; })),
      R"([{"name":"Home","slug":"home"}])");
  // Two files of one name are one page, as home and the graph count it.
  const auto shared =
      index_of({file("a/Plan.md", "Plan", {}), file("b/Plan.md", "Plan", {}), file("Home.md", "Home", {})});
  // The one row left for Plan links to b/Plan.md, the later of the two files.
  EXPECT_EQ(compact(dashboard_page_rows(shared, shared.page_names())),
            R"([{"name":"Home","slug":"home"},{"name":"Plan","slug":"b/plan"}])");

  StringSet denied;
  denied.insert("Secret");
  EXPECT_EQ(compact_record(*graph_node_row(index, "Home", denied, acl::VisibilityMode::hidden)),
            R"({"name":"Home","slug":"home","is_real":true})");
  // A page known only as a link target still gets a node, marked as not real and with its name as
  // slug.
  EXPECT_EQ(compact_record(*graph_node_row(index, "Missing", denied, acl::VisibilityMode::hidden)),
            R"({"name":"Missing","slug":"Missing","is_real":false})");
  EXPECT_FALSE(graph_node_row(index, "Secret", denied, acl::VisibilityMode::hidden));
  // Hidden mode gives no node for a denied page, while mixed mode gives a locked one with its name
  // replaced. The `j` delimiter is needed because the text contains `)"`.
  EXPECT_EQ(compact_record(*graph_node_row(index, "Secret", denied, acl::VisibilityMode::mixed)),
            R"j({"name":"(restricted)","slug":"secret-plans","is_real":true,"locked":true})j");

  EXPECT_FALSE(graph_link_row("Home", "Secret", std::nullopt, false, denied, acl::VisibilityMode::hidden));
  EXPECT_EQ(compact_record(*graph_link_row("Home", "Secret", std::nullopt, false, denied, acl::VisibilityMode::mixed)),
            R"({"source":"Home","target":"Secret","is_embed":false})");
  // An empty alias is written out, whereas `nullopt` above leaves the key out altogether.
  EXPECT_EQ(compact_record(*graph_link_row("Home", "Missing", "", true, denied, acl::VisibilityMode::hidden)),
            R"({"source":"Home","target":"Missing","alias":"","is_embed":true})");
}

// Only names with something before a lower-case `.fountain` count, so `.fountain` and `x.FOUNTAIN`
// are left out. "Alpha" and "alpha" are equal once lowered and stay in the order given. The pages
// are pointers, so `files` must outlive them.
TEST(Rows, PrintViewOrdersScreenplaysByLowerCaseName) {
  const std::vector<types::ParsedFile> files = {
      file("beta.fountain", "beta"),       file("notes.md", "notes"),      file("Alpha.fountain", "Alpha"),
      file("sub/alpha.fountain", "alpha"), file(".fountain", ".fountain"), file("x.FOUNTAIN", "x"),
  };
  auto pages = fountain_pages(files);
  sort_print_pages(pages);
  std::vector<std::string> names;
  for (const auto* p : pages) names.push_back(p->page_name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha", "beta"}));
}

TEST(Rows, LinkCountRowsSortByBytesStably) {
  std::vector<std::pair<std::string, std::uint64_t>> counts;
  // Runs from 24 down to 0, giving B24, b23 and so on to b1, B0, so the input starts far from
  // sorted and mixes both cases.
  for (int i = 25; i-- > 0;) counts.emplace_back(i % 2 ? "b" + std::to_string(i) : "B" + std::to_string(i), i);
  counts.emplace_back("b1", 99);  // equal names keep their order
  // Takes the last `n` entries. With 20 of the 26 that is B18 down to B0 and then the second b1,
  // so both b1 entries are in either run.
  for (std::size_t n : {std::size_t{20}, counts.size()}) {
    std::vector<std::pair<std::string, std::uint64_t>> part(counts.end() - static_cast<std::ptrdiff_t>(n),
                                                            counts.end());
    auto rows = link_count_rows(part);
    sort_rows_by_page_name(rows);
    // Strings compare byte by byte, so "B10" comes before "B2"; the numbers are not read as
    // numbers.
    for (std::size_t i = 1; i < rows.size(); ++i)
      EXPECT_LE(rows[i - 1]["page_name"].as_string(), rows[i]["page_name"].as_string());
    EXPECT_EQ(rows.front()["page_name"].as_string().front(), 'B');  // upper case first
  }
  auto rows = link_count_rows(counts);
  // Added last, so finding it at the front below shows that the sort moved it.
  rows.push_back(json::Value(json::Value::Object{}));  // no page_name sorts as ""
  sort_rows_by_page_name(rows);
  EXPECT_EQ(rows.front().find("page_name"), nullptr);
  std::vector<std::uint64_t> b1;
  for (auto& r : rows)
    if (const auto* n = r.find("page_name"); n && n->as_string() == "b1") b1.push_back(r["link_count"].as_u64());
  // The counts come out in input order, 1 before 99, which an unstable sort would not guarantee.
  EXPECT_EQ(b1, (std::vector<std::uint64_t>{1, 99}));
}

TEST(Rows, UnquotedIn) {
  // What counts is the name in double quotes: "bob" is not in the text, "ann" is there quoted, and
  // the last case has ann only as a bare word, which does not count.
  EXPECT_TRUE(unquoted_in(R"((given (role "ann" editor)))", "bob"));
  EXPECT_FALSE(unquoted_in(R"((given (role "ann" editor)))", "ann"));
  EXPECT_TRUE(unquoted_in("ann", "ann"));
}

// --- recent commits ---------------------------------------------------------

TEST(RecentCommits, AgeTexts) {
  struct Case {
    std::int64_t seconds;
    std::string text;
  };
  // A negative age, from a commit dated after `now`, reads as "just now". The rest round down: 90
  // minutes is 1 hour, and 49 hours is 2 days.
  const std::vector<Case> cases = {
      {-5, "just now"},         {0, "just now"},         {59, "just now"},
      {60, "1 min ago"},        {3599, "59 min ago"},    {3600, "1 hours ago"},
      {90 * 60, "1 hours ago"}, {86399, "23 hours ago"}, {49 * 3600, "2 days ago"},
  };
  for (const Case& c : cases) EXPECT_EQ(commit_age_text(c.seconds), c.text) << c.seconds;
}

TEST(RecentCommits, NewestFirstWithAgesAndFileCounts) {
  TempDir repo;
  // The author the listing shows, committing at a time before `now`.
  const testing::GitAuthor tester{"Tester", "tester@example.org"};
  ASSERT_EQ(testing::run_git(repo.path(), {"init", "-q", "-b", "main"}, tester).status, 0);
  // A fixed clock, passed to the listing as well, keeps the age texts the same whenever the test
  // runs.
  const std::int64_t now = 1767225600;
  // Git reads `@seconds +0000` as a raw timestamp, so `at(60)` dates a commit at 1767225540, one
  // minute before `now`.
  const auto at = [&](std::int64_t ago) {
    return testing::GitAuthor{tester.name, tester.email, "@" + std::to_string(now - ago) + " +0000"};
  };
  repo.write("a.md", "a");
  repo.write("b.md", "b");
  repo.write("dir/c.md", "c");
  ASSERT_EQ(testing::run_git(repo.path(), {"add", "-A"}, tester).status, 0);
  // The message has a body so that the listing can be seen to show only its first line as the
  // summary.
  ASSERT_EQ(testing::run_git(repo.path(), {"commit", "-q", "-m", "first\n\nbody"}, at(49 * 3600)).status, 0);
  repo.write("a.md", "a2");
  repo.write("d.md", "d");
  // `d.md` is untracked, so it must be added explicitly. The later commits change only `b.md`,
  // which `-a` stages by itself.
  ASSERT_EQ(testing::run_git(repo.path(), {"add", "-A"}, tester).status, 0);
  ASSERT_EQ(testing::run_git(repo.path(), {"commit", "-q", "-m", "second"}, at(90 * 60)).status, 0);
  repo.write("b.md", "b2");
  ASSERT_EQ(testing::run_git(repo.path(), {"commit", "-q", "-am", "third"}, at(60)).status, 0);
  repo.write("b.md", "b3");
  // One second younger than the third commit, which puts the two on either side of the one-minute
  // boundary.
  ASSERT_EQ(testing::run_git(repo.path(), {"commit", "-q", "-am", "fourth"}, at(59)).status, 0);

  auto opened = history::GitRepository::open(repo.path());
  ASSERT_TRUE(opened);
  auto handle = std::make_shared<vault::GitHandle>(std::move(*opened));
  EXPECT_EQ(compact(recent_commits(handle, 20, now)),
            R"([{"author":"Tester","file_count":1,"summary":"fourth","time":"just now"},)"
            R"({"author":"Tester","file_count":1,"summary":"third","time":"1 min ago"},)"
            R"({"author":"Tester","file_count":2,"summary":"second","time":"1 hours ago"},)"
            R"({"author":"Tester","file_count":4,"summary":"first","time":"2 days ago"}])");
  // The limit keeps the list to two of the four commits.
  EXPECT_EQ(recent_commits(handle, 2, now).size(), 2u);
  // A null handle gives an empty list rather than a failure.
  EXPECT_TRUE(recent_git_edits(nullptr, 20).empty());
}

}  // namespace
}  // namespace skav::web
