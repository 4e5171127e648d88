// Where a reader's click leads, in the built site and under `serve`: links
// to a heading or block land on it, a card opens the file its body link
// opens, and a root page's link to a name a sub-folder shares stays at the
// root.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "base/proc/proc.hpp"
#include "support/run_skav.hpp"
#include "support/temp_dir.hpp"
#include "web/serve_process.hpp"

namespace skav::site::places {
namespace {

using skav::testing::run_skav;
using skav::testing::TempDir;
namespace stdfs = std::filesystem;

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_text(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Keeps link checks to the article, so links elsewhere on the page are not counted. The closing
// tag is left out, and a page without both tags comes back whole.
std::string article(const std::string& html) {
  const std::size_t from = html.find("<article"), to = html.find("</article>");
  if (from == std::string::npos || to == std::string::npos) return html;
  return html.substr(from, to - from);
}

// The wikilinks of a page's article: href, and whether drawn dead.
std::vector<std::pair<std::string, bool>> wikilinks(const std::string& html) {
  // Relies on href being followed directly by class. Any class list containing wikilink matches,
  // so dead links are collected along with live ones.
  static const std::regex link(R"re(<a href="([^"]*)" class="([^"]*wikilink[^"]*)")re");
  const std::string body = article(html);
  std::vector<std::pair<std::string, bool>> out;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), link); it != std::sregex_iterator(); ++it)
    out.emplace_back((*it)[1].str(), (*it)[2].str().find("wikilink-dead") != std::string::npos);
  return out;
}

// The cards of a page: target href and excerpt.
std::vector<std::pair<std::string, std::string>> cards(const std::string& html) {
  // The excerpt runs to the first pair of closing divs on successive lines, so a single closing
  // div inside it does not end the match. Unlike wikilinks(), this is run over the whole page.
  static const std::regex card(
      R"re(<div class="transclusion-card" data-target-href="([^"]*)"[^>]*>\s*<a [^>]*>[^<]*</a>\s*<div class="tc-excerpt[^"]*">([\s\S]*?)</div>\n</div>)re");
  std::vector<std::pair<std::string, std::string>> out;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), card); it != std::sregex_iterator(); ++it)
    out.emplace_back((*it)[1].str(), (*it)[2].str());
  return out;
}

// Keeps a serve process running on a vault for the length of a test. Check up() before the first
// get(), because get() dereferences the port without testing it.
class Served {
 public:
  explicit Served(const std::string& vault) : serve_(vault) {}
  // The process is interrupted and given up to 30 seconds to exit. The tests declare their TempDir
  // before this object, so the vault folder outlives the server reading it.
  ~Served() {
    serve_.interrupt();
    serve_.wait_exit(std::chrono::seconds(30));
  }
  bool up() { return serve_.port().has_value(); }
  std::string get(const std::string& path) {
    proc::Command c("curl");
    // curl is run without -f or -L: an HTTP error page is returned as its body, and a redirect is
    // not followed. If the run itself gives no result, the caller gets an empty string.
    c.args({"-s", "-S", "--max-time", "60", "http://127.0.0.1:" + std::to_string(*serve_.port()) + path});
    auto r = c.run();
    return r ? r->out : std::string();
  }

 private:
  testing::ServeProcess serve_;
};

void places_vault(const TempDir& t) {
  // The links stand in the same order as the rows of the forms table in the test below, which
  // compares them by position. Add or move them in both places.
  t.write("vault/Home.md",
          "# Home\n\n[[#Second part]] [[#Nope]] [[Guide#Files and links]] [[Guide#start#deep]] [[Guide^blk-1]] "
          "[[Guide#^item-a|item]] [[Guide#Nowhere]] [[Setup]]\n\n## Second part\n");
  // Deep is nested under Start, which gives the two-step link start#deep something to walk
  // through. The two block ids cover a paragraph and a list item.
  t.write("vault/Guide.md",
          "# Guide\n\n## Files and links\n\n## Start\n\n### Deep\n\nA paragraph. ^blk-1\n\n- an item ^item-a\n");
  t.write("vault/Setup.md", "# Setup\n\nThe root setup.\n");
  t.write("vault/ja/Setup.md", "# 設定\n\nJapanese setup.\n");
  t.write("vault/ja/Home.md", "# ホーム\n\n[[Setup]]\n");
}

TEST(LinkPlaces, EveryFormLeadsToItsPlaceInTheBuildAndUnderServe) {
  TempDir t;
  places_vault(t);
  const auto built = run_skav({"--dir", t.file("vault"), "build", "--out-dir", t.file("site")});
  ASSERT_EQ(built.status, 0) << built.err;
  // link only labels failures. The build href is relative to home/index.html and names the file,
  // while the serve href starts at the root and ends in a slash.
  struct Form {
    const char* link;
    std::string build, serve;
    bool dead = false;
  };
  // A missing heading is treated in two ways: on the same page the link keeps its fragment and is
  // drawn dead, but in another page the fragment is dropped and the link stays live.
  const std::vector<Form> forms = {
      {"[[#Second part]]", "#second-part", "#second-part"},
      {"[[#Nope]]", "#nope", "#nope", true},
      {"[[Guide#Files and links]]", "../guide/index.html#files-and-links", "/guide/#files-and-links"},
      {"[[Guide#start#deep]]", "../guide/index.html#deep", "/guide/#deep"},
      {"[[Guide^blk-1]]", "../guide/index.html#blk-1", "/guide/#blk-1"},
      {"[[Guide#^item-a|item]]", "../guide/index.html#item-a", "/guide/#item-a"},
      {"[[Guide#Nowhere]]", "../guide/index.html", "/guide/"},
      // Setup.md and ja/Setup.md are as near a root page: the root file.
      {"[[Setup]]", "../setup/index.html", "/setup/"},
  };
  const auto home_built = wikilinks(read_text(t.file("site/home/index.html")));
  Served serve(t.file("vault"));
  ASSERT_TRUE(serve.up());
  const auto home_served = wikilinks(serve.get("/home"));
  // These must stop the test, since the loop below indexes both lists by the table's length.
  ASSERT_EQ(home_built.size(), forms.size());
  ASSERT_EQ(home_served.size(), forms.size());
  for (std::size_t i = 0; i < forms.size(); ++i) {
    EXPECT_EQ(home_built[i].first, forms[i].build) << forms[i].link;
    EXPECT_EQ(home_served[i].first, forms[i].serve) << forms[i].link;
    EXPECT_EQ(home_built[i].second, forms[i].dead) << forms[i].link;
    EXPECT_EQ(home_served[i].second, forms[i].dead) << forms[i].link;
  }
  // Every fragment names an id its target page carries.
  for (const auto& [href, dead] : home_built) {
    const std::size_t hash = href.find('#');
    // Dead links are passed over because their fragment has no id to find, as with #nope.
    if (hash == std::string::npos || dead) continue;
    // A hash at 0 means the page itself. Otherwise the leading ../ is cut: in
    // ../guide/index.html#deep the hash is at 19, so 16 characters from 3 give guide/index.html.
    const std::string page = hash == 0 ? "home/index.html" : href.substr(3, hash - 3);
    const std::string target = read_text(t.file("site/" + page));
    // The closing quote is part of the search, so an id that merely starts with the fragment does
    // not count.
    EXPECT_NE(target.find("id=\"" + href.substr(hash + 1) + "\""), std::string::npos) << href;
  }
  // The block ids are ids, not text.
  const std::string guide = article(read_text(t.file("site/guide/index.html")));
  // The source has carets only in its two block markers, so a caret left in the article means a
  // marker was printed as text.
  EXPECT_EQ(guide.find('^'), std::string::npos) << guide;
  // A page in the sub-folder keeps its own copy.
  EXPECT_EQ(wikilinks(read_text(t.file("site/ja/home/index.html"))),
            (std::vector<std::pair<std::string, bool>>{{"../../ja/setup/index.html", false}}));
  EXPECT_EQ(wikilinks(serve.get("/ja/home")), (std::vector<std::pair<std::string, bool>>{{"/ja/setup/", false}}));
}

// Names alike but for case in two language folders, and a name two folders
// share: each card opens the file its body link opens and shows its text.
TEST(LinkCards, OpenTheFileTheBodyLinkOpens) {
  TempDir t;
  // bookfusion is matched by its exact case to the file in Plugins, not to BookFusion under
  // People. The order of the links is also the expected order of the cards.
  t.write("vault/de/Home.md", "# Start\n\n[[Interne Links]] und [[bookfusion#Use]]\n");
  t.write("vault/de/Interne Links.md", "# Interne Links\n\nDeutscher Text.\n");
  t.write("vault/da/Home.md", "# Start\n\n[[Interne links]]\n");
  t.write("vault/da/Interne links.md", "# Interne links\n\nDansk tekst.\n");
  t.write("vault/Plugins/bookfusion.md", "# bookfusion\n\n## Use\n\nThe plugin text.\n");
  t.write("vault/01 - Community/People/BookFusion.md", "# BookFusion\n\nThe person text.\n");
  const auto built = run_skav({"--dir", t.file("vault"), "build", "--out-dir", t.file("site")});
  ASSERT_EQ(built.status, 0) << built.err;
  Served serve(t.file("vault"));
  ASSERT_TRUE(serve.up());
  struct Page {
    const char *built, *served;
    std::vector<std::pair<std::string, std::string>> cards;  // href (built site's), a piece of the excerpt
  };
  const std::vector<Page> pages = {
      {"de/home/index.html",
       "/de/home",
       {{"de/interne-links/", "Deutscher Text."}, {"plugins/bookfusion/", "The plugin text."}}},
      {"da/home/index.html", "/da/home", {{"da/interne-links/", "Dansk tekst."}}},
  };
  for (const Page& p : pages) {
    const std::string html = read_text(t.file(std::string("site/") + p.built));
    const std::string served = serve.get(p.served);
    // One table serves both front ends. For de/interne-links/ the build wants
    // ../../de/interne-links/index.html, as the page lies two folders deep, and serve wants
    // /de/interne-links/. The strings are spelled out as std::string so that both tuples have the
    // same type, which the braced list needs.
    for (const auto& [front, page_html, prefix, suffix] :
         {std::tuple{"build", html, std::string("../../"), std::string("index.html")},
          std::tuple{"serve", served, std::string("/"), std::string()}}) {
      const auto found = cards(page_html);
      ASSERT_EQ(found.size(), p.cards.size()) << front << " " << p.built << "\n" << page_html;
      std::vector<std::string> bodies;
      // The fragment is cut because the card's expected target has none: the body link to
      // bookfusion#Use still has to name the same file.
      for (const auto& [href, dead] : wikilinks(page_html)) bodies.push_back(href.substr(0, href.find('#')));
      for (std::size_t i = 0; i < found.size(); ++i) {
        const std::string want = prefix + p.cards[i].first + suffix;
        EXPECT_EQ(found[i].first, want) << front << " " << p.built;
        // Body link i is paired with card i, and at() throws if the page has fewer links than
        // cards.
        EXPECT_EQ(bodies.at(i), want) << front << " " << p.built;
        EXPECT_NE(found[i].second.find(p.cards[i].second), std::string::npos) << front << " " << p.built << "\n"
                                                                              << found[i].second;
      }
    }
  }
}

// The author's comments reach no page, card, index or listing of the built
// site, nor the search; the Markdown copy keeps them as written.
TEST(AuthorComments, AreNotPublished) {
  TempDir t;
  // Each form of comment has its own word, so a failure tells which one leaked: inside a line,
  // across several lines, or on the line after other text.
  t.write("vault/Notes.md",
          "# Notes\n\nVisible %% hiddenword inline %% text.\n\n%%\nblockword over\nlines\n%%\n\n"
          "Footer.\n%% Hub footer: footerword %%\n");
  t.write("vault/Home.md", "# Home\n\n[[Notes]]\n");
  const auto built = run_skav({"--dir", t.file("vault"), "build", "--out-dir", t.file("site")});
  ASSERT_EQ(built.status, 0) << built.err;
  std::size_t read = 0;
  for (const auto& e : stdfs::recursive_directory_iterator(t.file("site"))) {
    // Brotli files are skipped because their compressed bytes cannot be searched for a word, and
    // Markdown copies because they are meant to keep the comments.
    if (!e.is_regular_file() || e.path().extension() == ".br" || e.path().extension() == ".md") continue;
    const std::string text = read_text(e.path());
    ++read;
    for (const char* word : {"hiddenword", "blockword", "footerword"})
      EXPECT_EQ(text.find(word), std::string::npos) << word << " in " << e.path();
  }
  // Guards the loop above, which would pass without checking anything if the site were nearly
  // empty.
  EXPECT_GT(read, 5u);
  // The spaces on both sides of the removed comment must become one, or this exact text is not
  // found.
  EXPECT_NE(read_text(t.file("site/notes/index.html")).find("Visible text."), std::string::npos);
  EXPECT_NE(read_text(t.file("site/home/index.html")).find("Visible text."), std::string::npos);  // the card
  EXPECT_NE(read_text(t.file("site/notes/index.md")).find("hiddenword"), std::string::npos);
  // The command line search is pointed at the vault, not at the built site, so it has to leave the
  // comments out on its own.
  for (const char* word : {"hiddenword", "blockword", "footerword"}) {
    const auto r = run_skav({"--dir", t.file("vault"), "--json", "search", word});
    EXPECT_EQ(r.out.find("Notes"), std::string::npos) << word << "\n" << r.out;
  }
  const auto visible = run_skav({"--dir", t.file("vault"), "--json", "search", "visible"});
  EXPECT_NE(visible.out.find("Notes"), std::string::npos) << visible.out;
  EXPECT_NE(visible.out.find("\"context\": \"Visible "), std::string::npos) << visible.out;  // the hit's line
  EXPECT_EQ(visible.out.find("hiddenword"), std::string::npos) << visible.out;
}

}  // namespace
}  // namespace skav::site::places
