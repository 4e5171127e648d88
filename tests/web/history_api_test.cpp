// The history API in process, on vaults whose snapshots the built skav
// makes with `skav index` and whose git commits the server's own commit
// routine makes: the snapshot routes' parameters, pending and missing
// states, the file diff and the restore, and what a reader of a
// hidden-mode vault may learn from them.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "base/text/text.hpp"
#include "history/git_commit.hpp"
#include "routes_fixture.hpp"
#include "support/git.hpp"
#include "support/json_text.hpp"
#include "support/run_skav.hpp"
#include "vault/change.hpp"

namespace skav::web {
namespace {

using testing::parse_json;
using testing::RouteVault;

// Drives the history routes through an in-process router and checks what they answer and what they
// leave on disk. Snapshots come from running skav index on the vault, once for each state to keep,
// while commits come from commit_file calls in GitVault. Each fixture writes its pages first and
// rebuilds the served state afterwards, and the tests then send requests with get and post. The
// assertions in this helper end the helper alone, so a caller goes on after a failed run.
void snapshot(const RouteVault& v) {
  auto r = testing::run_skav({"-d", v.vault.root(), "index"});
  ASSERT_EQ(r.status, 0) << r.err;
}

// Gives the message inside the error object, or an empty string when either is absent or the
// message is not a string, so a body of another shape fails a comparison instead of following a
// null pointer. It returns a copy because the parsed value ends with the call.
std::string error_of(const http::Response& r) {
  const json::Value v = parse_json(r.body);
  const json::Value* e = v.find("error");
  const json::Value* m = e ? e->find("message") : nullptr;
  return m && m->kind() == json::Value::Kind::String ? m->as_string() : std::string();
}

// The references are well formed, so the missing history is the only reason to refuse.
TEST(HistoryApi, WithoutSnapshotsEverySnapshotRouteSaysNoHistory) {
  RouteVault v(false);
  for (const std::string path : {"/api/history", "/api/history/page/Public", "/api/history/at?t=HEAD",
                                 "/api/history/diff?from=HEAD~1&to=HEAD"}) {
    const http::Response r = v.get(path, {}, "application/json");
    EXPECT_EQ(r.status, 404) << path;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(error_of(r).rfind("NO_HISTORY: ", 0), 0u) << path << ": " << r.body;
  }
}

// Three snapshots, oldest first: HEAD~2 holds the vault as the fixture made it, HEAD~1 adds
// Meeting Notes, and HEAD changes Other, which was there from the start. The snapshots go through
// the void helper because a constructor cannot hold a fatal assertion itself.
struct ThreeSnapshots : RouteVault {
  ThreeSnapshots() : RouteVault(false) {
    snapshot(*this);
    vault.write("Meeting Notes.md", "# Meeting Notes\n\n[[Public]]\n");
    snapshot(*this);
    vault.write("Other.md", "# Other\n\n[[Public]] [[Meeting Notes]]\n");
    snapshot(*this);
    rebuild();
  }
  // Joins status and body, as in "200 [", so one prefix checks both.
  std::string ask(const std::string& path) const {
    const http::Response r = get(path, {}, "application/json");
    return std::to_string(r.status) + " " + r.body;
  }
};

TEST(HistoryApi, TheSnapshotRoutesCheckTheirParametersInOrder) {
  ThreeSnapshots h;
  struct Case {
    std::string path, starts;
  };
  // A blank parameter counts as missing: %20 and a lone plus both decode to a space. HEAD~5 is out
  // of range because three snapshots reach only to HEAD~2. In the page path a raw plus also reads
  // as a space and finds Meeting Notes, whereas %2B is a real plus and names a page that does not
  // exist. Cases whose message goes on are given only by their beginning.
  for (
      const Case& c : std::vector<Case>{
          {"/api/history/at",
           R"(400 {"ok":false,"error":{"code":"INVALID_REQUEST","message":"missing required parameter 't'"}})"},
          {"/api/history/at?t=%20",
           R"(400 {"ok":false,"error":{"code":"INVALID_REQUEST","message":"missing required parameter 't'"}})"},
          {"/api/history/at?t=HEAD~5",
           "404 {\"ok\":false,\"error\":{\"code\":\"NOT_FOUND\",\"message\":\"SNAPSHOT_NOT_FOUND: HEAD~5 is out of "
           "range (only 3 snapshot(s))"},
          {"/api/history/diff?to=HEAD",
           R"(400 {"ok":false,"error":{"code":"INVALID_REQUEST","message":"missing required parameter 'from'"}})"},
          {"/api/history/diff?from=HEAD&to=+",
           R"(400 {"ok":false,"error":{"code":"INVALID_REQUEST","message":"missing required parameter 'to'"}})"},
          {"/api/history?limit=x",
           "400 {\"ok\":false,\"error\":{\"code\":\"INVALID_REQUEST\",\"message\":\"Failed to deserialize query "
           "string"},
          {"/api/history?since=nothing-like-this",
           "404 {\"ok\":false,\"error\":{\"code\":\"NOT_FOUND\",\"message\":\"SNAPSHOT_NOT_FOUND"},
          {"/api/history/page/Meeting+Notes", "200 ["},
          {"/api/history/page/Meeting%2BNotes",
           R"(404 {"ok":false,"error":{"code":"NOT_FOUND","message":"PAGE_NOT_FOUND: page 'Meeting+Notes' not found in any snapshot"}})"},
          {"/api/history/page/Meeting%20Notes", "200 ["},
      })
    EXPECT_EQ(h.ask(c.path).rfind(c.starts, 0), 0u) << c.path << ": " << h.ask(c.path);
  // A limit of 0 still gives one entry, here and for a single page below.
  EXPECT_EQ(parse_json(h.get("/api/history?limit=0").body).as_array().size(), 1u);
  EXPECT_EQ(parse_json(h.get("/api/history").body).as_array().size(), 3u);
  EXPECT_EQ(parse_json(h.get("/api/history/page/Meeting%20Notes?limit=0").body).as_array().size(), 1u);
}

TEST(HistoryApi, AtAndDiffArePendingWhileASnapshotHasNoState) {
  ThreeSnapshots h;
  const json::Value at = parse_json(h.get("/api/history/at?t=HEAD").body);
  EXPECT_EQ(at.find("status")->as_string(), "ok");
  std::vector<std::string> names;
  for (const json::Value& p : at.find("pages")->as_array()) names.push_back(p.find("page_name")->as_string());
  // The order is part of the check: pages come sorted by name, whatever snapshot brought them in.
  EXPECT_EQ(names, (std::vector<std::string>{"Meeting Notes", "Other", "Public", "Xenolith"}));
  const json::Value diff = parse_json(h.get("/api/history/diff?from=HEAD~2&to=HEAD").body);
  // Only Meeting Notes is new between the first and last snapshots; Other was changed, not added.
  EXPECT_EQ(diff.find("delta")->find("pages_added")->as_array().size(), 1u);
  // Every saved state goes; the snapshots stay.
  std::filesystem::remove_all(h.vault.path(".skav/history"));
  // The snapshot is still known, so the answer is 202 with an empty page list and not a 404.
  const http::Response pending = h.get("/api/history/at?t=HEAD");
  EXPECT_EQ(pending.status, 202);
  EXPECT_EQ(parse_json(pending.body).find("pages")->as_array().size(), 0u);
  EXPECT_EQ(parse_json(pending.body).find("status")->as_string(), "pending");
  const http::Response d = h.get("/api/history/diff?from=HEAD~1&to=HEAD");
  EXPECT_EQ(d.status, 202);
  // A pending diff leaves delta out altogether, so a client cannot take it for a diff without
  // changes.
  EXPECT_EQ(parse_json(d.body).find("delta"), nullptr);
  // Position 1 is just after the opening brace, so from must be the first member.
  EXPECT_EQ(d.body.find("\"from\""), 1u);
}

TEST(HistoryApi, AHiddenPageIsLeftOutOfEveryHistoryAnswerForItsReader) {
  RouteVault v;
  // The hidden page is taken out before the first snapshot and put back before the second, so the
  // diff between them has its name to leak.
  v.vault.remove("Xenolith.md");
  snapshot(v);
  // With a page the reader sees: a snapshot where only the hidden page
  // changed is none for the reader.
  v.vault.write("Xenolith.md", "# Xenolith\n\nQuokka.\n");
  // This page gives the reader a change of their own to see in the second snapshot.
  v.vault.write("Later.md", "# Later\n");
  snapshot(v);
  v.rebuild();
  const auto reader = v.login("reader-1");
  const auto owner = v.login("owner-1");
  for (const std::string path : {"/api/history", "/api/history/diff?from=HEAD~1&to=HEAD", "/api/history/at?t=HEAD",
                                 "/api/history/page/Public", "/", "/help", "/_graph"}) {
    const http::Response mine = v.get(path, reader, "application/json");
    // An error answer would not name the page either, so success is required before the search
    // means anything.
    EXPECT_LT(mine.status, 300) << path << mine.body;
    // Lower case catches both the page's title and its slug.
    EXPECT_EQ(text::ascii_lower(mine.body).find("xenolith"), std::string::npos) << path;
  }
  // The owner's answers do hold the name, which shows that the search above would find it if it
  // were there.
  for (const std::string path : {"/api/history", "/api/history/diff?from=HEAD~1&to=HEAD", "/api/history/at?t=HEAD"})
    EXPECT_NE(text::ascii_lower(v.get(path, owner, "application/json").body).find("xenolith"), std::string::npos)
        << path;
  // Hidden from the reader, the page's history is that of a page never made.
  std::string never = v.get("/api/history/page/Xenolith-never", reader).body;
  // The answer may repeat the name that was asked for. Its 14 characters are swapped for the
  // hidden page's name, so the two bodies can be compared byte for byte.
  if (const auto at = never.find("Xenolith-never"); at != std::string::npos) never.replace(at, 14, "Xenolith");
  EXPECT_EQ(v.get("/api/history/page/Xenolith", reader).body, never);
  // The same request separates the two users: 404 for the reader and 200 for the owner.
  EXPECT_EQ(v.get("/api/history/page/Xenolith", reader).status, 404);
  EXPECT_EQ(v.get("/api/history/page/Xenolith", owner).status, 200);
}

// A vault in git: projects/plan.md made in `created`, changed in `changed`;
// `before` holds only another file.
struct GitVault : RouteVault {
  // Commit ids in the order they are made; the tests put them into queries and bodies.
  std::string before, created, changed;
  explicit GitVault(bool collab = false) : RouteVault(collab) {
    testing::git(vault.root(), {"init", "-q"});
    auto repo = history::GitRepository::open(vault.root()).value();
    // Committed before the plan is written, so restoring the plan from this commit finds no such
    // file.
    before = history::git_commit::commit_file(repo, "Other.md", "Tess", "tess", "other").value();
    vault.write("projects/plan.md", "# Plan\n\none\ntwo\n");
    created = history::git_commit::commit_file(repo, "projects/plan.md", "Tess", "tess", "plan").value();
    vault.write("projects/plan.md", "# Plan\n\nthree\n");
    changed = history::git_commit::commit_file(repo, "projects/plan.md", "Tess", "tess", "change").value();
    rebuild();
    // Comes after the rebuild, since it puts the git handle into the current state and makes the
    // router from that.
    attach_git();
  }
  // The handle is set before the router is built. A test that takes the handle away builds the
  // router again in the same way.
  void attach_git() {
    state->git = std::make_shared<vault::GitHandle>(history::GitRepository::open(vault.root()).value());
    app = std::make_unique<http::Router>(build_app(state, {}));
  }
};

// On a git vault not yet snapshotted, the vault's history lists its
// commits, as a page's history lists the page's.
TEST(HistoryView, AGitVaultShowsItsCommitsBeforeAnySnapshot) {
  GitVault g;
  const http::Response r = g.get("/_history");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.find("No history yet"), std::string::npos) << r.body;
  // The later searches start from this heading, so the same words elsewhere on the page do not
  // count.
  const std::size_t commits = r.body.find("<h2>Commits</h2>");
  ASSERT_NE(commits, std::string::npos) << r.body;
  const std::size_t change = r.body.find("<span>change</span>", commits);
  const std::size_t plan = r.body.find("<span>plan</span>", commits);
  EXPECT_NE(change, std::string::npos);
  EXPECT_LT(change, plan) << "newest first";
  // The bracket right after the word pins the singular: one file, not "1 files".
  EXPECT_NE(r.body.find("Tess \u00b7 1 file<", commits), std::string::npos) << r.body.substr(commits, 600);
  // Without git and snapshots there is nothing to show yet.
  RouteVault plain(false);
  // Neither vault has a snapshot, so the commits alone make the difference.
  EXPECT_NE(plain.get("/_history").body.find("No history yet"), std::string::npos);
}

TEST(HistoryApi, AFileDiffShowsOneCommitsChangeOfThePage) {
  GitVault g;
  const json::Value first =
      parse_json(g.get("/api/history/file-diff?commit=" + g.created + "&slug=Projects/Plan").body);
  const std::string& diff = first.find("diff")->as_string();
  EXPECT_NE(diff.find("@@ -0,0 +1,4 @@"), std::string::npos) << diff;
  EXPECT_NE(diff.find("+# Plan\n+\n+one\n+two\n"), std::string::npos) << diff;
  // The string is copied because the parsed value it comes from is a temporary. The heading and
  // blank line are the same in both commits, so only one and two go and three comes in.
  const std::string second =
      parse_json(g.get("/api/history/file-diff?commit=" + g.changed + "&slug=projects/plan").body)
          .find("diff")
          ->as_string();
  EXPECT_NE(second.find("-one\n-two\n+three\n"), std::string::npos) << second;
  struct Case {
    std::string query, answer;
  };
  // A commit id that matches nothing gives 200 with an empty diff, while an unknown page is a 404
  // even when the commit is no full id. A blank slug counts as missing.
  for (const Case& c : std::vector<Case>{
           {"commit=" + std::string(40, '0') + "&slug=projects/plan", R"(200 {"diff":""})"},
           {"slug=projects/plan",
            R"(400 {"ok":false,"error":{"code":"INVALID_REQUEST","message":"missing required parameter 'commit'"}})"},
           {"commit=abc&slug=%20",
            R"(400 {"ok":false,"error":{"code":"INVALID_REQUEST","message":"missing required parameter 'slug'"}})"},
           {"commit=abc&slug=nowhere",
            R"(404 {"ok":false,"error":{"code":"NOT_FOUND","message":"page not found"}})"}}) {
    const http::Response r = g.get("/api/history/file-diff?" + c.query);
    EXPECT_EQ(std::to_string(r.status) + " " + r.body, c.answer) << c.query;
  }
  // The page exists, so the answer now turns on git alone.
  g.state->git.reset();
  g.app = std::make_unique<http::Router>(build_app(g.state, {}));
  const http::Response none = g.get("/api/history/file-diff?commit=abc&slug=projects/plan");
  EXPECT_EQ(std::to_string(none.status) + " " + none.body,
            R"(404 {"ok":false,"error":{"code":"NOT_FOUND","message":"git not available"}})");
}

TEST(HistoryApi, ARestoreWritesTheOldTextBackAndCommitsIt) {
  GitVault g;
  struct Case {
    std::string body, answer;
  };
  // In order: a blank commit counts as missing, the plan was not yet in the earliest commit, and
  // an unknown page is refused although its commit is real.
  for (const Case& c : std::vector<Case>{
           {R"({"commit":"  ","slug":"a"})",
            R"(400 {"ok":false,"error":{"code":"INVALID_REQUEST","message":"commit and slug are required"}})"},
           {R"({"commit":")" + g.before + R"(","slug":"projects/plan"})",
            R"(404 {"ok":false,"error":{"code":"NOT_FOUND","message":"file not found at commit"}})"},
           {R"({"commit":")" + g.before + R"(","slug":"nowhere"})",
            R"(404 {"ok":false,"error":{"code":"NOT_FOUND","message":"page not found"}})"}}) {
    const http::Response r = g.post("/api/history/restore", c.body);
    EXPECT_EQ(std::to_string(r.status) + " " + r.body, c.answer) << c.body;
  }
  // None of the refused requests touched the file.
  EXPECT_EQ(g.vault.read("projects/plan.md"), "# Plan\n\nthree\n");
  // The spaces around the id are trimmed, and the slug is accepted in another case than the file's
  // path.
  const http::Response r =
      g.post("/api/history/restore", R"({"commit":" )" + g.created + R"( ","slug":"Projects/Plan"})");
  EXPECT_EQ(std::to_string(r.status) + " " + r.body, R"(200 {"ok":true,"data":null})");
  EXPECT_EQ(g.vault.read("projects/plan.md"), "# Plan\n\none\ntwo\n");
  // Without collaboration the author is skav. The subject repeats the slug as it was sent, with
  // the first seven characters of the commit id.
  EXPECT_EQ(testing::git(g.vault.root(), {"log", "-1", "--format=%an|%s"}),
            "skav|restore: Projects/Plan to " + g.created.substr(0, 7) + "\n");
  // Empty output means the restored text is committed and nothing is left over. The check is kept
  // to projects because the fixture's other pages were not all committed.
  EXPECT_EQ(testing::git(g.vault.root(), {"status", "--porcelain", "projects"}), "");
  // The served index is the new one: the page's text is the restored one.
  EXPECT_NE(g.get("/preview/projects/plan").body.find("one two"), std::string::npos);
}

// Reading a diff and writing a restore are tried by the same reader on the same commit and page,
// so only the right needed differs between 200 and 403.
TEST(HistoryApi, InCollaborationARestoreNeedsEditAccessAndADiffReadAccess) {
  GitVault g(true);
  const auto reader = g.login("reader-1");
  const http::Response diff = g.get("/api/history/file-diff?commit=" + g.created + "&slug=projects/plan", reader);
  EXPECT_EQ(diff.status, 200) << diff.body;
  const http::Response restore =
      g.post("/api/history/restore", R"({"commit":")" + g.created + R"(","slug":"projects/plan"})", reader);
  EXPECT_EQ(restore.status, 403) << restore.body;
  // The owner sends the body that the reader sent, which shows that the refusal was about access
  // and not about the request.
  const http::Response as_owner =
      g.post("/api/history/restore", R"({"commit":")" + g.created + R"(","slug":"projects/plan"})", g.login("owner-1"));
  EXPECT_EQ(as_owner.status, 200) << as_owner.body;
  // With collaboration on, the commit carries the signed-in user's name in place of skav.
  EXPECT_EQ(testing::git(g.vault.root(), {"log", "-1", "--format=%an"}), "owner-1\n");
}

}  // namespace
}  // namespace skav::web
