// Frontmatter and description, transclusion excerpts and previews.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <cstring>
#include "render/frontmatter.hpp"
#include "render/render.hpp"
#include "render/writer.hpp"
#include "support/json_member.hpp"

namespace skav::render {
namespace {

// Feeds small Markdown pages to the renderer's excerpt functions and compares the strings that
// come back. Frontmatter is cut off and parsed first, and the parsed value together with the whole
// text then yields the description. The transclusion tests fill a link table, and where needed a
// table of denied pages, before rendering, because links are resolved against both. Previews
// reduce a page to escaped text with a length limit.
TEST(Frontmatter, OneRuleForTheBlock) {
  struct Case {
    std::string text, body;
    // Counted from the opening fence through the closing one. Blank lines before the block are
    // left out, and 0 means no closed block was found.
    std::size_t lines;
  };
  // Three leading dashes are enough to open a block, whatever follows on that line. The closing
  // fence leaves a carriage return after it in the body, and a block that never closes leaves the
  // text untouched.
  const std::vector<Case> cases = {
      {"---\ntitle: A\n---\nBody", "Body", 3},
      {"\n\n---\nk: v\n---\nBody", "Body", 3},
      {"----\nk: v\n---\nB", "B", 3},
      {"--- x\nk: v\n---\n", "", 3},
      {"---\nk: v\n---\r\nB", "\r\nB", 3},
      {"---\nno close\n", "---\nno close\n", 0},
      {"plain", "plain", 0},
      {"---\n\ntext\n\n---\nafter", "after", 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(strip_frontmatter(c.text), c.body) << c.text;
    EXPECT_EQ(render::build::strip_frontmatter(c.text), c.body) << c.text;
    EXPECT_EQ(frontmatter_line_count(c.text), c.lines) << c.text;
  }
  const json::Value fm = parse_frontmatter("---\ntitle: A\n---\nBody");
  ASSERT_TRUE(fm.is_object());
  ASSERT_NE(fm.find("title"), nullptr);
  EXPECT_EQ(skav::testing::member(fm, "title").as_string(), "A");
  // A list in the block gives an empty object, so callers can look up keys without checking the
  // kind first.
  EXPECT_TRUE(parse_frontmatter("---\n- a list\n---\n").as_object().empty());
}

TEST(Description, FromFrontmatterOrTheFirstProse) {
  struct Case {
    std::string text, expected;
  };
  // Forty times "word " is exactly 200 characters. The cut at 160 falls just after a space, which
  // is dropped, so 159 characters stay before the ellipsis.
  const std::string words200 = [] {
    std::string s;
    while (s.size() < 200) s += "word ";
    return s;
  }();
  // A description that is not a string falls back to the prose. Only the first paragraph counts:
  // its lines are joined by a space, images vanish, and headings, code fences and tables are
  // passed over.
  const std::vector<Case> cases = {
      {"---\ndescription: Short text\n---\nBody prose", "Short text"},
      {"---\ndescription: 5\n---\nBody prose", "Body prose"},
      {"# Head\n\nA **bold** [link](http://x) and [[Page|alias]] and [[Other]] `code` ![img](a.png).\nnext "
       "line\n\nlater",
       "A bold link and alias and Other code . next line"},
      {"snake_case here", "snakecase here"},
      {"# Only\n\n```\ncode\n```\n\n| t |\n|---|\n", ""},
      {words200, words200.substr(0, 159) + "\u2026"},
      {std::string(200, 'a'), std::string(160, 'a') + "\u2026"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extract_description(parse_frontmatter(c.text), c.text), c.expected) << c.text;
  }
}

TEST(Transclusion, CutsAfterTwelveBlocksAndClosesWhatItOpened) {
  std::string paras;
  for (int i = 1; i <= 20; ++i) paras += "Para " + std::to_string(i) + "\n\n";
  const std::string html = render_transclusion_html(paras, {}, "/", "");
  EXPECT_NE(html.find("Para 12</p>"), std::string::npos) << html;
  EXPECT_EQ(html.find("Para 13"), std::string::npos);
  EXPECT_EQ(html.find("line-anchor"), std::string::npos);

  std::string list;
  // The bare ">" line keeps all items in one quote and makes the list loose, so each item holds a
  // paragraph. Item 12 is still written, so the quote, the list and the items use up none of the
  // twelve.
  for (int i = 1; i <= 14; ++i) list += "> - item " + std::to_string(i) + "\n>\n";
  const std::string cut = render_transclusion_html(list, {}, "/", "");
  EXPECT_NE(cut.find("item 12</p>\n</li>\n</ul>\n</blockquote>\n"), std::string::npos) << cut;
  EXPECT_EQ(cut.find("item 13"), std::string::npos);

  // Cut at every block boundary of a mixed page: tags always balance.
  const std::string mixed =
      "# H1\n\n> q1\n>\n> q2\n\n- a\n  - b\n\n```\ncode\n```\n\n1. x\n\n   y\n\n##### H5\n\nend *em*\n";
  for (int blocks = 1; blocks <= 14; ++blocks) {
    // The events come from parsing this substituted body, so the writer must be given the same
    // object.
    const Substituted sub = substitute_wikilinks(mixed, 0);
    const auto doc = skav::markdown::parse(sub.body, render_options());
    PageLinks none;
    const LinkContext ctx{.links = none,
                          .denied = nullptr,
                          .prefix = "/",
                          .suffix = "",
                          .style = LinkStyle::Transclusion,
                          .page_dir = ""};
    WriterConfig cfg;
    cfg.line_anchors = false;
    cfg.block_limit = static_cast<std::size_t>(blocks);
    const std::string excerpt = write_html(sub, doc.events(), ctx, cfg).html;
    for (const char* tag : {"blockquote", "ul", "ol", "li", "p", "pre"}) {
      std::size_t opens = 0, closes = 0;
      for (std::size_t p = excerpt.find(std::string("<") + tag); p != std::string::npos;
           p = excerpt.find(std::string("<") + tag, p + 1)) {
        // The character after the tag name tells "<p>" from "<pre>", which the search for "<p"
        // also finds. At the very end of the string this reads the terminating null, which
        // std::string allows.
        const char next = excerpt[p + 1 + std::strlen(tag)];
        if (next == '>' || next == ' ') ++opens;
      }
      for (std::size_t p = excerpt.find(std::string("</") + tag + ">"); p != std::string::npos;
           p = excerpt.find(std::string("</") + tag + ">", p + 1))
        ++closes;
      EXPECT_EQ(opens, closes) << tag << "\n" << excerpt;
    }
  }
}

TEST(Transclusion, DemotesHeadingsAndStylesLinks) {
  PageLinks links;
  links.add("Here", "Here", "here");
  // Headings move down two levels and stop at h6: level 1 becomes h3, and level 5 would be 7. Only
  // an id the author wrote is kept.
  const std::string html = render_transclusion_html("# One {#keep}\n\n##### Five\n\n[[Here]] [[Gone]]", links, "/", "");
  EXPECT_NE(html.find("<h3 id=\"keep\">One</h3>"), std::string::npos) << html;
  EXPECT_NE(html.find("<h6>Five</h6>"), std::string::npos) << "no generated ids";
  EXPECT_NE(html.find("<a href=\"/here/\" class=\"link link-primary\">Here</a>"), std::string::npos);
  EXPECT_NE(html.find("<a href=\"/Gone/\" class=\"link-error\">Gone</a>"), std::string::npos);
}

// One parse written for several prefixes gives what a parse for each
// prefix gives, raw HTML too deep to keep included.
TEST(Transclusion, OneParseForManyPrefixesEqualsOneEach) {
  PageLinks links;
  links.add("Here", "Here", "here");
  links.add("Sub", "Sub", "a/sub");
  const std::vector<std::string> pages = {
      "# One\n\n[[Here]] and [[Sub|alias]] and [[Gone]]\n",
      "---\ntitle: x\n---\n- [[Here]]\n- two\n\n> [!NOTE]\n> [[Sub]]\n",
      "<div>raw [[Here]]</div>\n\ntext\n",
      [] {
        // Six hundred unclosed tags force the path for HTML nested too deep, which must also match
        // for each prefix.
        std::string deep;
        for (int i = 0; i < 600; ++i) deep += "<b>";
        return deep + "[[Here]]\n";
      }(),
      "",
  };
  const std::vector<std::string_view> prefixes = {"../", "../../", "./", ""};
  for (const std::string& page : pages) {
    const std::vector<std::string> all = render_transclusion_htmls(page, links, prefixes, "index.html");
    // Must stop the test on a mismatch, since the loop below indexes the results by prefix
    // position.
    ASSERT_EQ(all.size(), prefixes.size());
    for (std::size_t k = 0; k < prefixes.size(); ++k)
      EXPECT_EQ(all[k], render_transclusion_html(page, links, prefixes[k], "index.html")) << page << " " << prefixes[k];
  }
}

TEST(Transclusion, RespectsAccess) {
  PageLinks links;
  links.add("Secret", "Secret", "secret");
  DeniedPages denied;
  denied.add("Secret", Visibility::Hidden);
  EXPECT_EQ(render_transclusion_html("text", links, "/", "", &denied, ExcerptAccess::Hidden),
            "<p>(page does not exist)</p>\n");
  EXPECT_EQ(render_transclusion_html("text", links, "/", "", &denied, ExcerptAccess::TitleOnly), "");
  // The page is in the link table, yet the denial wins: the link looks like one to a missing page,
  // with the name as written instead of the slug.
  const std::string html = render_transclusion_html("see [[Secret]]", links, "/", "", &denied);
  EXPECT_NE(html.find("<a href=\"/Secret/\" class=\"link-error\">Secret</a>"), std::string::npos) << html;
}

TEST(Preview, GathersProseTextOnly) {
  // Text runs are separated by a space on top of their own, hence the double spaces. Tags go but
  // their text stays, while inline and fenced code are left out.
  EXPECT_EQ(render_preview_html("---\nk: v\n---\nA **bold** word <b>x</b> `code` [[Page|P]]\n\n```\nhidden\n```\n"),
            "A  bold  word  x    P");
  EXPECT_EQ(render_preview_html("a < b & c"), "a &lt; b &amp; c");
  std::string prose;
  while (prose.size() < 3000) prose += "lorem ipsum ";
  const std::string cut = render_preview_html(prose);
  EXPECT_TRUE(cut.ends_with("...")) << cut;
  // At most 1000 bytes of text plus the three dots.
  EXPECT_LE(cut.size(), 1003u);
  // Both words end in "m", so this shows the cut backed up to a whole word.
  EXPECT_EQ(cut[cut.size() - 4], 'm');
  // With no space to back up to, the cut falls at exactly 1000.
  const std::string solid(1100, 'x');
  EXPECT_EQ(render_preview_html(solid), std::string(1000, 'x') + "...");
  // Each accented letter takes two bytes in UTF-8. The first would fill bytes 1000 and 1001, so it
  // is dropped whole instead of being split.
  const std::string wide = std::string(999, 'x') + "\u00e9\u00e9\u00e9";
  EXPECT_EQ(render_preview_html(wide), std::string(999, 'x') + "...");
  EXPECT_EQ(render_preview_html(""), "");
}

}  // namespace
}  // namespace skav::render
