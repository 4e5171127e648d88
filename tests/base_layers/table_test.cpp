#include "base/table.hpp"

#include <gtest/gtest.h>

#include "base/text/text.hpp"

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

TEST(Table, CountsCodePointsByDefaultAndColumnsWithDisplayWidth) {
  skav::Table points({"é", "x"});
  points.add_row({"日本", "ü"});
  EXPECT_EQ(points.render(),
            "+----+---+\n"
            "| é  | x |\n"
            "+====+===+\n"
            "| 日本 | ü |\n"
            "+----+---+\n");

  skav::Table columns({"é", "x"}, skav::text::display_width);
  columns.add_row({"日本", "e\u0301"});
  EXPECT_EQ(columns.render(),
            "+------+---+\n"
            "| é    | x |\n"
            "+======+===+\n"
            "| 日本 | e\u0301 |\n"
            "+------+---+\n");
}

TEST(Table, RaggedRowsAndMultiLineCells) {
  skav::Table t({"a"});
  t.add_row({"one\ntwo", "extra"});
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
