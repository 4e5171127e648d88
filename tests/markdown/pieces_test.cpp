// A long text is parsed in pieces; cut at every place the cutter allows
// (pieces of one byte), each text yields exactly the events of one parse.
#include <algorithm>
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
         std::string(e.title()) + "] " + std::to_string(e.level) + std::to_string(e.ordered) + std::to_string(e.tight) +
         std::to_string(e.fenced) + std::to_string(e.checked) + " " + std::to_string(e.list_start) + " " +
         std::to_string(static_cast<int>(e.align)) + " " + std::to_string(static_cast<int>(e.alert)) + "\n";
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
    "[^m]: A note with [d] and a second line\n    indented in it.\n",
    "[d]: /url 'T'\n",
    "See [d], [D][] and [^m] twice [^m].\n",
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

// Code and HTML blocks that a piece may or may not end after: closed
// fences, fences that only look closed, and HTML that ends at a marker.
TEST(Pieces, APieceEndsAfterABlockOnlyWhereItIsClosed) {
  const std::vector<std::string> blocks = {
      "```\nclosed\n   ```  \n",        "````\nx\n```\n\nText\n````\n",
      "```\nx\n    ```\n\nText\n```\n", "<!-- one line -->\n",
      "<PRE>\nupper\n\nText\n</PRE>\n", "<textarea>\nt\n\nText\n</textarea>\n",
      "<?php\nx\n\nText\n?>\n",         "<!DOCTYPE html>\n",
      "<![CDATA[\nx\n\nText\n]]>\n",    "~~~\nx\n~~~ info\n\nText\n~~~\n",
  };
  for (const std::string& a : blocks) {
    for (const std::string& b : kBlocks) {
      for (const char* gap : {"\n", "\n\n"}) {
        expect_same_in_pieces(a + gap + "after\n" + gap + b + "\nlast words\n", all_on());
        expect_same_in_pieces(b + gap + "after\n" + gap + a + "\nlast words\n", all_on());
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
  const std::vector<std::string> around = {"",          "Words before.\n", "- item\n", "```\ncode\n```\n",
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

TEST(Pieces, DefinitionsAfterACutPlaceStillResolve) {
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

// The notes held back for the end of a cut text live as long as its
// Document: a second cut parse, whose notes take the memory the first
// one's working store gave back, leaves the first one's events as they were.
TEST(Pieces, CutNotesLiveAsLongAsTheirDocument) {
  const auto text = [](const std::string& words) {
    return "Use [^a] here.\n\nFiller *words*.\n\n[^a]: " + words + "\n\nAgain [^a].\n";
  };
  const std::string first = text("The first note, held for the end."), second = text("A second note, other bytes.");
  const std::size_t had = testing::set_piece_bytes(SIZE_MAX);
  const std::string whole_first = dump(parse(first, all_on())), whole_second = dump(parse(second, all_on()));
  testing::set_piece_bytes(1);
  const Document cut_first = parse(first, all_on());
  const Document cut_second = parse(second, all_on());
  testing::set_piece_bytes(had);
  EXPECT_EQ(dump(cut_first), whole_first);
  EXPECT_EQ(dump(cut_second), whole_second);
}

// Link definitions reach across the pieces: each text, cut at every place
// the cutter allows, gives the events of one parse, and is cut for real
// unless a label cannot be keyed for sure.
TEST(Pieces, LinkDefinitionsResolveAcrossPiecesAsInOneText) {
  const std::string filler = "Filler *words*.\n\nMore `filler` here.\n\n";
  const struct {
    std::string text;
    bool cut = true;
  } cases[] = {
      {"[x]: /before 'T'\n\n" + filler + "Use [x], [X][] and ![an image][x].\n"},
      {"Use [x] and [text][x] before.\n\n" + filler + "[x]: /after \"Title\"\n"},
      {"Use [d].\n\n" + filler + "[d]: /first\n\n" + filler + "[d]: /second\n\nAgain [d].\n"},
      {"[FOO   Bar]: /folded\n\n" + filler + "Use [foo bar] and [ẞ] and [Ss].\n\n" + filler + "[ss]: /sharp-s\n"},
      {"```\n[c]: /in-code\n```\n\n" + filler + "Use [c].\n\n" + filler + "[c]: /real\n"},
      {"    [i]: /indented\n\nUse [i].\n\n" + filler + "[i]: /real\n"},
      {"Use [q] and [l].\n\n" + filler + "> [q]: /quoted\n\n" + filler + "- [l]: /listed\n"},
      {"A paragraph\n[p]: /not-a-definition\n\n" + filler + "Use [p].\n"},
      {"[multi\nline]: /multi\n\n" + filler + "Use [multi line] and [multi\n  line].\n"},
      {"> See [long\n> label] here.\n\n" + filler + "[long label]: /long\n"},
      {"| a |\n|---|\n| [p\\|q] |\n\n" + filler + "[p|q]: /pipe\n"},
      {"[t]: /t\n\"a title\nover lines\"\n\n" + filler + "Use [t].\n"},
      {"[a\\]b]: /escaped\n\n" + filler + "Use [a\\]b] and [a]b].\n"},
      {"Use [x][b`c] d`.\n\n" + filler + "[b`c]: /tick\n"},
      {"Use [y].\n\n" + filler + "<!--\n[y]: /in-a-comment\n-->\n\n" + filler + "[y]: /real\n"},
      // A ">" after four spaces is text there, not a block quote marker.
      {"> [a\n>     >b]: /x\n\n" + filler + "Use [a >b].\n", false},
      // Footnotes: numbered across the pieces, definitions at the end.
      {"A[^b] and [^a].\n\n" + filler + "[^a]: First *note*.\n\n" + filler + "[^b]: Second.\n\nAgain [^a].\n"},
      {"[^a]: Defined first.\n\n" + filler + "Then [^a], [^A] and [^missing].\n\n" + filler +
       "[^a]: A later one goes.\n\nEnd [^a].\n"},
      {"[^A]: First, upper case.\n\n" + filler + "Use [^a].\n\n[^a]: Later, lower case.\n"},
      {"- item\n\n  [^n]: Nested in a list, with [x].\n\n" + filler + "Use [^n].\n\n[x]: /x\n\n[^u]: Never used.\n"},
      {"Use [^r].\n\n" + filler + "[^r]: Holds [^s].\n\n" + filler + "[^s]: Inner.\n", false},
      // The first pass ends once no later label is new: the pieces after
      // it are cut where their own parse allows, in code and tables too.
      {"[x]: /early\n\n[^n]: Early note.\n\n" + filler + "```\nfenced\n\nLetter line in code\n```\n\n" + filler +
       "Use [x] and [^n].\n\n[x]: /later-duplicate\n\n[^n]: A later note goes.\n\n<!--\n\nLetter\n\n-->\n\n[x]\n"},
      {"```\n[z]: /fake\n```\n\n" + filler + "Use [z].\n\n" + filler + "[z]: /real\n\n" + filler + "Use [z].\n"},
      {"[w]: /w\n\n" + filler + "| a |\n|---|\n| [w] |\n| 2 |\n| 3 |\n| 4 |\n| 5 |\n\nAfter [w].\n"},
      // Only a "[" that may open a block counts as a label still to read;
      // a note's label is never a link's.
      {"[v]: /v\n\n[^v]: Note.\n\n" + filler + "```\nerror[E1]: in code\n```\n\nUse [v][^v].\n\n" + filler +
       "> - 1. [late]: /late\n\nUse [late] and [e1].\n"},
      {"Use [k].\n\n" + filler + "[^n]: [k]: /in-a-note\n\n" + filler + "[k]: /k\n\nAnd [^n] [k].\n"},
  };
  for (const auto& c : cases) {
    for (const std::string& text : {c.text, "---\n[m]: /meta\n---\n\n" + c.text + "\n\nUse [m].\n"}) {
      expect_same_in_pieces(text, all_on());
      Options plain;
      plain.metadata_blocks = true;
      expect_same_in_pieces(text, plain);
      const std::size_t had = testing::set_piece_bytes(1);
      Collect got;
      parse_pieces(text, all_on(), got);
      testing::set_piece_bytes(had);
      EXPECT_EQ(got.pieces > 1, c.cut) << text;
    }
  }
}

// A selective reader gets only the pieces it wants, with the events they
// have in the whole text.
TEST(Pieces, ASelectiveReaderGetsThePiecesItWants) {
  struct Some final : PieceReader {
    std::size_t at = 0;
    Collect c;
    bool selective() const override { return true; }
    bool wants(std::size_t begin, std::size_t end) override { return begin <= at && at < end; }
    bool piece(std::span<const Event> events) override { return c.piece(events); }
    void restart() override { c.restart(); }
  };
  std::string text;
  for (int i = 0; i < 40; ++i) text += "Paragraph " + std::to_string(i) + " with [x].\n\n```\ncode\n\nmore\n```\n\n";
  text += "[x]: /url\n";
  const std::size_t at = text.find("Paragraph 17");
  const std::size_t had = testing::set_piece_bytes(256);
  Some s;
  s.at = at;
  parse_pieces(text, all_on(), s);
  Collect every;
  parse_pieces(text, all_on(), every);
  testing::set_piece_bytes(had);
  // The text is cut, and the reader got one piece of it, not all.
  EXPECT_GT(every.pieces, 2u);
  EXPECT_EQ(s.c.pieces, 1u);
  EXPECT_LT(s.c.dumped.size() * 2, every.dumped.size());
  EXPECT_NE(every.dumped.find("Paragraph 0 "), std::string::npos);
  EXPECT_EQ(s.c.dumped.find("Paragraph 0 "), std::string::npos);
  const std::string whole = dump_for_reader(parse(text, all_on()));
  EXPECT_NE(whole.find(s.c.dumped), std::string::npos);
  EXPECT_NE(s.c.dumped.find(std::to_string(at) + "-"), std::string::npos);
  EXPECT_NE(s.c.dumped.find("[/url]"), std::string::npos);
}

// A reader that names the offsets it wants is not asked about, nor made
// to pay for, the text past the piece of the last one.
TEST(Pieces, AReaderOfSomeOffsetsStopsAfterTheLast) {
  struct Some final : PieceReader {
    std::vector<std::size_t> at;
    std::size_t last_asked = 0;
    Collect c;
    bool selective() const override { return true; }
    std::span<const std::size_t> wanted_at() const override { return at; }
    bool wants(std::size_t begin, std::size_t end) override {
      last_asked = std::max(last_asked, begin);
      return std::any_of(at.begin(), at.end(), [&](std::size_t a) { return begin <= a && a < end; });
    }
    bool piece(std::span<const Event> events) override { return c.piece(events); }
    void restart() override { c.restart(); }
  };
  std::string text;
  for (int i = 0; i < 60; ++i) text += "Paragraph " + std::to_string(i) + " with `code` and [x].\n\n";
  // With and without a first pass for the definitions.
  for (const std::string& page : {text, text + "[x]: /url\n"}) {
    const std::size_t at = page.find("Paragraph 25"), after = page.find("Paragraph 40");
    const std::size_t had = testing::set_piece_bytes(256);
    Some s;
    s.at = {page.find("Paragraph 3"), at};
    parse_pieces(page, all_on(), s);
    testing::set_piece_bytes(had);
    EXPECT_EQ(s.c.pieces, 2u);
    EXPECT_LT(s.last_asked, after);
    const std::string whole = dump_for_reader(parse(page, all_on()));
    EXPECT_NE(s.c.dumped.find(std::to_string(at) + "-"), std::string::npos);
    EXPECT_NE(whole.find(s.c.dumped.substr(s.c.dumped.find(std::to_string(at) + "-"))), std::string::npos);
  }
}

// A piece refused at a cut between rows is parsed again to a later cut,
// at the same addresses: math whose closer the first parse did not reach
// is still found.
TEST(Pieces, APieceParsedAgainFindsItsMath) {
  for (const char* text :
       {"- item\n|a|b|\n|-|-|\n|$x|y|\n|3|4$|\n\nlast words\n", "- item\n|$x|y|\n|3|4$|\n|5|6|\n|7|8|\n\nlast words\n"})
    expect_same_in_pieces(text, all_on());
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
  // A text with a label that cannot be keyed for sure is never cut.
  const struct {
    std::string text;
    std::size_t piece_bytes;
    bool whole;
  } cases[] = {
      {paragraphs, SIZE_MAX, true}, {paragraphs + "> [a\n>     >b]: /x\n", 256, true}, {paragraphs, 256, false}};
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
