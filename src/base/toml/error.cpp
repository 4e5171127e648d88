/*
 * Turns a byte offset into a line and column, and renders a read failure as a message with the
 * offending line and carets under it. display() clamps the span's start to the text, takes the
 * line to show from line_at() and the numbers from position_of(), and falls back to the message
 * and key path when span or source is absent. An offset past the end counts as the end, so an
 * error at the end of input can be shown too.
 */
#include "base/toml/error.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "base/text/utf8.hpp"

namespace skav::toml {

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

struct Line {
  std::size_t start = 0;  // first byte shown
  std::size_t end = 0;    // one past the last byte shown (no "\r\n")
  std::size_t number = 1;
};

Line line_at(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  Line l;
  std::size_t nl = offset == 0 ? std::string_view::npos : text.rfind('\n', offset - 1);
  l.start = nl == std::string_view::npos ? 0 : nl + 1;
  l.number =
      1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(l.start), '\n'));
  if (l.start == 0 && text.substr(0, kUtf8Bom.size()) == kUtf8Bom && offset >= kUtf8Bom.size())
    l.start = kUtf8Bom.size();
  std::size_t e = text.find('\n', l.start);
  l.end = e == std::string_view::npos ? text.size() : e;
  if (l.end > l.start && text[l.end - 1] == '\r') --l.end;
  return l;
}

}  // namespace

Position position_of(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  Line l = line_at(text, offset);
  std::size_t upto = std::max(offset, l.start);
  return {l.number, 1 + text::count_code_points(text.substr(l.start, upto - l.start))};
}

std::string ReadError::display() const {
  std::string out;
  if (span_ && source_) {
    std::string_view text = *source_;
    std::size_t begin = std::min(span_->begin, text.size());
    Line l = line_at(text, begin);
    Position p = position_of(text, begin);
    std::string gutter(fmt::formatted_size("{}", l.number) + 1, ' ');
    std::size_t from = std::max(begin, l.start);
    std::size_t length = span_->end > span_->begin ? span_->end - span_->begin : 0;
    std::size_t room = l.end > from ? l.end - from : 0;
    // An empty span, or one at the line's end, still gets one caret; a span over several lines is
    // cut at the end of the first.
    std::size_t carets = std::max<std::size_t>(1, std::min(length, room));
    out += fmt::format("TOML parse error at line {}, column {}\n", p.line, p.column);
    out += gutter + "|\n";
    out += fmt::format("{} | {}\n", l.number, text.substr(l.start, l.end - l.start));
    out += gutter + "|" + std::string(p.column, ' ') + std::string(carets, '^') + "\n";
    out += message_ + "\n";
    return out;
  }
  out += message_ + "\n";
  if (!keys_.empty()) out += fmt::format("in `{}`\n", fmt::join(keys_, "."));
  return out;
}

}  // namespace skav::toml
