// A vault of three language folders that share page and image names, each
// language its own copy of the images: a bare link or embed leads into the
// linking page's own folder, a link by path where the path says, and the
// built site, `serve`, `backlinks` and `check` agree on it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "base/json/json.hpp"
#include "base/proc/proc.hpp"
#include "base/text/text.hpp"
#include "support/browser.hpp"
#include "support/run_skav.hpp"
#include "support/static_server.hpp"
#include "support/temp_dir.hpp"
#include "web/serve_process.hpp"

namespace skav::site {
namespace {

using skav::testing::run_skav;
using skav::testing::TempDir;
namespace stdfs = std::filesystem;

// A four-pixel square in the given fill. The three languages pass different colours, so a
// published image that came from the wrong folder differs in its bytes.
std::string svg(const char* fill) {
  return std::string(
             "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"><rect width=\"4\" height=\"4\" "
             "fill=\"") +
         fill + "\"/></svg>\n";
}

// The shared vault: en, ja and pt each hold Home, Settings, Guide and shot.svg, but not at the
// same depth. The expected addresses and backlink sources in the tests below are written out from
// these texts, so a link added, moved or reordered here has to be followed there.
void language_vault(const TempDir& t) {
  t.write("vault/en/Home.md",
          "# Home\n\nSee [[Settings]] and [[Guide#Start]].\n\n![[shot.svg]] ![A shot](shot.svg#interface)\n\n"
          "Read [the guide](Guide.md).\n");
  t.write("vault/en/Settings.md", "Back [[Home]].\n");  // no heading of its own
  t.write("vault/en/Guide.md", "# Guide\n\n## Start\n\nSee [[#Start]].\n");
  // Here and in ja the image lies one folder below the page that embeds it, so a bare "shot.svg"
  // can't be solved as a plain relative path.
  t.write("vault/en/img/shot.svg", svg("red"));
  t.write("vault/ja/Home.md",
          "# ホーム\n\n[[Settings]] と [[Guide]]。\n\n![[shot.svg]] ![](shot.svg)\n\n[ガイド](Guide.md)\n");
  // Settings lies in a subfolder in this language alone: [[Settings]] from ja/Home must find it
  // there, not take en/Settings or pt/Settings for being higher up.
  t.write("vault/ja/UI/Settings.md", "# 設定\n\n[[Home]]\n");
  // Bold, an aliased link and inline code stand in one sentence, which the browser search test
  // expects back as plain text. Its link also makes ja/guide a backlink source of ja/UI/Settings.
  t.write("vault/ja/Guide.md", "# ガイド\n\nデータの**暗号**は [[Settings|設定]] と `コード` で行います。\n");
  t.write("vault/ja/img/shot.svg", svg("green"));
  // Three ways to refer out of one page: by bare name, by a path into another language, and by the
  // address img/none/shot.svg, where no file lies.
  t.write("vault/pt/Home.md",
          "# Início\n\n[[Settings]], [[ja/UI/Settings]] e [[Guide]].\n\n![[shot.svg]] ![](img/none/shot.svg)\n");
  t.write("vault/pt/Settings.md", "# Configurações\n\n[[Home]]\n");
  t.write("vault/pt/Guide.md", "# Guia\n");
  // Beside the page and not in an img folder, so the address expected for pt has another shape
  // than those of en and ja.
  t.write("vault/pt/shot.svg", svg("blue"));
}

// The whole file, byte for byte: binary mode keeps line ends as they are, which the image
// comparisons rely on. A file that can't be opened gives an empty string, not an error.
std::string read_text(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// An attribute's text as the browser reads it ("&#x2f;", "&amp;").
std::string unescaped_entities(std::string s) {
  // "&amp;" is undone last, so that text which was itself escaped stays text: "&amp;quot;" ends as
  // "&quot;" and not as a quote mark. Each replacement shortens the string, so the inner loop
  // ends.
  for (const auto& [entity, c] : {std::pair{"&#x2f;", "/"}, {"&#x27;", "'"}, {"&quot;", "\""}, {"&amp;", "&"}})
    for (std::size_t at; (at = s.find(entity)) != std::string::npos;) s.replace(at, std::string_view(entity).size(), c);
  return s;
}

// The href and src values of a page's article, in order.
std::vector<std::string> references(const std::string& html) {
  // The search is narrowed to the article, which keeps the links of the sidebar and header out of
  // the list.
  const std::size_t from = html.find("<article"), to = html.find("</article>");
  const std::string body =
      html.substr(from == std::string::npos ? 0 : from, to == std::string::npos ? std::string::npos : to - from);
  static const std::regex ref(R"re((?:href|src)="([^"]*)")re");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), ref); it != std::sregex_iterator(); ++it) {
    // Entities are undone before the fragment is cut, as "&#x2f;" holds a '#' itself: cut first,
    // "..&#x2f;en" would shrink to "..&". A link within the page, such as "#start", is empty after
    // the cut and is left out.
    std::string r = unescaped_entities((*it)[1].str());
    r = r.substr(0, r.find('#'));
    if (!r.empty()) out.push_back(r);
  }
  return out;
}

// Every href and src of the built site that stays inside it and finds no file.
std::vector<std::string> broken(const stdfs::path& site) {
  std::vector<std::string> out;
  static const std::regex ref(R"re((?:href|src)="([^"]*)")re");
  for (const auto& e : stdfs::recursive_directory_iterator(site)) {
    if (!e.is_regular_file() || e.path().extension() != ".html") continue;
    const std::string html = read_text(e.path());
    for (auto it = std::sregex_iterator(html.begin(), html.end(), ref); it != std::sregex_iterator(); ++it) {
      std::string r = (*it)[1].str();
      // A colon marks an address with a scheme, such as "https:", "mailto:" or "data:", which no
      // file of the site answers. Values that hold "{{" are passed over too.
      if (r.empty() || r.find("://") != std::string::npos || r.find(':') != std::string::npos ||
          r.find("{{") != std::string::npos)
        continue;
      std::string decoded;
      // The order matters: entities first, since they contain '#'; then the query and fragment go;
      // percent signs come last, because a decoded "%3F" is a '?' of the file name and must not be
      // cut at.
      r = unescaped_entities(r);
      r = r.substr(0, r.find_first_of("?#"));
      if (r.empty()) continue;
      for (std::size_t i = 0; i < r.size(); ++i) {
        // "%20" becomes one blank: the two hex digits are read, i moves over them and the loop's
        // own step over the last. A '%' with fewer than two characters after it is kept as it is.
        if (r[i] == '%' && i + 2 < r.size()) {
          decoded += static_cast<char>(std::stoi(r.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          decoded += r[i];
        }
      }
      // A leading slash counts from the site's root, anything else from the folder of the page
      // that holds the reference.
      const stdfs::path target = decoded[0] == '/' ? site / decoded.substr(1) : e.path().parent_path() / decoded;
      // An address may name a file or a folder; a folder counts as found when it has an
      // index.html, as a web server would answer it.
      if (!stdfs::is_regular_file(target) && !stdfs::is_regular_file(target / "index.html"))
        out.push_back(stdfs::relative(e.path(), site).string() + " -> " + r);
    }
  }
  return out;
}

// Builds the language vault anew for each test, since GoogleTest makes a fresh fixture object
// every time. A failed build is a fatal failure in SetUp, so the test body is then not run against
// a half-made site.
class SharedNames : public ::testing::Test {
 protected:
  void SetUp() override {
    language_vault(tmp_);
    const auto built = run_skav({"--dir", tmp_.file("vault"), "build", "--out-dir", tmp_.file("site")});
    ASSERT_EQ(built.status, 0) << built.err;
  }
  std::string page(const std::string& rel) const { return read_text(tmp_.file("site/" + rel)); }

  TempDir tmp_;
};

// Compares the references of each Home page, in reading order, with a list written out by hand.
// For en/Home that is Settings, Guide, the image twice and Guide again: the fragments of
// "Guide#Start" and "shot.svg#interface" are gone by then.
TEST_F(SharedNames, EveryLinkAndEmbedLeadsIntoThePagesOwnFolder) {
  EXPECT_EQ(broken(tmp_.file("site")), std::vector<std::string>{});
  struct Case {
    const char* page;
    std::vector<std::string> refs;
  } cases[] = {
      {"en/home/index.html",
       {"../../en/settings/index.html", "../../en/guide/index.html", "../../en/img/shot.svg", "../../en/img/shot.svg",
        "../../en/guide/index.html"}},
      {"ja/home/index.html",
       {"../../ja/ui/settings/index.html", "../../ja/guide/index.html", "../../ja/img/shot.svg",
        "../../ja/img/shot.svg", "../../ja/guide/index.html"}},
      // A path names its file wherever it lies; a Markdown address that
      // names no file finds the one nearest file of its name.
      {"pt/home/index.html",
       {"../../pt/settings/index.html", "../../ja/ui/settings/index.html", "../../pt/guide/index.html",
        "../../pt/shot.svg", "../../pt/shot.svg"}},
  };
  // The list is matched by position, so a link that leads to the right file but stands in the
  // wrong place fails as well.
  for (const Case& c : cases) {
    const std::string html = page(c.page);
    std::vector<std::string> refs = references(html);
    // The article's own links, without the cards and backlinks after it.
    std::vector<std::string> own(refs.begin(), refs.begin() + std::min(refs.size(), c.refs.size()));
    // A page with too few references gives a shorter list, which fails here; the std::min above
    // keeps the range inside the vector in that case.
    EXPECT_EQ(own, c.refs) << c.page;
    EXPECT_EQ(html.find("wikilink-dead"), std::string::npos) << c.page;
  }
  // Each language's image is published at its own path, its own bytes.
  for (const char* f : {"en/img/shot.svg", "ja/img/shot.svg", "pt/shot.svg"})
    EXPECT_EQ(read_text(tmp_.file(std::string("site/") + f)), read_text(tmp_.file(std::string("vault/") + f))) << f;
}

// Asks for the backlinks of three files that are all called Settings, by path, and holds the
// command's answer and the built page against one set of sources. ja/UI/Settings has three: its
// own Home and Guide by bare name, and pt/Home by path.
TEST_F(SharedNames, BacklinksOfOneFileAgreeOnTheSiteAndTheCommandLine) {
  struct Case {
    const char* path;
    const char* site_page;
    std::set<std::string> sources;  // the slugs of the files whose links reach it
  } cases[] = {
      {"en/Settings", "en/settings/index.html", {"en/home"}},
      {"ja/UI/Settings", "ja/ui/settings/index.html", {"ja/home", "pt/home", "ja/guide"}},
      {"pt/Settings", "pt/settings/index.html", {"pt/home"}},
  };
  for (const Case& c : cases) {
    const auto r = run_skav({"--dir", tmp_.file("vault"), "--json", "backlinks", c.path});
    ASSERT_EQ(r.status, 0) << r.err;
    auto doc = json::from_text<json::Value>(r.out);
    ASSERT_TRUE(doc) << r.out;
    const json::Value* rows = doc->find("backlinks");
    ASSERT_TRUE(rows && rows->is_array()) << r.out;
    // Rows are counted against files, which works because each source in this vault links to the
    // given Settings page once. A second link from the same file could change the count without
    // changing the set below.
    EXPECT_EQ(rows->as_array().size(), c.sources.size()) << c.path << "\n" << r.out;
    // The built page lists the same linking files.
    const std::string html = page(c.site_page);
    std::set<std::string> listed;
    static const std::regex backlink(R"re(<li class="skav-backlink" data-slug="([^"]*)")re");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), backlink); it != std::sregex_iterator(); ++it) {
      std::string slug = (*it)[1].str();
      // The slug is written into the attribute with its slashes escaped, so "ja&#x2f;home" is
      // turned back into "ja/home" before it is compared.
      for (std::size_t at; (at = slug.find("&#x2f;")) != std::string::npos;) slug.replace(at, 6, "/");
      listed.insert(slug);
    }
    EXPECT_EQ(listed, c.sources) << c.site_page;
  }
}

// A two-character CJK word is a word: the palette finds it in page bodies
// and shows each snippet as the reader sees the page; a page without a
// heading of its own is titled by its name.
TEST_F(SharedNames, SearchFindsATwoCharacterWordAndShowsPlainSnippets) {
  SKAV_REQUIRE_BROWSER();
  auto server = testing::serve_dir(tmp_.file("site"));
  ASSERT_TRUE(server);
  // The scenario script drives the search in a real browser and hands back an array with one entry
  // per result; the checks below read its "context" and "score".
  const auto searched = testing::open_in_browser(
      {server->base + "index.html"},
      {.scenario = std::string(SKAV_SOURCE_DIR) + "/tests/site/scenarios/search_snippets.mjs"});
  ASSERT_EQ(searched.size(), 1u);
  const json::Value& got = searched[0].scenario;
  ASSERT_TRUE(got.is_array()) << json::to_compact(got).value_or("?");
  // Results without a snippet are passed over in the loop, so this flag makes sure that the one
  // sentence looked for was really shown.
  bool found = false;
  for (const json::Value& r : got.as_array()) {
    const json::Value* context = r.find("context");
    // "score" is a yes or no from the scenario, not a number: true means that a score was visible
    // in the result.
    EXPECT_FALSE(r.find("score")->as_bool()) << "a bare score is shown";
    if (!context || !context->is_string()) continue;
    const std::string& c = context->as_string();
    for (const char* syntax : {"**", "[[", "]]", "`", "|"})
      EXPECT_EQ(c.find(syntax), std::string::npos) << syntax << " in " << c;
    // The source sentence is "データの**暗号**は [[Settings|設定]] と `コード` で行います": the asterisks and
    // backticks are gone and the link is down to its alias.
    if (c.find("データの暗号は 設定 と コード で行います") != std::string::npos) found = true;
  }
  EXPECT_TRUE(found) << json::to_compact(got).value_or("?");

  // en/Settings.md holds a link and no heading, so the title has to come from the file's name.
  // Comparing the whole list also catches a second h1.
  const auto titled = testing::open_in_browser(
      {server->base + "en/settings/index.html"},
      {.eval = "Array.from(document.querySelectorAll('h1')).map(function(h){return h.textContent.trim();})"});
  ASSERT_EQ(titled.size(), 1u);
  ASSERT_TRUE(titled[0].eval.is_array()) << json::to_compact(titled[0].eval).value_or("?");
  std::vector<std::string> headings;
  for (const auto& h : titled[0].eval.as_array()) headings.push_back(h.as_string());
  EXPECT_EQ(headings, std::vector<std::string>{"Settings"});
}

// Breadcrumbs and the sidebar name folders as the vault spells them.
TEST(SharedNamesFolders, BreadcrumbsShowFolderNames) {
  // The folder's name has capitals and blanks, which its address loses: "Editing and formatting"
  // is published under "editing-and-formatting". The two checks at the end tell the label from the
  // address.
  TempDir t;
  t.write("vault/en/Editing and formatting/Basic syntax.md", "# Basic syntax\n");
  const auto built = run_skav({"--dir", t.file("vault"), "build", "--out-dir", t.file("site")});
  ASSERT_EQ(built.status, 0) << built.err;
  const std::string html = read_text(t.file("site/en/editing-and-formatting/basic-syntax/index.html"));
  EXPECT_NE(html.find(">Editing and formatting</a>"), std::string::npos) << html;
  EXPECT_EQ(html.find(">editing-and-formatting</a>"), std::string::npos) << html;
}

// Home exists in three folders, so its dead link is reported under "ja/Home.md"; Lone exists once
// and goes by its bare name.
TEST(SharedNamesCheck, NamesADeadLinksSourceByItsPathWhenTheNameIsShared) {
  TempDir t;
  language_vault(t);
  // Takes the place of the Home that language_vault wrote, so the dead link is the one link left
  // in it.
  t.write("vault/ja/Home.md", "# ホーム\n\n[[Nowhere]]\n");
  t.write("vault/en/Lone.md", "# Lone\n\n[[Nowhere else]]\n");
  const auto r = run_skav({"--dir", t.file("vault"), "--json", "check"});
  auto doc = json::from_text<json::Value>(r.out);
  ASSERT_TRUE(doc) << r.out << r.err;
  const json::Value* dead = doc->find("dead_links");
  ASSERT_TRUE(dead && dead->is_array()) << r.out;
  std::set<std::string> sources;
  for (const json::Value& d : dead->as_array()) sources.insert(d.find("source")->as_string());
  // The comparison is exact, so it also says that the rest of the vault adds no source: the
  // address img/none/shot.svg in pt/Home is not counted as a dead link.
  EXPECT_EQ(sources, (std::set<std::string>{"ja/Home.md", "Lone"})) << r.out;
}

// Names matched by case or by path tail reach the nearest page as exact
// names do; a tie between two pages of the own language stays in it. The
// site, its cards, `serve`, `backlinks`, `check` and `stats` agree.
TEST(SharedNamesLoose, CaseAndPathTailLinksReachTheNearestPage) {
  TempDir t;
  // The link in Use is spelt [[canvas]], which is the Norwegian file's name to the letter. The
  // English page differs in case and must still win, being nearer to the linking page.
  t.write("vault/en/Plugins/Canvas.md", "# Canvas\n\nEnglish canvas text.\n");
  t.write("vault/no/utvidelser/canvas.md", "# canvas\n\nNorsk lerret tekst.\n");
  // Three links for three outcomes: a match by case, a match by the end of a path, and one that
  // finds nothing, which is the single dead link that `check` counts further down.
  t.write("vault/en/Plugins/Use.md", "# Use\n\nSee [[canvas]], [[Sync/Limits]] and [[nowhere]].\n");
  t.write("vault/en/Sync/Limits.md", "# Limits\n\nEnglish limits.\n");
  t.write("vault/de/Sync/Limits.md", "# Limits\n\nDeutsche Grenzen.\n");
  // The name it links to exists twice in pt-br, in Sync and Outros, both one folder away from
  // Equipes, and once more in pt. The first two tie; the third must stay out of it.
  t.write("vault/pt-br/Equipes/Sync para equipes.md", "# Sync\n\nVeja [[Segurança e privacidade]].\n");
  for (const char* d : {"pt-br/Sync", "pt-br/Outros", "pt/Sync"})
    t.write(std::string("vault/") + d + "/Segurança e privacidade.md", std::string("# S\n\nTexto de ") + d + ".\n");
  const auto built = run_skav({"--dir", t.file("vault"), "build", "--out-dir", t.file("site")});
  ASSERT_EQ(built.status, 0) << built.err;

  const std::string use = read_text(t.file("site/en/plugins/use/index.html"));
  const std::vector<std::string> refs = references(use);
  ASSERT_GE(refs.size(), 2u);
  // The first two references are compared; [[nowhere]] leads to no page, and what follows the
  // article's own links is not this test's concern.
  EXPECT_EQ(std::vector<std::string>(refs.begin(), refs.begin() + 2),
            (std::vector<std::string>{"../../../en/plugins/canvas/index.html", "../../../en/sync/limits/index.html"}));
  // The text of the linked pages is on the page too, in its cards. The English words must be there
  // and the other languages' words must not, so a card can't show a different page than its link
  // opens.
  EXPECT_NE(use.find("English canvas text"), std::string::npos);
  EXPECT_EQ(use.find("Norsk lerret"), std::string::npos);
  EXPECT_EQ(use.find("Deutsche"), std::string::npos);
  const std::string pt = read_text(t.file("site/pt-br/equipes/sync-para-equipes/index.html"));
  const std::vector<std::string> pt_refs = references(pt);
  ASSERT_FALSE(pt_refs.empty());
  // rfind with position 0 asks whether the address starts so. The slash after "pt-br" belongs to
  // the check, and which of the two tied pages was chosen is left open.
  EXPECT_EQ(pt_refs.front().rfind("../../../pt-br/", 0), 0u) << pt_refs.front();

  // Runs one command on the vault and returns its parsed output. The options go in front of the
  // command's name, into a copy of the arguments; output that isn't JSON is recorded as a failure
  // and comes back as null.
  const auto json_of = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--dir", t.file("vault"), "--json"});
    const auto r = run_skav(args);
    auto doc = json::from_text<json::Value>(r.out);
    EXPECT_TRUE(doc) << r.out << r.err;
    return doc ? *doc : json::Value(nullptr);
  };
  const json::Value check = json_of({"check"});
  ASSERT_TRUE(check.find("dead_links") && check.find("dead_links")->is_array());
  EXPECT_EQ(check.find("dead_links")->as_array().size(), 1u) << json::to_compact(check).value_or("");
  // The one ambiguous link is the tie in pt-br. The links matched by case and by path tail have a
  // nearest page and don't count.
  EXPECT_EQ(json_of({"stats"}).find("ambiguous_links")->as_u64(), 1u);
  // Backlinks of the pt-br page the tie went to hold the link; pt's none.
  const std::string reached = pt_refs.front().find("/outros/") != std::string::npos ? "pt-br/Outros" : "pt-br/Sync";
  const json::Value own = json_of({"backlinks", reached + "/Segurança e privacidade"});
  EXPECT_EQ(own.find("backlinks")->as_array().size(), 1u) << json::to_compact(own).value_or("");
  EXPECT_EQ(json_of({"backlinks", "pt/Sync/Segurança e privacidade"}).find("backlinks")->as_array().size(), 0u);

  // The server works from the vault itself, not from the built site, so this is a second rendering
  // of the same page.
  testing::ServeProcess serve(t.file("vault"));
  const auto port = serve.port();
  ASSERT_TRUE(port) << serve.err();
  proc::Command c("curl");
  c.args({"-s", "-S", "--max-time", "60", "http://127.0.0.1:" + std::to_string(*port) + "/en/plugins/use"});
  const auto served = c.run();
  ASSERT_TRUE(served);
  // Served links are absolute and end in a slash, where the build writes relative paths to an
  // index.html.
  EXPECT_NE(served->out.find(R"(href="/en/plugins/canvas/")"), std::string::npos) << served->out;
  EXPECT_EQ(served->out.find("/no/utvidelser/canvas"), std::string::npos);
}

// The graph page of every built-in theme draws its canvas (the themes
// without the default layout's script load its graph loader).
TEST(SharedNamesGraph, GraphPageDrawsInEveryTheme) {
  SKAV_REQUIRE_BROWSER();
  TempDir t;
  language_vault(t);
  // Each theme is built into a folder of its own, so no file left by one theme can make another
  // one pass.
  for (const char* theme : {"default", "docs", "minimal", "fountain"}) {
    const std::string out = t.file(std::string("site-") + theme);
    const auto built = run_skav({"--dir", t.file("vault"), "build", "--theme", theme, "--out-dir", out});
    ASSERT_EQ(built.status, 0) << theme << built.err;
    auto server = testing::serve_dir(out);
    ASSERT_TRUE(server);
    // The canvas is drawn by script after loading, so the page is polled: up to 150 rounds with
    // 100 ms between them, about 15 seconds. The answer is the number of canvases, or 0 when none
    // came up.
    const auto seen = testing::open_in_browser(
        {server->base + "_graph.html"},
        {.eval = "(async function(){for(var i=0;i<150;i++){var n=document.querySelectorAll('#skav-graph canvas')"
                 ".length;if(n)return n;await new Promise(function(r){setTimeout(r,100);});}return 0;})()"});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].eval.is_number() && seen[0].eval.as_u64() > 0)
        << theme << ": " << json::to_compact(seen[0].eval).value_or("?");
  }
}

// Page names holding what a URL path may not hold raw: every link to them
// on the built home page and under `serve` reaches the page, through a
// real static server.
TEST(SharedNamesUrls, NamesWithUrlSyntaxAreReachable) {
  TempDir t;
  // "?" and "#" would end the path, "%" would start an escape, and "&", "+", ";" and the blank
  // have meanings of their own in addresses or HTML. A link that leaves them raw may ask for
  // another page.
  const std::vector<std::string> names = {"what?", "a#b", "50% off", "R&D", "c++", "x;y", "two words"};
  std::string home = "# Home\n\n";
  for (const std::string& n : names) {
    t.write("vault/topics/" + n + ".md", "# " + n + "\n\nBody of " + n + ".\n");
    // "[[a#b]]" is a link to a heading: the folder page links that one.
    if (n.find('#') == std::string::npos) home += "- [[" + n + "]]\n";
  }
  t.write("vault/Home.md", home);
  const auto built = run_skav({"--dir", t.file("vault"), "build", "--out-dir", t.file("site")});
  ASSERT_EQ(built.status, 0) << built.err;
  auto server = testing::serve_dir(t.file("site"));
  ASSERT_TRUE(server);
  // Returns the HTTP status as text, such as "200"; the body is thrown away. If curl could not be
  // run the result is empty, which fails the comparison like any wrong status.
  const auto fetch = [](const std::string& url) {
    proc::Command c("curl");
    c.args({"-s", "-S", "--max-time", "60", "-o", "/dev/null", "-w", "%{http_code}", url});
    auto r = c.run();
    return r ? r->out : std::string();
  };
  // Every page-to-page href of the built home and of the folder page.
  static const std::regex ref(R"re(href="([^"]*index\.html)")re");
  // Two pages are read for their links: Home links six of the seven names, and the folder page is
  // there for "a#b".
  for (const char* from : {"home/", "topics/"}) {
    const std::string html = read_text(t.file(std::string("site/") + from + "index.html"));
    std::size_t checked = 0;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), ref); it != std::sregex_iterator(); ++it) {
      const std::string href = unescaped_entities((*it)[1].str());
      if (href.find("://") != std::string::npos) continue;
      // The address is relative to the page it stands on, so it is appended to that page's folder;
      // curl folds the "../" parts before it sends the request.
      EXPECT_EQ(fetch(server->base + from + href), "200") << from << " -> " << href;
      ++checked;
    }
    // Guards against a pass without any work: if the pattern matched nothing, the loop would make
    // no check at all. The least accepted is six, the number of names Home can link.
    EXPECT_GE(checked, names.size() - 1) << from;
  }

  testing::ServeProcess serve(t.file("vault"));
  const auto port = serve.port();
  ASSERT_TRUE(port) << serve.err();
  proc::Command c("curl");
  c.args({"-s", "-S", "--max-time", "60", "http://127.0.0.1:" + std::to_string(*port) + "/home"});
  const auto served = c.run();
  ASSERT_TRUE(served);
  static const std::regex served_ref(R"re(href="(/topics/[^"]*)")re");
  std::set<std::string> seen;
  for (auto it = std::sregex_iterator(served->out.begin(), served->out.end(), served_ref); it != std::sregex_iterator();
       ++it) {
    const std::string href = unescaped_entities((*it)[1].str());
    // A page may be linked more than once; the set lets each address be fetched once and gives the
    // count of distinct ones for the check after the loop.
    if (!seen.insert(href).second) continue;
    EXPECT_EQ(fetch("http://127.0.0.1:" + std::to_string(*port) + href), "200") << href;
  }
  EXPECT_GE(seen.size(), names.size() - 1);
}

// The served home lists the pages the built home lists, 200 a page, and
// the next listing pages follow at the same paths.
TEST(SharedNamesServe, HomeIsPagedAsTheBuiltOne) {
  TempDir t;
  // 450 pages at 200 a listing make three: 200, 200 and 50. The numbers are padded to three
  // digits, p000 to p449, which is the form the pattern below looks for.
  for (int i = 0; i < 450; ++i) t.write(fmt::format("vault/notes/p{:03}.md", i), fmt::format("# P {}\n\nText.\n", i));
  const auto built = run_skav({"--dir", t.file("vault"), "build", "--out-dir", t.file("site")});
  ASSERT_EQ(built.status, 0) << built.err;
  const auto listed = [](const std::string& html) {
    // The slash is accepted raw or as an entity, so one pattern reads both the built and the
    // served page. It captures the bare "p123", which makes relative and absolute links
    // comparable.
    static const std::regex page(R"re(href="[^"]*notes(?:/|&#x2f;)(p\d{3})/)re");
    std::set<std::string> out;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), page); it != std::sregex_iterator(); ++it)
      out.insert((*it)[1].str());
    return out;
  };
  testing::ServeProcess serve(t.file("vault"));
  const auto port = serve.port();
  ASSERT_TRUE(port) << serve.err();
  // Returns the body and, if asked, the status. curl writes the status on a line of its own after
  // the body, so the last line break is where the two part, however many the body has.
  const auto get = [&](const std::string& path, std::string* code = nullptr) {
    proc::Command c("curl");
    c.args(
        {"-s", "-S", "--max-time", "60", "-w", "\n%{http_code}", "http://127.0.0.1:" + std::to_string(*port) + path});
    auto r = c.run();
    std::string out = r ? r->out : std::string();
    const std::size_t nl = out.rfind('\n');
    if (code) *code = out.substr(nl + 1);
    return out.substr(0, nl);
  };
  const std::string home = get("/");
  EXPECT_EQ(listed(home).size(), 200u);
  EXPECT_EQ(listed(home), listed(read_text(t.file("site/index.html"))));
  EXPECT_EQ(listed(get("/_pages/3/")), listed(read_text(t.file("site/_pages/3/index.html"))));
  // Two full listings take 400 pages, which leaves 50 for the third and nothing for a fourth: the
  // request after this one must get a 404.
  EXPECT_EQ(listed(get("/_pages/3/")).size(), 50u);
  std::string code;
  get("/_pages/4/", &code);
  EXPECT_EQ(code, "404");
}

// A level-1 heading further down the page is a section, not the title:
// the page still opens with its name; one that opens the page is the title.
TEST(SharedNamesFolders, OnlyAnOpeningHeadingIsTheTitle) {
  TempDir t;
  // The heading comes after a paragraph, so it doesn't open the page.
  t.write("vault/Garden.md", "Intro text.\n\n# Properties\n\nBody.\n");
  t.write("vault/Titled.md", "# Own title\n\nBody.\n");
  for (const char* theme : {"default", "docs"}) {
    const std::string out = t.file(std::string("site-") + theme);
    const auto built = run_skav({"--dir", t.file("vault"), "build", "--theme", theme, "--out-dir", out});
    ASSERT_EQ(built.status, 0) << built.err;
    // "[\s\S]" is used because "." stops at a line break in this regex dialect, and a heading may
    // span lines. The lazy "*?" ends at the first closing tag, so two headings aren't read as one.
    static const std::regex h1(R"re(<h1[^>]*>([\s\S]*?)</h1>)re"), tag(R"re(<[^>]*>)re");
    const auto headings = [&](const std::string& rel) {
      const std::string html = read_text(out + "/" + rel);
      std::vector<std::string> got;
      for (auto it = std::sregex_iterator(html.begin(), html.end(), h1); it != std::sregex_iterator(); ++it) {
        // Markup inside the heading is removed and the ends trimmed, so that the text is compared
        // and not how a theme dresses it.
        std::string text = std::regex_replace((*it)[1].str(), tag, "");
        got.push_back(std::string(text::trim_white_space(text)));
      }
      return got;
    };
    // Garden has two h1 elements: the file's name on top and the section lower down. For Titled
    // the single entry shows that the name is not put above a heading that already is the title.
    EXPECT_EQ(headings("garden/index.html"), (std::vector<std::string>{"Garden", "Properties"})) << theme;
    EXPECT_EQ(headings("titled/index.html"), (std::vector<std::string>{"Own title"})) << theme;
  }
}

// The server draws the same links as the build.
TEST(SharedNamesServe, LinksAndEmbedsLeadIntoThePagesOwnFolder) {
  TempDir t;
  language_vault(t);
  testing::ServeProcess serve(t.file("vault"));
  const auto port = serve.port();
  ASSERT_TRUE(port) << serve.err();
  const auto get = [&](const std::string& path) {
    proc::Command c("curl");
    c.args({"-s", "-S", "--max-time", "60", "http://127.0.0.1:" + std::to_string(*port) + path});
    auto r = c.run();
    return r ? r->out : std::string();
  };
  const std::string ja = get("/ja/home");
  for (const char* want : {R"(href="/ja/ui/settings/")", R"(href="/ja/guide/")", R"(src="/ja/img/shot.svg")"})
    EXPECT_NE(ja.find(want), std::string::npos) << want << "\n" << ja;
  // The image of the wrong language must be absent as well: the checks above would pass with both
  // on the page.
  EXPECT_EQ(ja.find("/en/img/shot.svg"), std::string::npos);
  // An address in the right folder is not enough; the bytes sent for it must be those of the
  // Japanese file, which has its own fill colour.
  EXPECT_EQ(get("/ja/img/shot.svg"), read_text(t.file("vault/ja/img/shot.svg")));
  const std::string pt = get("/pt/home");
  for (const char* want : {R"(href="/pt/settings/")", R"(href="/ja/ui/settings/")", R"(src="/pt/shot.svg")"})
    EXPECT_NE(pt.find(want), std::string::npos) << want << "\n" << pt;
  serve.interrupt();
  serve.wait_exit(std::chrono::seconds(30));
}

// Two files of one name in two folders, one of them linking out: the
// backlink and the graph name the file that holds the link, in the built
// site of both themes and under `serve`.
void two_folder_vault(const TempDir& t) {
  // A/Same neither links nor is linked, so whatever is credited to it was meant for its namesake
  // in B.
  t.write("v/A/Same.md", "a\n");
  // The link stands on the third line, after a blank one. The "#line-3" expected in the addresses
  // below comes from here.
  t.write("v/B/Same.md", "x\n\nsee [[X]]\n");
  // [[Same]] fits both files; from folder B it must reach B/Same.
  t.write("v/B/Other.md", "[[Same]] and [[X]]\n");
  t.write("v/X.md", "X\n");
}

// The graph document's node keys and edges as "source->target".
std::pair<std::set<std::string>, std::set<std::string>> graph_of(const std::string& text) {
  auto doc = json::from_text<json::Value>(text);
  std::pair<std::set<std::string>, std::set<std::string>> out;
  // A text that doesn't parse, or has no "nodes", gives two empty sets; the comparison with the
  // expected ones then fails without a crash here.
  if (!doc || !doc->find("nodes")) return out;
  for (const json::Value& n : doc->find("nodes")->as_array()) out.first.insert(n.find("key")->as_string());
  for (const json::Value& e : doc->find("edges")->as_array())
    out.second.insert(e.find("source")->as_string() + "->" + e.find("target")->as_string());
  return out;
}

// The backlink hrefs of a page (those to a line), entities undone, in order.
std::vector<std::string> backlink_hrefs(const std::string& html) {
  static const std::regex backlink(R"re(href="([^"]*#line-\d+)")re");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), backlink); it != std::sregex_iterator(); ++it)
    out.push_back(unescaped_entities((*it)[1].str()));
  // Sorted, so the comparison doesn't depend on the order in which the page lists its backlinks.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SharedNamesByFile, BacklinksAndGraphNameTheLinkingFile) {
  TempDir t;
  two_folder_vault(t);
  // The keys are full paths in lower case. Keyed by name alone, the two Same files would fall
  // together and leave three nodes for four files.
  const std::set<std::string> nodes = {"a/same", "b/same", "b/other", "x"};
  // One edge for each link of the vault, named by the file that holds it; a/same appears in none
  // of them.
  const std::set<std::string> edges = {"b/same->x", "b/other->x", "b/other->b/same"};
  for (const char* theme : {"default", "docs"}) {
    const std::string out = t.file(std::string("site-") + theme);
    const auto built = run_skav({"--dir", t.file("v"), "build", "--theme", theme, "--out-dir", out});
    ASSERT_EQ(built.status, 0) << built.err;
    // The addresses are relative to the page they stand on: one step up from x/, two from b/same/
    // in the next check. The fragment is the line of the link in its source file.
    EXPECT_EQ(backlink_hrefs(read_text(out + "/x/index.html")),
              (std::vector<std::string>{"../b/other/index.html#line-1", "../b/same/index.html#line-3"}))
        << theme;
    EXPECT_EQ(backlink_hrefs(read_text(out + "/b/same/index.html")),
              (std::vector<std::string>{"../../b/other/index.html#line-1"}))
        << theme;
    EXPECT_EQ(backlink_hrefs(read_text(out + "/a/same/index.html")), std::vector<std::string>{}) << theme;
    const auto [got_nodes, got_edges] = graph_of(read_text(out + "/graph-index.json"));
    EXPECT_EQ(got_nodes, nodes) << theme;
    EXPECT_EQ(got_edges, edges) << theme;
  }
  testing::ServeProcess serve(t.file("v"));
  const auto port = serve.port();
  ASSERT_TRUE(port) << serve.err();
  const auto get = [&](const std::string& path) {
    proc::Command c("curl");
    c.args({"-s", "-S", "--max-time", "60", "http://127.0.0.1:" + std::to_string(*port) + path});
    auto r = c.run();
    return r ? r->out : std::string();
  };
  // The same two sources and lines as in the built page, written as absolute addresses.
  EXPECT_EQ(backlink_hrefs(get("/x")), (std::vector<std::string>{"/b/other/#line-1", "/b/same/#line-3"}));
  const auto [served_nodes, served_edges] = graph_of(get("/graph-index.json"));
  EXPECT_EQ(served_nodes, nodes);
  EXPECT_EQ(served_edges, edges);
  serve.interrupt();
  serve.wait_exit(std::chrono::seconds(30));
}

// Tags alike but for case, and one spelt like a numbered id: each link of
// the tag cloud lands on its own tag's block.
TEST(SharedNamesTags, TagsAlikeButForCaseHaveTheirOwnAnchors) {
  // Five tags in three files. Y and y would share the anchor "tag-y", and if the second of them
  // were numbered it would run into "tag-y-2", which is the plain anchor of the tag y-2.
  TempDir t;
  t.write("v/A.md", "---\ntags: [Y, big tag]\n---\n# A\n");
  t.write("v/B.md", "---\ntags: [y, Big Tag]\n---\n# B\n");
  t.write("v/C.md", "---\ntags: [y-2]\n---\n# C\n");
  const auto built = run_skav({"--dir", t.file("v"), "build", "--out-dir", t.file("site")});
  ASSERT_EQ(built.status, 0) << built.err;
  const std::string html = read_text(t.file("site/tag-cloud/index.html"));
  // Two patterns read the two ends of each link: this one the anchor and the text in the cloud,
  // the next one the block's id and the heading up to its <small> part.
  static const std::regex link(R"re(<a href="#([^"]*)"[^>]*>([^<]*)<)re");
  static const std::regex block(R"re(id="(tag-[^"]*)">\s*<h2 class="tc-tag-heading">([^<]*?) <small>)re");
  std::map<std::string, std::string> linked, blocks;  // anchor -> tag
  for (auto it = std::sregex_iterator(html.begin(), html.end(), link); it != std::sregex_iterator(); ++it)
    if ((*it)[1].str().rfind("tag-", 0) == 0) {
      // emplace reports false for a key that is already there, so an anchor used for two tags
      // fails here and isn't silently merged.
      EXPECT_TRUE(linked.emplace((*it)[1], (*it)[2]).second) << (*it)[1];
    }
  for (auto it = std::sregex_iterator(html.begin(), html.end(), block); it != std::sregex_iterator(); ++it)
    EXPECT_TRUE(blocks.emplace((*it)[1], (*it)[2]).second) << (*it)[1];
  EXPECT_EQ(linked.size(), 5u) << html;
  // Equal maps mean that every link has a block under its anchor, that the block carries the same
  // tag, and that no block is left without a link.
  EXPECT_EQ(linked, blocks);
  EXPECT_EQ(linked["tag-y"], "Y");
  // The tag really spelt y-2 keeps this anchor, so the tag y has to get a different one.
  EXPECT_EQ(linked["tag-y-2"], "y-2");
}

// "café" composed and decomposed in one folder: one address, one sidebar
// entry, and `check` warns of the second spelling.
TEST(SharedNamesUnicode, TwoSpellingsOfOneNameAreOneEntryAndAWarning) {
  TempDir t;
  // Written as bytes so that both spellings stay what they are: c3 a9 is the single character
  // U+00E9, while the other is a plain "e" followed by the combining accent U+0301. They look
  // alike and compare unequal.
  const std::string composed = "caf\xc3\xa9", decomposed = "cafe\xcc\x81";
  t.write("v/" + composed + ".md", "# C\n");
  t.write("v/" + decomposed + ".md", "# D\n");
  t.write("v/Home.md", "[[" + composed + "]]\n");
  const auto built = run_skav({"--dir", t.file("v"), "build", "--out-dir", t.file("site")});
  ASSERT_EQ(built.status, 0) << built.err;
  const std::string html = read_text(t.file("site/home/index.html"));
  // Cuts out the sidebar's tree, up to the first closing list tag after it, so that list items
  // elsewhere on the page aren't counted.
  const std::size_t from = html.find("sidebar-tree\">"), to = html.find("</ul>", from);
  ASSERT_NE(from, std::string::npos) << html;
  const std::string tree = html.substr(from, to - from);
  std::size_t entries = 0;
  for (std::size_t at = tree.find("<li>"); at != std::string::npos; at = tree.find("<li>", at + 1)) ++entries;
  EXPECT_EQ(entries, 2u) << tree;  // Home and one café

  const auto r = run_skav({"--dir", t.file("v"), "--json", "check"});
  auto doc = json::from_text<json::Value>(r.out);
  ASSERT_TRUE(doc) << r.out << r.err;
  const json::Value& found = *doc->find("syntax_errors");
  // One warning for the pair, not one for each file, and nothing else in the vault may add to the
  // list.
  ASSERT_EQ(found.as_array().size(), 1u) << r.out;
  EXPECT_EQ(found.as_array()[0].find("level")->as_string(), "Warning");
  const std::string file = found.as_array()[0].find("file")->as_string();
  // Either spelling may be the one reported: the test doesn't settle which file counts as the
  // second.
  EXPECT_TRUE(file == composed + ".md" || file == decomposed + ".md") << file;
  EXPECT_NE(found.as_array()[0].find("message")->as_string().find("another Unicode form"), std::string::npos);
}

}  // namespace
}  // namespace skav::site
