// The page view, its history views, public files and /_static, through
// `skav serve` on a fixture vault and curl; and the small functions behind
// them in process.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/run_skav.hpp"
#include "support/temp_dir.hpp"
#include "template/builtin_themes.hpp"
#include "web/http_get.hpp"
#include "web/pages/page_view.hpp"
#include "web/pages/static_files.hpp"
#include "web/serve_process.hpp"
#include "web/services/access.hpp"
#include "web/services/change_watch.hpp"
#include "web/services/static_cache.hpp"
#include "web/services/vault_index.hpp"

namespace skav::testing {
namespace {

namespace stdfs = std::filesystem;

std::size_t count(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

struct Fixture {
  TempDir tmp;
  std::string vault = tmp / "vault";
  std::string pub = tmp / "public";
  Fixture() {
    write(vault + "/Home.md", "# Home\n\nSee [[Other]] and [[C++ Notes]].\n");
    write(vault + "/Other.md", "# Other\n\nThe other page.\n");
    write(vault + "/Notes/My Page.md", "# My Page\n\nIn a folder.\n");
    write(vault + "/C++ Notes.md", "# C++ Notes\n\nTemplates.\n");
    write(vault + "/100% ab.md", "# Percent\n\nA hundred.\n");
    write(vault + "/p.md", "# P\n\nPlain source.\n");
    write(vault + "/s.fountain", "INT. HOUSE - DAY\n\nA room.\n");
    write(vault + "/B.md", "# B\n\nThe excerpt of B.\n");
    write(vault + "/Links.md", "# Links\n\n[[B]] and [[b]] and [[C]].\n");
    std::string nine = "# Nine\n\n";
    for (int i = 1; i <= 9; ++i) nine += "[[T" + std::to_string(i) + "]] ";
    write(vault + "/Nine.md", nine + "\n");
    write(vault + "/archive-old/x.md", "# X\n");
    write(vault + "/projects/ideas/plan.md", "# Plan\n");
    write(pub + "/x.html", "<p>public x</p>\n");
    write(vault + "/.skav/static/x.js.map", "{}");
    write(vault + "/.skav/static/fonts/a.WOFF2", "font");
    write(vault + "/.skav/static/data.bin", "bin");
    write(tmp / "secret.txt", "secret outside");
    write(vault + "/.skav/users/u/profile.json", "{\"secret\":1}");
    stdfs::create_symlink(tmp / "secret.txt", vault + "/.skav/static/leak.css");
    stdfs::create_symlink(tmp / "secret.txt", pub + "/leak.html");
    stdfs::create_symlink(vault + "/.skav/users/u/profile.json", vault + "/.skav/static/profile.json");
    write(vault + "/.skav/crdt/other.wal", "");
  }
  // A log of edits not yet flushed; written once the server runs, since
  // the start-up replays and flushes the logs it finds.
  void pending_edits() const { write(vault + "/.skav/crdt/p.wal", "pending edits"); }
};

struct Row {
  std::string path;
  int status;
  std::string type;                                // Content-Type, "" for none
  std::string cache;                               // Cache-Control, "" for none
  std::string contains = {};                       // in the body
  std::string lacks = {};                          // not in the body
  std::optional<std::string> body = std::nullopt;  // the whole body
};

TEST(PageView, AnswersEveryKindOfPathAsTheTableSays) {
  Fixture fx;
  ServeProcess serve(fx.vault, {"--port", "0", "--public", fx.pub});
  auto port = serve.port();
  ASSERT_TRUE(port) << serve.err();
  fx.pending_edits();
  const std::string html = "text/html; charset=utf-8";
  const std::string page_cache = "no-cache, must-revalidate";
  const std::vector<Row> rows = {
      {"/Notes/My-Page/", 200, html, page_cache, "In a folder."},
      {"/notes/my-page", 200, html, page_cache, "In a folder."},
      {"/Notes/My+Page/", 200, html, page_cache, "In a folder."},
      {"/c%2B%2B-notes/", 200, html, page_cache, "Templates."},
      {"/c++-notes/", 404, html, ""},
      {"/100%25-ab/", 200, html, page_cache, "A hundred."},
      {"/p/index.md", 200, "text/markdown; charset=utf-8", "public, max-age=3600", "", "", "# P\n\nPlain source.\n"},
      {"/s/index.fountain", 200, "text/plain; charset=utf-8", "public, max-age=3600", "", "",
       "INT. HOUSE - DAY\n\nA room.\n"},
      {"/s/", 200, html, page_cache, "<script type=\"text/fountain\" id=\"fountain-source\">INT. HOUSE - DAY"},
      {"/_search", 303, "", ""},
      {"/_nope", 404, "text/plain; charset=utf-8", "", "", "", "Unknown route: /_nope\n"},
      {"/Tag-Cloud", 200, html, ""},
      {"/notes", 200, html, "", "my-page"},
      {"/archive", 404, html, "", "# archive\n"},
      {"/links/", 200, html, page_cache, "border-left-color: #60a5fa;", "border-left-color: #34d399;"},
      {"/links/", 200, html, page_cache, "<p><em>(page does not exist)</em></p>"},
      {"/links/", 200, html, page_cache, "<a href=\"/b/\" class=\"tc-title\">B</a>"},
      {"/x", 200, html, "", "", "", "<p>public x</p>\n"},
      {"/x/", 200, html, "", "", "", "<p>public x</p>\n"},
      {"/leak", 404, html, "", "", "secret outside"},
      {"/a%00b/", 404, "", ""},
      {"/../etc/passwd", 404, html, "", "# passwd\n", "root:x:0:0"},
      {"/_history", 200, html, ""},
      {"/projects/ideas/plan/_history", 200, html, "", "projects/ideas"},
      {"/nope/_history", 404, html, "", "<h1>404 — Not Found</h1>\n<p>The page <code>/nope</code> does not exist.</p>"},
      {"/a%3Cb%3E/_history", 404, html, "", "<p>The page <code>/a&lt;b&gt;</code> does not exist.</p>", "<b>"},
      {"/_static/access-request.js", 200, "application/javascript", "public, max-age=3600",
       "Request sent! An admin will review it."},
      {"/p/_history", 200, html, "", "Unsaved draft"},
      {"/other/_history", 200, html, "", "", "Unsaved draft"},
      {"/_static/x.js.map", 200, "application/json", "public, max-age=3600", "", "", "{}"},
      {"/_static/fonts/a.WOFF2", 200, "font/woff2", "public, max-age=31536000, immutable"},
      {"/_static/data.bin", 200, "application/octet-stream", "public, max-age=3600"},
      {"/_static/theme.css", 200, "text/css", "public, max-age=3600"},
      {"/_static/vendor/sigma/sigma.min.js", 200, "application/javascript", "public, max-age=31536000, immutable"},
      {"/_static/sidebar-tree.js", 200, "application/javascript", "no-cache", "window.__skavSidebarTree"},
      {"/_static/leak.css", 404, "", "", "", "", ""},
      {"/_static/profile.json", 404, "", "", "", "", ""},
      {"/_static/a/../theme.css", 404, "", "", "", "", ""},
      {"/_static/", 404, "", "", "", "", ""},
      {"/_static/nothing.js", 404, "", "", "", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const HttpReply r = http_get(*port, row.path);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.header("Content-Type").value_or(""), row.type);
    EXPECT_EQ(r.header("Cache-Control").value_or(""), row.cache);
    if (!row.contains.empty()) {
      EXPECT_NE(r.body.find(row.contains), std::string::npos) << r.body.substr(0, 2000);
    }
    if (!row.lacks.empty()) {
      EXPECT_EQ(r.body.find(row.lacks), std::string::npos);
    }
    if (row.body) {
      EXPECT_EQ(r.body, *row.body);
    }
  }
  EXPECT_EQ(http_get(*port, "/_search").header("Location"), "/?focus=search");
  // One page whatever the case and the trailing slash.
  EXPECT_EQ(http_get(*port, "/Notes/My-Page/").body, http_get(*port, "/notes/my-page").body);
  // Two cards for B, b and C; the ninth distinct target takes the first
  // colour again.
  const std::string links = http_get(*port, "/links/").body;
  EXPECT_EQ(count(links, "class=\"transclusion-card\""), 2u);
  EXPECT_NE(links.find("data-target-href=\"/b/\" style=\"border-left-color: #f472b6;\""), std::string::npos);
  const std::string nine = http_get(*port, "/nine/").body;
  EXPECT_EQ(count(nine, "class=\"transclusion-card\""), 9u);
  EXPECT_EQ(count(nine, "border-left-color: #f472b6;"), 2u);
  EXPECT_EQ(count(nine, "border-left-color: #f87171;"), 1u);
  // A page's history names the folders on its way.
  const std::string plan = http_get(*port, "/projects/ideas/plan/_history").body;
  // (the root path goes in as it is; the theme's escaping writes a "/" of
  // a slug in an attribute value as "&#x2f;")
  EXPECT_NE(plan.find("href=\"/projects/\">projects</a>"), std::string::npos) << plan;
  EXPECT_NE(plan.find("href=\"/projects&#x2f;ideas/\">ideas</a>"), std::string::npos) << plan;
  serve.interrupt();
  EXPECT_EQ(serve.wait_exit(), 0) << serve.err();
}

// What a view shows follows the files: a card's excerpt changed on disk,
// a new snapshot, a template of the installed theme edited. Every answer
// equals the one a freshly started server gives.
// A vault with no static folder of its own gets the theme's files; one
// made while the server runs, or linked in from inside the vault, is
// looked in from the next request on.
TEST(PageView, AStaticFolderMadeWhileServingIsLookedInAtOnce) {
  TempDir tmp;
  const std::string vault = tmp / "vault";
  write(vault + "/Home.md", "# Home\n");
  ServeProcess serve(vault, {"--port", "0"});
  auto port = serve.port();
  ASSERT_TRUE(port) << serve.err();
  const HttpReply builtin = http_get(*port, "/_static/theme.css");
  ASSERT_EQ(builtin.status, 200);
  // The theme's own bytes, plain, compressed, and as the length of a HEAD.
  const templating::ThemeEntry* css = templating::get_file("default/static/theme.css");
  ASSERT_NE(css, nullptr);
  EXPECT_EQ(builtin.body, css->bytes());
  EXPECT_EQ(builtin.header("Content-Length"), std::to_string(css->bytes().size()));
  const HttpReply packed = http_get(*port, "/_static/theme.css", {"--compressed"});
  EXPECT_TRUE(packed.header("Content-Encoding").has_value());
  EXPECT_EQ(packed.body, css->bytes());
  const HttpReply head = http_get(*port, "/_static/theme.css", {"-I"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(css->bytes().size()));
  EXPECT_EQ(http_get(*port, "/_static/mine.css").status, 404);

  write(vault + "/.skav/static/mine.css", "mine");
  const HttpReply mine = http_get(*port, "/_static/mine.css");
  EXPECT_EQ(mine.status, 200);
  EXPECT_EQ(mine.body, "mine");
  EXPECT_EQ(http_get(*port, "/_static/theme.css").body, builtin.body);

  stdfs::rename(vault + "/.skav/static", vault + "/assets");
  stdfs::create_symlink(vault + "/assets", vault + "/.skav/static");
  EXPECT_EQ(http_get(*port, "/_static/mine.css").body, "mine");
  serve.interrupt();
  EXPECT_EQ(serve.wait_exit(), 0) << serve.err();
}

TEST(PageView, KeptWorkFollowsTheFilesItWasMadeFrom) {
  Fixture fx;
  write(fx.vault + "/.skav/themes/mine/page.html",
        "{% extends \"base.html\" %}{% block content %}<article>{{ page.content_html|safe }}</article>"
        "<aside>{{ page.transclusion_cards|safe }}</aside>one{% endblock %}");
  ServeProcess serve(fx.vault, {"--port", "0", "--theme", "mine"});
  auto port = serve.port();
  ASSERT_TRUE(port) << serve.err();
  const std::string before = http_get(*port, "/links/").body;
  ASSERT_NE(before.find("The excerpt of B."), std::string::npos) << before;
  EXPECT_EQ(http_get(*port, "/links/").body, before);

  write(fx.vault + "/B.md", "# B\n\nB has changed.\n");
  // A new modification time of a template, and a longer file.
  write(fx.vault + "/.skav/themes/mine/page.html",
        "{% extends \"base.html\" %}{% block content %}<article>{{ page.content_html|safe }}</article>"
        "<aside>{{ page.transclusion_cards|safe }}</aside>two!{% endblock %}");
  const skav::testing::Run snap = run_skav({"-d", fx.vault, "index"});
  ASSERT_EQ(snap.status, 0) << snap.err;
  const std::string after = http_get(*port, "/links/").body;
  EXPECT_NE(after.find("B has changed."), std::string::npos);
  EXPECT_NE(after.find("two!"), std::string::npos);
  const std::string history = http_get(*port, "/_history").body;
  const std::string page_history = http_get(*port, "/links/_history").body;

  ServeProcess fresh(fx.vault, {"--port", "0", "--theme", "mine"});
  auto fresh_port = fresh.port();
  ASSERT_TRUE(fresh_port) << fresh.err();
  EXPECT_EQ(http_get(*fresh_port, "/links/").body, after);
  EXPECT_EQ(http_get(*fresh_port, "/_history").body, history);
  EXPECT_EQ(http_get(*fresh_port, "/links/_history").body, page_history);
  serve.interrupt();
  fresh.interrupt();
  EXPECT_EQ(serve.wait_exit(), 0);
  EXPECT_EQ(fresh.wait_exit(), 0);
}

// An installed theme's folder is listed again only once the change watch
// sees it change: a template edited in place (same size, same second), one
// in a folder of its own, one added and the page template itself, each
// shows at the very next view while the server runs.
TEST(PageView, AnInstalledThemeEditedWhileServingShowsAtTheNextView) {
  Fixture fx;
  const std::string theme = fx.vault + "/.skav/themes/mine";
  const auto page_template = [](std::string_view mark) {
    return "{% extends \"base.html\" %}{% block content %}{{ page.content_html|safe }}<aside>" + std::string(mark) +
           "{% include \"parts/aside.html\" %}</aside>{% endblock %}";
  };
  write(theme + "/page.html", page_template("page-one"));
  write(theme + "/parts/aside.html", "aside-0");
  ServeProcess serve(fx.vault, {"--port", "0", "--theme", "mine"});
  auto port = serve.port();
  ASSERT_TRUE(port) << serve.err();
  for (int i = 0; i < 2; ++i) EXPECT_NE(http_get(*port, "/other/").body.find("page-oneaside-0"), std::string::npos);
  for (int round = 1; round <= 3; ++round) {
    const std::string mark = "aside-" + std::to_string(round);
    write(theme + "/parts/aside.html", mark);
    EXPECT_NE(http_get(*port, "/other/").body.find("page-one" + mark), std::string::npos) << mark;
    EXPECT_NE(http_get(*port, "/other/").body.find("page-one" + mark), std::string::npos) << mark;
  }
  EXPECT_EQ(http_get(*port, "/notes/").body.find("folder-mine"), std::string::npos);
  write(theme + "/folder.html", "{% extends \"base.html\" %}{% block content %}folder-mine{% endblock %}");
  EXPECT_NE(http_get(*port, "/notes/").body.find("folder-mine"), std::string::npos);
  write(theme + "/page.html", page_template("page-two"));
  EXPECT_NE(http_get(*port, "/other/").body.find("page-twoaside-3"), std::string::npos);
  serve.interrupt();
  EXPECT_EQ(serve.wait_exit(), 0) << serve.err();
}

// An installed theme's stylesheet edited while serving, in place (same
// size, same second) or saved as editors save, shows at the next request,
// with the headers it had; one reached through a link follows its target
// as it always did.
TEST(PageView, AnInstalledThemesStylesheetEditedWhileServingShowsAtTheNextRequest) {
  Fixture fx;
  const std::string statics = fx.vault + "/.skav/themes/mine/static";
  write(statics + "/theme.css", "css-0");
  write(statics + "/real.css", "real-0");
  stdfs::create_symlink(statics + "/real.css", statics + "/alias.css");
  ServeProcess serve(fx.vault, {"--port", "0", "--theme", "mine"});
  auto port = serve.port();
  ASSERT_TRUE(port) << serve.err();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(http_get(*port, "/_static/theme.css").body, "css-0");
  for (int round = 1; round <= 3; ++round) {
    const std::string mark = "css-" + std::to_string(round);
    if (round == 2) {
      write(statics + "/.theme.css.tmp", mark);
      stdfs::rename(statics + "/.theme.css.tmp", statics + "/theme.css");
    } else {
      write(statics + "/theme.css", mark);
    }
    for (int i = 0; i < 2; ++i) {
      const HttpReply css = http_get(*port, "/_static/theme.css");
      EXPECT_EQ(css.status, 200);
      EXPECT_EQ(css.body, mark);
      EXPECT_EQ(css.header("Content-Type"), "text/css");
      EXPECT_EQ(css.header("Cache-Control"), "public, max-age=3600");
    }
    write(statics + "/real.css", "real-" + std::to_string(round));
    EXPECT_EQ(http_get(*port, "/_static/alias.css").body, "real-" + std::to_string(round));
  }
  // Gone from the theme: the built-in stylesheet answers.
  stdfs::remove(statics + "/theme.css");
  EXPECT_EQ(http_get(*port, "/_static/theme.css").body, templating::get_file("default/static/theme.css")->bytes());
  serve.interrupt();
  EXPECT_EQ(serve.wait_exit(), 0) << serve.err();
}

// A kept page and the gate's answer for it are trusted while the change
// watch sees nothing change: an edit made outside, to the page or to a
// page its cards show, shows on the very next view, each time, before any
// reindex; the page's file made a link out of the vault is refused at
// once.
TEST(PageView, AnEditOutsideShowsOnTheNextViewOfAKeptPage) {
  Fixture fx;
  ServeProcess serve(fx.vault, {"--port", "0"});
  auto port = serve.port();
  ASSERT_TRUE(port) << serve.err();
  for (int i = 0; i < 3; ++i) ASSERT_NE(http_get(*port, "/links/").body.find("The excerpt of B."), std::string::npos);
  for (int round = 0; round < 4; ++round) {
    const std::string card = "card-round-" + std::to_string(round);
    write(fx.vault + "/B.md", "# B\n\n" + card + "\n");
    const HttpReply after_card = http_get(*port, "/links/");
    EXPECT_NE(after_card.body.find(card), std::string::npos) << round;
    EXPECT_EQ(http_get(*port, "/links/").body, after_card.body) << round;
    const std::string own = "own-round-" + std::to_string(round);
    // Saved as editors save: a new file renamed over the old one.
    write(fx.vault + "/.Links.md.tmp", "# Links\n\n" + own + " [[B]] and [[b]] and [[C]].\n");
    stdfs::rename(fx.vault + "/.Links.md.tmp", fx.vault + "/Links.md");
    const HttpReply after_own = http_get(*port, "/links/");
    EXPECT_NE(after_own.body.find(own), std::string::npos) << round;
    EXPECT_NE(after_own.body.find(card), std::string::npos) << round;
  }
  stdfs::remove(fx.vault + "/Links.md");
  stdfs::create_symlink(fx.tmp / "secret.txt", fx.vault + "/Links.md");
  const HttpReply refused = http_get(*port, "/links/");
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.body.find("secret outside"), std::string::npos);
  serve.interrupt();
  EXPECT_EQ(serve.wait_exit(), 0) << serve.err();
}

// The second view of a page comes from memory, on the socket thread: it
// answers byte for byte as the first did, with the same tag, and the tag
// still answers a conditional request; compressed and HEAD answers too.
TEST(PageView, AKeptPageAnswersAsItsFirstRendering) {
  Fixture fx;
  ServeProcess serve(fx.vault, {"--port", "0"});
  auto port = serve.port();
  ASSERT_TRUE(port) << serve.err();
  const HttpReply first = http_get(*port, "/home/");
  ASSERT_EQ(first.status, 200) << serve.err();
  const std::optional<std::string> tag = first.header("ETag");
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag->substr(0, 3), "W/\"");
  for (int round = 0; round < 2; ++round) {
    const HttpReply again = http_get(*port, "/home/");
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.headers, first.headers);
    EXPECT_EQ(again.body, first.body);
  }
  const HttpReply unchanged = http_get(*port, "/home/", {"-H", "If-None-Match: " + *tag});
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_EQ(unchanged.header("ETag"), tag);
  EXPECT_EQ(unchanged.body, "");
  const HttpReply other = http_get(*port, "/home/", {"-H", "If-None-Match: W/\"0000000000000000\""});
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body, first.body);
  const HttpReply gzip = http_get(*port, "/home/", {"--compressed", "-H", "Accept-Encoding: gzip"});
  EXPECT_EQ(gzip.header("Content-Encoding"), "gzip");
  EXPECT_EQ(gzip.header("ETag"), tag);
  EXPECT_EQ(gzip.body, first.body);
  const HttpReply head = http_get(*port, "/home/", {"-I"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(first.body.size()));
  EXPECT_FALSE(head.header("ETag"));
  serve.interrupt();
  EXPECT_EQ(serve.wait_exit(), 0) << serve.err();
}

// Two files share the name Note. A link leads to one file, where the page
// body's link goes, and only that file lists the linking page among its
// backlinks. A name of its own keeps all its backlinks.
TEST(PageView, ASharedNameListsBacklinksOnlyWhereTheLinksLead) {
  TempDir tmp;
  const std::string vault = tmp / "vault";
  write(vault + "/a/Note.md", "# Note A\n");
  write(vault + "/b/Note.md", "# Note B\n");
  write(vault + "/ToA.md", "# ToA\n\n[[a/Note]] and [[Solo]].\n");
  write(vault + "/Plain.md", "# Plain\n\n[[Note]] and [[Solo]].\n");
  write(vault + "/Solo.md", "# Solo\n");
  ServeProcess serve(vault, {"--port", "0"});
  auto port = serve.port();
  ASSERT_TRUE(port) << serve.err();
  const auto backlink = [](std::string_view slug) {
    return "<li class=\"skav-backlink\" data-slug=\"" + std::string(slug) + "\">";
  };
  const auto body = [&](const std::string& path) {
    const HttpReply r = http_get(*port, path);
    EXPECT_EQ(r.status, 200) << path;
    return r.body;
  };
  const std::string a = body("/a/note/"), b = body("/b/note/"), solo = body("/solo/");
  EXPECT_NE(a.find(backlink("toa")), std::string::npos) << a;
  EXPECT_EQ(b.find(backlink("toa")), std::string::npos) << b;
  for (const auto& [linker, text] : {std::pair<std::string, std::string>{"toa", "a/Note"}, {"plain", "Note"}}) {
    const std::string page = body("/" + linker + "/");
    const std::size_t mark = page.find("class=\"link link-primary wikilink\">" + text + "</a>");
    ASSERT_NE(mark, std::string::npos) << page;
    const std::size_t href = page.rfind("href=\"", mark);
    const std::string target = page.substr(href + 6, page.find('"', href + 6) - href - 6);
    ASSERT_TRUE(target == "/a/note/" || target == "/b/note/") << target;
    EXPECT_EQ(count(target == "/a/note/" ? a : b, backlink(linker)), 1u) << linker;
    EXPECT_EQ(count(target == "/a/note/" ? b : a, backlink(linker)), 0u) << linker;
    EXPECT_EQ(count(solo, backlink(linker)), 1u) << linker;
  }
  serve.interrupt();
  EXPECT_EQ(serve.wait_exit(), 0) << serve.err();
}

TEST(StaticFiles, ContentTypesAndLifetimesFollowThePath) {
  struct Case {
    std::string path, type, cache;
  };
  const std::vector<Case> cases = {
      {"theme.css", "text/css", "public, max-age=3600"},
      {"app.mjs", "application/javascript", "public, max-age=3600"},
      {"x.js.map", "application/json", "public, max-age=3600"},
      {"IMG.PNG", "image/png", "public, max-age=3600"},
      {"fonts/a.WOFF2", "font/woff2", "public, max-age=31536000, immutable"},
      {"f.eot", "application/octet-stream", "public, max-age=31536000, immutable"},
      {"vendor/x.js", "application/javascript", "public, max-age=31536000, immutable"},
      {"lib/Vendor/x.js", "application/javascript", "public, max-age=31536000, immutable"},
      {"myvendor/x.js", "application/javascript", "public, max-age=3600"},
      {"data.bin", "application/octet-stream", "public, max-age=3600"},
      {"noext", "application/octet-stream", "public, max-age=3600"},
      {"wasm", "application/wasm", "public, max-age=3600"},
      {"a.toolong", "application/octet-stream", "public, max-age=3600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(web::static_content_type(c.path), c.type);
    EXPECT_EQ(web::mime_for_path(c.path), c.type);
    EXPECT_EQ(web::static_cache_control(c.path), c.cache);
  }
  const std::vector<std::pair<std::string, std::string>> public_cases = {
      {"a.html", "text/html; charset=utf-8"},
      {"a.js", "application/javascript; charset=utf-8"},
      {"a.svg", "image/svg+xml"},
      {"A.PNG", "application/octet-stream"},
      {"a.map", "application/octet-stream"},
      {".html", "application/octet-stream"},
      {"dir.v2/file", "application/octet-stream"},
      {"README", "application/octet-stream"},
  };
  for (const auto& [name, type] : public_cases) EXPECT_EQ(web::public_content_type(name), type) << name;
}

// The static folders' answers are kept while the change watch sees nothing
// on their way change, and then come from memory; a file reached through a
// link is looked up every time, and refused when it leads out.
TEST(StaticFiles, AnAnswerIsKeptUntilTheWatchSeesItsWayChange) {
  TempDir tmp;
  const std::string vault = tmp / "vault";
  const std::string statics = vault + "/.skav/themes/mine/static";
  write(vault + "/Home.md", "# Home\n");
  write(statics + "/theme.css", "one");
  write(statics + "/real.css", "real");
  write(tmp / "secret.txt", "secret outside");
  stdfs::create_symlink(statics + "/real.css", statics + "/alias.css");
  stdfs::create_symlink(tmp / "secret.txt", statics + "/leak.css");
  auto watch = std::make_shared<web::ChangeWatch>(vault);
  if (watch->epoch() == 0) GTEST_SKIP() << "no change watch on this file system";
  web::AppState state;
  state.vault_root = std::make_shared<const std::string>(vault);
  state.theme = "mine";
  state.static_files = std::make_shared<web::StaticFileCache>(watch);
  // As the route answers: from memory when it can, else from the folders.
  const auto served = [&](std::string_view path) {
    if (auto quick = web::static_asset_from_memory(state, path)) return std::move(*quick);
    return web::get_static_asset(state, path, web::Viewer{});
  };
  const auto kept = [&](std::string_view path) { return web::static_asset_from_memory(state, path).has_value(); };
  const std::string builtin_js(templating::get_file("default/static/access-request.js")->bytes());
  struct Case {
    std::string path;
    int status;
    std::string body;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"theme.css", 200, "one", true}, {"access-request.js", 200, builtin_js, true},
      {"none.css", 404, "", true},     {"alias.css", 200, "real", false},
      {"leak.css", 404, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_FALSE(kept(c.path));
    for (int i = 0; i < 2; ++i) {
      const http::Response r = served(c.path);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.payload(), c.body);
    }
    EXPECT_EQ(kept(c.path), c.kept);
  }
  // Each change drops what was kept: the next answer is the new one.
  write(statics + "/theme.css", "two");
  EXPECT_EQ(served("theme.css").payload(), "two");
  EXPECT_TRUE(kept("theme.css"));
  write(statics + "/access-request.js", "mine");
  write(statics + "/none.css", "now");
  EXPECT_EQ(served("access-request.js").payload(), "mine");
  EXPECT_EQ(served("none.css").payload(), "now");
  write(statics + "/real.css", "REAL");
  EXPECT_EQ(served("alias.css").payload(), "REAL");
  stdfs::remove(statics + "/theme.css");
  EXPECT_EQ(served("theme.css").payload(), templating::get_file("default/static/theme.css")->bytes());
  write(vault + "/.skav/static/theme.css", "the vault's");
  EXPECT_EQ(served("theme.css").payload(), "the vault's");
}

TEST(PageViewPages, TheTagCloudIsOneName) {
  EXPECT_TRUE(web::is_tag_cloud_name("Tag-Cloud"));
  EXPECT_FALSE(web::is_tag_cloud_name("tag-clouds"));
  EXPECT_FALSE(web::is_tag_cloud_name("tag_cloud"));
}

TEST(VaultIndexRebuild, ScansTheVaultAgain) {
  TempDir tmp;
  const std::string vault = tmp / "vault";
  write(vault + "/notes/Plan.md", "[[Other]]\n");
  write(vault + "/archive/Plan.md", "x\n");
  auto first = web::rebuild_vault_index(vault, {});
  ASSERT_TRUE(first) << first.error().report();
  EXPECT_EQ((*first)->files().size(), 2u);
  EXPECT_TRUE((*first)->ambiguous_names().count("Plan"));
  EXPECT_TRUE((*first)->slug_collisions().empty());
  const auto entries = web::page_entries_from_files((*first)->files());
  ASSERT_EQ(entries.size(), 2u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].page_name, (*first)->files()[i].page_name);
    EXPECT_EQ(entries[i].path, (*first)->files()[i].path);
  }
  write(vault + "/Other.md", "x\n");
  auto second = web::rebuild_vault_index(vault, {});
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->files().size(), 3u);
  EXPECT_TRUE((*second)->is_page("Other"));
  EXPECT_FALSE(web::rebuild_vault_index(tmp / "missing", {}));
}

TEST(VaultIndexRebuild, PagePathsFindAPageBySlugInTheIndexInService) {
  TempDir tmp;
  const std::string vault = tmp / "vault";
  for (const char* rel : {"notes/My Page.md", "Top.md", ".skav/Secret.md"}) write(vault + "/" + rel, "x");
  auto first = web::rebuild_vault_index(vault, {});
  ASSERT_TRUE(first) << first.error().report();
  const auto lock = std::make_shared<web::IndexLock>(*first);
  const auto paths = web::page_paths(lock);
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {{"notes/my-page", "notes/My Page.md"},
                                                                                 {"NOTES/MY-PAGE", "notes/My Page.md"},
                                                                                 {"top", "Top.md"},
                                                                                 {".skav/secret", std::nullopt},
                                                                                 {"my-page", std::nullopt},
                                                                                 {"notes/top", std::nullopt}};
  for (const auto& [slug, path] : cases) EXPECT_EQ(paths(slug), path) << slug;
  // A page written since is found once an index that holds it is in service.
  write(vault + "/Later.md", "x");
  EXPECT_EQ(paths("later"), std::nullopt);
  auto second = web::rebuild_vault_index(vault, {});
  ASSERT_TRUE(second);
  lock->replace(*second);
  EXPECT_EQ(paths("later"), "Later.md");
}

}  // namespace
}  // namespace skav::testing
