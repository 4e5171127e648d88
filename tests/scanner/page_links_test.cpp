#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "markdown/pieces.hpp"
#include "scanner/page.hpp"

namespace skav::scanner {
namespace {

using types::WikiLink;

struct LinkCase {
  const char* text;
  const char* target;
  const char* raw;
  std::optional<std::string> heading, block_ref, alias;
  bool embed;
  std::uint32_t line, column;
};

TEST(Wikilinks, FormsOfOneLink) {
  std::vector<LinkCase> cases = {
      {"see [[Page]]", "Page", "Page", {}, {}, {}, false, 1, 5},
      {"![[Diagram|wide]]", "Diagram", "Diagram", {}, {}, "wide", true, 1, 1},
      {"[[ Page | Alias ]]", "Page", " Page ", {}, {}, " Alias ", false, 1, 1},
      {"[[Page#Intro]]", "Page", "Page#Intro", "Intro", {}, {}, false, 1, 1},
      {"[[Page^b1]]", "Page", "Page^b1", {}, "b1", {}, false, 1, 1},
      {"[[Page#Intro^b1]]", "Page", "Page#Intro^b1", "Intro^b1", {}, {}, false, 1, 1},
      {"[[Page^b1#x]]", "Page", "Page^b1#x", {}, "b1#x", {}, false, 1, 1},
      {"[[#Intro]]", "", "#Intro", "Intro", {}, {}, false, 1, 1},
      {"[[Page#]]", "Page", "Page#", "", {}, {}, false, 1, 1},
      {"[[a|b|c]]", "a", "a", {}, {}, "b|c", false, 1, 1},
      {"[[a|]]", "a", "a", {}, {}, "", false, 1, 1},
      {"x\né [[P]]", "P", "P", {}, {}, {}, false, 2, 4},  // byte column after a two-byte character
      {"[[Page\nName]]", "Page\nName", "Page\nName", {}, {}, {}, false, 1, 1},
      {"[[[Page]]", "Page", "Page", {}, {}, {}, false, 1, 2},
      {"!![[P]]", "P", "P", {}, {}, {}, true, 1, 2},
  };
  for (const LinkCase& c : cases) {
    auto links = extract_wikilinks(c.text);
    ASSERT_EQ(links.size(), 1u) << c.text;
    const WikiLink& l = links[0];
    EXPECT_EQ(l.target_page, c.target) << c.text;
    EXPECT_EQ(l.raw_target, c.raw) << c.text;
    EXPECT_EQ(l.heading, c.heading) << c.text;
    EXPECT_EQ(l.block_ref, c.block_ref) << c.text;
    EXPECT_EQ(l.alias, c.alias) << c.text;
    EXPECT_EQ(l.is_embed, c.embed) << c.text;
    EXPECT_EQ(l.line, c.line) << c.text;
    EXPECT_EQ(l.column, c.column) << c.text;
  }
}

TEST(Wikilinks, NoLinkAndSeveralLinks) {
  for (const char* t : {"[[]]", "[[a]", "[[a[b]]", "[ [a]]", "[[", "]]", ""}) {
    EXPECT_TRUE(extract_wikilinks(t).empty()) << t;
  }
  auto links = extract_wikilinks("[[a]][[b]] x [[a [[c]] d]]");
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0].target_page, "a");
  EXPECT_EQ(links[1].target_page, "b");
  EXPECT_EQ(links[1].column, 6u);
  EXPECT_EQ(links[2].target_page, "c");
}

TEST(Wikilinks, LongUnmatchedRunsStayLinear) {
  std::string t(200000, '[');
  t += "x]]";
  auto links = extract_wikilinks(t);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].column, 199999u);
}

struct ProseCase {
  const char* text;
  std::vector<std::string> links;  // targets kept by parse_page
};

TEST(ParsePage, LinksOnlyFromProse) {
  std::vector<ProseCase> cases = {
      {"[[A]] and `[[B]]` then [[C]]", {"A", "C"}},
      {"```\n[[A]]\n```\n[[B]]", {"B"}},
      {"    [[A]] indented code\n\n[[B]]", {"B"}},
      {"---\ntitle: \"[[A]]\"\n---\n[[B]]", {"B"}},
      {"x <!-- [[A]] --> [[B]]", {"B"}},
      {"<!--\n[[A]]\n-->\n\n[[B]]", {"B"}},
      {"<!-- never closed [[A]]\n\n[[B]]", {}},
      {"a <!--> [[A]]", {"A"}},
      {"> quote `[[A]]` [[B]]\n> lazy\ncont `[[C]]` [[D]]", {"B", "D"}},
      {"- item\n    deep `[[A]]` [[B]]", {"B"}},
      {"| `[[A]]` | [[B]] |\n|---|---|\n| [[C]] | `[[D]]` |", {"B", "C"}},
      {"[x]: /u\n  \"t\"\npara `[[A]]` [[B]]", {"B"}},
      {"Setext `[[A]]`\n  and `[[B]]` [[C]]\n===", {"C"}},
      {"~~~tvl\n[[A]]\n~~~\n[[B]]", {"B"}},
  };
  for (const ProseCase& c : cases) {
    auto rec = parse_page("p.md", c.text, "p");
    std::vector<std::string> got;
    for (const auto& l : rec.links) got.push_back(l.target_page);
    EXPECT_EQ(got, c.links) << c.text;
  }
}

TEST(ProseRanges, GapsBetweenExcludedRanges) {
  EXPECT_TRUE(prose_ranges("").empty());
  std::string t = "ab `c` d\n```\ncode\n```\nend";
  auto r = prose_ranges(t);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(t.substr(r[0].first, r[0].second - r[0].first), "ab ");
  EXPECT_EQ(t.substr(r[1].first, r[1].second - r[1].first), " d\n");
  EXPECT_EQ(t.substr(r[2].first, r[2].second - r[2].first), "end");
}

// Around the offsets asked for, the prose of the pieces that hold them is
// the prose of the whole text, wherever the text is cut.
TEST(ProseRanges, AtOffsetsAsInTheWholeText) {
  const std::string filler = "Filler words.\n\nMore filler.\n\n";
  const std::vector<std::string> texts = {
      "Shell `[[ -f \"$x\" ]]` and [[A$b]] in prose.\n\n" + filler + "```sh\nif [[ -n $y ]]; then :; fi\n```\n",
      "---\ntitle: [[Meta]]\n---\n\n" + filler + "<!-- [[In<comment>]] -->\n\n" + filler + "Then [[B~c]].\n",
      "Use [x][b`c] [[D`e]]` here.\n\n" + filler + "[b`c]: /tick\n",
      "```\nunclosed [[F\\g]]\n\n" + filler + "still [[Code]]\n",
      filler + "    indented [[H<i>]]\n\n" + filler + "> quoted [[J$k]]\n",
      // A piece with no link asked for that would end inside a fence, and
      // one that is asked for and must run on past its first end.
      "```\nA\n\nB [[Lm]]\n\nC\n```\n\n" + filler + "Then [[K`l]] here.\n",
      "Link [[M$n]]\n\n```\nX\n\nY\n```\n\n" + filler,
  };
  for (const std::string& text : texts) {
    std::vector<std::size_t> at;
    for (std::size_t p = text.find("[["); p != std::string::npos; p = text.find("[[", p + 2)) at.push_back(p);
    const std::size_t had = markdown::testing::set_piece_bytes(SIZE_MAX);
    const std::vector<ByteRange> whole = prose_ranges(text);
    markdown::testing::set_piece_bytes(1);
    const std::vector<ByteRange> near = prose_ranges_at(text, at);
    markdown::testing::set_piece_bytes(had);
    const auto in = [](const std::vector<ByteRange>& ranges, std::size_t p) {
      for (const ByteRange& r : ranges)
        if (r.first <= p && p < r.second) return true;
      return false;
    };
    for (std::size_t p : at) EXPECT_EQ(in(near, p), in(whole, p)) << text << " at " << p;
    for (std::size_t i = 1; i < near.size(); ++i) EXPECT_LE(near[i - 1].second, near[i].first) << text;
  }
}

// The prose at an offset needs only the definitions that could move its
// code: those of a paragraph where a link could take a code span's bytes
// as its destination, title or label. Past the piece asked for, the first
// pass reads on only for them, and the prose is still the whole text's.
TEST(ProseRanges, AtOffsetsOnlyTheDefinitionsThatMoveCodeAreRead) {
  std::string filler;
  for (int i = 0; i < 20; ++i) filler += "Filler " + std::to_string(i) + " words.\n\n";
  const struct {
    std::string text;
    bool reads_to_the_end;
  } cases[] = {
      // [y] defined, the outer brackets stay text and "`a`" is code.
      {"Here [x [y] z](`a`) b.\n\n" + filler + "[y]: /y\n", true},
      // The label resolves and takes "`l`": the lone "`" after it is text.
      {"Here [t][`l`] and `m.\n\n" + filler + "[`l`]: /l\n", true},
      {"Here [a](u \"`t`\") b.\n\n" + filler + "[a]: /a\n", true},
      {"Here [t][(x) `l`] and `m.\n\n" + filler + "[(x) `l`]: /l\n", true},
      {"Here [a](u]v) b `c`.\n\n" + filler + "[a]: /a\n", true},
      {"Here [y] and `code`, [z](u) too.\n\n" + filler + "[y]: /y\n", false},
      {"Here `a` [t][`l`]\n\nand [y] b`.\n\n" + filler + "[y]: /y\n", false},
  };
  for (const auto& c : cases) {
    const std::string& text = c.text;
    const std::size_t at = text.find("Here"), end = text.find("\n\n");
    const std::size_t had = markdown::testing::set_piece_bytes(SIZE_MAX);
    const std::vector<ByteRange> whole = prose_ranges(text);
    markdown::testing::set_piece_bytes(1);
    const std::size_t before = markdown::testing::first_passes().pieces;
    const std::vector<std::size_t> offsets = {at};
    const std::vector<ByteRange> near = prose_ranges_at(text, offsets);
    const std::size_t read = markdown::testing::first_passes().pieces - before;
    markdown::testing::set_piece_bytes(had);
    const auto in = [](const std::vector<ByteRange>& ranges, std::size_t p) {
      for (const ByteRange& r : ranges)
        if (r.first <= p && p < r.second) return true;
      return false;
    };
    for (std::size_t p = at; p < end; ++p) EXPECT_EQ(in(near, p), in(whole, p)) << text << " at " << p;
    // Some twenty pieces to the end; the one asked for and the next alone
    // when nothing could move its code.
    EXPECT_EQ(read > 10, c.reads_to_the_end) << text << " read " << read;
  }
}

// A carriage return alone ends a line: what follows the blank first line
// is a list item, prose, not indented code.
TEST(ProseRanges, ALoneCarriageReturnEndsALine) {
  const std::string t = "\r   - word\n\n~~ word- ";
  std::string prose;
  for (const auto& [from, to] : prose_ranges(t)) prose += t.substr(from, to - from);
  EXPECT_EQ(prose, t);
}

// The page parse hands out the prose its one parse found, which the search
// index then uses in place of a parse of its own: it must be what
// prose_ranges finds, tables, strikethrough and comments included.
TEST(ProseRanges, ThePageParseGivesTheSameRanges) {
  const char* texts[] = {
      "",
      "plain [[A]] text",
      "---\ntitle: x\n---\n# H\n\nbody `code` ~~gone~~ ~`x`~ end\n",
      "| a | `b` |\n|---|---|\n| <!-- c --> | ~~d~~ |\n\nafter\n",
      "~~~\nfenced ~~ [[x]]\n~~~\n~~a `b~~` c~~\n",
      "<div>\n<!-- open\n-->\n</div>\n<span><!-- x --></span> tail",
      "> quote `q`\n\n    indented code\n\n- item <!--c--> [[L]]\n",
      "```tvl\n(given bird)\n```\n",
  };
  for (const char* t : texts) {
    std::vector<ByteRange> given;
    (void)parse_page_with_prose("p.md", t, "p", &given);
    EXPECT_EQ(given, prose_ranges(t)) << t;
  }
}

// A page with a table takes its prose and rule blocks from the parse with
// tables where the other parse could not read them otherwise. Texts
// pieced from table lines and what sits around them (code spans across
// cells, HTML, link definitions, underlines, lists a paragraph would take
// in, indents, fences, blank lines) must give the ranges and rule blocks
// of the parse without extensions.
TEST(ProseRanges, PagesWithTablesGiveTheRangesOfTheParseWithout) {
  const char* pieces[] = {"| a | b |\n|---|---|\n",
                          "| c | d |\n",
                          "a | b\n--|--\n",
                          "| `x | y` |\n",
                          "| `c` |\n",
                          "| <!-- c --> |\n",
                          "| <b> |\n",
                          "| [x]: /u |\n",
                          "===\n",
                          "---\n",
                          "- - -\n",
                          "\n",
                          "\n",
                          "\n\n",
                          "text\n",
                          "2. x\n",
                          "- x\n",
                          "> q\n",
                          "    code\n",
                          "\tcode\n",
                          "```\n",
                          "```tvl\n(given a)\n```\n",
                          "~~~\n",
                          "~~s~~ ",
                          "`",
                          "<!--",
                          "-->",
                          "[[A\\|b]] ",
                          "|",
                          " ",
                          "\r",
                          "",
                          "[x]: /u\n",
                          "<div>\n",
                          "# h\n",
                          "> | a |\n",
                          "- | a |\n  |---|\n",
                          "  | x |\n",
                          "1. x\n",
                          "| ` |\n",
                          "-\n",
                          "=\n",
                          "|:-:|\n",
                          "<!-- x -->\n",
                          "***\n",
                          "[y]:\n",
                          "\\`",
                          "    \n",
                          "\t| a |\n"};
  std::uint32_t seed = 13;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  const auto check = [](const std::string& text) {
    std::vector<ByteRange> given;
    const types::ParsedFile rec = parse_page_with_prose("p.md", text, "p", &given);
    ASSERT_EQ(given, prose_ranges(text)) << ::testing::PrintToString(text);
    std::vector<std::string> blocks, expected;
    for (const types::TvlBlock& b : rec.tvl_blocks) blocks.push_back(fmt::format("{}-{}", b.start_line, b.end_line));
    for (const types::TvlBlock& b : extract_tvl_blocks("p.md", text, "p"))
      if (b.content.find_first_not_of(" \t\n") != std::string::npos)
        expected.push_back(fmt::format("{}-{}", b.start_line, b.end_line));
    ASSERT_EQ(blocks, expected) << ::testing::PrintToString(text);
  };
  for (int n = 0; n < 20000; ++n) {
    std::string text = n % 3 == 0 ? "" : "| h | i |\n|---|---|\n";
    const std::uint32_t count = next() % 12;
    for (std::uint32_t k = 0; k < count; ++k) {
      const char* piece = pieces[next() % std::size(pieces)];
      // The empty piece stands for a NUL byte.
      text += *piece == '\0' ? std::string(1, '\0') : std::string(piece);
    }
    check(text);
  }
  for (const char* t :
       {"| a | `b` |\n|---|---|\n| <!-- c --> | ~~d~~ |\n\nafter\n", "para\n| a | b |\n|---|---|\n| `x | y` |\n",
        "| a |\n|---|\n| b |\n2. `x\n\n`y`\n", "| a |\n|---|\n    `c\nd`\n", "| a |\n|---|\n| b |\n===\n`x` y`\n",
        "- | a |\n  |---|\n  | `b |\n\n` c\n", "| a |\n|---|\n\n```tvl\n(given a)\n```\n"})
    check(t);
}

// Texts with nothing that could open code, metadata or a comment skip the
// parse; each case sits on the edge of that shortcut, and the ranges must
// be the parse's own.
TEST(ProseRanges, TextsNearThePlainShortcutGiveTheParsedRanges) {
  using namespace std::string_view_literals;
  const std::string_view texts[] = {
      "plain prose\n\n- a list\n- of items\n"sv,
      "para\n\n    four spaces make code\n"sv,
      "para\n\n   three spaces do not\n"sv,
      "- item\n\n      code in the item\n"sv,
      "-     code opening an item\n"sv,
      ">     code in a quote\n"sv,
      "> quote\n>\n>\tcode after a tab\n"sv,
      "para\n\n\tcode after a tab\n"sv,
      "~~~\nfenced\n~~~\nafter\n"sv,
      "a `span` here\n"sv,
      "---\ntitle: x\n---\nbody\n"sv,
      "---\n\nthematic break, not metadata\n"sv,
      "\xEF\xBB\xBF---\ntitle: x\n---\nbody\n"sv,
      "text <!-- hidden --> text\n"sv,
      "text --> stray closer\n"sv,
      "<div>\nblock html\n</div>\n"sv,
      "tildes ~~ two only ~~\n"sv,
      "a\rb\r\r    code after lone carriage returns\r"sv,
      "nul \0 byte\n"sv,
      "para\n\n\0\0  two NULs and two spaces indent code\n"sv,
      "```\nfenced\n```\0\nafter a closer the NUL ends\n"sv,
  };
  for (const std::string_view text : texts) {
    const markdown::Document doc = markdown::parse(text, structure_parse_options());
    EXPECT_EQ(prose_ranges_of(text, doc.events()), prose_ranges(text)) << text;
  }
}

// Texts pieced together from the characters that matter to containers,
// code, metadata and comments, most of them taking the shortcut.
TEST(ProseRanges, PiecedTextsGiveTheParsedRanges) {
  const char* pieces[] = {" ", "  ",  "   ",  "\n", "\n\n",  "- ", "1. ", "> ",    "~~", "<",  "!-", "->",
                          "#", "---", "word", "*",  "[[A]]", "\r", "|",   "<div>", "`",  "\t", "~"};
  std::uint32_t seed = 7;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    const std::uint32_t count = next() % 40;
    for (std::uint32_t k = 0; k < count; ++k) text += pieces[next() % std::size(pieces)];
    const markdown::Document doc = markdown::parse(text, structure_parse_options());
    ASSERT_EQ(prose_ranges_of(text, doc.events()), prose_ranges(text)) << ::testing::PrintToString(text);
  }
}

// Texts whose code is fenced with backticks take a shortcut of their own
// when nothing else needs the parse; closers indented, longer, shorter or
// followed by text, fences inside containers and unclosed ones, each set
// beside the pieces that send a text back to the parse.
TEST(ProseRanges, FencedTextsGiveTheParsedRanges) {
  const char* pieces[] = {"```", "````", "```tvl", "```a`b", " ```", "   ```", "    ```", "``` ", "```\t",
                          "`",   "``",   "\n",     "\n",     "\n",   "\n\n",   "word",    " ",    "  ",
                          "- ",  "1. ",  "> ",     "#",      "---",  "<",      "<div>",   "~~~",  "\t",
                          "\r",  "<!--", "-->",    "[[A]]",  "|",    "*",      "\0"};
  std::uint32_t seed = 11;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (int n = 0; n < 40000; ++n) {
    std::string text;
    const std::uint32_t count = next() % 30;
    // Mostly the pieces that keep to the shortcut.
    for (std::uint32_t k = 0; k < count; ++k) {
      const std::uint32_t r = next();
      text += r % 4 != 0 ? pieces[r % 12 == 0 ? 0 : (r >> 4) % 20] : pieces[(r >> 4) % std::size(pieces)];
    }
    const markdown::Document doc = markdown::parse(text, structure_parse_options());
    ASSERT_EQ(prose_ranges_of(text, doc.events()), prose_ranges(text)) << ::testing::PrintToString(text);
  }
  const char* texts[] = {
      "# T\n\n```tvl\n(given bird)\n```\n\nafter\n",
      "```\nunclosed\n",
      "```",
      "```\n```",
      "a\n```\nb\n```\n\n\nc",
      "- item\n```\ncode\n```\n",
      "> q\n```\ncode\n ```\nq\n",
      "````\n```\n````\ntail",
      "```\n    ```\n```\n",
  };
  for (const char* t : texts) {
    const markdown::Document doc = markdown::parse(t, structure_parse_options());
    EXPECT_EQ(prose_ranges_of(t, doc.events()), prose_ranges(t)) << t;
  }
  using namespace std::string_view_literals;
  for (const std::string_view t : {"a\0b\n```\nc\0d\n```\ne\0\n"sv, "```\0\n\0\n```"sv}) {
    const markdown::Document doc = markdown::parse(t, structure_parse_options());
    EXPECT_EQ(prose_ranges_of(t, doc.events()), prose_ranges(t)) << ::testing::PrintToString(std::string(t));
  }
}

struct FindingCase {
  const char* text;
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::string>> findings;
};

TEST(WikilinkDiagnostics, Findings) {
  std::string long_tail = "see [[" + std::string(60, 'x');
  std::vector<FindingCase> cases = {
      {"[[]]", {{1, 1, "Empty wikilink: '[[]]'"}}},
      {"[[a [[b]] c]]", {{1, 1, "Nested brackets in wikilink"}}},
      {"see [[Page", {{1, 5, "Unclosed wikilink: '[[Page'"}}},
      {"é [[", {{1, 3, "Unclosed wikilink: '[['"}}},
      {long_tail.c_str(), {{1, 5, "Unclosed wikilink: '[[" + std::string(38, 'x') + "...'"}}},
      {"[[Page\nName]]", {{1, 1, "Unclosed wikilink: '[[Page'"}}},
      {"```\n[[\n~~~\n[[]]", {{4, 1, "Empty wikilink: '[[]]'"}}},
      {"`[[` [[ok]] `x", {}},
      {"ok [[a]] [[]]\r\n[[b", {{1, 10, "Empty wikilink: '[[]]'"}, {2, 1, "Unclosed wikilink: '[[b'"}}},
      {"a [[x`y]] `[[` [[]]", {{1, 16, "Empty wikilink: '[[]]'"}}},           // a backtick inside a link is no span
      {"[[[]] [x] [[a]] `` [[ ``", {{1, 20, "Unclosed wikilink: '[[ ``'"}}},  // "``" is two spans
      {"x ` [[]] ` [[c", {{1, 12, "Unclosed wikilink: '[[c'"}}},
      {"`open [[]]", {}},                                                     // an unclosed span ends the line
      {"  ~~~x\n[[]]\n\u00a0```\n[[]]", {{4, 1, "Empty wikilink: '[[]]'"}}},  // fences after blanks
  };
  for (const FindingCase& c : cases) {
    auto d = wikilink_diagnostics("p.md", c.text);
    ASSERT_EQ(d.size(), c.findings.size()) << c.text;
    for (std::size_t i = 0; i < d.size(); ++i) {
      EXPECT_EQ(d[i].level, types::DiagnosticLevel::Error);
      EXPECT_EQ(d[i].file, "p.md");
      EXPECT_EQ(d[i].line, std::get<0>(c.findings[i])) << c.text;
      EXPECT_EQ(d[i].column, std::get<1>(c.findings[i])) << c.text;
      EXPECT_EQ(d[i].message, std::get<2>(c.findings[i])) << c.text;
    }
  }
}

TEST(WikilinkDiagnostics, HostileLinesStayLinear) {
  std::string t;
  for (int i = 0; i < 50000; ++i) t += "[[]]";
  EXPECT_EQ(wikilink_diagnostics("p.md", t).size(), 50000u);
  std::string nested(100000, '[');
  EXPECT_EQ(wikilink_diagnostics("p.md", nested).size(), 1u);
}

// In a table row "|" ends a cell, so a wikilink there escapes its alias
// separator: "\|" is the separator, not the end of the target.
TEST(ParsePage, EscapedPipeInATableRowSeparatesTheAlias) {
  struct Case {
    const char* name;
    std::string text;
    std::string raw, target;
    std::optional<std::string> heading, alias;
  };
  const std::string table = "| Seite | Link |\n|---|---|\n";
  const Case cases[] = {
      {"body_row", table + "| a | [[設定\\|Einstellungen]] |\n", "設定", "設定", {}, "Einstellungen"},
      {"heading_and_alias", table + "| a | [[Page#Intro\\|see]] |\n", "Page#Intro", "Page", "Intro", "see"},
      {"more_pipes_stay_in_the_alias", table + "| [[a\\|b\\|c]] | x |\n", "a", "a", {}, "b\\|c"},
      {"plain_pipe", table + "| [[a|b]] | x |\n", "a", "a", {}, "b"},
      {"header_row", "| [[Kopf\\|k]] | x |\n|---|---|\n| 1 | 2 |\n", "Kopf", "Kopf", {}, "k"},
      {"outside_a_table", "see [[Page\\|alias]]\n", "Page\\", "Page\\", {}, "alias"},
      {"after_the_table", table + "| a | b |\n\n[[Page\\|alias]]\n", "Page\\", "Page\\", {}, "alias"},
  };
  for (const Case& c : cases) {
    const auto rec = parse_page("p.md", c.text, "p");
    ASSERT_EQ(rec.links.size(), 1u) << c.name;
    const WikiLink& l = rec.links[0];
    EXPECT_EQ(l.raw_target, c.raw) << c.name;
    EXPECT_EQ(l.target_page, c.target) << c.name;
    EXPECT_EQ(l.heading, c.heading) << c.name;
    EXPECT_EQ(l.alias, c.alias) << c.name;
  }
}

}  // namespace
}  // namespace skav::scanner
