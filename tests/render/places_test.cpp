// Links to a place in a page (a heading, a block id) and the author's
// comments, as the rendered page shows them.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include <string>
#include <vector>

#include "render/frontmatter.hpp"
#include "render/places.hpp"
#include "render/render.hpp"

namespace skav::render {
namespace {

constexpr std::string_view kGuide =
    "# Guide\n\n## Files and links\n\n## Start\n\n### Deep\n\n## Intro {#start-here}\n\n## Notes\n\n## Notes\n\n"
    "## Über uns\n\nA paragraph. ^blk-1\n\n- an item ^item-a\n";

struct Case {
  std::string md;
  std::string expected;  // a piece of the HTML
};

TEST(LinkPlaces, LandOnTheHeadingOrBlockTheyName) {
  PageLinks links;
  links.add("Guide", "Guide", "guide");
  for (const char* raw :
       {"Guide#Files and links", "Guide#files AND Links", "Guide#Start#Deep", "Guide^blk-1", "Guide#^blk-1",
        "Guide#^item-a", "Guide#Nowhere", "Guide^nope", "Guide#Über uns", "Guide#Intro", "Guide#Notes", "Guide#Start"})
    links.add(raw, "Guide", "guide");
  const PageAnchors guide = page_anchors(kGuide);
  links.set_anchors([&](const LinkTarget& t) { return t.slug == "guide" ? &guide : nullptr; });
  const std::vector<Case> cases = {
      // On the page itself, before or after the heading.
      {"[[#Second part]]\n\n## Second part\n",
       R"(<a href="#second-part" class="link link-primary wikilink">#Second part</a>)"},
      {"## Twice\n\n## Twice\n\n[[#twice|up]]\n", R"(<a href="#twice" class="link link-primary wikilink">up</a>)"},
      {"Text ^own\n\n[[#^own]]\n", R"(<a href="#own" class="link link-primary wikilink">#^own</a>)"},
      // A place the page lacks is a dead link that stays on the page.
      {"[[#Some Heading]]", R"(<a href="#some-heading" class="link-error wikilink wikilink-dead">#Some Heading</a>)"},
      // On another page: its address and the id it gives the place.
      {"[[Guide#Files and links]]", R"(<a href="/guide/#files-and-links" class="link link-primary wikilink">)"},
      {"[[Guide#files AND Links]]", R"(href="/guide/#files-and-links")"},
      {"[[Guide#Start#Deep]]", R"(href="/guide/#deep")"},
      {"[[Guide#Start]]", R"(href="/guide/#start")"},
      {"[[Guide#Intro]]", R"(href="/guide/#start-here")"},
      {"[[Guide#Notes]]", R"(href="/guide/#notes")"},
      {"[[Guide#Über uns]]", R"(href="/guide/#über-uns")"},
      {"[[Guide^blk-1]]", R"(href="/guide/#blk-1")"},
      {"[[Guide#^blk-1]]", R"(href="/guide/#blk-1")"},
      {"[[Guide#^item-a]]", R"(href="/guide/#item-a")"},
      {"| a |\n|---|\n| [[Guide#Start\\|go]] |",
       R"(<a href="/guide/#start" class="link link-primary wikilink">go</a>)"},
      // A place the page lacks: the page itself.
      {"[[Guide#Nowhere]]", R"(<a href="/guide/" class="link link-primary wikilink">)"},
      {"[[Guide^nope]]", R"(<a href="/guide/" class="link link-primary wikilink">)"},
      {"[[Guide]]", R"(<a href="/guide/" class="link link-primary wikilink">)"},
  };
  for (const Case& c : cases) {
    const std::string html = render_page_html(c.md, links, "/", "");
    EXPECT_NE(html.find(c.expected), std::string::npos) << c.md << "\n---\n" << html;
  }
  // The built site's form, and an excerpt shown on another page leads to
  // its own page.
  EXPECT_NE(render_page_html("[[Guide#Start]]", links, "../", "index.html").find(R"(href="../guide/index.html#start")"),
            std::string::npos);
  const std::string excerpt = render_transclusion_html("## Here\n\n[[#Here]]\n", links, "../", "index.html", nullptr,
                                                       ExcerptAccess::Full, "", "notes/page");
  EXPECT_NE(excerpt.find(R"(<a href="../notes/page/index.html#here" class="link link-primary">)"), std::string::npos)
      << excerpt;
}

// A Markdown link to a page file lands where a wikilink to the same place
// does; a file keeps the fragment it was given.
// An embed's section is cut where the parse finds its headings: setext
// ones too, none inside code, HTML or a container.
TEST(LinkPlaces, AnEmbedCutsTheSectionThePageParsesTo) {
  const std::string page =
      "---\ntitle: x\n---\nIntro\n\n```\n# Setext\n```\n\n<div>\n# Setext\n</div>\n\n> # Setext\n\n"
      "Setext [[Page|Link]] heading\n=====\n\nits text\n\n# Inner\n\nSub\n---\n\nsub text\n\n"
      "Next\n====\n\n## After\n";
  const struct {
    std::string_view heading;
    std::optional<std::string> want;
  } cases[] = {
      {"Setext Page Link heading", "Setext [[Page|Link]] heading\n=====\n\nits text\n\n"},
      {"Page#Sub", "Sub\n---\n\nsub text\n\n"},
      {"Inner", "# Inner\n\nSub\n---\n\nsub text\n\n"},
      {"Next", "Next\n====\n\n## After\n"},
      {"Setext", std::nullopt},
      {"title x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(place_markdown(page, c.heading, ""), c.want) << c.heading;
  EXPECT_EQ(place_markdown("```\n# Code\n```\n\n# Code\nreal\n", "Code", ""), "# Code\nreal\n");
}

// A block embed takes the block the page gives the id to, as it parses.
TEST(LinkPlaces, AnEmbedCutsTheBlockThePageParsesTo) {
  const struct {
    std::string_view page, id;
    std::optional<std::string> want;
  } cases[] = {
      {"para one\npara two ^p1\n\nafter\n", "p1", "para one\npara two ^p1\n"},
      {"para one\npara two\n^p2\n\nafter\n", "p2", "para one\npara two\n^p2\n"},
      {"- a\n- b ^l1\n- c\n", "l1", "- b ^l1\n"},
      {"- a\n- b\n  continued ^l2\n- c\n", "l2", "- b\n  continued ^l2\n"},
      {"> quote one\n> quote two ^q1\n\nafter\n", "q1", "> quote one\n> quote two ^q1\n"},
      {"Title [[Page|line]] ^s1\n=====\n\ntext\n", "s1", "Title [[Page|line]] ^s1\n=====\n"},
      {"| a |\n|---|\n| 1 ^t1 |\n\nafter\n", "t1", "| a |\n|---|\n| 1 ^t1 |\n"},
      {"---\nid: ^f1\n---\ntext ^f2\n", "f2", "text ^f2\n"},
      // no block takes the id
      {"para\n\n    indented code ^c1\n\nafter\n", "c1", std::nullopt},
      {"<div>\ntext ^h1\n</div>\n\nafter\n", "h1", std::nullopt},
      {"```\nfence ^c2\n```\n", "c2", std::nullopt},
      {"text `code ^c3`\n", "c3", std::nullopt},
      {"---\nid: ^f1\n---\ntext ^f2\n", "f1", std::nullopt},
      {"text^x1\n", "x1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(place_markdown(c.page, "", c.id), c.want) << c.page;
}

TEST(LinkPlaces, MarkdownLinksKeepTheirPlace) {
  PageLinks links;
  links.set_pages({{"Guide", "guide", "Guide.md"}});
  links.set_files({"doc.pdf"});
  const PageAnchors guide = page_anchors(kGuide);
  links.set_anchors([&](const LinkTarget& t) { return t.slug == "guide" ? &guide : nullptr; });
  const std::vector<Case> cases = {
      {"[a](Guide.md#Files%20and%20links)", R"(<a href="/guide/#files-and-links">a</a>)"},
      {"[a](Guide.md#files-and-links)", R"(<a href="/guide/#files-and-links">a</a>)"},
      {"[a](<Guide.md#Start#Deep>)", R"(<a href="/guide/#deep">a</a>)"},
      {"[a](Guide.md#^blk-1)", R"(<a href="/guide/#blk-1">a</a>)"},
      {"[a](Guide.md#nowhere)", R"(<a href="/guide/">a</a>)"},
      {"[a](doc.pdf#page=3)", R"(<a href="/doc.pdf#page=3">a</a>)"},
  };
  for (const Case& c : cases) {
    const std::string html = render_page_html(c.md, links, "/", "");
    EXPECT_NE(html.find(c.expected), std::string::npos) << c.md << "\n---\n" << html;
  }
  // Where the page's places are not known, the fragment stays as written.
  links.set_anchors(nullptr);
  EXPECT_NE(render_page_html("[a](Guide.md#Some-Part)", links, "/", "").find(R"(href="/guide/#Some-Part")"),
            std::string::npos);
}

// The ids links land on are those the page's own rendering writes.
TEST(LinkPlaces, NameIdsThePageCarries) {
  const std::string html = render_page_html(kGuide, {}, "/", "");
  const PageAnchors anchors = page_anchors(kGuide);
  for (const char* place : {"Files and links", "Deep", "Intro", "Notes", "Über uns", "^blk-1", "^item-a"}) {
    const std::string id = anchors.find(place);
    ASSERT_FALSE(id.empty()) << place;
    EXPECT_NE(html.find("id=\"" + id + "\""), std::string::npos) << place << " -> " << id << "\n" << html;
  }
  EXPECT_EQ(anchors.find("Nowhere"), "");
  EXPECT_EQ(anchors.find("^nope"), "");
}

// A page's writing records the ids links from other pages land on: those
// page_anchors() reads, on pages whole and in pieces, with author HTML too
// deep to clean (written again as text) and with links to its own places.
TEST(LinkPlaces, TheWritingRecordsTheIdsPageAnchorsGives) {
  std::string long_page;
  for (int k = 0; k < 20000; ++k)
    long_page +=
        "## Part " + std::to_string(k % 700) + "\n\nText of " + std::to_string(k) + " ^p" + std::to_string(k) + "\n\n";
  std::string deep = "<div>";
  for (int k = 0; k < 400; ++k) deep += "<span>";
  deep += "\n\n## Under HTML\n\nA line ^u1\n";
  struct Page {
    std::string md;
    std::vector<std::string> places;
  };
  const std::vector<Page> pages = {
      {std::string(kGuide),
       {"Files and links", "Deep", "Intro", "start-here", "Notes", "Über uns", "^blk-1", "^item-a"}},
      {"## Intro ^h1\n\n> quote ^q1\n\n| a | b ^t1 |\n|---|---|\n\n[[#Intro]] [[#^q1]]\n",
       {"Intro", "^h1", "^q1", "^t1"}},
      {"## Varieties\n\n- San Marzano ^varieties\n\nOne ^b1\n\nTwo ^b1\n", {"Varieties", "^varieties", "^b1"}},
      {"---\ntitle: x\n---\n# Top\n\nText[^1]\n\n[^1]: A note ^n1\n\n```\n## not a heading\n```\n",
       {"Top", "^n1", "not a heading"}},
      {deep, {"Under HTML", "^u1"}},
      {long_page, {"Part 0", "Part 699", "^p0", "^p9999", "^p19999", "Part 350"}},
  };
  for (const Page& p : pages) {
    std::optional<PageAnchors> recorded;
    (void)render_page_html(p.md, {}, "/", "", {}, nullptr, &recorded);
    const PageAnchors read = page_anchors(p.md);
    if (!recorded) continue;  // written again: the caller reads them itself
    for (const std::string& place : p.places)
      EXPECT_EQ(recorded->find(place), read.find(place)) << place << " of\n" << p.md.substr(0, 200);
    EXPECT_FALSE(read.find(p.places.front()).empty()) << p.md.substr(0, 200);
  }
}

TEST(BlockIds, NameTheirParagraphOrItemAndAreNotShown) {
  struct Block {
    std::string md, expected;
    bool shown;  // the "^" text stays: it is no block id
  };
  const std::vector<Block> cases = {
      {"Text here ^para1\n", R"(<p id="para1"><a id="line-1" class="line-anchor"></a>Text here</p>)", false},
      {"- one ^item-a\n- two\n", R"(<li id="item-a"><a id="line-1" class="line-anchor"></a>one</li>)", false},
      {"- [ ] task ^t1\n", R"(<li id="t1">)", false},
      {"- loose ^l1\n\n- two\n", R"(<li id="l1">)", false},
      {"Line one\n^own-line\n", R"(<p id="own-line"><a id="line-1" class="line-anchor"></a>Line one</p>)", false},
      {"An id with dashes -- here ^a-b-1\n", R"(<p id="a-b-1">)", false},
      {"Not^joined here\n", "<p><a id=\"line-1\" class=\"line-anchor\"></a>Not^joined here</p>", true},
      {"x ^bad_id\n", "x ^bad_id", true},
      {"^alone\n", "^alone", true},
      {"`code ^c1`\n", "<code>code ^c1</code>", true},
  };
  for (const Block& c : cases) {
    const std::string html = render_page_html(c.md, {}, "/", "");
    EXPECT_NE(html.find(c.expected), std::string::npos) << c.md << "\n---\n" << html;
    EXPECT_EQ(html.find('^') != std::string::npos, c.shown) << c.md << "\n---\n" << html;
  }
  // An excerpt leaves the text out and gives no ids of its own.
  const std::string excerpt = render_transclusion_html("Text here ^para1\n", {}, "/", "");
  EXPECT_EQ(excerpt, "<p>Text here</p>\n");
}

// Every id attribute of `html`, in order.
std::vector<std::string> ids_in(const std::string& html) {
  std::vector<std::string> ids;
  for (std::size_t p = html.find(" id=\""); p != std::string::npos; p = html.find(" id=\"", p + 1)) {
    const std::size_t from = p + 5;
    ids.push_back(html.substr(from, html.find('"', from) - from));
  }
  return ids;
}

TEST(BlockIds, NameHeadingsQuotesAndTablesAndNeverRepeatAnId) {
  struct Block {
    std::string md;
    std::vector<std::string> expected;  // pieces of the HTML
    std::string place, lands;           // a link "[[#place]]" on the page goes to "#lands"
  };
  const std::vector<Block> cases = {
      {"## Intro ^h1\n", {R"(<h2 id="intro-h1"><span id="h1"></span>)", "Intro</h2>"}, "^h1", "h1"},
      {"## Intro ^h1\n", {}, "Intro", "intro-h1"},
      {"> a quote\n> over lines ^q1\n", {"<blockquote id=\"q1\">", "over lines</p>"}, "^q1", "q1"},
      {"> first\n>\n> last ^q2\n", {"<blockquote id=\"q2\">", "<p>", "last</p>"}, "^q2", "q2"},
      {"> > nested ^q3\n", {"<blockquote id=\"q3\">\n", "<blockquote>\n"}, "^q3", "q3"},
      {"> [!NOTE]\n> Mind this ^n1\n", {R"(<div class="markdown-alert markdown-alert-note" id="n1">)"}, "^n1", "n1"},
      {"| a | b |\n|---|---|\n| c | d ^t1 |\n", {"<table id=\"t1\">", "<td>d</td>"}, "^t1", "t1"},
      {"| a | b ^t2 |\n|---|---|\n", {"<table id=\"t2\">", "<th>b</th>"}, "^t2", "t2"},
      {"| [[#^t3]] |\n|---|\n| x ^t3 |\n",
       {"<table id=\"t3\">", R"(line-anchor"></a><a href="#t3" class="link link-primary wikilink">#^t3</a></th>)"},
       "^t3",
       "t3"},
      // Only the table's last cell names it.
      {"| a ^x | b |\n|---|---|\n", {"<table>", "a ^x</th>"}, "^x", ""},
      // A block id another element holds is numbered as repeated headings are.
      {"## Varieties\n\n- San Marzano ^varieties\n",
       {R"(<h2 id="varieties">)", R"(<li id="varieties-1">)"},
       "^varieties",
       "varieties-1"},
      {"One ^b1\n\nTwo ^b1\n", {R"(<p id="b1">)", R"(<p id="b1-1">)"}, "^b1", "b1"},
      {"Para ^notes\n\n## Notes\n", {R"(<p id="notes">)", R"(<h2 id="notes-1">)"}, "Notes", "notes-1"},
      {"Line ^line-1\n", {R"(<p id="line-1-1">)"}, "^line-1", "line-1-1"},
  };
  for (const Block& c : cases) {
    const std::string md = c.md + "\n[[#" + c.place + "]]\n";
    const std::string html = render_page_html(md, {}, "/", "");
    for (const std::string& piece : c.expected)
      EXPECT_NE(html.find(piece), std::string::npos) << md << "\n--- wants\n" << piece << "\n---\n" << html;
    const std::string link = c.lands.empty() ? "wikilink-dead" : "<a href=\"#" + c.lands + "\" class=\"link link";
    EXPECT_NE(html.find(link), std::string::npos) << md << "\n--- wants\n" << link << "\n---\n" << html;
    // Other pages' links land where this page's own do.
    EXPECT_EQ(page_anchors(md).find(c.place), c.lands) << md;
    std::vector<std::string> ids = ids_in(html);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << md << "\n---\n" << html;
    if (!c.lands.empty()) {
      EXPECT_EQ(html.find(" ^"), std::string::npos) << md << "\n---\n" << html;
    }
  }
}

TEST(AuthorComments, AreNotWrittenAndTheLinesKeepTheirNumbers) {
  struct Comment {
    std::string md;
    std::vector<std::string> expected;  // pieces of the HTML
  };
  const std::vector<Comment> cases = {
      {"Visible %% inline hidden %% text.\n", {"Visible text.</p>"}},
      {"Before.\n%% whole line %%\n- a\n%% between [[Guide]] %%\n- b\n",
       {R"(<p><a id="line-1" class="line-anchor"></a>Before.</p>)",
        R"(<li><a id="line-3" class="line-anchor"></a>a</li>)",
        R"(<li><a id="line-5" class="line-anchor"></a>b</li>)"}},
      {"%%\nblock\nover lines\n%%\n\nAfter\n", {R"(<p><a id="line-6" class="line-anchor"></a>After</p>)"}},
      {"One %% across\ntwo lines %% end\nthree\n",
       {"<p><a id=\"line-1\" class=\"line-anchor\"></a>One end\n<a id=\"line-3\" class=\"line-anchor\"></a>three</p>"}},
      // Code and an unclosed pair are the author's text.
      {"`%% code %%` and\n\n```\n%% fenced %%\n```\n", {"<code>%% code %%</code>", "<code>%% fenced %%\n</code>"}},
      {"100%% sure\n", {"100%% sure"}},
  };
  for (const Comment& c : cases) {
    const std::string html = render_page_html(c.md, {}, "/", "");
    for (const std::string& piece : c.expected)
      EXPECT_NE(html.find(piece), std::string::npos) << c.md << "\n--- wants\n" << piece << "\n---\n" << html;
    for (const char* hidden : {"hidden", "whole line", "between", "block", "across"})
      EXPECT_EQ(html.find(hidden), std::string::npos) << c.md << "\n---\n" << html;
  }
  const std::string page = "---\ntitle: t\n---\nShown %% not shown %% words.\n";
  EXPECT_EQ(extract_description(parse_frontmatter(page), page), "Shown words.");
  EXPECT_EQ(render_preview_html(page), "Shown words.");
  EXPECT_EQ(render_transclusion_html(page, {}, "/", "").find("not shown"), std::string::npos);
}

}  // namespace
}  // namespace skav::render
