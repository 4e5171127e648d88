/*
 * Checks how the text of a page becomes Merkle leaves, rule blocks and the full page record. The
 * table-driven tests give a small text beside what it must yield, and leaf hashes are recomputed
 * from the expected hash input, so they pin what is hashed and not literal digests. The first
 * tests call the leaf builder, the block extractor and the line offset helpers on their own; the
 * later ones run parse_page, where links, blocks, leaves, sections and diagnostics meet in one
 * record.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "merkle/merkle.hpp"
#include "merkle/tvl_hash.hpp"
#include "scanner/page.hpp"

namespace skav::scanner {
namespace {

using types::MerkleLeaf;
namespace leaf = types::leaf;

// The same text goes to both calls, because leaves are built from the parse events together with
// the text those events came from.
std::vector<MerkleLeaf> leaves_of(std::string_view text) {
  markdown::Document doc = markdown::parse(text, leaf_parse_options());
  return build_merkle_leaves(text, doc.events());
}

struct LeafCase {
  const char* text;
  types::LeafType kind;
  // Most kinds add something of their own to the text: a heading its level, a list 0 or 1 for
  // unordered or ordered, a code block the first word of its info string and a newline. So
  // "```text extra" over "code" hashes "text\ncode\n", and a fence without info starts with the
  // bare newline.
  std::string input;  // hash input
  // Lines count from 1 and the end is inclusive. Fences and a heading's underline belong to the
  // range, while blank lines after a list do not.
  std::uint32_t start, end;
  // Set when the text ends in a space, "^" and a name of letters, digits or hyphens, with
  // something before it. "A ^x ^y" gives y, while "A^x", a lone "^x" and "^a_b" give none. The
  // marker stays in the hash input either way.
  std::optional<std::string> block_id;
};

TEST(MerkleLeaves, OneLeafOfEachKind) {
  // Emphasis marks drop out of the hash input, but links, images and code backticks stay, and a
  // soft or hard line break becomes one space. List items and table cells are joined with nothing
  // between them, as in "0onetwo" and "abcd".
  std::vector<LeafCase> cases = {
      {"## Intro ^intro", leaf::Heading{2}, "2Intro ^intro", 1, 1, "intro"},
      {"Title\n=====", leaf::Heading{1}, "1Title", 1, 2, {}},
      {"Text ^a_b", leaf::Paragraph{}, "Text ^a_b", 1, 1, {}},
      {"Text ^", leaf::Paragraph{}, "Text ^", 1, 1, {}},
      {"A ^x ^y", leaf::Paragraph{}, "A ^x ^y", 1, 1, "y"},
      {"A ^x-1", leaf::Paragraph{}, "A ^x-1", 1, 1, "x-1"},
      {"A ^x\n^y", leaf::Paragraph{}, "A ^x ^y", 1, 2, "y"},
      {"A ^x y", leaf::Paragraph{}, "A ^x y", 1, 1, {}},
      {"A ^^x", leaf::Paragraph{}, "A ^^x", 1, 1, {}},
      {"A^x", leaf::Paragraph{}, "A^x", 1, 1, {}},
      {"^x", leaf::Paragraph{}, "^x", 1, 1, {}},
      {"See [docs](guide.md) now", leaf::Paragraph{}, "See [docs](guide.md) now", 1, 1, {}},
      {"A ![map](m.png) *b* **c** `d`\nline  \nhard", leaf::Paragraph{}, "A ![map](m.png) b c `d` line hard", 1, 3, {}},
      {"- one\n- two", leaf::List{false}, "0onetwo", 1, 2, {}},
      {"3. x", leaf::List{true}, "1x", 1, 1, {}},
      {"- a\n- b ^L1\n\n\n", leaf::List{false}, "0ab ^L1", 1, 2, "L1"},
      {"> quoted\n> text ^q", leaf::BlockQuote{}, "quoted text ^q", 1, 2, "q"},
      {"| a | b |\n|---|---|\n| c | ~~d~~ |", leaf::Table{}, "abcd", 1, 3, {}},
      {"```text extra\ncode\n```", leaf::CodeBlock{"text"}, "text\ncode\n", 1, 3, {}},
      {"```\ncode\n```", leaf::CodeBlock{}, "\ncode\n", 1, 3, {}},
      {"    indented\n", leaf::CodeBlock{}, "\nindented\n", 1, 1, {}},
      {"***", leaf::ThematicBreak{}, "---", 1, 1, {}},
      {"___", leaf::ThematicBreak{}, "---", 1, 1, {}},
      {"---\ntitle: A\nn: 1\n---\n", leaf::Frontmatter{}, "title: A\nn: 1\n", 1, 4, {}},
      {"<div>x</div>", leaf::HtmlBlock{}, "<div>x</div>\n", 1, 1, {}},  // the line as the parser reports it
  };
  for (const LeafCase& c : cases) {
    auto ls = leaves_of(c.text);
    ASSERT_EQ(ls.size(), 1u) << c.text;
    EXPECT_EQ(ls[0].node_type, c.kind) << c.text;
    EXPECT_EQ(ls[0].hash, merkle::hash_leaf(c.kind, c.input)) << c.text;
    EXPECT_EQ(ls[0].start_line, c.start) << c.text;
    EXPECT_EQ(ls[0].end_line, c.end) << c.text;
    EXPECT_EQ(ls[0].block_id, c.block_id) << c.text;
    // None of these cases is a rule fence, so no leaf may carry rule hashes.
    EXPECT_FALSE(ls[0].tvl_hashes) << c.text;
  }
}

TEST(MerkleLeaves, HtmlBlockLinesRulesAndEmptyPage) {
  auto ls = leaves_of("<div>\n  hi\n</div>\n\npara\n\n---\n");
  // Each of the three HTML lines is a leaf of its own; with the paragraph and the rule that makes
  // five.
  ASSERT_EQ(ls.size(), 5u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ls[i].node_type, types::LeafType(leaf::HtmlBlock{}));
    EXPECT_EQ(ls[i].start_line, static_cast<std::uint32_t>(i + 1));
  }
  EXPECT_EQ(ls[1].hash, merkle::hash_leaf(leaf::HtmlBlock{}, "  hi\n"));
  EXPECT_EQ(ls[4].node_type, types::LeafType(leaf::ThematicBreak{}));
  EXPECT_TRUE(leaves_of("").empty());
}

TEST(MerkleLeaves, RuleBlockLeafAndRuleInsideList) {
  std::string content = "(given (bird tweety))\n(normally r1 (bird ?x) (flies ?x))\n";
  auto ls = leaves_of("```tvl\n" + content + "```\n");
  ASSERT_EQ(ls.size(), 1u);
  EXPECT_EQ(ls[0].node_type, types::LeafType(leaf::TvlBlock{}));
  ASSERT_TRUE(ls[0].tvl_hashes);
  EXPECT_EQ(*ls[0].tvl_hashes, merkle::hash_tvl_block(content));
  // A rule block's leaf hash comes from its pair of rule hashes, not from hash_leaf over the text.
  EXPECT_EQ(ls[0].hash, merkle::hash_pair(*ls[0].tvl_hashes));
  EXPECT_EQ(ls[0].start_line, 1u);
  EXPECT_EQ(ls[0].end_line, 4u);

  auto in_list = leaves_of("- item\n\n  ```tvl\n  (given (a))\n  ```\n");
  // A fence inside a list gets no leaf of its own: its content, without the last newline, joins
  // the list's hash input.
  ASSERT_EQ(in_list.size(), 1u);
  EXPECT_EQ(in_list[0].node_type, types::LeafType(leaf::List{false}));
  EXPECT_EQ(in_list[0].hash, merkle::hash_leaf(leaf::List{false}, "0item(given (a))"));
}

struct RuleCase {
  const char* text;
  // The lines include both fences, the content neither. An unclosed fence runs to the end of the
  // text.
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::string>> blocks;  // start, end, content
};

TEST(TvlBlocks, FencesInfoWordsAndComments) {
  // The first info word must be exactly "tvl" or "torvane", in lower case; further words are
  // ignored. Fences inside an HTML comment do not count, and list indentation or quote marks are
  // removed from the content.
  std::vector<RuleCase> cases = {
      {"```tvl\n(a)\n(b)\n```", {{1, 4, "(a)\n(b)\n"}}},
      {"x\n\n~~~torvane\n(a)\n~~~\n", {{3, 5, "(a)\n"}}},
      {"```tvl rules\n(a)\n```", {{1, 3, "(a)\n"}}},
      {"```TVL\n(a)\n```", {}},
      {"```tvl-old\n(a)\n```", {}},
      {"    (indented)\n", {}},
      {"<!--\n```tvl\n(a)\n```\n-->", {}},
      {"text <!-- x\n```tvl\n(a)\n```\n-->", {}},
      {"```tvl\n(a)\n\n", {{1, 3, "(a)\n\n"}}},
      {"- item\n  ```tvl\n  (a)\n  ```", {{2, 4, "(a)\n"}}},
      {"> ```tvl\n> (b)\n> ```", {{1, 3, "(b)\n"}}},
      {"", {}},
  };
  for (const RuleCase& c : cases) {
    auto bs = extract_tvl_blocks("p.md", c.text, "p");
    ASSERT_EQ(bs.size(), c.blocks.size()) << c.text;
    for (std::size_t i = 0; i < bs.size(); ++i) {
      EXPECT_EQ(bs[i].source_file, "p.md");
      EXPECT_EQ(bs[i].source_page, "p");
      EXPECT_EQ(bs[i].start_line, std::get<0>(c.blocks[i])) << c.text;
      EXPECT_EQ(bs[i].end_line, std::get<1>(c.blocks[i])) << c.text;
      EXPECT_EQ(bs[i].content, std::get<2>(c.blocks[i])) << c.text;
    }
  }
}

TEST(LineStarts, OffsetsAndLines) {
  EXPECT_EQ(line_start_offsets(""), (std::vector<std::size_t>{0}));
  auto s = line_start_offsets("a\nbc\n");
  // A final newline starts one more, empty line, so the last offset equals the text's length, 5.
  EXPECT_EQ(s, (std::vector<std::size_t>{0, 2, 5}));
  EXPECT_EQ(line_of_offset(s, 0), 1u);
  EXPECT_EQ(line_of_offset(s, 2), 2u);
  // Offset 4 is the newline itself, which belongs to the line it ends.
  EXPECT_EQ(line_of_offset(s, 4), 2u);
}

TEST(ParsePage, RecordOfAPageWithSections) {
  std::string text =
      "# Birds ^top\n"
      "\n"
      "Birds fly.\n"
      "\n"
      "```tvl\n"
      "(normally r1 (bird ?x) (flies ?x))\n"
      "```\n"
      "\n"
      "```tvl\n"
      "(normally r1 (bird ?x)\n"
      "```\n"
      "\n"
      "## Fish\n"
      "\n"
      "```torvane\n"
      "(given (fish nemo))\n"
      "```\n"
      "See [[Other]].\n";
  auto rec = parse_page("notes/b.md", text, "b");
  EXPECT_EQ(rec.path, "notes/b.md");
  EXPECT_EQ(rec.page_name, "b");
  ASSERT_EQ(rec.links.size(), 1u);
  // The second block lacks a closing parenthesis but is still recorded.
  EXPECT_EQ(rec.tvl_blocks.size(), 3u);
  ASSERT_TRUE(rec.file_merkle);
  const auto& fm = *rec.file_merkle;
  EXPECT_EQ(fm.root_hash, merkle::hash_leaf_list(rec.merkle_leaves));
  ASSERT_EQ(fm.sections.size(), 2u);
  EXPECT_EQ(fm.sections[0].heading_text, "Birds ^top");
  EXPECT_EQ(fm.sections[0].heading_line, 1u);
  // The section also holds two rule blocks, yet the pair covers just its heading and paragraph;
  // rule blocks are tied to sections through tvl_leaves instead.
  EXPECT_EQ(fm.sections[0].leaf_range, (std::pair<std::uint64_t, std::uint64_t>{0, 2}));
  EXPECT_EQ(fm.sections[1].heading_text, "Fish");
  EXPECT_EQ(fm.sections[1].heading_level, 2u);
  ASSERT_EQ(fm.tvl_leaves.size(), 3u);
  EXPECT_EQ(fm.tvl_leaves[0].section_index, 0u);
  EXPECT_EQ(fm.tvl_leaves[1].section_index, 0u);
  EXPECT_EQ(fm.tvl_leaves[2].section_index, 1u);
  EXPECT_EQ(fm.tvl_leaves[2].start_line, 15u);
  ASSERT_EQ(rec.diagnostics.size(), 1u);
  EXPECT_EQ(rec.diagnostics[0].level, types::DiagnosticLevel::Warning);
  EXPECT_EQ(rec.diagnostics[0].message, "TVL parse failed; ast_hash set to sentinel [0u8; 32]");
  EXPECT_EQ(rec.diagnostics[0].line, 9u);
  EXPECT_EQ(rec.diagnostics[0].column, 0u);
  EXPECT_EQ(rec.merkle_leaves[0].block_id, "top");
}

TEST(ParsePage, EmptyPageAndRuleInList) {
  auto empty = parse_page("e.md", "", "e");
  EXPECT_TRUE(empty.links.empty() && empty.tvl_blocks.empty() && empty.diagnostics.empty() &&
              empty.merkle_leaves.empty());
  ASSERT_TRUE(empty.file_merkle);
  EXPECT_TRUE(empty.file_merkle->root_hash.is_zero());

  auto listed = parse_page("l.md", "- x\n\n  ```tvl\n  (broken\n  ```\n", "l");
  // The block in the list is extracted, but it has no rule leaf, and its unclosed rule brings no
  // warning.
  EXPECT_EQ(listed.tvl_blocks.size(), 1u);
  EXPECT_TRUE(listed.file_merkle->tvl_leaves.empty());
  EXPECT_TRUE(listed.diagnostics.empty());
}

TEST(ParsePage, HostileInputYieldsARecord) {
  // Deep nesting, unmatched delimiters, stray bytes and sheer size: the test asks just that
  // parse_page returns with a file Merkle record.
  std::vector<std::string> texts = {
      std::string(100000, '>') + " deep",
      std::string(50000, '[') + std::string(50000, ']'),
      std::string(20000, '*') + "x" + std::string(20000, '_'),
      std::string("bin\0ary\r\r\x01\xff\xfe", 13),
      std::string(1 << 20, 'a'),
      [] {
        std::string s;
        // Indentation climbs from 0 to 39 spaces and falls back to 0, 125 times over.
        for (int i = 0; i < 5000; ++i) s += std::string(static_cast<std::size_t>(i % 40), ' ') + "- x\n";
        return s;
      }(),
      [] {
        std::string s = "| a | b |\n|---|---|\n";
        for (int i = 0; i < 5000; ++i) s += "| `x` | [[p]] |\n";
        return s;
      }(),
  };
  for (const std::string& t : texts) {
    auto rec = parse_page("h.md", t, "h");
    EXPECT_TRUE(rec.file_merkle);
  }
}

}  // namespace
}  // namespace skav::scanner

namespace skav::scanner {
namespace {

// The block's one rule is stripped, so no rule block remains, but the leaf and its hashes do.
// Capture must start before parse_page, since the notice goes to stderr; it names the rule's own
// line, 2, not the fence's.
TEST(ParsePage, StrippedRuleBlockLeavesItsLeaf) {
  ::testing::internal::CaptureStderr();
  auto rec = parse_page("s.md", "```tvl\n(given (admin \"me\"))\n```\n", "s");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(rec.tvl_blocks.empty());
  ASSERT_EQ(rec.merkle_leaves.size(), 1u);
  EXPECT_TRUE(rec.merkle_leaves[0].tvl_hashes);
  EXPECT_NE(err.find("stripped global predicate from s.md (page \"s\") line 2"), std::string::npos) << err;
}

}  // namespace
}  // namespace skav::scanner
