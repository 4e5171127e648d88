// A long text is parsed in pieces; cut at every place the cutter allows
// (pieces of one byte), each text yields exactly the events of one parse.
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "markdown/events.hpp"
#include "markdown/pieces.hpp"

namespace skav::markdown {
namespace {

Options all_on() {
  Options o;
  o.tables = o.strikethrough = o.tasklists = o.autolinks = o.metadata_blocks = o.footnotes = true;
  o.heading_attributes = o.math = o.alerts = o.definition_lists = true;
  return o;
}

std::string dump(const Document& d) {
  std::string s;
  for (const Event& e : d.events()) {
    s += std::to_string(static_cast<int>(e.kind)) + "/" + std::to_string(static_cast<int>(e.tag)) + " " +
         std::to_string(e.start) + "-" + std::to_string(e.end) + " [" + std::string(e.text) + "][" +
         std::string(e.title()) + "] " + std::to_string(e.level) + std::to_string(e.ordered) +
         std::to_string(e.tight) + std::to_string(e.fenced) + std::to_string(e.checked) + " " +
         std::to_string(e.list_start) + " " + std::to_string(static_cast<int>(e.align)) + " " +
         std::to_string(static_cast<int>(e.alert)) + "\n";
  }
  return s + (d.has_table() ? "table\n" : "");
}

void expect_same_in_pieces(const std::string& text, const Options& o) {
  const std::size_t had = testing::set_piece_bytes(SIZE_MAX);
  const std::string whole = dump(parse(text, o));
  testing::set_piece_bytes(1);
  const std::string cut = dump(parse(text, o));
  testing::set_piece_bytes(had);
  EXPECT_EQ(whole, cut) << text;
}

// Blocks that end at a blank line, and ones that run on over it.
const std::vector<std::string> kBlocks = {
    "Plain *words* and `code` with $x^2$ and [[Page]].\nA second line.\n",
    "# Heading {#id .c}\n",
    "Setext\n===\n",
    "- one\n- two\n\n  still two\n",
    "1. first\n\n2. second\n",
    "- [ ] task\n- [x] done\n",
    "> quoted\nlazy line\n",
    "> [!NOTE]\n> Alert text.\n",
    "| a | b |\n|---|:-:|\n| 1 | 2 |\n",
    "```js\ncode\n\nafter blank\n```\n",
    "```\nnever closed\n\nstill code\n",
    "~~~~\nx\n\ny\n~~~~\n",
    "<div>\nhtml\n</div>\n",
    "<!--\ncomment\n\nstill comment\n-->\n",
    "<script>\nlet a;\n\nlet b;\n</script>\n",
    "<pre>\npre\n\ntext\n</pre>\n",
    "    indented code\n\n    more code\n",
    "Term\n: definition one\n: definition two\n",
    "$$\na + b\n$$\n",
    "A line with trailing spaces  \nand a hard break.\n",
    "Text\\\nafter a backslash break.\n",
    "---\n",
    "Words with a NUL \0 and a lone\rcarriage return.\n",
    "CRLF line\r\n\r\nnext\r\n",
    "https://example.org/x and www.example.org autolinks\n",
    "A footnote reference[^n] with no definition.\n",
};

TEST(Pieces, EveryBlockBesideEveryOtherParsesAsOneText) {
  for (const std::string& a : kBlocks) {
    for (const std::string& b : kBlocks) {
      for (const char* gap : {"\n", "\n\n", "\n \t\n"}) {
        expect_same_in_pieces(a + gap + "after\n" + gap + b + "\nlast words\n", all_on());
      }
    }
  }
}

TEST(Pieces, FrontmatterAndRandomMixes) {
  expect_same_in_pieces("---\ntitle: x\n---\n\nbody\n\nmore\n", all_on());
  expect_same_in_pieces("---\ntitle: x\n\nbody still yaml\n---\n\nbody\n", all_on());
  std::mt19937 rng(49);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const int n = 2 + static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      text += kBlocks[rng() % kBlocks.size()];
      text += rng() % 3 ? "\n" : "";
      if (rng() % 2) text += "Letters start this line.\n";
    }
    expect_same_in_pieces(text, all_on());
    expect_same_in_pieces(text, Options{});
  }
}

// Tables, with the lines next to them that could end one or go on with it.
const std::vector<std::string> kTables = {
    "| a | b |\n|---|:-:|\n| 1 | 2 |\n| 3 | 4 |\n| 5 | 6 |\n",
    "Intro text\n| a | b |\n| - | - |\n| 1 | 2 |\n| 3 | 4 |\n",
    "  | a | b |\n  |---|--:|\n| 1 | 2 |\n|3|4|\n",
    "|a|b|\n :-|--:\n|1|2|\n|3|4|\n",
    "|a|b|c|\n|-|-|-|\n|1|\n|1|2|3|4|\n|x|y|\n",
    "|a|b|\n|-|-|\n|1|2|\n|\n|3|4|\n",
    "|a|b|\n|-|-|\n|*em* `co|de`|[l](u)|\n|\\| esc|**b**|\n|$x$|~~s~~|\n|[[Page]]|<b>h</b>|\n|- [ ] t|x|\n",
    "|a|b|\r\n|-|-|\r\n|1|2|\r\n|3|4|\r\n",
    "|a|b|\n|-|-|\n|1|2|\r|3|4|\n|5|6|\n",
    "|a|b|\n|-|-|\n|1\0|2|\n|3|4|\n",
    "- |a|b|\n  |-|-|\n|1|2|\n|3|4|\n",
    "> |a|b|\n> |-|-|\n> |1|2|\n|3|4|\n|5|6|\n",
    "|a|b|\n|c|d|\n|e|f|\n",
    "|a|b|\n|-|-|\n|1|2|\n# h\n|3|4|\n",
    "|a|b|\n|-|-|\n|1|2|\n|---|---|\n|3|4|\n---\n",
    "|a|\n|-|\n|1|\n\n|b|c|\n|-|-|\n|2|3|\n|4|5|\n",
    "|a|b|\n|-|-|\n|1|2|\n\t|3|4|\n    |5|6|\n",
    "|a|b|\n|-|-|\n|$x|y|\n|3|4$|\n",
    "|a|b|\n|-|-|\n|<div>|b|\n|<!--|x|\n|-->|y|\n",
    "| a | b | c | d | e | f |\n|---|---|---|---|---|---|\n|1|\n|2|\n|3|\n",
};

TEST(Pieces, LongTablesCutBetweenRowsParseAsOneText) {
  const std::vector<std::string> around = {"", "Words before.\n", "- item\n", "```\ncode\n```\n",
                                           "> quote\n", "| x |\n"};
  for (const std::string& t : kTables) {
    for (const std::string& a : around) {
      for (const std::string& b : around) {
        for (const char* gap : {"", "\n"}) {
          expect_same_in_pieces(a + gap + t + gap + b + "\nlast words\n", all_on());
          expect_same_in_pieces(a + t + t + b, all_on());
        }
      }
    }
  }
}

// What a reader is handed: the events of one parse, the Start of a table
// that runs on over pieces ending where its first piece's rows end.
struct Collect final : PieceReader {
  std::string dumped;
  std::size_t pieces = 0;
  bool piece(std::span<const Event> events) override {
    ++pieces;
    for (const Event& e : events) {
      const bool table_start = e.kind == EventKind::Start && e.tag == Tag::Table;
      dumped += std::to_string(static_cast<int>(e.kind)) + "/" + std::to_string(static_cast<int>(e.tag)) + " " +
                std::to_string(e.start) + "-" + (table_start ? std::string("?") : std::to_string(e.end)) + " [" +
                std::string(e.text) + "]\n";
    }
    return true;
  }
  void restart() override {
    dumped.clear();
    pieces = 0;
  }
};

std::string dump_for_reader(const Document& d) {
  Collect c;
  c.piece(d.events());
  return c.dumped;
}

TEST(Pieces, AReaderGetsALongTableInPiecesWithTheSameRows) {
  std::string table = "| a | b | c |\n|:--|:-:|--:|\n";
  for (int i = 0; i < 2000; ++i) table += "| cell " + std::to_string(i) + " | *x* | `c` |\n";
  for (const std::string& text : {table, "Before.\n\n" + table + "\nAfter.\n", table + table}) {
    const std::size_t had = testing::set_piece_bytes(4096);
    Collect c;
    parse_pieces(text, all_on(), c);
    const Document cut = parse(text, all_on());
    testing::set_piece_bytes(SIZE_MAX);
    const Document whole = parse(text, all_on());
    testing::set_piece_bytes(had);
    EXPECT_GT(c.pieces, 10u);
    EXPECT_EQ(c.dumped, dump_for_reader(whole));
    EXPECT_EQ(dump(cut), dump(whole));
  }
}

TEST(Pieces, TextsThatMayDefineReferencesAreNotCut) {
  // The definition after the cut place still makes the link before it.
  const std::string text = "See [x] and a note[^n].\n\nLater text.\n\n[x]: /url\n[^n]: The note.\n";
  expect_same_in_pieces(text, all_on());
  const std::size_t had = testing::set_piece_bytes(1);
  const Document d = parse(text, all_on());
  testing::set_piece_bytes(had);
  bool link = false;
  for (const Event& e : d.events()) link = link || (e.kind == EventKind::Start && e.tag == Tag::Link);
  EXPECT_TRUE(link);
}

// A reader that asks for a second pass gets the same events again, but
// only when the text came in one piece.
TEST(Pieces, ASecondPassRepeatsAWholeTextsEvents) {
  struct Twice final : PieceReader {
    Collect c;
    int asked = 0;
    bool piece(std::span<const Event> events) override { return c.piece(events); }
    void restart() override { c.restart(); }
    bool again() override { return ++asked == 1; }
  };
  std::string paragraphs;
  for (int i = 0; i < 50; ++i) paragraphs += "Paragraph " + std::to_string(i) + " *with* `code`.\n\n";
  // A text that may define references is never cut.
  const struct {
    std::string text;
    std::size_t piece_bytes;
    bool whole;
  } cases[] = {{paragraphs, SIZE_MAX, true}, {paragraphs + "[x]: /url\n", 256, true}, {paragraphs, 256, false}};
  for (const auto& c : cases) {
    const std::size_t had = testing::set_piece_bytes(c.piece_bytes);
    Twice t;
    parse_pieces(c.text, all_on(), t);
    testing::set_piece_bytes(SIZE_MAX);
    const std::string once = dump_for_reader(parse(c.text, all_on()));
    testing::set_piece_bytes(had);
    EXPECT_EQ(t.asked, c.whole ? 1 : 0) << c.text;
    EXPECT_EQ(t.c.dumped, c.whole ? once + once : once);
  }
}

}  // namespace
}  // namespace skav::markdown
