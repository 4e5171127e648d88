// The fountain theme turns a screenplay's source into the script's HTML in
// the browser: title page, scenes, dialogue, notes and boneyard as links,
// emphasis; names and texts with markup never run; scene navigation shows
// only between Fountain pages.
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <string>

#include "fixture.hpp"
#include "support/browser.hpp"
#include "support/json_member.hpp"

namespace skav::testing {
namespace {

using engine::render_page;

// Holds about one sample of each screenplay element, in the same order as the output in kExpected.
// [[Alice]] and [[alice|the detective]] must reach the same page, so link lookup may not depend on
// case. The caret after ALICE pairs her speech with BOB's. A note inside a line becomes a link,
// while a note alone on its line becomes an HTML comment.
const char* const kScreenplay =
    "Title: The **Case**\n"
    "Credit: Written by\n"
    "Author: Jo Doe\n"
    "Draft date: 1 May 2024\n"
    "Contact:\n"
    "    jo@example.org\n"
    "\n"
    "INT. OFFICE - DAY #1A#\n"
    "\n"
    "Rain on the glass. [[Alice]] reads a *letter* and meets [[alice|the detective]].\n"
    "\n"
    "BOB (V.O.)\n"
    "(quietly)\n"
    "Where is **she**?\n"
    "_Gone._\n"
    "\n"
    "ALICE ^\n"
    "Here.\n"
    "\n"
    "[[a note alone]]\n"
    "\n"
    "/* cut this */\n"
    "\n"
    "> FADE OUT.\n"
    "\n"
    "CUT TO:\n"
    "\n"
    ">THE END<\n"
    "\n"
    "= A synopsis.\n"
    "\n"
    "# Act One\n"
    "\n"
    "===\n"
    "\n"
    "[[Nobody]] waits.\n"
    "\n"
    "!SHOUTED ACTION\n";

// Compared character for character with the container's innerHTML, so there is no whitespace
// between elements, and some literals break in the middle of a tag. TODAY stands where the page
// prints the current date; the test puts the same word into the real output before comparing. A
// change to an element in kScreenplay needs the matching change here.
const char* const kExpected =
    "<div class=\"title-page\"><h1>The <span class=\"bold\">Case</span></h1><p class=\"credit\">Written by</p>"
    "<p class=\"authors\">Jo Doe</p><p class=\"draft-date\">1 May 2024</p><p class=\"contact\">jo@example.org</p>"
    "<p class=\"draft-date\">TODAY</p></div>"
    "<h3 class=\"scene-heading\" id=\"1A\">INT. OFFICE - DAY</h3>"
    "<p class=\"action\">Rain on the glass. <a href=\"/alice/\" class=\"link link-primary wikilink\">Alice</a> reads a "
    "<span class=\"italic\">letter</span> and meets <a href=\"/alice/\" class=\"link link-primary wikilink\">the "
    "detective</a>.</p>"
    "<div class=\"dual-dialogue\"><div class=\"dialog left\"><p class=\"character\">BOB (V.O.)</p><p "
    "class=\"paren\">(quietly)</p>"
    "<p class=\"lines\">Where is <span class=\"bold\">she</span>?<br><span class=\"underline\">Gone.</span></p></div>"
    "<div class=\"dialog right\"><p class=\"character\">ALICE</p><p class=\"lines\">Here.</p></div></div>"
    "<!-- a note alone-->"
    "<a href=\"/cut-this/\" class=\"link-error wikilink wikilink-dead\">cut this</a>"
    "<p class=\"trans\">FADE OUT.</p><p class=\"trans\">CUT TO:</p><p class=\"center\">THE END</p>"
    "<p class=\"synopsis\">A synopsis.</p><p class=\"section\" data-depth=\"1\">Act One</p><hr class=\"page-break\">"
    "<p class=\"action\"><a href=\"/nobody/\" class=\"link-error wikilink wikilink-dead\">Nobody</a> waits.</p>"
    "<p class=\"action\">SHOUTED ACTION</p>";

// Renders one screenplay into the site and returns its path relative to the site root, which
// callers join to the server's base or to the root directory. The title is "Opening" for any slug,
// yet the navigation test expects the label "Finale", so link labels do not come from this title.
std::string render_fountain(ThemeSite& s, const std::string& slug, std::string_view source, std::string_view mode) {
  ctx::PageContext p = page_context("Opening", slug, fountain_html(source), std::string(source));
  // For slug "scripts/opening", serve mode gives "_serve/scripts/opening/index.html" and build
  // mode "scripts/opening/index.html", so the two renderings of a page never overwrite each other.
  const std::string rel = (mode == "serve" ? "_serve/" : "") + slug + "/index.html";
  s.add(rel, render_page(s.renderer(), s.site(), p, mode));
  return rel;
}

// Reads the finished DOM back as the browser serialises it, so the comparison sees what the page's
// script built and not the markup that was sent.
const char* const kRendered = "document.getElementById('fountain-render').innerHTML";

TEST(FountainTheme, ScreenplayBecomesTheScriptsHtml) {
  SKAV_REQUIRE_BROWSER();
  ThemeSite s("fountain");
  const std::string rel = render_fountain(s, "scripts/opening", kScreenplay, "serve");
  auto server = start_standin(s.root());
  ASSERT_TRUE(server);
  const auto reports = open_in_browser({server->base + rel}, {.eval = kRendered});
  ASSERT_EQ(reports.size(), 1u);
  // The message after << is evaluated only when the assertion fails, so front() is never called on
  // an empty list. The same pattern is used in the checks below.
  ASSERT_TRUE(reports[0].page_errors.empty()) << reports[0].page_errors.front();
  // A result that is not a string becomes "", which then fails the date replacement with a
  // readable message. That replacement changes the first match only and wants the month first, as
  // in "May 3, 2024</p></div>", so the draft date "1 May 2024" stays as written.
  std::string html = reports[0].eval.is_string() ? reports[0].eval.as_string() : "";
  // The title page ends with the date of viewing.
  EXPECT_TRUE(RE2::Replace(
      &html,
      R"re(<p class="draft-date">(January|February|March|April|May|June|July|August|September|October|November|December) [1-9]\d?, \d{4}</p></div>)re",
      "<p class=\"draft-date\">TODAY</p></div>"))
      << html;
  EXPECT_EQ(html, kExpected);
}

// Puts a numbered trap call in the title, scene heading, link target, link label, lone note,
// boneyard and dialogue. Some inputs also try to leave their surroundings: the scene number holds
// a quote that would end the id attribute, the note holds --> that would end its HTML comment, and
// the boneyard holds a closing div.
TEST(FountainTheme, HostileScreenplayNeverRunsAndStaysOnTheSite) {
  SKAV_REQUIRE_BROWSER();
  ThemeSite s("fountain");
  const std::string rel = render_fountain(s, "scripts/opening",
                                          "Title: <img src=x onerror=__skav_trap(1)>\n\n"
                                          "INT. <img src=x onerror=__skav_trap(2)> #\"><b>#\n\n"
                                          "He says [[<img src=x onerror=__skav_trap(3)>]] and [[//evil.example]] and "
                                          "[[x|<b onclick=__skav_trap(4)>y</b>]].\n\n"
                                          "[[hidden --> <img src=x onerror=__skav_trap(5)>]]\n\n"
                                          "/* </div><img src=x onerror=__skav_trap(6)> */\n\n"
                                          "BOB\n<svg onload=__skav_trap(7)>\n",
                                          "serve");
  auto server = start_standin(s.root());
  ASSERT_TRUE(server);
  // Counts elements inside the rendered script only. A target such as //evil.example, used
  // unchanged as an href, would resolve to another host, and comparing a.host with location.host
  // finds that. An onerror handler runs only after the image has failed to load, so the page is
  // given some time.
  const auto reports = open_in_browser({server->base + rel},
                                       {.eval = "(function(){var r=document.getElementById('fountain-render');return "
                                                "{imgs:r.querySelectorAll('img,svg,b').length,"
                                                "offsite:Array.prototype.filter.call(r.querySelectorAll('a'),function("
                                                "a){return a.host!==location.host;}).length,"
                                                "links:r.querySelectorAll('a').length};})()",
                                        .wait_ms = 300});
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].executed.empty()) << reports[0].executed.front();
  EXPECT_TRUE(reports[0].page_errors.empty()) << reports[0].page_errors.front();
  EXPECT_EQ(member(reports[0].eval, "imgs").to_double(), 0);
  EXPECT_EQ(member(reports[0].eval, "offsite").to_double(), 0);
  // The zero counts above would also hold for an empty page. Four links prove that the text was
  // rendered: three from the action line and one from the boneyard, while the lone note gives
  // none.
  EXPECT_GE(member(reports[0].eval, "links").to_double(), 4);
}

TEST(FountainTheme, SceneNavigationOnlyBetweenFountainPages) {
  SKAV_REQUIRE_BROWSER();
  ThemeSite s("fountain");
  const std::string opening = render_fountain(s, "scripts/opening", "INT. OFFICE - DAY\n", "build");
  const std::string finale = render_fountain(s, "scripts/finale", "EXT. ROOF - NIGHT\n", "build");
  // The counterexample: an ordinary page rendered by the same theme, whose navigation must stay
  // hidden.
  ctx::PageContext md = page_context("Alice", "alice", "<p>prose</p>", "prose");
  s.add("alice/index.html", render_page(s.renderer(), s.site(), md, "build"));
  // Flattens each child of the navigation to tag, class, href and text with single spaces between
  // them, joined by "|". An empty placeholder span therefore reads "SPAN" followed by three
  // spaces, and those spaces count in the expected strings.
  const std::string nav =
      "(function(){var n=document.getElementById('sp-scene-nav');if(n.hidden)return 'hidden';"
      "return Array.prototype.map.call(n.children,function(c){return c.tagName+' '+(c.className||'')+' "
      "'+(c.getAttribute('href')||'')"
      "+' '+c.textContent;}).join('|');})()";
  // The pages are opened from disk, so the links must be relative: from scripts/opening/, "../../"
  // leads back to the site root.
  const auto reports = open_in_browser(
      {s.root() + "/" + opening, s.root() + "/" + finale, s.root() + "/alice/index.html"}, {.eval = nav});
  ASSERT_EQ(reports.size(), 3u);
  // Opening comes before Finale although "scripts/finale" sorts first by slug, so the expected
  // order is not alphabetical. The side without a neighbour keeps its span.
  EXPECT_EQ(reports[0].eval.as_string(),
            "SPAN   |A sp-scene-link sp-scene-next ../../scripts/finale/index.html Finale ›");
  EXPECT_EQ(reports[1].eval.as_string(),
            "A sp-scene-link sp-scene-prev ../../scripts/opening/index.html ‹ Opening|SPAN   ");
  EXPECT_EQ(reports[2].eval.as_string(), "hidden");
  for (const auto& r : reports) EXPECT_TRUE(r.console_errors.empty()) << r.target << ": " << r.console_errors.front();
}

}  // namespace
}  // namespace skav::testing
