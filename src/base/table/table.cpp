#include "base/table.hpp"

#include <algorithm>

#include "base/text/text.hpp"

namespace skav {

namespace {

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

  if (columns == 0) return out;
  rule('+', '-', '+');
  emit(cells[0]);
  rule('+', '=', '+');
  for (std::size_t r = 1; r < cells.size(); ++r) {
    if (r > 1) rule('|', '-', '+');
    emit(cells[r]);
  }
  rule('+', '-', '+');
  return out;
}

}  // namespace skav
