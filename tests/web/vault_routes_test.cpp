// The vault-wide routes in process: home, help and graph pages, the graph
// API, the generated index files, the print view, the editor, the
// dashboard, previews, the rescan, comments and access requests, in
// single-user mode and for the readers of a hidden-mode vault.
#include <any>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "base/text/text.hpp"
#include "graph/export.hpp"
#include "routes_fixture.hpp"
#include "site/layout.hpp"
#include "support/json_text.hpp"
#include "support/temp_dir.hpp"
#include "web/pages/page_view.hpp"
#include "web/routes/comment_routes.hpp"
#include "web/routes/dashboard_routes.hpp"
#include "web/routes/editor_route.hpp"
#include "web/routes/site_routes.hpp"
#include "web/services/comments.hpp"

namespace skav::web {
namespace {

using testing::parse_json;
using testing::RouteVault;

// A header that is absent reads as "", so a missing one shows up as an ordinary mismatch in the
// comparison. The value is copied, so it does not depend on the response living on.
std::string header(const http::Response& r, std::string_view name) {
  return std::string(r.headers.get(name).value_or(""));
}

// ---- listings --------------------------------------------------------------

const std::vector<std::string> kListings = {"/",           "/help",        "/help/",    "/_graph",
                                            "/pages.json", "/sitemap.xml", "/llms.txt", "/graph-index.json",
                                            "/api/graph",  "/_print"};

// Asks for each listing as the reader and searches it for the hidden name, then asks for five of
// them as the owner. Bodies are lowered first because the name occurs as "Xenolith" in the file
// name and as "XENOLITH" in the scene heading.
TEST(SiteRoutes, ListingsNameNoPageHiddenFromTheirReaderButShowItToTheOwner) {
  RouteVault v;
  // The hidden page is a screenplay here, so that the print view would
  // show it.
  v.vault.remove("Xenolith.md");
  v.vault.write("Xenolith.fountain", "INT. XENOLITH LAB - DAY\n\nQuokka. [[Ghost Target]]\n");
  // A second screenplay beside the hidden one, so the print view does not depend on the hidden
  // page alone for something to draw.
  v.vault.write("Scene.fountain", "INT. LAB - NIGHT\n");
  v.rebuild();
  const auto reader = v.login("reader-1");
  const auto owner = v.login("owner-1");
  for (const std::string& path : kListings) {
    const http::Response r = v.get(path, reader);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    // The graphs draw the link Public makes to it, as to a missing page.
    if (path != "/graph-index.json" && path != "/api/graph") {
      EXPECT_EQ(text::ascii_lower(r.body).find("xenolith"), std::string::npos) << path;
    }
    // The dead target only the hidden page links to is its text too.
    EXPECT_EQ(text::ascii_lower(r.body).find("ghost target"), std::string::npos) << path;
  }
  // The counterpart to the loop above: these listings do name the page to someone who may read it.
  // Without this, the reader's checks would also pass on listings that name no page at all.
  for (const std::string path : {"/pages.json", "/sitemap.xml", "/graph-index.json", "/api/graph", "/_print"})
    EXPECT_NE(text::ascii_lower(v.get(path, owner).body).find("xenolith"), std::string::npos) << path;
}

TEST(SiteRoutes, TheGraphStatisticsOfAReaderCountOnlyWhatTheReaderSees) {
  RouteVault v;
  // Signs the user in anew on each call and returns the stats by value, so the result outlives the
  // parsed answer it is taken from.
  const auto stats = [&](const std::string& user) {
    return parse_json(v.get("/api/graph", v.login(user), "application/json").body)["data"]["stats"];
  };
  json::Value mine = stats("reader-1"), all = stats("owner-1");
  // The fixture's three pages are Public, Other and Xenolith; the reader's count leaves out the
  // last.
  EXPECT_EQ(all["pages"].as_u64(), 3u);
  EXPECT_EQ(mine["pages"].as_u64(), 2u);
  // Public's links stay, the one to the hidden page a dead one, as in a
  // vault without it.
  EXPECT_EQ(mine["links"].as_u64(), 3u);
  EXPECT_EQ(mine["dead_links"].as_u64(), all["dead_links"].as_u64() + 1);
  EXPECT_EQ(mine["orphans"].as_u64(), 0u);
  EXPECT_EQ(mine["connected_components"].as_u64(), 1u);
  // The same vault without the hidden page. Comparing the whole stats object also covers the
  // fields not checked one by one above: a count that differed between the two would tell the
  // reader that something is hidden.
  RouteVault twin;
  twin.vault.remove("Xenolith.md");
  twin.rebuild();
  EXPECT_EQ(parse_json(twin.get("/api/graph", twin.login("reader-1"), "application/json").body)["data"]["stats"], mine);
  // In collaborative mode a request with no session gets no graph, not even an empty one.
  EXPECT_EQ(v.get("/api/graph", {}, "application/json").status, 401);
}

TEST(SiteRoutes, AMixedModeReaderSeesADeniedPageAsALockedNodeWithoutItsName) {
  // The extra rules deny reader-1 the page "xenolith", and the last line ranks that denial above
  // r-default-read. No other user is named, so the test asks as reader-1.
  RouteVault v(true,
               "(given (visibility-mode mixed))\n"
               "(normally no-xenolith (authenticated \"reader-1\") (not (can-read \"reader-1\" \"xenolith\")))\n"
               "(prefer no-xenolith r-default-read)\n");
  const json::Value data = parse_json(v.get("/api/graph", v.login("reader-1"), "application/json").body)["data"];
  int locked = 0;
  for (const json::Value& n : data.find("nodes")->as_array())
    if (n.find("locked")) {
      // The node stays in the graph, but its name is replaced. The count must come to exactly one,
      // so neither a dropped node nor a second locked page passes.
      ++locked;
      EXPECT_EQ(n.find("name")->as_string(), "(restricted)");
    }
  EXPECT_EQ(locked, 1);
  // Becomes true once an edge runs from Public to the placeholder: the link is still drawn, and
  // its target is given by the same "(restricted)" as the node, not by the page's name.
  bool to_restricted = false;
  for (const json::Value& e : data.find("edges")->as_array())
    to_restricted |= e.find("source")->as_string() == "Public" && e.find("target")->as_string() == "(restricted)";
  EXPECT_TRUE(to_restricted);
}

TEST(SiteRoutes, TheIndexFilesCarryTheirTypesAndCacheRules) {
  RouteVault v(false);
  struct Case {
    std::string path, type, cache;
  };
  // Three of the files may be kept for an hour by any cache, while the graph index is "no-cache",
  // which in HTTP means it may be stored but must be checked with the server before each reuse.
  for (const Case& c : std::vector<Case>{{"/pages.json", "application/json; charset=utf-8", "public, max-age=3600"},
                                         {"/sitemap.xml", "application/xml; charset=utf-8", "public, max-age=3600"},
                                         {"/llms.txt", "text/plain; charset=utf-8", "public, max-age=3600"},
                                         {"/graph-index.json", "application/json; charset=utf-8", "no-cache"}}) {
    const http::Response r = v.get(c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(header(r, "Content-Type"), c.type) << c.path;
    EXPECT_EQ(header(r, "Cache-Control"), c.cache) << c.path;
  }
  // The address with and without the closing slash gives the same page.
  EXPECT_EQ(v.get("/help").body, v.get("/help/").body);
  // With several readers the page list depends on who asks. "private" lets the reader's own
  // browser keep it but forbids shared caches, which could hand one reader's list to another.
  RouteVault collab;
  const http::Response mine = collab.get("/pages.json", collab.login("reader-1"));
  EXPECT_EQ(header(mine, "Cache-Control"), "private, max-age=3600") << mine.status << " " << mine.body.substr(0, 200);
}

// The served graph index is the built one: dead targets differing only in
// case stay two nodes, and every node comes with its place.
TEST(SiteRoutes, TheServedGraphIndexIsTheBuiltOne) {
  RouteVault v(false);
  // The two spellings differ only in the case of their first letter and neither page exists, so an
  // index that folded case would merge them into one dead node.
  v.vault.write("Style.md", "# Style\n\n[[Custom CSS]] and [[custom CSS]], then [[Public]].\n");
  v.rebuild();
  const http::Response r = v.get("/graph-index.json");
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value served = parse_json(r.body);
  const auto index = v.state->index->read();
  const graph::SlugMap slugs(index->slug_by_name().begin(), index->slug_by_name().end());
  // Builds the index afresh from the state the server answers from. The "now" only fills the time
  // stamp, which is erased next.
  json::Value built = graph::export_graph_json(index->graph(), slugs, graph::page_tags(v.vault.root(), index->files()),
                                               site::vault_name_of(v.vault.root()), "now", {.positions = true});
  // The served index must carry no generated_at: after this removal the two documents are compared
  // whole.
  built["attributes"].as_object().erase("generated_at");
  EXPECT_EQ(served, built);
  std::set<std::string> keys;
  for (const json::Value& n : served["nodes"].as_array()) {
    keys.insert(n.find("key")->as_string());
    EXPECT_TRUE(n.find("attributes")->find("x")) << n.find("key")->as_string();
  }
  // A set drops duplicates, so equal sizes mean that no key occurs twice among the nodes.
  EXPECT_EQ(keys.size(), served["nodes"].as_array().size());
  EXPECT_TRUE(keys.count("Custom CSS") && keys.count("custom CSS"));
}

TEST(SiteRoutes, TheKeptPageListFollowsARescan) {
  RouteVault v(false);
  const std::string before = v.get("/pages.json").body;
  // Asked twice with nothing changed in between, the list must come back byte for byte the same.
  EXPECT_EQ(v.get("/pages.json").body, before);
  // Shows that "Fresh" is absent beforehand, so that finding it at the end can only come from the
  // new page.
  EXPECT_EQ(before.find("Fresh"), std::string::npos);
  const json::Value first = parse_json(v.post("/api/index", "").body);
  // A rescan that finds no change gives the same answer as the one before it, so the answer can
  // hold nothing that varies from run to run, such as a time.
  EXPECT_EQ(parse_json(v.post("/api/index", "").body), first);
  // There is no rebuild() here on purpose: the POST to /api/index below is what has to take the
  // new file in, and its page count grows by exactly one.
  v.vault.write("Fresh.md", "# Fresh\n\n[[Public]]\n");
  const json::Value second = parse_json(v.post("/api/index", "").body);
  EXPECT_EQ(second.find("data")->find("pages")->as_u64(), first.find("data")->find("pages")->as_u64() + 1);
  EXPECT_NE(v.get("/pages.json").body.find("Fresh"), std::string::npos);
}

TEST(SiteRoutes, TheSinglePageGraphShowsDeadTargetsAndLeavesOutMissingAliases) {
  RouteVault v(false);
  // One link to a page that does not exist and one with its own wording, so the graph holds both a
  // dead node and an aliased edge.
  v.vault.write("Public.md", "# Public\n\n[[Nowhere]] and [[Other|the other]].\n");
  v.rebuild();
  const json::Value data = parse_json(v.get("/api/graph", {}, "application/json").body)["data"];
  bool dead = false;
  for (const json::Value& n : data.find("nodes")->as_array()) {
    // Single-user mode denies nobody a page, so the "locked" key must be missing altogether, not
    // merely false.
    EXPECT_EQ(n.find("locked"), nullptr);
    if (n.find("name")->as_string() == "Nowhere") {
      dead = true;
      EXPECT_FALSE(n.find("is_real")->as_bool());
      // A dead target has no file to take a slug from, so its slug is the text of the link as
      // written.
      EXPECT_EQ(n.find("slug")->as_string(), "Nowhere");
    }
  }
  EXPECT_TRUE(dead);
  for (const json::Value& e : data.find("edges")->as_array()) {
    const bool aliased = e.find("target")->as_string() == "Other" && e.find("source")->as_string() == "Public";
    // The key must be there exactly on the edge from Public to Other. On the other edges it is
    // left out, where an empty or null alias would fail.
    EXPECT_EQ(e.find("alias") != nullptr, aliased);
    if (aliased) {
      EXPECT_EQ(e.find("alias")->as_string(), "the other");
    }
  }
}

TEST(SiteRoutes, ThePrintViewWrapsEachScreenplayInNameOrder) {
  RouteVault v(false);
  const std::string empty = v.get("/_print").body;
  // With no screenplay in the vault the wrapper is still drawn, holding just its two line breaks.
  EXPECT_NE(empty.find("<div class=\"print-wrap\">\n<br><br>\n</div>"), std::string::npos);
  // Its icon is named in the page, so a browser asks for no /favicon.ico,
  // which the server does not have.
  const std::size_t icon = empty.find("<link rel=\"icon\" href=\"data:,\">");
  // A missing icon gives npos, the largest size, so this one comparison checks both that the link
  // is there and that it stands inside the head.
  EXPECT_LT(icon, empty.find("</head>"));
  // Written in the reverse of the expected order, so that the order of creation cannot pass for
  // the order of names.
  v.vault.write("b.fountain", "Title: B\n\nINT. B - DAY\n");
  v.vault.write("A.fountain", "---\ntags: [x]\n---\nEXT. <A> - NIGHT\n");
  v.rebuild();
  const std::string body = v.get("/_print").body;
  const std::size_t a = body.find("EXT. &lt;A&gt; - NIGHT"), b = body.find("INT. B - DAY");
  // Both positions are checked before they are compared: if b were missing its npos would be
  // greater than any a, and the order check would pass.
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  EXPECT_LT(a, b);
  // The front matter at the top of A.fountain is not part of the play and must not be printed.
  EXPECT_EQ(body.find("tags:"), std::string::npos);
  EXPECT_NE(body.find("<script src=\"/_static/fountain-parse.js\"></script>"), std::string::npos);
}

// ---- the quick road --------------------------------------------------------

// A request the page view or /_static answers from memory gets the bytes
// and headers the handler's whole road gives; the rest decline to it.
TEST(QuickRoad, AnAnswerFromMemoryIsTheOneTheWholeRoadGives) {
  RouteVault v(false);
  struct Row {
    std::string path;
    bool at_hand;
  };
  // at_hand says where the answer has to come from, not whether it is a success: rows such as
  // /_static/nothing.css are answered at once too, and their status is held against the whole
  // road's below.
  const std::vector<Row> rows = {
      {"/Public/", true},
      {"/other/", true},
      {"/Xenolith", true},
      {"/Missing/", false},
      {"/", false},
      {"/Public/index.md", false},
      {"/_static/%2E%2E/x", true},
      {"/_static/nothing.css", true},
      {"/_static/sidebar-tree.js", false},
      {"/_static/layout.js", true},
  };
  for (const Row& row : rows) {
    // The whole road first: it keeps the page it drew.
    http::Request whole = RouteVault::request(http::Method::Get, row.path);
    http::Router::Plan declined = v.app->prepare(whole);
    // Dropping the prepared answer forces handle() down the handler's own road, even where
    // prepare() already had one. That gives the response to compare the quick one with.
    declined.answer.reset();
    const http::Response slow = testing::with_sent_body(v.app->handle(whole, declined));
    http::Request quick = RouteVault::request(http::Method::Get, row.path);
    http::Router::Plan plan = v.app->prepare(quick);
    // Checked on a second, fresh request, after the first has left its page kept. For rows marked
    // false the plan is empty, and handle() draws the answer again.
    EXPECT_EQ(plan.answer.has_value(), row.at_hand) << row.path;
    const http::Response fast = testing::with_sent_body(v.app->handle(quick, plan));
    EXPECT_EQ(fast.status, slow.status) << row.path;
    EXPECT_EQ(fast.body, slow.body) << row.path;
    EXPECT_EQ(header(fast, "Content-Type"), header(slow, "Content-Type")) << row.path;
    EXPECT_EQ(header(fast, "ETag"), header(slow, "ETag")) << row.path;
  }
}

// A kept page edited outside, with nothing yet reading the change watch:
// the quick road takes the edit in, never answering from the kept page,
// and a request it declines carries the count it read to the pool, whose
// answer shows the edit too.
TEST(QuickRoad, AnEditTheWatchHoldsIsNeverAnsweredFromTheKeptPage) {
  RouteVault v(false);
  // A page not kept yet goes to the pool with the count.
  http::Request first = RouteVault::request(http::Method::Get, "/Public/");
  http::Router::Plan declined = v.app->prepare(first);
  EXPECT_FALSE(declined.answer.has_value());
  // The pointer form of any_cast yields null when `carried` is empty or holds another type, so the
  // check fails cleanly where the value form would throw.
  EXPECT_NE(std::any_cast<ViewEpoch>(&first.carried), nullptr);
  ASSERT_EQ(v.app->handle(first, declined).status, 200);
  // Each round writes its own mark, so the page kept in the round before, which has another
  // number, cannot satisfy the search.
  for (int round = 0; round < 4; ++round) {
    const std::string mark = "round-" + std::to_string(round);
    v.vault.write("Public.md", "# Public\n\n" + mark + " [[Other]].\n");
    http::Request quick = RouteVault::request(http::Method::Get, "/Public/");
    http::Router::Plan plan = v.app->prepare(quick);
    // Either road is allowed after an edit, so the test does not fix which one answers. A declined
    // request must carry the count; an answered one has no need of it.
    const bool answered = plan.answer.has_value();
    if (!answered) {
      EXPECT_NE(std::any_cast<ViewEpoch>(&quick.carried), nullptr) << mark;
    }
    const http::Response r = testing::with_sent_body(v.app->handle(quick, plan));
    EXPECT_EQ(r.status, 200) << mark;
    EXPECT_NE(r.body.find(mark), std::string::npos) << mark << (answered ? " (quick road)" : " (pool)");
    // Unchanged since: from memory, as it is.
    http::Request again = RouteVault::request(http::Method::Get, "/Public/");
    http::Router::Plan kept = v.app->prepare(again);
    // The answer just given must have been kept, whichever road drew it. The ASSERT stops the test
    // here, since comparing bodies would otherwise say nothing about an answer from memory.
    ASSERT_TRUE(kept.answer.has_value()) << mark;
    EXPECT_EQ(testing::with_sent_body(v.app->handle(again, kept)).body, r.body) << mark;
  }
}

// ---- the editor ------------------------------------------------------------

json::Value editor_data(const std::string& html) {
  // The tag must match letter for letter, the order of its attributes included; a change to the
  // editor page's markup has to be followed here.
  const std::string open = "<script type=\"application/json\" id=\"editor-data\">";
  const std::size_t at = html.find(open);
  EXPECT_NE(at, std::string::npos) << html.substr(0, 400);
  // A function that returns a value cannot use ASSERT, which needs a void one. So the failure is
  // recorded above and a null value goes back to the caller.
  if (at == std::string::npos) return {};
  const std::size_t start = at + open.size();
  return parse_json(html.substr(start, html.find("</script>", start) - start));
}

TEST(EditorRoute, ANewPageGetsATitleFromItsSlugAndAnExistingOneItsOwn) {
  RouteVault v(false);
  v.vault.write("notes/plan.md", "# Plan\n\nSteps.\n");
  v.rebuild();
  struct Case {
    std::string path, slug, title, content;
  };
  // For a new page the title is the last part of the slug with hyphens turned to spaces and the
  // first letter raised: projects/my-new-idea gives "My new idea". The existing page is found in
  // spite of capitals and a closing slash, and its title is "plan", from the file's name and not
  // from its heading. The last row shows that the first letter is raised outside ASCII too.
  for (const Case& c :
       std::vector<Case>{{"/edit/projects/my-new-idea", "projects/my-new-idea", "My new idea", ""},
                         {"/edit/Notes/Plan/", "notes/plan", "plan", "# Plan\n\nSteps.\n"},
                         {"/edit/%C3%A9t%C3%A9-plan", "\xC3\xA9t\xC3\xA9-plan", "\xC3\x89t\xC3\xA9 plan", ""}}) {
    const http::Response r = v.get(c.path);
    ASSERT_EQ(r.status, 200) << c.path << r.body;
    json::Value d = editor_data(r.body);
    EXPECT_EQ(d["slug"].as_string(), c.slug) << c.path;
    EXPECT_EQ(d["content"].as_string(), c.content) << c.path;
    EXPECT_EQ(d["user_name"].as_string(), "skav") << "single-user mode's one person";
    EXPECT_EQ(d["csrf_token"].as_string(), "");
    EXPECT_NE(r.body.find("<title>Edit: " + c.title + " — skav"), std::string::npos) << c.path;
    // The policy must equal the editor's own constant exactly, for new and existing pages alike.
    EXPECT_EQ(header(r, "Content-Security-Policy"), kEditorCsp);
  }
  EXPECT_EQ(new_page_title("a/b/straße-plan"), "Straße plan");
}

TEST(EditorRoute, AnyPageTextRoundTripsThroughTheScriptBlock) {
  RouteVault v(false);
  // Holds what could end or upset a script block: a closing tag, a comment opener, the line
  // separators U+2028 and U+2029, quotes and a backslash.
  const std::string text = "# T\n\n</script><script>alert(1)</script> <!-- x \xE2\x80\xA8 \xE2\x80\xA9 & \"q\" \\ \n";
  v.vault.write("t.md", text);
  v.rebuild();
  const http::Response r = v.get("/edit/t");
  EXPECT_EQ(editor_data(r.body)["content"].as_string(), text);
  // The raw sequence must appear nowhere in the page, not only outside the data block; the check
  // above shows that the text is nevertheless intact once parsed.
  EXPECT_EQ(r.body.find("</script><script>alert"), std::string::npos);
  // The quotes of the JSON string stay, while "<" and U+2028 become escapes that any JSON parser
  // turns back into the same characters. That is why the page text survives the trip.
  EXPECT_EQ(script_safe_json("\"<\xE2\x80\xA8\""), "\"\\u003c\\u2028\"");
}

TEST(EditorRoute, EveryLoadIssuesItsOwnTicketAndCollaborationAsksForEditAccess) {
  RouteVault v;
  const auto owner = v.login("owner-1");
  const json::Value a = editor_data(v.get("/edit/Public", owner).body);
  const json::Value b = editor_data(v.get("/edit/Public", owner).body);
  EXPECT_NE(a.find("ticket")->as_string(), b.find("ticket")->as_string());
  // The first load's ticket is redeemed after the second was issued, so opening the page in
  // another tab must not cancel it. Redeeming gives back the user the ticket was issued to.
  EXPECT_EQ(v.state->ws_tickets->redeem(a.find("ticket")->as_string()), "owner-1");
  EXPECT_EQ(a.find("user_name")->as_string(), "owner-1");
  // The page carries the anti-forgery token of the session that asked for it, whereas in
  // single-user mode the field is empty.
  EXPECT_EQ(a.find("csrf_token")->as_string(), owner.csrf);
  // The refusal is a 403 with a code in JSON, although the request is for an HTML page.
  const http::Response denied = v.get("/edit/Xenolith", v.login("reader-1"));
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(parse_json(denied.body)["error"]["code"].as_string(), "ACL_DENIED");
}

// ---- dashboard, preview ------------------------------------------------------

// Single-user mode has no sign-in: the dashboard is the local user's,
// with no link into the sign-in pages and no way to sign out.
TEST(DashboardRoutes, SingleUserModeShowsTheLocalUsersDashboard) {
  RouteVault single(false);
  const http::Response s = single.get("/_me");
  EXPECT_EQ(s.status, 200) << s.body;
  EXPECT_NE(s.body.find("<h1>Local user</h1>"), std::string::npos);
  // With nobody to hide pages from, all three of the fixture's pages count, Xenolith among them.
  EXPECT_NE(s.body.find("3 accessible pages"), std::string::npos);
  for (const std::string gone : {"Sign in", "data-csrf", "auth/recover", "passkey/register", "_admin/"})
    EXPECT_EQ(s.body.find(gone), std::string::npos) << gone;
  // The route itself is absent in this mode, not just the button.
  EXPECT_EQ(single.post("/auth/logout", "").status, 404);
}

TEST(DashboardRoutes, WithoutASessionTheDashboardAsksToSignIn) {
  RouteVault collab;
  // An agent's bearer token names a user but is no browser session, so the dashboard answers as it
  // would to a stranger, with a link to sign in.
  const http::Response agent = collab.get_bearer("/_me", RouteVault::agent_token(testing::kReaderPhrase, "reader-1"));
  EXPECT_EQ(agent.status, 401);
  EXPECT_NE(agent.body.find("href=\"/auth/login\">Sign in</a>"), std::string::npos);
  const http::Response me = collab.get("/_me", collab.login("reader-1"));
  EXPECT_EQ(me.status, 200) << me.body;
  EXPECT_NE(me.body.find("Rex Reader"), std::string::npos);
  EXPECT_EQ(text::ascii_lower(me.body).find("xenolith"), std::string::npos);
  // A session can be opened without a profile, but the dashboard needs one: with the user's folder
  // gone, the answer is 404 and not an empty dashboard.
  collab.vault.remove(".skav/users/reader-1");
  EXPECT_EQ(collab.get("/_me", collab.login("reader-1")).status, 404);
}

// Signing out ends the session in the store: the old cookie opens nothing,
// and the answer has the browser forget both cookies.
TEST(DashboardRoutes, SigningOutEndsTheSessionAndClearsTheCookies) {
  RouteVault v;
  const auto reader = v.login("reader-1");
  const http::Response me = v.get("/_me", reader);
  ASSERT_EQ(me.status, 200);
  EXPECT_NE(me.body.find("data-skav-sign-out data-csrf=\"" + reader.csrf + "\""), std::string::npos);
  // The anti-forgery token is required.
  RouteVault::Login forged = reader;
  // Keeps the valid cookie and changes only the token, so the 403 can come from nothing else.
  forged.csrf = std::string(64, '0');
  EXPECT_EQ(v.post("/auth/logout", "", forged).status, 403);
  // The refused attempt must have left the session alive; otherwise the sign-out below would prove
  // nothing.
  EXPECT_EQ(v.get("/api/pages", reader, "application/json").status, 200);

  const http::Response out = v.post("/auth/logout", "", reader);
  // 303 has the browser follow with a GET, so the form is not posted again to the sign-in page.
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(header(out, "Location"), "/auth/login");
  std::vector<std::string> cookies;
  // The answer has two fields of the same name, so they are gathered from the whole list in the
  // order sent, where a lookup by name returns a single value.
  for (const auto& f : out.headers.fields())
    if (f.name == "Set-Cookie") cookies.emplace_back(f.value);
  EXPECT_EQ(cookies, (std::vector<std::string>{"skav_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0",
                                               "skav_csrf=; Path=/; SameSite=Strict; Max-Age=0"}));
  // The cookie reads "skav_session=" followed by the id; cutting off the prefix leaves the key the
  // session store goes by.
  const std::string id = reader.cookie.substr(std::string("skav_session=").size());
  // Asks the store directly: the session has to be gone there, not merely forgotten by the
  // browser, since the old cookie can still be sent.
  EXPECT_FALSE(v.state->sessions->csrf_token(id));
  EXPECT_EQ(v.get("/api/pages", reader, "application/json").status, 401);
  EXPECT_EQ(v.get("/_me", reader, "application/json").status, 401);
  // Another session of the same user stays.
  const auto other = v.login("reader-1");
  EXPECT_EQ(v.get("/api/pages", other, "application/json").status, 200);
}

TEST(DashboardRoutes, APreviewFindsItsPageBySlugAndNamesNothingHidden) {
  RouteVault single(false);
  single.vault.write("my page.md", "# My page\n\n<b>bold</b> words.\n");
  single.rebuild();
  struct Case {
    std::string path, has;
  };
  // In these addresses a hyphen and a plus both stand for the space of "my page", and case does
  // not matter. %2B is a real plus, so that name finds no page and is shown as asked for. The last
  // row shows the name escaped before it goes into the HTML.
  for (const Case& c : std::vector<Case>{{"/preview/My-Page", "<div class=\"font-semibold mb-1\">my page</div>"},
                                         {"/preview/My+Page", "<div class=\"font-semibold mb-1\">my page</div>"},
                                         {"/preview/My%2BPage", "<em>My+Page (does not exist)</em>"},
                                         {"/preview/Nope%3Cb%3E", "<em>Nope&lt;b&gt; (does not exist)</em>"}}) {
    const http::Response r = single.get(c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_NE(r.body.find(c.has), std::string::npos) << c.path << ": " << r.body;
    EXPECT_EQ(r.body.find("<b>bold"), std::string::npos) << c.path;
  }
  RouteVault v;
  const auto reader = v.login("reader-1");
  // The hidden page's preview must equal a missing page's but for the name. The missing one starts
  // "<em>Nowhere", so 4 skips the tag and 7 is the length of "Nowhere"; with that swapped for
  // "Xenolith" the bodies have to be identical.
  EXPECT_EQ(v.get("/preview/Xenolith", reader).body, v.get("/preview/Nowhere", reader).body.replace(4, 7, "Xenolith"));
  // The page's own text, as in a vault without the hidden page.
  const std::string pub = v.get("/preview/Public", reader).body;
  EXPECT_NE(pub.find("Other"), std::string::npos);
  RouteVault twin;
  twin.vault.remove("Xenolith.md");
  twin.rebuild();
  EXPECT_EQ(twin.get("/preview/Public", twin.login("reader-1")).body, pub);
  // The embed and the link to X both go, the alias with it, and [[x|alias]] matches although its
  // case differs. The spaces around them stay, which is why the result has two in a row, and [[Y]]
  // is untouched.
  EXPECT_EQ(without_hidden_links("a ![[X]] b [[x|alias]] [[Y]]",
                                 [] {
                                   render::DeniedPages d;
                                   d.add("X", render::Visibility::Hidden);
                                   return d;
                                 }()),
            "a  b  [[Y]]");
}

// ---- comments and access requests -------------------------------------------

// Single-user mode offers no sign-in: its refusal says what would give
// one.
TEST(CommentRoutes, EveryRouteNeedsABrowserSession) {
  RouteVault v;
  // Even the owner's own agent token is refused on these routes, so the cause is the missing
  // session and not a lack of rights.
  const std::string token = RouteVault::agent_token(testing::kOwnerPhrase, "owner-1");
  RouteVault single(false);
  struct Route {
    http::Method method;
    std::string path;
    std::string what;
  };
  for (const auto& [method, path, what] :
       std::vector<Route>{{http::Method::Get, "/api/comments/Public", "comments"},
                          {http::Method::Post, "/api/comments/Public", "comments"},
                          {http::Method::Post, "/api/access-request", "access requests"}}) {
    http::Request q = RouteVault::request(method, path);
    q.headers.add("Authorization", "Bearer " + token);
    q.headers.add("Content-Type", "application/json");
    // One body serves the three routes: comments read "text" and access requests read "page".
    q.body = R"({"text":"hi","page":"Public"})";
    const http::Response r = v.app->handle(q);
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_NE(r.body.find(R"("code":"INVALID_TOKEN")"), std::string::npos) << path;
    http::Request plain = RouteVault::request(method, path);
    plain.headers.add("Content-Type", "application/json");
    plain.body = q.body;
    const http::Response alone = single.app->handle(plain);
    EXPECT_EQ(alone.status, 401) << path;
    // The whole body is compared, so the wording of the hint and the order of its keys are fixed
    // here. Only the subject changes between routes: "comments" or "access requests".
    EXPECT_EQ(alone.body, R"({"ok":false,"error":{"code":"INVALID_TOKEN","message":")" + what +
                              " need collaborative mode, where collaborators sign in: start the server with "
                              "`skav serve --collab`\"}}")
        << path;
  }
}

TEST(CommentRoutes, CommentsAreTrimmedLimitedAndSharedByEveryFormOfTheirPage) {
  RouteVault v(false);
  v.vault.write("notes/a.md", "# A\n");
  v.rebuild();
  const auto me = v.login("owner-1");
  // Posts the text as JSON and returns "ok" or the error code, so a case compares with a single
  // string. Building the body through json::Value escapes the newline and tab that a hand-written
  // string would have to spell out.
  auto code_of = [&](const std::string& text) {
    json::Value body;
    body["text"] = text;
    const http::Response r = v.post("/api/comments/notes/a", json::to_compact(body).value(), me);
    return r.status == 200 ? std::string("ok") : parse_json(r.body)["error"]["code"].as_string();
  };
  // 4096 letters of two bytes each, 8192 bytes in all. The post of this text further down is
  // accepted, while one more letter is refused as too long, so the limit counts characters and not
  // bytes.
  std::string four_k;
  for (int i = 0; i < 4096; ++i) four_k += "\xC3\xA9";
  struct Case {
    std::string text, code;
  };
  for (const Case& c : std::vector<Case>{{" \n\t ", "EMPTY_COMMENT"}, {four_k + "e", "COMMENT_TOO_LONG"}})
    EXPECT_EQ(code_of(c.text), c.code);
  const http::Response added = v.post("/api/comments/notes/a", R"({"text":"  first  "})", me);
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(parse_json(added.body)["data"]["comment"]["text"].as_string(), "first");
  // The keys in the records' own order.
  EXPECT_TRUE(std::regex_search(added.body,
                                std::regex(R"re(^\{"ok":true,"data":\{"comment":\{"user":"owner-1","text":"first",)re"
                                           R"re("at":"[0-9TZ:-]{20}","hmac":"[0-9a-f]{64}"\}\}\}$)re")))
      << added.body;
  // The list gives "verified" in place of the stored hmac, and the closing brackets in the pattern
  // make sure the refused posts left no record behind.
  EXPECT_TRUE(std::regex_search(
      v.get("/api/comments/notes/a", me, "application/json").body,
      std::regex(R"re("comments":\[\{"user":"owner-1","text":"first","at":"[^"]+","verified":true\}\]\})re")));
  const std::string longest = json::to_compact(json::Value(json::Value::Object{{"text", four_k}})).value();
  // Posted under another spelling of the address, with capitals and extra slashes. It must join
  // the first comment, as the count of two in each form below shows.
  EXPECT_EQ(v.post("/api/comments/Notes/A//", longest, me).status, 200);
  for (const std::string path : {"/api/comments/notes/a", "/api/comments/notes/a/", "/api/comments/Notes/A//"}) {
    json::Value list = parse_json(v.get(path, me, "application/json").body)["data"]["comments"];
    ASSERT_EQ(list.as_array().size(), 2u) << path;
    EXPECT_TRUE(list.as_array()[0].find("verified")->as_bool());
  }
  // A page that does not exist has an empty list, not an error.
  EXPECT_EQ(parse_json(v.get("/api/comments/none", me, "application/json").body)["data"]["comments"].as_array().size(),
            0u);
  // A comment changed in its file no longer verifies.
  auto stored = comments::load(v.vault.root(), "notes/a").value();
  // Changes the text but leaves the stored hmac as it was. Saving does not sign again, so the two
  // no longer belong together and the list marks the comment as not verified.
  stored[0].text = "forged";
  ASSERT_TRUE(comments::save(v.vault.root(), "notes/a", stored));
  const json::Value after = parse_json(v.get("/api/comments/notes/a", me).body)["data"]["comments"];
  EXPECT_FALSE(after.as_array()[0].find("verified")->as_bool());
  // A ".." in the address is refused outright with 400, and is not resolved to the page it would
  // lead to.
  EXPECT_EQ(v.post("/api/comments/a/../b", R"({"text":"x"})", me).status, 400);
}

TEST(CommentRoutes, AReaderMayReadButNotPostAndEmptyTextIsRefusedFirst) {
  RouteVault v;
  const auto reader = v.login("reader-1");
  EXPECT_EQ(v.get("/api/comments/Public", reader).status, 200);
  // Hidden from the reader: no comments, as a page that is not there has none.
  EXPECT_EQ(v.get("/api/comments/Xenolith", reader).body, v.get("/api/comments/Nowhere", reader).body);
  // The reader may not post here at all, yet blank text gives EMPTY_COMMENT and not a refusal of
  // access: the text is checked before the rights. The next line sends real text and gets the 403.
  EXPECT_EQ(parse_json(v.post("/api/comments/Public", R"({"text":" "})", reader).body)["error"]["code"].as_string(),
            "EMPTY_COMMENT");
  EXPECT_EQ(v.post("/api/comments/Public", R"({"text":"hello"})", reader).status, 403);
  EXPECT_EQ(v.post("/api/comments/Public", R"({"text":"hello"})", v.login("owner-1")).status, 200);
}

TEST(AccessRequestRoute, ASecondRequestIsPendingAndBadNamesAreRefused) {
  RouteVault v;
  const auto reader = v.login("reader-1");
  // Gives the status word on success and the code with the whole body otherwise, so one comparison
  // covers both outcomes.
  auto status_of = [&](const std::string& body) {
    const http::Response r = v.post("/api/access-request", body, reader);
    return r.status == 200 ? parse_json(r.body)["data"]["status"].as_string() : std::to_string(r.status) + " " + r.body;
  };
  EXPECT_EQ(status_of(R"({"page":"Xenolith"})"), "requested");
  EXPECT_EQ(status_of(R"({"page":"Xenolith"})"), "already_pending");
  // The longest name allowed is 1024 bytes, and one more is refused. No such page exists, and
  // still the answer is "requested", the same as for the hidden page above, so asking does not
  // tell the reader which names are real.
  EXPECT_EQ(status_of(R"({"page":")" + std::string(1024, 'p') + R"("})"), "requested");
  EXPECT_EQ(status_of(R"({"page":")" + std::string(1025, 'p') + R"("})"),
            R"(400 {"ok":false,"error":{"code":"INVALID_PAGE","message":"invalid page name"}})");
  EXPECT_EQ(status_of(R"({"page":"a\u0007b"})"),
            R"(400 {"ok":false,"error":{"code":"INVALID_PAGE","message":"invalid page name"}})");
  // U+0085 is a control character that takes two bytes in UTF-8, so a test for bytes below 0x20
  // would miss it.
  EXPECT_EQ(status_of(R"({"page":"a\u0085b"})"),
            R"(400 {"ok":false,"error":{"code":"INVALID_PAGE","message":"invalid page name"}})");
  // U+00A0 comes right after the range of control characters that U+0085 belongs to, so it marks
  // the edge from the allowed side.
  EXPECT_TRUE(acceptable_requested_page("caf\xC3\xA9 \xC2\xA0ok"));
  // The session stays open while its user's profile goes; the request is then refused with 400,
  // whatever page it names.
  v.vault.remove(".skav/users/reader-1");
  EXPECT_EQ(status_of(R"({"page":"Other"})"),
            R"(400 {"ok":false,"error":{"code":"INVALID_REQUEST","message":"user profile not found"}})");
}

// ---- attachments -----------------------------------------------------

// The files pages link or embed, at their vault paths, for a reader who
// may read a page linking them; nothing else of the vault, and nothing
// outside it.
TEST(SiteRoutes, AttachmentsAreServedToReadersOfAPageThatLinksThem) {
  // Runs the same vault in both modes. The one row that differs is secret.png for the reader,
  // since single-user mode denies nobody the page that embeds it.
  for (const bool collab : {true, false}) {
    SCOPED_TRACE(collab ? "collaborative" : "single user");
    RouteVault v(collab);
    v.vault.write("Public.md",
                  "# Public\n\nSee [[Xenolith]] and [[Other]].\n\n![[plot.png]] [[Guide v2.pdf]]\n\n"
                  "![map](img/map.svg) ![[leak.png]]\n");
    // plot.png is embedded here and in Public, secret.png here alone. The reader therefore gets
    // the first through Public, although a page hidden from them links it too.
    v.vault.write("Xenolith.md", "# Xenolith\n\n![[secret.png]] ![[plot.png]]\n");
    v.vault.write("assets/plot.png", "PNG plot");
    v.vault.write("assets/secret.png", "PNG secret");
    v.vault.write("docs/Guide v2.pdf", "%PDF guide");
    v.vault.write("img/map.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>");
    v.vault.write("assets/unlinked.png", "PNG unlinked");
    const testing::TempDir outside;
    // The stream is a temporary, so it closes at the end of the statement and the text is on disk
    // before the link to it is made.
    std::ofstream(outside / "outside.txt") << "outside the vault";
    // Public embeds leak.png, so the link rule alone would allow it; it must be refused because
    // the file it leads to lies outside the vault.
    std::filesystem::create_symlink(outside / "outside.txt", v.vault.path("leak.png"));
    v.rebuild();
    const auto reader = v.login("reader-1");
    const auto owner = v.login("owner-1");
    struct Case {
      const char* path;
      const RouteVault::Login* who;
      const char* body;  // nullptr: not the file
      // Left empty in rows with no body, which never reach the check of the type.
      const char* type = "";
    } cases[] = {
        {"/assets/plot.png", &reader, "PNG plot", "image/png"},
        {"/docs/Guide%20v2.pdf", &reader, "%PDF guide", "application/pdf"},
        {"/img/map.svg", &reader, "<svg", "image/svg+xml"},
        // Linked only from a page the reader may not read.
        {"/assets/secret.png", &reader, collab ? nullptr : "PNG secret", "image/png"},
        {"/assets/secret.png", &owner, "PNG secret", "image/png"},
        {"/assets/unlinked.png", &owner, nullptr},
        {"/leak.png", &owner, nullptr},
        // Only the vault path itself.
        {"/assets/../assets/plot.png", &reader, nullptr},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      const http::Response r = v.get(c.path, *c.who);
      // Stands before the branch, so it holds for each row, whether a file is expected or not.
      EXPECT_EQ(r.body.find("outside the vault"), std::string::npos);
      if (!c.body) {
        // A refusal may be an error status or an ordinary HTML page, so both are accepted; what
        // matters is that the file itself does not come back. The next check relies on the image
        // files here starting with "PNG ".
        EXPECT_TRUE(r.status != 200 || r.headers.get("Content-Type").value_or("").starts_with("text/html")) << r.status;
        EXPECT_EQ(r.body.find("PNG "), std::string::npos);
        continue;
      }
      EXPECT_EQ(r.status, 200);
      EXPECT_TRUE(r.body.starts_with(c.body)) << r.body;
      EXPECT_EQ(r.headers.get("Content-Type").value_or(""), c.type);
      // The vault's bytes run no script on the server's origin.
      EXPECT_EQ(r.headers.get("X-Content-Type-Options").value_or(""), "nosniff");
      EXPECT_NE(r.headers.get("Content-Security-Policy").value_or("").find("sandbox"), std::string::npos);
    }
    if (collab) {
      EXPECT_NE(v.get("/assets/plot.png").status, 200) << "nobody signed in";
    }
  }
}

}  // namespace
}  // namespace skav::web
