// Nothing of a page hidden from a reader reaches that reader: every GET
// route of the table, asked by the reader of a hidden-mode vault in which
// "vaultroom/Xeno Lith" (linked from "Public" as [[xeno_lith]], and
// linking back) is hidden from them, answers without its name, its folder
// or its text, and the page itself answers as a missing page does.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text/text.hpp"
#include "collab_fixture.hpp"
#include "support/run_skav.hpp"
#include "web/services/theme_renderer.hpp"
#include "web/services/view_cache.hpp"

namespace skav::web {
namespace {

using http::Method;
using testing::CollabVault;
using testing::send;

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
  return s;
}

std::string policy(std::string_view mode) {
  return "(given (visibility-mode " + std::string(mode) +
         "))\n"
         "(given (role \"admin-1\" admin))\n"
         "(normally no-secret (authenticated \"reader-1\") (not (can-read \"reader-1\" \"vaultroom/xeno-lith\")))\n"
         "(prefer no-secret r-default-read)\n";
}

const std::string kHidden = policy("hidden") + "(given (hidden-from \"reader-1\" \"vaultroom/xeno-lith\"))\n";

// What the reader must never meet, lower-cased: the secret's name (also
// as its slug), its folder and words of its text and tags.
const std::vector<std::string> kSecrets = {"xeno lith", "xeno-lith", "vaultroom", "quokka", "marmalade"};

struct Reader {
  explicit Reader(const std::string& rules = kHidden) : v(rules) {
    v.vault.remove("Xenolith.md");
    v.vault.write("Public.md", "# Public\n\nSee [[xeno_lith]] and [[Other]].\n");
    v.vault.write("vaultroom/Xeno Lith.md",
                  "---\ntags: [quokka-tag]\n---\n# Xeno Lith\n\nQuokka marmalade plans. Back to [[Public]] and "
                  "[[Other]].\n");
    v.vault.write("Other.md", "---\ntags: [open]\n---\n# Other\n\nBack to [[Public]].\n");
    v.reload();
    app = build_app(v.state, {});
  }

  http::Response get(const std::string& path, const std::string& user = "reader-1") {
    auto& cookie = cookies[user];
    if (cookie.empty()) cookie = "skav_session=" + v.sign_in(user);
    return send(app, Method::Get, path, {{"Cookie", cookie}, {"Accept", "text/html"}});
  }

  CollabVault v;
  http::Router app;
  std::map<std::string, std::string> cookies;
};

std::string leaked(const http::Response& res) {
  std::string all = text::ascii_lower(res.body);
  for (const auto& f : res.headers.fields()) all += "\n" + text::ascii_lower(f.value);
  for (const std::string& s : kSecrets)
    if (all.find(s) != std::string::npos) return s;
  return {};
}

// Each GET path of the route table with its captures naming the public
// page, and the paths and queries that could name the hidden one.
std::vector<std::string> every_get_path() {
  std::vector<std::string> out;
  const RouteSet routes = app_routes(std::make_shared<AppState>(), nullptr);
  for (const Route& route : routes.all()) {
    if (route.method != Method::Get) continue;
    std::string path(route.path);
    for (const char* capture : {"{*slug}", "{*path}", "{name}"})
      if (auto at = path.find(capture); at != std::string::npos)
        path.replace(at, std::string(capture).size(), "Public");
    out.push_back(path);
  }
  for (const char* extra : {"/Public/",
                            "/Public/index.md",
                            "/Other/",
                            "/Other/index.md",
                            "/xeno_lith/",
                            "/tag-cloud",
                            "/_history",
                            "/Public/_history",
                            "/Other/_history",
                            "/_static/sidebar-tree.js",
                            "/api/search?q=quokka",
                            "/api/search?q=xeno+lith",
                            "/api/history/page/Public",
                            "/api/acl/explain?page=public&action=read",
                            "/_static/theme.css",
                            "/preview/Public",
                            "/api/pages",
                            "/pages.json",
                            "/sitemap.xml",
                            "/llms.txt"})
    out.push_back(extra);
  return out;
}

TEST(NoLeak, NoRouteShowsAHiddenPageToItsReader) {
  Reader r;
  for (const std::string& path : every_get_path()) {
    const http::Response res = r.get(path);
    EXPECT_EQ(leaked(res), "") << path << " answered " << res.status;
  }
}

TEST(NoLeak, AHiddenPageAnswersAsAMissingOneDoes) {
  Reader r;
  struct Case {
    std::string hidden, missing, from, to;
  };
  for (const Case& c : std::vector<Case>{
           {"/vaultroom/xeno-lith/", "/vaultroom/nowhere-1/", "xeno-lith", "nowhere-1"},
           {"/VaultRoom/Xeno-Lith", "/VaultRoom/Nowhere-1", "Xeno-Lith", "Nowhere-1"},
           {"/vaultroom/xeno-lith/index.md", "/vaultroom/nowhere-1/index.md", "xeno-lith", "nowhere-1"},
           {"/vaultroom/xeno-lith/_history", "/vaultroom/nowhere-1/_history", "xeno-lith", "nowhere-1"},
           {"/vaultroom/", "/nowhere-2/", "vaultroom", "nowhere-2"},
       }) {
    const http::Response h = r.get(c.hidden);
    const http::Response m = r.get(c.missing);
    EXPECT_EQ(h.status, m.status) << c.hidden;
    EXPECT_EQ(h.status, 404) << c.hidden;
    EXPECT_EQ(replace_all(h.body, c.from, c.to), m.body) << c.hidden;
  }
}

// The owner sees the page wherever it is named; what was made for one of
// them never reaches the other, in either order.
TEST(NoLeak, EachReaderGetsTheViewsMadeForThem) {
  for (const bool owner_first : {true, false}) {
    Reader r;
    std::vector<std::pair<std::string, http::Response>> owner, reader;
    for (int round = 0; round < 2; ++round) {
      for (const std::string who : {owner_first ? "owner-1" : "reader-1", owner_first ? "reader-1" : "owner-1"}) {
        for (const char* path : {"/Public/", "/Other/", "/_static/sidebar-tree.js", "/tag-cloud", "/vaultroom/"}) {
          http::Response res = r.get(path, who);
          EXPECT_EQ(res.status, who == "reader-1" && std::string_view(path) == "/vaultroom/" ? 404 : 200)
              << who << " " << path;
          if (who == "owner-1") {
            EXPECT_NE(leaked(res), "") << path;
          } else if (std::string_view(path) != "/vaultroom/") {  // a missing page, which names its path
            EXPECT_EQ(leaked(res), "") << path;
          }
        }
      }
    }
    const http::Response secret = r.get("/vaultroom/xeno-lith/", "owner-1");
    EXPECT_EQ(secret.status, 200);
    EXPECT_NE(secret.body.find("Quokka marmalade plans."), std::string::npos);
    EXPECT_EQ(r.get("/vaultroom/xeno-lith/index.md", "owner-1").status, 200);
  }
}

// The snapshot history names the hidden page in its changes and deltas;
// the history views and the vault trend of every page leave it out.
TEST(NoLeak, HistoriesLeaveTheHiddenPageOut) {
  Reader r;
  const std::string root = r.v.vault.root();
  // First without it, so that a snapshot records it as added.
  r.v.vault.remove("vaultroom");
  ASSERT_EQ(skav::testing::run_skav({"-d", root, "index"}).status, 0);
  r.v.vault.write("vaultroom/Xeno Lith.md", "# Xeno Lith\n\nQuokka marmalade plans, revised. [[Public]]\n");
  r.v.vault.write("Public.md", "# Public\n\nSee [[xeno_lith]] and [[Other]] again.\n");
  ASSERT_EQ(skav::testing::run_skav({"-d", root, "index"}).status, 0);
  // A theme may show every record it is given.
  r.v.vault.write(".skav/themes/dump/page.html", "{{ vault.history|tojson }} {{ page.history|tojson }}");
  r.v.reload();
  r.app = build_app(r.v.state, {});
  r.cookies.clear();
  auto dumping = std::make_shared<AppState>(*r.v.state);
  dumping->theme = "dump";
  dumping->renderer = std::make_shared<TemplateRenderer>(root, "dump");
  const http::Router dump_app = build_app(dumping, {});
  for (const std::string page : {"/Public/", "/Other/"}) {
    const auto as = [&](const std::string& who) {
      return send(dump_app, Method::Get, page, {{"Cookie", r.cookies[who]}, {"Accept", "text/html"}});
    };
    r.get("/", "owner-1");
    r.get("/", "reader-1");
    EXPECT_EQ(leaked(as("reader-1")), "") << page;
    EXPECT_NE(leaked(as("owner-1")), "") << page;
  }
  const std::vector<std::string> paths = {"/_history", "/Public/_history", "/Other/_history",
                                          "/Public/",  "/Other/",          "/tag-cloud"};
  bool owner_sees_it = false;
  for (const std::string& path : paths) {
    const http::Response reader = r.get(path);
    EXPECT_EQ(reader.status, 200) << path;
    EXPECT_EQ(leaked(reader), "") << path;
    owner_sees_it = owner_sees_it || (path == "/_history" && leaked(r.get(path, "owner-1")) != "");
  }
  EXPECT_TRUE(owner_sees_it);
}

// Without a session the generated folder tree is not given out.
TEST(NoLeak, TheSidebarTreeNeedsASession) {
  Reader r;
  EXPECT_EQ(send(r.app, Method::Get, "/_static/sidebar-tree.js").status, 401);
  EXPECT_EQ(send(r.app, Method::Get, "/_static/theme.css").status, 200);
}

// In the mixed mode the reader learns the page is there, and no more: its
// card carries the title alone, and the page, its source and its history
// answer 403 with the request-access page.
TEST(NoLeak, ARestrictedPageShowsItsTitleAlone) {
  Reader r(policy("mixed"));
  const http::Response page = r.get("/Public/");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(">Xeno Lith</a>"), std::string::npos);
  EXPECT_EQ(page.body.find("quokka"), std::string::npos);
  EXPECT_EQ(page.body.find("Quokka"), std::string::npos);
  for (const char* path : {"/vaultroom/xeno-lith/", "/vaultroom/xeno-lith/index.md", "/vaultroom/xeno-lith/_history"}) {
    const http::Response res = r.get(path);
    EXPECT_EQ(res.status, 403) << path;
    EXPECT_NE(res.body.find("Request Access"), std::string::npos) << path;
    EXPECT_EQ(text::ascii_lower(res.body).find("quokka"), std::string::npos) << path;
  }
}

}  // namespace
}  // namespace skav::web
