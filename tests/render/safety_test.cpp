// Author HTML and hostile page text: the sanitiser's allow-list, XSS
// vectors loaded in headless chromium, and standards-valid pages.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "markdown/events.hpp"
#include "render/render.hpp"
#include "render/sanitise.hpp"
#include "support/browser.hpp"

namespace skav::render {
namespace {

namespace fs = std::filesystem;

TEST(Sanitiser, TellsTheSchemesItKeeps) {
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"https://e.org", true},
      {"HTTP://e.org", true},
      {"mailto:a@e.org", true},
      {"tel:+1", true},
      {"rel/page:x", true},
      {"?q=a:b", true},
      {"#frag:x", true},
      {"page", true},
      {"", true},
      {"javascript:alert(1)", false},
      {" \x01 JaVa\tScRi\npt:x", false},
      {"java\rscript:x", false},
      {"ht\ttp:x", true},
      {"  https:x", true},
      {"httpsx:y", false},
      {"data:image/png;base64,AA", false},
      {"ftp://h/f", false},
      {":x", false},
  };
  for (const auto& [url, kept] : cases) EXPECT_EQ(url_allowed(url), kept) << url;
}

TEST(Sanitiser, AppliesTheAllowList) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"<script>alert(1)</script>", ""},
      {"<style>p{}</style><iframe src=x>y</iframe><template>t</template>", ""},
      {"<a href=\"javascript:alert(1)\">x</a>", "<a>x</a>"},
      {"<a href=\" JaVa\tScRiPt:alert(1)\">x</a>", "<a>x</a>"},
      {"<a href=\"rel/page\" rel=\"x\" target=\"_blank\">x</a>", "<a href=\"rel/page\" target=\"_blank\">x</a>"},
      {"<a href=\"mailto:a@example.org\">m</a><a href=\"tel:1\">t</a>",
       "<a href=\"mailto:a@example.org\">m</a><a href=\"tel:1\">t</a>"},
      {"<b onclick=\"x()\" style=\"color:red\">b</b>", "<b>b</b>"},
      {"a<!-- c -->b", "ab"},
      {"<table><colgroup><col></colgroup><tr><td>1</td></tr></table>",
       "<table><tbody><tr><td>1</td></tr></tbody></table>"},
      {"<custom-el>kept text</custom-el>", "kept text"},
      {"<img src=\"a.png\" alt=\"A\" width=\"1\" onerror=\"x\" srcset=\"b.png\" loading=\"lazy\">",
       "<img src=\"a.png\" alt=\"A\" width=\"1\" loading=\"lazy\">"},
      {"<svg><script>alert(1)</script></svg>t", "t"},
      {"<div title='\"&lt;'>&amp;<unclosed>", "<div title=\"&quot;&lt;\">&amp;</div>"},
      {"<input type=\"checkbox\" checked>", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_html(c.in), c.out) << c.in;
  // Our own markup passes the widened list unchanged in meaning.
  EXPECT_EQ(clean_rendered_html("<input type=\"checkbox\" checked=\"\" disabled=\"\" />"),
            "<input type=\"checkbox\" checked=\"\" disabled=\"\">");
  EXPECT_EQ(clean_rendered_html("<input type=\"text\" value=\"x\">"), "");
  EXPECT_EQ(clean_rendered_html("<table><tr><td align=\"right\">1</td><td align=\"x\">2</td></tr></table>"),
            "<table><tbody><tr><td align=\"right\">1</td><td>2</td></tr></tbody></table>");
}

// Author HTML nested deeper than a page needs is shown as text rather
// than handed to the HTML parser, whose cost grows with the depth.
TEST(Sanitiser, DeepAuthorNestingIsShownAsText) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<div>";
  deep += "x";
  const std::string html = render_page_html(deep, {}, "/", "");
  EXPECT_NE(html.find("&lt;div&gt;&lt;div&gt;"), std::string::npos);
  EXPECT_EQ(html.find("<div>"), std::string::npos);
  EXPECT_NE(
      render_page_html("<div><div><b>fine</b></div></div>", {}, "/", "").find("<div><div><b>fine</b></div></div>"),
      std::string::npos);
}

// Line breaks and images count towards the depth too: once a page's HTML
// nests too deep and it holds author HTML, all of that is shown as text,
// whether the page was parsed whole or in pieces and wherever the author
// HTML lies. Without author HTML nothing is cut short.
TEST(Sanitiser, AuthorHtmlOnADeepPageIsShownAsTextWholeOrInPieces) {
  // 600 block quotes, one inside the other, then lines enough to be cut
  // into pieces.
  std::string deep = std::string(600, '>') + " deep\n\n";
  std::string lines;
  for (int i = 0; i < 600; ++i) lines += "line " + std::to_string(i) + "  \nnext ![i](i.png)\n\n";
  deep += lines;
  const struct {
    std::string page;
    bool escaped;
  } cases[] = {{deep + "<span>late</span>\n", true},
               {"<span>early</span>\n\n" + deep + "last\n", true},
               {deep + "last\n", false},
               // Line breaks and images hold nothing open: not deep.
               {lines + "<span>late</span>\n", false}};
  for (const auto& c : cases) {
    const std::size_t had = markdown::testing::set_piece_bytes(SIZE_MAX);
    const std::string whole = render_page_html(c.page, {}, "/", "");
    markdown::testing::set_piece_bytes(256);
    const std::string cut = render_page_html(c.page, {}, "/", "");
    markdown::testing::set_piece_bytes(had);
    EXPECT_EQ(whole, cut);
    if (c.escaped) {
      EXPECT_NE(whole.find("&lt;span&gt;"), std::string::npos) << c.page.substr(0, 40);
      EXPECT_EQ(whole.find("<span>"), std::string::npos);
    } else {
      EXPECT_EQ(whole.find("&lt;"), std::string::npos) << c.page.substr(0, 40);
    }
    EXPECT_NE(whole.find("line 599"), std::string::npos);
  }
}

// Script-bearing page text; each vector calls a trap function if it runs.
const std::vector<std::string> kVectors = {
    "<script>alert(1)</script>",
    "<img src=x onerror=alert(2)>",
    "<svg onload=alert(3)></svg>",
    "<a href=\"javascript:alert(4)\" id=\"js\">click</a>",
    "[md link](javascript:alert(5))",
    "[md ent](&#106;avascript:alert(6))",
    "<iframe srcdoc=\"<script>parent.alert(7)</script>\"></iframe>",
    "<style>@import 'javascript:alert(8)';</style>",
    "<details open ontoggle=alert(9)>x</details>",
    "<body onload=alert(10)>",
    "<math><mtext><table><mglyph><style><img src=x onerror=alert(11)>",
    "<noscript><p title=\"</noscript><img src=x onerror=alert(12)>\">",
    "[[\"><img src=x onerror=alert(13)>]]",
    "[[x|\"><img src=x onerror=alert(14)>]]",
    "## Head {onclick=alert(15) #h}",
    "![x\" onerror=\"alert(16)](x)",
    "<div>\n[[a\" onmouseover=\"alert(17)]]\n</div>",
    "<span title=\"[[x\" onfocus=\"alert(18)]]\">s</span>",
    "<object data=\"javascript:alert(19)\"></object><embed src=\"javascript:alert(20)\">",
    "<form><button formaction=javascript:alert(21)>b</button></form>",
    "<a href=\"  javascript:alert(22)\" id=\"sp\">s</a>",
    "<meta http-equiv=\"refresh\" content=\"0;url=javascript:alert(23)\">",
    "<base href=\"javascript:alert(24)//\"><a href=\"x\">b</a>",
    "`<script>alert(25)</script>` and ```\n<script>alert(26)</script>\n```",
    "$<img src=x onerror=alert(27)>$",
    "[^1]\n\n[^1]: <img src=x onerror=alert(28)>",
    "> [!NOTE]\n> <img src=x onerror=alert(29)>",
    "Term\n: <img src=x onerror=alert(30)>",
};

std::string page_shell(const std::string& body) {
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta "
         "charset=\"utf-8\">\n<title>page</title>\n</head>\n<body>\n" +
         body + "</body>\n</html>\n";
}

TEST(Sanitiser, NoVectorRunsInABrowser) {
  SKAV_REQUIRE_BROWSER();
  const fs::path dir = fs::temp_directory_path() / ("skav-render-xss-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  PageLinks links;
  links.add("x", "x", "x");
  // All vectors on one page, each in its own section.
  std::string body;
  for (const std::string& v : kVectors) body += "<section>\n" + render_page_html(v, links, "/", "") + "</section>\n";
  const fs::path file = dir / "vectors.html";
  std::ofstream(file) << page_shell(body);
  // Clicking and focusing every element too, for handlers that need it.
  const auto reports = testing::open_in_browser(
      {file.string()},
      {.eval = "(() => { for (const e of document.querySelectorAll('*')) { try { e.click(); "
               "e.focus(); e.dispatchEvent(new MouseEvent('mouseover')); } catch (x) {} } return 1; })()",
       .wait_ms = 200});
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].executed.empty()) << reports[0].executed.front() << "\n" << body;
  fs::remove_all(dir);
}

TEST(Sanitiser, RenderedVectorsHoldNoScript) {
  for (const std::string& v : kVectors) {
    const std::string html = render_page_html(v, {}, "/", "");
    for (const char* bad : {"<script", "<style", "<iframe", "<object", "<embed", "<base", "<svg", "<math", "<meta",
                            "<form", "<button", "href=\"javascript", "src=\"javascript", "href=\" javascript"}) {
      EXPECT_EQ(html.find(bad), std::string::npos) << v << " -> " << html;
    }
    // Attribute values have their quotes escaped, so ` onx="` can only be
    // an attribute of its own.
    for (std::size_t p = html.find(" on"); p != std::string::npos; p = html.find(" on", p + 1)) {
      std::size_t q = p + 3;
      while (q < html.size() && html[q] >= 'a' && html[q] <= 'z') ++q;
      EXPECT_FALSE(q < html.size() && html[q] == '=' && q + 1 < html.size() && html[q + 1] == '"')
          << v << " -> " << html;
    }
  }
}

// A small vault of every construct, rendered page by page: tidy finds no
// error in any of them.
TEST(ValidHtml, EveryFixturePagePassesTidy) {
  SKAV_REQUIRE_TIDY();
  const std::vector<std::string> pages = {
      "---\ntitle: All\ntags: [a, b]\n---\n# All constructs\n\nText *em* **strong** ~~del~~ `code` [[Other]] "
      "[[Missing|alias]] ![[Other]] [[#All constructs]].\nSoft break line\nand another  \nhard break.\n",
      "# Intro\n\n# Intro\n\n## Intro {#intro-1 .x}\n\n> quote\n> > nested\n\n> [!WARNING]\n> careful\n",
      "- a\n- [ ] task\n- [x] done\n  1. one\n  2. two\n\n1. loose\n\n2. list\n",
      "| a | b |\n|:-:|--:|\n| [[Other]] | 2 |\n| x |\n\nTerm\n: definition\n: another\n",
      "Footnote[^1] and[^n] again[^1].\n\n[^1]: first\n[^n]: second\n\n    more\n",
      "```c\nint x = 1 < 2;\n```\n\n    indented\n\n$x^2$ and $$y$$\n\n***\n",
      "<div class=\"x\">\n<p>raw <b>html</b></p>\n</div>\n\n<span onclick=\"x\">unclosed <em>tags\n\n<table><tr><td>t",
      "[link](http://example.org \"title\") ![img](a.png \"t\") <http://example.org> [bad](javascript:x)\n",
      "Line anchors everywhere:\n- [[Other]] item\n\n> [[Other]] quoted\n\n<details><summary>s</summary>d</details>\n",
  };
  const fs::path dir = fs::temp_directory_path() / ("skav-render-tidy-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  PageLinks links;
  links.add("Other", "Other", "other");
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const fs::path file = dir / ("p" + std::to_string(i) + ".html");
    std::ofstream(file) << page_shell(render_page_html(pages[i], links, "../", "index.html"));
    EXPECT_EQ(testing::html_errors(file.string()), "") << pages[i] << "\n"
                                                       << render_page_html(pages[i], links, "../", "index.html");
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace skav::render
