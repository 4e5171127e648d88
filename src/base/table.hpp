// The program's one table style:
//
//   +------+-------+
//   | name | links |
//   +======+=======+
//   | A    | 2     |
//   |------+-------|
//   | B    | 10    |
//   +------+-------+
//
// One blank each side of every cell, text left-aligned, each column as wide
// as its widest cell, no wrapping, one line break after the bottom border.
// A table fitted to a width narrows one column, its lines cut with "…".
// A cell holding line breaks spans several lines of its row. Rows shorter
// than the header are padded with empty cells; longer ones add columns.
//
// Widths are terminal columns (skav::text::display_width): wide East Asian
// characters and emoji take two, combining marks none, so the borders stay
// straight whatever script the cells hold. The printer lives in the base
// layer `table` (src/base/table/), above the text layer it measures with.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace skav {

class Table {
 public:
  using Measure = std::size_t (*)(std::string_view);

  // `measure` replaces the display width, for callers that align by
  // something else.
  explicit Table(std::vector<std::string> headers, Measure measure = nullptr);

  void add_row(std::vector<std::string> row);
  // Keeps the table within `width` columns by narrowing column `column`
  // (to no less than its header and a few characters); 0 leaves it whole.
  void fit(std::size_t width, std::size_t column) {
    fit_width_ = width;
    fit_column_ = column;
  }

  std::string render() const;

 private:
  std::vector<std::string> headers_;
  std::vector<std::vector<std::string>> rows_;
  Measure measure_;
  std::size_t fit_width_ = 0, fit_column_ = 0;
};

}  // namespace skav
