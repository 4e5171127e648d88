/*
 * Renders small tables and compares the complete text, so each border, space and newline counts. A
 * Table gets its header when built and its rows through add_row; render then makes each column as
 * wide as its widest cell, header included, plus a space on either side. Width means terminal
 * columns unless the caller passes another measure.
 */
#include "base/table.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

TEST(Table, RendersTheOneStyle) {
  skav::Table t({"name", "links"});
  t.add_row({"A", "2"});
  t.add_row({"Bravo", "10"});
  EXPECT_EQ(t.render(),
            "+-------+-------+\n"
            "| name  | links |\n"
            "+=======+=======+\n"
            "| A     | 2     |\n"
            "|-------+-------|\n"
            "| Bravo | 10    |\n"
            "+-------+-------+\n");
}

TEST(Table, EmptyBodyKeepsTheHeaderRule) {
  skav::Table t({"path", "n"});
  EXPECT_EQ(t.render(),
            "+------+---+\n"
            "| path | n |\n"
            "+======+===+\n"
            "+------+---+\n");
}

// Cells are padded to terminal columns: every border below sits at the same
// column on screen, whatever the script.
TEST(Table, MeasuresCellsInTerminalColumns) {
  struct Case {
    const char* name;
    std::string cell;
    std::string line;  // the cell's row under a 4-column "name" header
  };
  const Case cases[] = {
      {"ascii", "ab", "| ab   |"},
      {"cjk_takes_two_columns", "日本", "| 日本 |"},
      {"kana_and_ascii", "設a", "| 設a  |"},
      {"combining_mark_takes_none", "e\u0301e\u0301", "| e\u0301e\u0301   |"},
      {"emoji_takes_two", "\U0001F600", "| \U0001F600   |"},
  };
  for (const auto& c : cases) {
    skav::Table t({"name"});
    t.add_row({c.cell});
    EXPECT_EQ(t.render(),
              "+------+\n"
              "| name |\n"
              "+======+\n" +
                  c.line +
                  "\n"
                  "+------+\n")
        << c.name;
  }

  // The widest cell sets the column, measured the same way.
  skav::Table wide({"é", "x"});
  // The cell is nine bytes and three code points but six columns wide, so the border has 6 + 2 = 8
  // dashes.
  wide.add_row({"日本語", "e\u0301"});
  EXPECT_EQ(wide.render(),
            "+--------+---+\n"
            "| é      | x |\n"
            "+========+===+\n"
            "| 日本語 | e\u0301 |\n"
            "+--------+---+\n");
}

TEST(Table, TakesAnotherMeasureWhenGiven) {
  // Counted in bytes, "é" is 2 wide: the border gets four dashes, the header no padding and "a"
  // one extra space.
  skav::Table bytes({"é"}, [](std::string_view s) { return s.size(); });
  bytes.add_row({"a"});
  EXPECT_EQ(bytes.render(),
            "+----+\n"
            "| é |\n"
            "+====+\n"
            "| a  |\n"
            "+----+\n");
}

TEST(Table, RaggedRowsAndMultiLineCells) {
  skav::Table t({"a"});
  // The second cell has no header, so the table gains a column with a blank one. A line break
  // splits the cell over two lines, and the longest line, not the whole cell, sets the width.
  t.add_row({"one\ntwo", "extra"});
  // A row without cells still takes up one blank line.
  t.add_row({});
  EXPECT_EQ(t.render(),
            "+-----+-------+\n"
            "| a   |       |\n"
            "+=====+=======+\n"
            "| one | extra |\n"
            "| two |       |\n"
            "|-----+-------|\n"
            "|     |       |\n"
            "+-----+-------+\n");
}

}  // namespace
