/*
 * Removes comments from a page's text and records how the line numbers move, so a line of the
 * published text can be traced back to the original. without_comments copies the text between the
 * comment ranges and notes a running total of removed lines after each cut that holds a line feed.
 * lines_left_out looks that total up.
 */
#include "render/comments.hpp"

#include <algorithm>

#include "scanner/comments.hpp"

namespace skav::render {

std::size_t lines_left_out(const LineShifts& shifts, std::size_t line) {
  const auto it =
      std::upper_bound(shifts.begin(), shifts.end(), line, [](std::size_t l, const auto& s) { return l < s.first; });
  return it == shifts.begin() ? 0 : std::prev(it)->second;
}

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::optional<PublishedText> without_comments(std::string_view text) {
  if (text.find("%%") == std::string_view::npos) return std::nullopt;
  return without_comments(text, scanner::comment_ranges(text));
}

std::optional<PublishedText> without_comments(std::string_view text, std::span<const scanner::ByteRange> comments) {
  if (comments.empty()) return std::nullopt;
  PublishedText out;
  out.text.reserve(text.size());
  std::size_t copied = 0, lines = 1, left_out = 0;
  for (auto [from, to] : comments) {
    const std::size_t line_start = text.rfind('\n', from) == std::string_view::npos ? 0 : text.rfind('\n', from) + 1;
    std::size_t after = to;
    while (after < text.size() && blank(text[after])) ++after;
    // The comment owns its lines when just blanks surround it and no earlier cut reached into its
    // first line.
    const bool own_lines = line_start >= copied && (after == text.size() || text[after] == '\n') &&
                           std::all_of(text.begin() + line_start, text.begin() + from, blank);
    if (own_lines) {
      from = line_start;
      to = after == text.size() ? after : after + 1;
    } else if (from > copied && blank(text[from - 1]) && to < text.size() && blank(text[to])) {
      ++to;  // one blank between the words the comment stood between
    }
    const std::string_view kept = text.substr(copied, from - copied);
    out.text.append(kept);
    // `lines` is the published line being written: in "a\n%%x%%\nb" it is 2 at the cut, giving the
    // shift (2, 1).
    lines += std::count(kept.begin(), kept.end(), '\n');
    const std::string_view cut = text.substr(from, to - from);
    if (const auto n = static_cast<std::size_t>(std::count(cut.begin(), cut.end(), '\n')); n > 0) {
      left_out += n;
      // Whole lines left out shift the line that now starts here; a cut
      // within a line shifts only the lines after it.
      out.shifts.emplace_back(own_lines ? lines : lines + 1, left_out);
    }
    copied = to;
  }
  out.text.append(text.substr(copied));
  return out;
}

}  // namespace skav::render
