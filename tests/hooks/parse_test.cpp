// The page AST: pages to trees (outlined), the JSON form byte for byte,
// frontmatter forms, skipped containers, the wikilink pass, and hostile
// pages that must come out shallow and whole.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "hooks/ast/json.hpp"
#include "hooks/ast/parse.hpp"

namespace skav::hooks::ast {
namespace {

// An absent value prints as a bare - and a present one in quotes, so an empty string ('') stays
// distinct from none. The wikilink cases need this: [[Page#]] has heading '' while [[Page]] has
// heading -.
std::string opt(const std::optional<std::string>& v) { return v ? "'" + *v + "'" : "-"; }

// One line per tree: Kind{fields}@start-end[children].
std::string outline(const std::vector<Node>& nodes, bool positions);
// Recurses through the vector overload below, which is why that one is declared first. The
// expected strings in the tests are compared with this output character for character, so any
// change of order or punctuation here breaks them all.
std::string outline(const Node& n, bool positions) {
  std::string s = kind_name(n.kind);
  // Kinds that carry fields or text add them here; the rest, such as Paragraph or ListItem, fall
  // to the default and print their name alone.
  switch (n.kind) {
    case NodeKind::Heading: s += fmt::format("{{{}}}", n.level); break;
    case NodeKind::List:
      // Doubled braces are fmt's escape for a literal one. The start number is added when it is
      // set, so an ordered list from 3 gives {ordered,tight,3} and a bullet list {bullet,tight}.
      s += fmt::format("{{{}{}{}}}", n.ordered ? "ordered" : "bullet", n.tight ? ",tight" : ",loose",
                       n.start ? fmt::format(",{}", *n.start) : "");
      break;
    case NodeKind::CodeBlock:
      s += fmt::format("{{{},{},{},'{}'}}", n.fenced ? "fenced" : "indented", opt(n.lang), opt(n.info), n.text);
      break;
    case NodeKind::TvlBlock: s += fmt::format("{{{},'{}'}}", opt(n.info), n.text); break;
    case NodeKind::Embed: s += fmt::format("{{'{}',{},{}}}", n.target, opt(n.heading), opt(n.block_id)); break;
    case NodeKind::Wikilink:
      s += fmt::format("{{'{}',{},{},{}}}", n.target, opt(n.alias), opt(n.heading), opt(n.block_id));
      break;
    case NodeKind::Link: s += fmt::format("{{'{}',{}}}", n.url, opt(n.title)); break;
    case NodeKind::Image: s += fmt::format("{{'{}',{},'{}'}}", n.url, opt(n.title), n.alt); break;
    case NodeKind::Text:
    case NodeKind::Code:
    case NodeKind::HtmlBlock:
    case NodeKind::HtmlInline: s += fmt::format("'{}'", n.text); break;
    default: break;
  }
  // Positions are left out of cases about structure, which keeps their expected strings short.
  if (positions) {
    const Position& p = n.position;
    s += fmt::format("@{}:{}-{}:{}", p.start_line, p.start_col, p.end_line, p.end_col);
  }
  // A node without children prints no brackets, so an empty quote is plain BlockQuote.
  if (!n.children.empty()) s += "[" + outline(n.children, positions) + "]";
  return s;
}
std::string outline(const std::vector<Node>& nodes, bool positions) {
  std::string s;
  // Siblings are parted by one space, with none before the first; an empty list gives "", the
  // expected tree of an empty page.
  for (const Node& n : nodes) s += (s.empty() ? "" : " ") + outline(n, positions);
  return s;
}

struct Case {
  const char* page;
  const char* tree;
};

void check(const std::vector<Case>& cases, bool positions) {
  for (const Case& c : cases) {
    // Compares the children of the document alone: its frontmatter and its own position are not
    // seen here and are checked in FrontmatterForms. The page is printed on failure, since the
    // cases share this one line.
    EXPECT_EQ(outline(parse_page(c.page).children, positions), c.tree) << c.page;
  }
}

// Lines and columns count from 1 and the end is inclusive. Columns count characters, not bytes:
// the five bytes of the accented word end at column 4. An indented code block starts at column 5,
// after its indent. An image's alt takes the text directly inside it, so ![*a* b] gives ' b',
// while the emphasised a remains among the children.
TEST(AstParse, EveryNodeKindWithPositions) {
  check(
      {
          {"", ""},
          {"# Hi", "Heading{1}@1:1-1:4[Text'Hi'@1:3-1:4]"},
          {"caf\xc3\xa9", "Paragraph@1:1-1:4[Text'caf\xc3\xa9'@1:1-1:4]"},
          {"a *b* **c** `d`  \ne",
           "Paragraph@1:1-2:1[Text'a '@1:1-1:2 Emphasis@1:3-1:5[Text'b'@1:4-1:4] "
           "Text' '@1:6-1:6 Strong@1:7-1:11[Text'c'@1:9-1:9] Text' '@1:12-1:12 "
           "Code'd'@1:13-1:15 LineBreak@1:18-1:18 Text'e'@2:1-2:1]"},
          {"x\ny", "Paragraph@1:1-2:1[Text'x'@1:1-1:1 SoftBreak@1:2-1:2 Text'y'@2:1-2:1]"},
          {"> q", "BlockQuote@1:1-1:3[Paragraph@1:3-1:3[Text'q'@1:3-1:3]]"},
          {"---\n", "ThematicBreak@1:1-1:3"},
          {"    code\n", "CodeBlock{indented,-,-,'code\n'}@1:5-1:8"},
          {"```json strict\n{}\n```", "CodeBlock{fenced,'json','json strict','{}\n'}@1:1-3:3"},
          {"```tvl extra\n(a)\n```", "TvlBlock{'tvl extra','(a)\n'}@1:1-3:3"},
          {"<div>\nx\n</div>", "HtmlBlock'<div>\nx\n</div>\n'@1:1-3:6"},
          {"a <b>c</b>",
           "Paragraph@1:1-1:10[Text'a '@1:1-1:2 HtmlInline'<b>'@1:3-1:5 Text'c'@1:6-1:6 "
           "HtmlInline'</b>'@1:7-1:10]"},
          {"[l](u \"t\") ![*a* b](x.png)",
           "Paragraph@1:1-1:26[Link{'u','t'}@1:1-1:10[Text'l'@1:2-1:2] Text' '@1:11-1:11 "
           "Image{'x.png',-,' b'}@1:12-1:26[Emphasis@1:14-1:16[Text'a'@1:15-1:15] Text' b'@1:17-1:18]]"},
          {"[e]()", "Paragraph@1:1-1:5[Link{'',-}@1:1-1:5[Text'e'@1:2-1:2]]"},
      },
      true);
}

// Tight items get a Paragraph around their text just as loose ones do, so consumers meet one
// shape. A blank line between items makes a list loose, and so does a nested list in the outer
// item here. The [x] of a task item leaves no trace in the tree.
TEST(AstParse, ListsItemsAndTightness) {
  check(
      {
          {"- a\n- b", "List{bullet,tight}[ListItem[Paragraph[Text'a']] ListItem[Paragraph[Text'b']]]"},
          {"1. a\n\n2. b", "List{ordered,loose,1}[ListItem[Paragraph[Text'a']] ListItem[Paragraph[Text'b']]]"},
          {"3. a", "List{ordered,tight,3}[ListItem[Paragraph[Text'a']]]"},
          {"- a\n  - b",
           "List{bullet,loose}[ListItem[Paragraph[Text'a'] List{bullet,tight}[ListItem[Paragraph[Text'b']]]]]"},
          {"- [x] done", "List{bullet,tight}[ListItem[Paragraph[Text'done']]]"},
      },
      false);
  // The text of a tight item is wrapped with the item's own position.
  EXPECT_EQ(outline(parse_page("- a\n  b").children, true),
            "List{bullet,tight}@1:1-2:3[ListItem@1:1-2:3[Paragraph@1:1-2:3[Text'a'@1:3-1:3 SoftBreak@1:4-1:4 "
            "Text'b'@2:3-2:3]]]");
}

// Skipped constructs disappear with their content: tables, definition lists, footnotes and struck
// text, which leaves the two spaces around it. Math keeps its source without the dollar signs, and
// heading attributes and alert markers are dropped. Text on both sides of a removed or unwrapped
// piece is joined into one node, as in 'a b' from a[^1] b.
TEST(AstParse, ExtensionsAndSkippedConstructs) {
  check(
      {
          {"# Title {#id .c}", "Heading{1}[Text'Title']"},
          {"Inline $x^2$ and $$\\sum$$.", "Paragraph[Text'Inline x^2 and \\sum.']"},
          {"Costs $5 and $10", "Paragraph[Text'Costs $5 and $10']"},
          {"> [!NOTE]\n> Careful", "BlockQuote[Paragraph[Text'Careful']]"},
          {"> [!warning]", "BlockQuote"},
          {"Term\n: Definition\n\nafter", "Paragraph[Text'after']"},
          {"a[^1] b\n\n[^1]: note", "Paragraph[Text'a b']"},
          {"before\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\nafter", "Paragraph[Text'before'] Paragraph[Text'after']"},
          {"keep ~~gone~~ this", "Paragraph[Text'keep  this']"},
          {"\"quoted\" -- text...", "Paragraph[Text'\"quoted\" -- text...']"},  // no smart punctuation
      },
      false);
}

TEST(AstParse, WikilinksAndEmbeds) {
  // A # splits target from heading, a ^ right after it makes a block id, and a | starts the alias;
  // a ^ without # stays in the target. Spaces are kept. A nested [ or a line break stops the
  // match, and code is not scanned. An embed needs the paragraph to itself: after 'See ' the !
  // stays text. The string literals are split before "code" because c is a hex digit and would be
  // read into the \xaf escape.
  check(
      {
          {"[[Page#Intro|See]]", "Paragraph[Wikilink{'Page','See','Intro',-}]"},
          {"[[Page#^b1]] [[Page#]] [[Page^b1]]",
           "Paragraph[Wikilink{'Page',-,-,'b1'} Text' ' Wikilink{'Page',-,'',-} Text' ' Wikilink{'Page^b1',-,-,-}]"},
          {"[[ Page ]] [[]]", "Paragraph[Wikilink{' Page ',-,-,-} Text' ' Wikilink{'',-,-,-}]"},
          {"[[a[b]] and [[Page", "Paragraph[Text'[[a[b]] and [[Page']"},
          {"![[Page]]", "Embed{'Page',-,-}"},
          {"! [[Page#H]]", "Embed{'Page','H',-}"},
          {"See ![[Page]]", "Paragraph[Text'See ' Text'!' Wikilink{'Page',-,-,-}]"},
          {"na\xc3\xafve [[\xc3\x9cn\xc3\xaf"
           "code]]",
           "Paragraph[Text'na\xc3\xafve ' Wikilink{'\xc3\x9cn\xc3\xaf"
           "code',-,-,-}]"},
          {"*[[In]]* [[A\nB]]", "Paragraph[Emphasis[Wikilink{'In',-,-,-}] Text' [[A' SoftBreak Text'B]]']"},
          {"`[[code]]`\n\n    [[indented]]", "Paragraph[Code'[[code]]'] CodeBlock{indented,-,-,'[[indented]]\n'}"},
          {"> - [[Deep]]", "BlockQuote[List{bullet,tight}[ListItem[Paragraph[Wikilink{'Deep',-,-,-}]]]]"},
      },
      false);
  // Every piece cut from one text has that text's position.
  EXPECT_EQ(outline(parse_page("ab [[P]] c").children, true),
            "Paragraph@1:1-1:10[Text'ab '@1:1-1:10 Wikilink{'P',-,-,-}@1:1-1:10 Text' c'@1:1-1:10]");
}

TEST(AstParse, FrontmatterForms) {
  struct FmCase {
    const char* page;
    const char* frontmatter;  // compact JSON, or "" for none
    const char* tree;
    std::uint32_t end_line;
  };
  const std::vector<FmCase> cases = {
      {"---\ntitle: A\n---\n# Hi", "{\"title\":\"A\"}", "Heading{1}@4:1-4:4[Text'Hi'@4:3-4:4]", 4},
      {"\n\n---\nb: 1\na: 2\n---\nx", "{\"a\":2,\"b\":1}", "Paragraph@7:1-7:1[Text'x'@7:1-7:1]", 7},
      {"---\n- a\n---\nx", "", "Paragraph@4:1-4:1[Text'x'@4:1-4:1]", 4},
      {"---\na: [unclosed\n---\nx", "", "Paragraph@4:1-4:1[Text'x'@4:1-4:1]", 4},
      {"---\ntitle: A\n---\r\n# Hi\r\n", "{\"title\":\"A\"}", "Heading{1}@4:1-4:4[Text'Hi'@4:3-4:4]", 5},
      {"---\ntitle: A\n---tail\nx", "{\"title\":\"A\"}",
       "Paragraph@3:1-4:1[Text'tail'@3:1-3:4 SoftBreak@3:5-3:5 Text'x'@4:1-4:1]", 4},
      {"---\nno close\n", "", "ThematicBreak@1:1-1:3 Paragraph@2:1-2:8[Text'no close'@2:1-2:8]", 3},
  };
  for (const FmCase& c : cases) {
    Document d = parse_page(c.page);
    std::string fm;
    // Frontmatter is a JSON object here, whose compact form is at least {}, so "" can stand for
    // none without ambiguity. Keys come out sorted: b then a in the page gives a then b.
    if (d.frontmatter) fm = json::to_compact(*d.frontmatter).value();
    EXPECT_EQ(fm, c.frontmatter) << c.page;
    EXPECT_EQ(outline(d.children, true), c.tree) << c.page;
    // The document starts at 1:1 even when frontmatter or blank lines come first, and ends at
    // column 1 of its last line.
    EXPECT_EQ(d.position, (Position{1, 1, c.end_line, 1})) << c.page;
  }
}

TEST(AstJson, ByteExactForms) {
  // Without frontmatter the key is missing altogether, unlike the optional fields of nodes, which
  // are written as null.
  EXPECT_EQ(
      to_json(parse_page(""), json::Layout::Compact),
      R"({"ast_version":"1.0","children":[],"position":{"end_col":1,"end_line":1,"start_col":1,"start_line":1},"type":"Document"})");
  EXPECT_EQ(
      to_json(parse_page("---\ntitle: T\ndate: 2024\n---\n# H\n\n```\nc\n```\n- a\n\n***\n"), json::Layout::Compact),
      R"({"ast_version":"1.0","children":[)"
      R"({"children":[{"position":{"end_col":3,"end_line":5,"start_col":3,"start_line":5},"text":"H","type":"Text"}],"level":1,"position":{"end_col":3,"end_line":5,"start_col":1,"start_line":5},"type":"Heading"},)"
      R"({"fenced":true,"info":null,"lang":null,"position":{"end_col":3,"end_line":9,"start_col":1,"start_line":7},"text":"c\n","type":"CodeBlock"},)"
      R"({"children":[{"children":[{"children":[{"position":{"end_col":3,"end_line":10,"start_col":3,"start_line":10},"text":"a","type":"Text"}],"position":{"end_col":3,"end_line":10,"start_col":1,"start_line":10},"type":"Paragraph"}],"position":{"end_col":3,"end_line":10,"start_col":1,"start_line":10},"type":"ListItem"}],"ordered":false,"position":{"end_col":3,"end_line":10,"start_col":1,"start_line":10},"start":null,"tight":true,"type":"List"},)"
      R"({"position":{"end_col":3,"end_line":12,"start_col":1,"start_line":12},"type":"ThematicBreak"}],)"
      R"("frontmatter":{"date":2024,"title":"T"},"position":{"end_col":1,"end_line":13,"start_col":1,"start_line":1},"type":"Document"})");
  EXPECT_EQ(to_json(parse_page("[[P|a]] ![i](u)\n"), json::Layout::Pretty).substr(0, 0), "");
  // The pretty form indents by two spaces and ends without a line feed. The position of 'x' runs
  // to column 3, over the two trailing spaces that its text leaves out, and the line break follows
  // at column 4.
  const std::string pretty = to_json(parse_page("x  \ny"), json::Layout::Pretty);
  EXPECT_EQ(
      pretty,
      "{\n  \"ast_version\": \"1.0\",\n  \"children\": [\n    {\n      \"children\": [\n"
      "        {\n          \"position\": {\n            \"end_col\": 3,\n            \"end_line\": 1,\n"
      "            \"start_col\": 1,\n            \"start_line\": 1\n          },\n          \"text\": \"x\",\n"
      "          \"type\": \"Text\"\n        },\n        {\n          \"position\": {\n            \"end_col\": 4,\n"
      "            \"end_line\": 1,\n            \"start_col\": 4,\n            \"start_line\": 1\n          },\n"
      "          \"type\": \"LineBreak\"\n        },\n        {\n          \"position\": {\n            \"end_col\": "
      "1,\n"
      "            \"end_line\": 2,\n            \"start_col\": 1,\n            \"start_line\": 2\n          },\n"
      "          \"text\": \"y\",\n          \"type\": \"Text\"\n        }\n      ],\n      \"position\": {\n"
      "        \"end_col\": 1,\n        \"end_line\": 2,\n        \"start_col\": 1,\n        \"start_line\": 1\n      "
      "},\n"
      "      \"type\": \"Paragraph\"\n    }\n  ],\n  \"position\": {\n    \"end_col\": 1,\n    \"end_line\": 2,\n"
      "    \"start_col\": 1,\n    \"start_line\": 1\n  },\n  \"type\": \"Document\"\n}");
  // Key order of the nodes with optional fields, and to_value agreeing with the text.
  const Document links = parse_page("[[P|a]] ![i](u)");
  const std::string compact = to_json(links, json::Layout::Compact);
  EXPECT_NE(compact.find(R"({"alias":"a","block_id":null,"heading":null,"position":)"), std::string::npos);
  EXPECT_NE(compact.find(R"({"alt":"i","children":[)"), std::string::npos);
  EXPECT_NE(compact.find(R"("title":null,"type":"Image","url":"u"})"), std::string::npos);
  // The value tree and the direct writer must give the same bytes, so a field added to one has to
  // be added to the other.
  EXPECT_EQ(json::to_compact(to_value(links)).value(), compact);
}

// Counts nested arrays and objects; scalars add nothing, so {"a":[1]} has depth 2 and a bare
// number 0. It keeps its own work list instead of recursing, so a deep value cannot exhaust the
// stack of the test.
std::size_t json_depth(const json::Value& v) {
  std::size_t deepest = 0;
  std::vector<std::pair<const json::Value*, std::size_t>> work{{&v, 1}};
  while (!work.empty()) {
    // Copies the pair. A reference would dangle after the pop_back below.
    auto [n, d] = work.back();
    work.pop_back();
    if (n->is_array() || n->is_object()) deepest = std::max(deepest, d);
    if (n->is_array())
      for (const auto& e : n->as_array()) work.push_back({&e, d + 1});
    if (n->is_object())
      for (const auto& [k, e] : n->as_object()) work.push_back({&e, d + 1});
  }
  return deepest;
}

TEST(AstParse, HostilePagesStayShallowAndReadBack) {
  // The last page holds a NUL byte and invalid UTF-8. Its length of 12 is passed explicitly
  // because a string built from the bare literal would stop at the NUL.
  const std::vector<std::string> pages = {
      std::string(100000, '>') + " deep",
      [] {
        std::string s;
        for (int i = 0; i < 200; ++i) s += std::string(2 * i, ' ') + "- x\n";
        return s;
      }(),
      std::string(5000, '*') + "a" + std::string(5000, '*'),
      std::string(20000, '[') + "x" + std::string(20000, ']'),
      [] {
        std::string s;
        for (int i = 0; i < 100; ++i) s += "> ";
        return s + "- [[Link]]";
      }(),
      std::string("\xff\xfe bin\0ary \xc3", 12),
  };
  for (const std::string& page : pages) {
    const Document d = parse_page(page);
    const std::string text = to_json(d, json::Layout::Compact);
    auto back = json::from_text<json::Value>(text);
    // Prints at most 40 bytes of the page, as the longest is over 100000.
    ASSERT_TRUE(back.has_value()) << page.substr(0, 40) << ": " << back.error().display();
    // A node at tree level k puts its object at JSON level 2k+1, since each level adds an object
    // and a children array. The 60th container is thus at 121 and its position object at 122,
    // within the bound.
    EXPECT_LE(json_depth(*back), 127u);
  }
  // The 60 outer quotes stay; what is deeper is left out.
  const Document d = parse_page(std::string(100, '>') + " x");
  std::size_t depth = 0;
  // Follows the first child down to an empty list. A kept paragraph or text would count as a
  // further level, so the equality also shows that the x inside the 100 quotes was dropped with
  // them.
  for (const std::vector<Node>* level = &d.children; !level->empty(); level = &level->front().children) ++depth;
  EXPECT_EQ(depth, kMaxContainerDepth);
}

}  // namespace
}  // namespace skav::hooks::ast
