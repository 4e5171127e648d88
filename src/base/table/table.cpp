/*
 * Lays out a table as text in one pass over stored rows. The header and rows are kept as given;
 * rendering splits each cell into lines, measures them for the column widths, narrows one column
 * if a fit was asked for, then draws borders and rows into one string. Cell lines are views into
 * the stored strings, or into shortened copies that live until rendering ends. Since widths are
 * worked out afresh each time, rows and the fit may be set in any order before rendering.
 */
#include "base/table.hpp"

#include <algorithm>
#include <deque>
#include <numeric>

#include "base/text/text.hpp"
#include "base/text/utf8.hpp"

namespace skav {

namespace {

// The views point into `cell`, which must outlive them. There is always at least one line: ""
// gives one empty line, and "a\n" gives "a" and "".
std::vector<std::string_view> split_lines(std::string_view cell) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = cell.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(cell.substr(start));
      return lines;
    }
    lines.push_back(cell.substr(start, nl - start));
    start = nl + 1;
  }
}

// The narrowest a fitted column gets, the ellipsis included.
constexpr std::size_t kNarrowest = 8;

// The longest start of `line` that takes at most `width` - 1 columns, and
// "…" after it.
std::string cut(std::string_view line, std::size_t width, Table::Measure measure) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < line.size();) {
    const text::Decoded d = text::decode_at(line, i);
    // An invalid byte counts as one step, so the loop still moves forward.
    const std::size_t next = i + (d.valid ? d.length : 1);
    // Measures the whole start, not a sum of characters; the 1 is room for the ellipsis.
    if (measure(line.substr(0, next)) + 1 > width) break;
    end = i = next;
  }
  return std::string(line.substr(0, end)) + "\u2026";
}

}  // namespace

Table::Table(std::vector<std::string> headers, Measure measure)
    : headers_(std::move(headers)), measure_(measure ? measure : text::display_width) {}

void Table::add_row(std::vector<std::string> row) { rows_.push_back(std::move(row)); }

std::string Table::render() const {
  std::size_t columns = headers_.size();
  for (const auto& r : rows_) columns = std::max(columns, r.size());

  // Every row (the header first) as its cells' lines.
  std::vector<std::vector<std::vector<std::string_view>>> cells;
  cells.reserve(rows_.size() + 1);
  const auto add = [&](const std::vector<std::string>& row) {
    // Each cell starts as one empty line, which is what pads a short row.
    std::vector<std::vector<std::string_view>> out(columns, std::vector<std::string_view>{std::string_view()});
    for (std::size_t i = 0; i < row.size(); ++i) out[i] = split_lines(row[i]);
    cells.push_back(std::move(out));
  };
  add(headers_);
  for (const auto& r : rows_) add(r);

  std::vector<std::size_t> width(columns, 0);
  for (const auto& row : cells)
    for (std::size_t c = 0; c < columns; ++c)
      for (std::string_view line : row[c]) width[c] = std::max(width[c], measure_(line));

  // Each column takes its width and three columns of border and blanks.
  std::deque<std::string> cut_lines;
  // Widths 4 and 5 give 1 + 9 + 6 = 16.
  const std::size_t total = std::accumulate(width.begin(), width.end(), std::size_t{1}) + 3 * columns;
  if (fit_width_ > 0 && fit_column_ < columns && total > fit_width_) {
    const std::size_t floor =
        std::max(kNarrowest, measure_(fit_column_ < headers_.size() ? headers_[fit_column_] : ""));
    const std::size_t over = total - fit_width_;
    // Comparing before subtracting keeps the unsigned difference from wrapping. With floor 8 and
    // 10 over, a width of 30 becomes 20 and one of 15 becomes 8, so the table may stay too wide.
    const std::size_t narrowed = width[fit_column_] > floor + over ? width[fit_column_] - over : floor;
    if (narrowed < width[fit_column_]) {
      width[fit_column_] = narrowed;
      // A deque never moves its elements as it grows, so earlier views stay valid.
      for (auto& row : cells)
        for (std::string_view& line : row[fit_column_])
          if (measure_(line) > narrowed) line = cut_lines.emplace_back(cut(line, narrowed, measure_));
    }
  }

  std::string out;
  const auto rule = [&](char end, char fill, char junction) {
    out += end;
    for (std::size_t c = 0; c < columns; ++c) {
      if (c > 0) out += junction;
      out.append(width[c] + 2, fill);
    }
    out += end;
    out += '\n';
  };
  const auto emit = [&](const std::vector<std::vector<std::string_view>>& row) {
    std::size_t height = 1;
    for (const auto& cell : row) height = std::max(height, cell.size());
    for (std::size_t l = 0; l < height; ++l) {
      out += '|';
      for (std::size_t c = 0; c < columns; ++c) {
        const std::string_view text = l < row[c].size() ? row[c][l] : std::string_view();
        out += ' ';
        out.append(text);
        out.append(width[c] - measure_(text) + 1, ' ');
        out += '|';
      }
      out += '\n';
    }
  };

  // Without any column not even a border is drawn.
  if (columns == 0) return out;
  rule('+', '-', '+');
  emit(cells[0]);
  rule('+', '=', '+');
  for (std::size_t r = 1; r < cells.size(); ++r) {
    // The first row already has the header's rule above it.
    if (r > 1) rule('|', '-', '+');
    emit(cells[r]);
  }
  rule('+', '-', '+');
  return out;
}

}  // namespace skav
