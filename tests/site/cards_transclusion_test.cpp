/*
 * Checks the link cards made for a page, mostly by loading a small vault from inline text and
 * comparing the HTML string that comes back. The free function transclusion_cards serves as the
 * reference: output from a shared TransclusionCards object, which reuses excerpts between pages,
 * has to equal it byte for byte. Counters on that object show how the output was reached, by
 * parsing, rendering again or spilling to disk. The last test covers the table from link text to
 * target that such an object can be given ready made or build through a callable.
 */
#include "site/cards/transclusion_cards.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <tuple>

#include <filesystem>
#include <regex>

#include "base/html/html.hpp"
#include "render/render.hpp"
#include "site_fixture.hpp"
#include "support/browser.hpp"

namespace skav::site {
namespace {

// Collects one value per card, in document order, by plain text search. The search for attr runs
// on from the card's opening tag with no end bound, so attr has to be present on each card in
// html.
std::vector<std::string> card_attr(const std::string& html, const std::string& attr) {
  std::vector<std::string> out;
  const std::string open = attr + "=\"";
  for (std::size_t at = html.find("<div class=\"transclusion-card\""); at != std::string::npos;
       at = html.find("<div class=\"transclusion-card\"", at + 1)) {
    // The match is on the tail of a name as well: asked for "href", this stops at
    // data-target-href, which comes before the title link's own href. The value ends at the next
    // double quote, so it must hold no raw quote.
    const std::size_t start = html.find(open, at) + open.size();
    out.push_back(html.substr(start, html.find('"', start) - start));
  }
  return out;
}

TEST(TransclusionCards, OneCardPerTargetInLinkOrderWithThePalette) {
  auto site = testing::load_site({
      {"Home.md", "[[Alpha]] then [[beta]], [[ALPHA]] and [[Gamma]].\n"},
      {"Alpha.md", "# About\n\nAlpha **body**.\n"},
      {"Gamma.md", "Gamma body.\n"},
  });
  const std::string html = transclusion_cards(*site->index, site->root(), "Home", "../");
  // Colours go by card, not by link: [[ALPHA]] repeats [[Alpha]] in another case and makes no
  // card, so Gamma, the fourth link, takes the third colour.
  EXPECT_EQ(card_attr(html, "style"),
            (std::vector<std::string>{"border-left-color: #f472b6;", "border-left-color: #60a5fa;",
                                      "border-left-color: #34d399;"}));
  // beta has no file, yet its card still gets an address of the same form as the others.
  EXPECT_EQ(card_attr(html, "data-target-href"),
            (std::vector<std::string>{"../alpha/index.html", "../beta/index.html", "../gamma/index.html"}));

  // The first card whole: four lines, its excerpt the transclusion rendering.
  const std::string excerpt =
      render::render_transclusion_html("# About\n\nAlpha **body**.\n", page_links(*site->index), "../", "index.html");
  // The expected text runs on into the second card's opening tag, which pins that no newline
  // stands between two cards.
  EXPECT_TRUE(
      html.starts_with("<div class=\"transclusion-card\" data-target-href=\"../alpha/index.html\" "
                       "style=\"border-left-color: #f472b6;\">\n"
                       "  <a href=\"../alpha/index.html\" class=\"tc-title\">Alpha</a>\n"
                       "  <div class=\"tc-excerpt prose prose-sm max-w-none\">" +
                       excerpt +
                       "</div>\n"
                       "</div><div class=\"transclusion-card\""))
      << html;
  // A heading of level one in the page comes out as h3 in the excerpt.
  EXPECT_NE(excerpt.find("<h3>About</h3>"), std::string::npos) << excerpt;
  // With no file to supply a name, the title is the link text as written, here in lower case.
  EXPECT_NE(
      html.find("../beta/index.html\" class=\"tc-title\">beta</a>\n"
                "  <div class=\"tc-excerpt prose prose-sm max-w-none\"><p><em>(page does not exist)</em></p></div>"),
      std::string::npos);
  EXPECT_FALSE(html.ends_with("\n"));
}

TEST(TransclusionCards, ThePaletteStartsAgainAtTheNinthTarget) {
  std::string links;
  // Ten one-letter links, a to j, none with a page behind it; missing targets count towards the
  // colours like the rest.
  for (char c = 'a'; c <= 'j'; ++c) links += std::string("[[") + c + "]] ";
  auto site = testing::load_site({{"Home.md", links + "\n"}});
  const auto styles = card_attr(transclusion_cards(*site->index, site->root(), "Home", "../"), "style");
  // The loop below runs over styles itself, so without this check an empty result would pass.
  ASSERT_EQ(styles.size(), 10u);
  // Eight colours are used in turn: i = 7 takes the eighth, i = 8 the first again and i = 9 the
  // second.
  for (std::size_t i = 0; i < styles.size(); ++i)
    EXPECT_EQ(styles[i], "border-left-color: " + std::string(kCardColours[i % 8]) + ";") << i;
}

TEST(TransclusionCards, HostileTargetsAreEscapedAndEncoded) {
  // Each target is written in two ways: percent-encoded for the address and with HTML entities for
  // the visible title.
  struct Case {
    const char* target;
    const char* prefix;
    const char* href;
    const char* title;
  } cases[] = {
      {"Q&A? <b>", "../", "../Q%26A%3F%20%3Cb%3E/index.html", "Q&amp;A? &lt;b&gt;"},
      {"x\" onmouseover=\"alert(1)", "../", "../x%22%20onmouseover=%22alert(1)/index.html",
       "x&quot; onmouseover=&quot;alert(1)"},
      // Without a prefix, a target that reads as a scheme stays relative.
      {"javascript:alert(1)", "", "./javascript:alert(1)/index.html", "javascript:alert(1)"},
  };
  for (const auto& c : cases) {
    auto site = testing::load_site({{"Home.md", std::string("[[") + c.target + "]]\n"}});
    const std::string html = transclusion_cards(*site->index, site->root(), "Home", c.prefix);
    // The value compared is that of data-target-href, the first match for "href". A quote in the
    // target is %22 there, so the helper reads the value to its real end.
    EXPECT_EQ(card_attr(html, "href"), std::vector<std::string>{c.href}) << c.target;
    EXPECT_NE(html.find(std::string("class=\"tc-title\">") + c.title + "</a>"), std::string::npos) << html;
  }
}

TEST(TransclusionCards, NoLinksNoCardsAndAnUnreadableTargetIsMissing) {
  auto site = testing::load_site({{"Lonely.md", "no links\n"}, {"Home.md", "[[Gone]]\n"}, {"Gone.md", "was here\n"}});
  EXPECT_EQ(transclusion_cards(*site->index, site->root(), "Lonely", "../"), "");
  // A page name the vault does not have gives an empty string, the same as a page without links.
  EXPECT_EQ(transclusion_cards(*site->index, site->root(), "Nobody", "../"), "");
  // Removed only after loading, so the index was built while the file was there and the failure
  // comes when its text is read for the excerpt.
  std::filesystem::remove(site->dir.file("Gone.md"));
  EXPECT_NE(transclusion_cards(*site->index, site->root(), "Home", "../").find("(page does not exist)"),
            std::string::npos);
}

TEST(TransclusionCards, EachExcerptIsRenderedOncePerPrefix) {
  auto site = testing::load_site({
      {"One.md", "[[Shared]] [[shared]]\n"},
      {"Two.md", "[[SHARED]]\n"},
      {"deep/Three.md", "[[Shared]]\n"},
      {"Shared.md", "Shared text with [[One]].\n"},
  });
  // One object for all the calls below, since the counters and the kept excerpts belong to it.
  TransclusionCards cards(*site->index, site->root());
  const std::string one = cards.cards("One", "../");
  EXPECT_EQ(card_attr(one, "href").size(), 1u);
  // The offset found in one is used on both strings, which works because the markup ahead of the
  // excerpt has the same length for both pages.
  EXPECT_EQ(cards.cards("Two", "../").substr(one.find("<div class=\"tc-excerpt")),
            one.substr(one.find("<div class=\"tc-excerpt")));
  // The one parse made the excerpt for the deeper page that links to it.
  EXPECT_EQ(cards.excerpts_rendered(), 2u);
  EXPECT_EQ(cards.excerpt_parses(), 1u);
  const std::string three = cards.cards("Three", "../../");
  EXPECT_EQ(cards.excerpts_rendered(), 2u);
  EXPECT_EQ(cards.excerpt_parses(), 1u);
  // Links inside the excerpt follow the page's own prefix.
  EXPECT_NE(three.find("href=\"../../one/index.html\""), std::string::npos) << three;
  // A prefix no linking page has is rendered when asked; each card is
  // what cards made one at a time give.
  const std::string odd = cards.cards("One", "x/");
  // Three renderings by now, one for each prefix: "../", "../../" and "x/".
  EXPECT_EQ(cards.excerpts_rendered(), 3u);
  for (const auto& [page, prefix, got] :
       {std::tuple{"One", "../", one}, {"Three", "../../", three}, {"One", "x/", odd}})
    EXPECT_EQ(got, transclusion_cards(*site->index, site->root(), page, prefix)) << page << " " << prefix;
}

TEST(TransclusionCards, PlannedExcerptsWaitInAnUnnamedFileAndComeBackAsMade) {
  auto site = testing::load_site({
      {"One.md", "[[Shared]] [[Other]]\n"},
      {"Two.md", "[[SHARED]] and [[Other]]\n"},
      {"deep/Three.md", "[[Shared]]\n"},
      {"Shared.md", "Shared text with [[One]] and `code`.\n"},
      {"Other.md", "# Other\n\nOther text.\n"},
  });
  const auto& files = site->index->files();
  // Positions in files(), 0 to size - 1, which name the pages that are going to ask for cards. The
  // same positions go to cards() below.
  std::vector<std::size_t> all(files.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  testing::TempDir out;
  // A folder that can hold the file, and one that cannot (kept in memory),
  // with no room for them in memory.
  for (const std::string& spill : {out.path(), out.file("missing")}) {
    TransclusionCards cards(*site->index, site->root());
    cards.plan_uses(all, spill, 0);
    for (std::size_t i = 0; i < files.size(); ++i) {
      // A page one folder down needs one more step up to reach the root.
      const std::string prefix = files[i].path.starts_with("deep/") ? "../../" : "../";
      EXPECT_EQ(cards.cards(files[i].page_name, prefix, i),
                transclusion_cards(*site->index, site->root(), files[i].page_name, prefix))
          << files[i].path << " " << spill;
    }
    // Read back, not parsed again: one parse for each linked page.
    EXPECT_EQ(cards.excerpt_parses(), 3u) << spill;
    if (spill == out.path()) {
      EXPECT_GT(cards.excerpt_bytes_spilled(), 0u);
    } else {
      EXPECT_EQ(cards.excerpt_bytes_spilled(), 0u);
    }
    // Looked at while cards is still alive, so the spill file shows no name in the folder even
    // during use.
    EXPECT_TRUE(std::filesystem::is_empty(out.path()));
  }
  // With room for them all, nothing is written.
  TransclusionCards cards(*site->index, site->root());
  cards.plan_uses(all, out.path());
  // The deep page gets "../" too, as only the spilled byte count matters here and the HTML is
  // dropped.
  for (std::size_t i = 0; i < files.size(); ++i) (void)cards.cards(files[i].page_name, "../", i);
  EXPECT_EQ(cards.excerpt_bytes_spilled(), 0u);
}

TEST(TransclusionCards, CardsInAPageAreValidHtml) {
  SKAV_REQUIRE_TIDY();
  // The linked pages bring lists, quotes and a code fence into the excerpt's div, and the missing
  // target has markup characters in its title.
  auto site = testing::load_site({
      {"Home.md", "[[Long]] [[Missing <x>]] [[Quote]]\n"},
      {"Long.md", "- one\n\n- two\n\n" + std::string(30, 'x') + "\n\n> quote\n\n```\ncode <b>\n```\n"},
      {"Quote.md", "> a\n>\n> b\n"},
  });
  const std::string html = transclusion_cards(*site->index, site->root(), "Home", "../");
  // The cards are only a fragment, so they are wrapped in a minimal complete document to keep the
  // checker from reporting the lack of one.
  const std::string page =
      site->dir.write("page.html",
                      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>t</title>"
                      "</head><body>\n" +
                          html + "\n</body></html>\n");
  EXPECT_EQ(testing::html_errors(page), "") << html;
}

// Where each link text leads, for the texts a vault gives in all their
// forms: a name two files share, by path and bare; headings, aliases and
// block refs; case; attachments by name and path; links to nothing.
TEST(LinkTable, EachTextLeadsWhereItsFirstLinkResolves) {
  auto site = testing::load_site({
      {"a/Note.md",
       "[[b/Note]] [[Note]] [[Other#Head]] [[#Self]] ![[plot.png]] [[report.pdf]] [[Missing]]\n"
       "[[other|alias]] [[OTHER]] [[Zed^blk]]\n"},
      {"b/Note.md", "[[a/Note]] [[Note]] [[Other]] ![[img/plot.png]] [[plot]]\n"},
      {"Other.md", "## Head\n[[Note#x]] [[note]] [[Zed]] [[#Head]]\n"},
      {"Zed.md", "[[b/note]] [[Missing]]\n"},
      {"img/plot.png", "PNG"},
      {"report.pdf", "PDF"},
  });
  // Rows are link text, page name and slug. An attachment has an empty page name and its path as
  // slug. Bare Note leads to a/note, though b/Note.md uses it too. There is no row for Missing,
  // plot, #Self or #Head, and because the whole list is compared, an extra row would fail.
  const std::vector<std::array<std::string, 3>> want = {
      {"Note", "Note", "a/note"},       {"Note#x", "Note", "a/note"},         {"OTHER", "Other", "other"},
      {"Other", "Other", "other"},      {"Other#Head", "Other", "other"},     {"Zed", "Zed", "zed"},
      {"Zed^blk", "Zed", "zed"},        {"a/Note", "Note", "a/note"},         {"b/Note", "Note", "b/note"},
      {"b/note", "Note", "b/note"},     {"other", "Other", "other"},          {"plot.png", "", "img/plot.png"},
      {"report.pdf", "", "report.pdf"}, {"img/plot.png", "", "img/plot.png"},
  };
  const LinkTable table = link_table(*site->index);
  auto sorted = want;
  std::sort(sorted.begin(), sorted.end());
  // Only the expected rows were sorted, so this also requires the full table to come in sorted
  // order.
  EXPECT_EQ(table.entries, sorted);
  EXPECT_EQ(table.digest.size(), 64u);

  // For lookups alone: the same entries, in any order, and no digest.
  LinkTable lookup = link_table(*site->index, true);
  std::sort(lookup.entries.begin(), lookup.entries.end());
  EXPECT_EQ(lookup.entries, sorted);
  EXPECT_EQ(lookup.digest, "");

  // Cards whose table is made beside their own work lead the same way.
  const TransclusionCards given(*site->index, site->root(), {}, table, "");
  // The callable holds site by reference, so site has to outlive the work that calls it.
  const TransclusionCards made(
      *site->index, site->root(), {}, [&] { return link_table(*site->index); }, "");
  EXPECT_EQ(made.links_digest(), given.links_digest());
  for (const auto& [raw, page, slug] : want) {
    const render::LinkTarget* t = made.links().find(raw);
    // find gives a null pointer for a text without a row, so the test must stop here before t is
    // read.
    ASSERT_NE(t, nullptr) << raw;
    EXPECT_EQ(t->page, page) << raw;
    EXPECT_EQ(t->slug, slug) << raw;
  }
  // Two files are called Note, so the name alone does not tell them apart; both calls pass
  // position 0.
  EXPECT_EQ(made.cards("Note", "/", 0), given.cards("Note", "/", 0));
}

}  // namespace
}  // namespace skav::site
