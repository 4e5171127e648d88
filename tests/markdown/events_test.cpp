#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "markdown/events.hpp"
#include "markdown/text.hpp"

namespace skav::markdown {
namespace {

// The source text under every event of one kind (and tag, for starts).
std::vector<std::string> sources(std::string_view text, EventKind kind, Tag tag = Tag::Paragraph,
                                 Options o = Options{}) {
  std::vector<std::string> out;
  Document d = parse(text, o);
  for (const Event& e : d.events()) {
    if (e.kind != kind || (kind == EventKind::Start && e.tag != tag)) continue;
    out.emplace_back(text.substr(e.start, e.end - e.start));
  }
  return out;
}

using V = std::vector<std::string>;

TEST(Events, CodeSpanRangesIncludeBackticksOnEveryLineShape) {
  struct Case {
    const char* text;
    V spans;
  };
  std::vector<Case> cases = {
      {"a `x` and `` y `z` `` end", {"`x`", "`` y `z` ``"}},
      {"a\n   b `y` \xc3\xa9 `z`", {"`y`", "`z`"}},            // indented continuation, two-byte text
      {"> a\nb `c`\n> d `e`", {"`c`", "`e`"}},                 // lazy and prefixed block-quote lines
      {"- item\n  cont `f`\n    deeper `g`", {"`f`", "`g`"}},  // list continuations
      {"x `multi\n   line` y", {"`multi\n   line`"}},
      {"[r]: /url\n  \"title\"\npara `x`", {"`x`"}},  // reference definitions taken out
      {"Setext `s`\n  ext `t`\n===", {"`s`", "`t`"}},
      {"##   head `h` ##", {"`h`"}},
      {"para\r\nline2 `z`\r\n", {"`z`"}},
      // backslash hard breaks, which cmark does not count as line ends
      {"a\\\nb `c`", {"`c`"}},
      {"`a`\\\n`b`\\\n  `c` d\n`e`", {"`a`", "`b`", "`c`", "`e`"}},
      {"- a\\\n  bb `c`\n  d `e`", {"`c`", "`e`"}},
      {"> q\\\n> r `s`", {"`s`"}},
      {"x  \ny\\\nz `w`", {"`w`"}},
  };
  for (const Case& c : cases) EXPECT_EQ(sources(c.text, EventKind::Code), c.spans) << c.text;
}

TEST(Events, InlineHtmlAndHtmlBlockLines) {
  EXPECT_EQ(sources("t <!-- a\nb --> after <i\n  class=x>", EventKind::InlineHtml),
            (V{"<!-- a\nb -->", "<i\n  class=x>"}));
  EXPECT_EQ(sources("<div>\r\nz\r\n</div>\r\n", EventKind::Html), (V{"<div>\r\n", "z\r\n", "</div>\r\n"}));
  EXPECT_EQ(sources("<!-- a\nb -->\n", EventKind::Start, Tag::HtmlBlock), (V{"<!-- a\nb -->"}));
  Document d = parse("<div>\r\n", {});
  ASSERT_GE(d.events().size(), 2u);
  EXPECT_EQ(d.events()[1].text, "<div>\n");
}

TEST(Events, BlockRanges) {
  // Lists end at their last content, not at the blank lines after them.
  EXPECT_EQ(sources("- a\n- b\n\n\n\n* * *\n", EventKind::Start, Tag::List), (V{"- a\n- b"}));
  EXPECT_EQ(sources("- a\n- b\n\n\n\n* * *\n", EventKind::Rule), (V{"* * *"}));
  EXPECT_EQ(sources("> q\n> r\n\nx", EventKind::Start, Tag::BlockQuote), (V{"> q\n> r"}));
  EXPECT_EQ(sources("1. x\n   ```tvl\n   (a)\n   ```\n", EventKind::Start, Tag::CodeBlock),
            (V{"```tvl\n   (a)\n   ```"}));
  // A fence never closed runs over its blank lines.
  EXPECT_EQ(sources("```\ncode\n\n\n", EventKind::Start, Tag::CodeBlock), (V{"```\ncode\n\n\n"}));
}

TEST(Events, CodeBlocksReportInfoAndText) {
  Document d = parse("~~~tvl rules\n(a)\n~~~\n\n    ind\n", {});
  std::vector<const Event*> starts;
  std::string texts;
  for (const Event& e : d.events()) {
    if (e.kind == EventKind::Start && e.tag == Tag::CodeBlock) starts.push_back(&e);
    if (e.kind == EventKind::Text) texts += std::string(e.text) + "|";
  }
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_TRUE(starts[0]->fenced);
  EXPECT_EQ(starts[0]->text, "tvl rules");
  EXPECT_FALSE(starts[1]->fenced);
  EXPECT_EQ(texts, "(a)\n|ind\n|");
}

TEST(Events, MetadataBlockIsMaskedFromMarkdown) {
  Options o;
  o.metadata_blocks = true;
  std::string text = "---\ntitle: x\n# not a heading\n---\n# H\n";
  Document d = parse(text, o);
  ASSERT_GE(d.events().size(), 3u);
  EXPECT_EQ(d.events()[0].tag, Tag::MetadataBlock);
  EXPECT_EQ(d.events()[1].text, "title: x\n# not a heading\n");
  EXPECT_EQ(sources(text, EventKind::Start, Tag::Heading, o), (V{"# H"}));
  // Without the option, or with a blank line after the opening, there is none.
  EXPECT_EQ(sources(text, EventKind::Start, Tag::MetadataBlock), V{});
  EXPECT_FALSE(find_metadata_block("---\n\ntitle: x\n---\n"));
  EXPECT_FALSE(find_metadata_block("---\ntitle: x\n"));
  auto m = find_metadata_block("---\na: 1\n...\nrest");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->end, 12u);
}

TEST(Events, TablesTasksAndStrikethrough) {
  Options o;
  o.tables = o.strikethrough = o.tasklists = true;
  Document d = parse("| a | b |\n|---|---|\n| ~~c~~ | d |\n\n- [x] done\n", o);
  EXPECT_TRUE(d.has_table());
  int cells = 0, strikes = 0, tasks = 0;
  for (const Event& e : d.events()) {
    cells += e.kind == EventKind::Start && e.tag == Tag::TableCell;
    strikes += e.kind == EventKind::Start && e.tag == Tag::Strikethrough;
    if (e.kind == EventKind::TaskMarker) tasks += e.checked ? 1 : 100;
  }
  EXPECT_EQ(cells, 4);
  EXPECT_EQ(strikes, 1);
  EXPECT_EQ(tasks, 1);
  EXPECT_FALSE(parse("| a |\n|---|\n", {}).has_table());
}

TEST(Events, StartsAndEndsBalanceOnHostileInput) {
  std::vector<std::string> texts = {std::string(50000, '>') + " x", std::string(30000, '[') + "a",
                                    std::string(20000, '*') + "x", std::string("a\0b\rc\r\nd", 8),
                                    "- " + std::string(10000, '-') + " x"};
  for (const std::string& t : texts) {
    Document d = parse(t, {});
    int depth = 0;
    for (const Event& e : d.events()) {
      depth += e.kind == EventKind::Start ? 1 : e.kind == EventKind::End ? -1 : 0;
      EXPECT_GE(depth, 0);
      EXPECT_LE(e.start, e.end);
      EXPECT_LE(e.end, t.size());
    }
    EXPECT_EQ(depth, 0);
  }
}

TEST(Text, WhiteSpaceHelpers) {
  EXPECT_EQ(trim_white_space("\u3000 a b\u00a0\n"), "a b");
  EXPECT_EQ(collapse_white_space("  a\t\n b\u2028c  "), "a b c");
  EXPECT_EQ(collapse_white_space("\xff  x"), "\xff x");
}

// Runs of plain ASCII are copied eight bytes at a time; every kind of
// byte that ends such a run, at every place in a word, must still count.
TEST(Text, CollapseAcrossWordBoundaries) {
  struct Case {
    std::string in, out;
  };
  std::vector<Case> cases = {
      {"", ""},
      {"   ", ""},
      {"abcdefghijklmnop", "abcdefghijklmnop"},
      {"abcdefgh ijklmnop qr", "abcdefgh ijklmnop qr"},
      {"abcdefg  hijklmn\t\top", "abcdefg hijklmn op"},
      {" lead and trail ", "lead and trail"},
      {"abcdefghij\nklmnopqrstu\r\nv", "abcdefghij klmnopqrstu v"},
      {"abcdefg\x01hij\x7f", "abcdefg\x01hij\x7f"},                          // controls are not white space
      {"abcdefgh\xc2\xa0ijklmnop", "abcdefgh ijklmnop"},                     // no-break space
      {"abcdefgh\xe3\x80\x80\xe3\x80\x80ij", "abcdefgh ij"},                 // ideographic spaces
      {"abcdef\xc3\xa9ghijklm \xc3\xa9", "abcdef\xc3\xa9ghijklm \xc3\xa9"},  // letters beyond ASCII
      {"abcdefghijk \xff lmnop", "abcdefghijk \xff lmnop"},                  // an invalid byte stays
      {"a b c d e f g h i j k", "a b c d e f g h i j k"},
      {"word ", "word"},
      {"word \t", "word"},
  };
  for (const Case& c : cases) EXPECT_EQ(collapse_white_space(c.in), c.out) << c.in;
  std::string reused = "left over";
  collapse_white_space("x  y", reused);
  EXPECT_EQ(reused, "x y");
}

// One Document parsed into again and again gives each text the events a
// fresh parse gives it, texts included.
TEST(Events, ParseIntoReusesADocumentWithoutCarryingAnythingOver) {
  Options o;
  o.tables = true;
  o.strikethrough = true;
  o.metadata_blocks = true;
  const std::vector<std::string> texts = {
      "---\ntitle: A\n---\n# Head\n\nPara [link](u \"t\") *em* `c`\n",
      "| a | b |\n|---|---|\n| ~~c~~ | d |\n",
      "",
      "```tvl\n(given (a b))\n```\n\n> quote\n\n- one\n- two\n",
      "<div>\nx\n</div>\n\n***\n",
  };
  auto same = [](const Document& a, const Document& b) {
    if (a.events().size() != b.events().size() || a.has_table() != b.has_table()) return false;
    for (std::size_t i = 0; i < a.events().size(); ++i) {
      const Event &x = a.events()[i], &y = b.events()[i];
      if (x.kind != y.kind || x.tag != y.tag || x.start != y.start || x.end != y.end || x.text != y.text ||
          x.title() != y.title() || x.level != y.level || x.ordered != y.ordered || x.fenced != y.fenced)
        return false;
    }
    return true;
  };
  Document reused;
  for (int round = 0; round < 2; ++round) {
    for (const std::string& t : texts) {
      parse_into(reused, t, o);
      EXPECT_TRUE(same(reused, parse(t, o))) << t;
    }
  }
}

// A header thousands of columns wide over thousands of short rows would be
// padded to millions of cells; such a text parses without tables, for every
// caller (the scanner, the renderer and the page AST alike), while a long
// table of sane shape stays a table.
TEST(Tables, WideHeaderOverManyRowsParsesWithoutTables) {
  std::string hostile = "|";
  for (int i = 0; i < 3000; ++i) hostile += "a|";
  hostile += "\n|";
  for (int i = 0; i < 3000; ++i) hostile += "-|";
  hostile += "\n";
  for (int i = 0; i < 3000; ++i) hostile += "| x |\n";
  Options tables;
  tables.tables = true;
  EXPECT_FALSE(parse(hostile, tables).has_table());

  std::string big = "| a | b | c | d |\n|---|---|---|---|\n";
  for (int i = 0; i < 20000; ++i) big += "| 1 | 2 | 3 | 4 |\n";
  EXPECT_TRUE(parse(big, tables).has_table());
}

TEST(Events, MayHoldLinkDefinitionOnlyPassesFootnoteLabels) {
  struct Case {
    const char* text;
    bool may;
  };
  const Case cases[] = {
      {"plain text\n", false},
      {"[^1]: a note\n[^long-label]: another\n", false},
      {"text[^a]\n\n[^a]: note with [link](x)\n", false},  // inline links are looked for apart
      {"[ref]: /url\n", true},
      {"[^1]: a note\n[ref]: /url\n", true},
      {"[^]: empty label\n", true},
      {"[^a b]: a blank in the label\n", true},
      {"[multi\nline]: /url\n", true},
      {"]: at the start\n", true},
      {"[^x] and then]: more\n", true},
  };
  for (const Case& c : cases) EXPECT_EQ(may_hold_link_definition(c.text), c.may) << c.text;
}

}  // namespace
}  // namespace skav::markdown
