/*
 * Finds the "%%" comments of a page and takes them out of its text or of its prose ranges. The
 * marks are collected first, those outside prose are ignored, and the rest are paired in order,
 * opening then closing. blank_comments and published_prose_ranges both build on these pairs, and
 * positions remain byte offsets into the original text.
 */
#include "scanner/comments.hpp"

#include <algorithm>

namespace skav::scanner {

std::vector<std::size_t> comment_marks(std::string_view text) {
  std::vector<std::size_t> marks;
  // The search goes on after both characters, so marks never overlap: "%%%" gives one mark at 0,
  // "%%%%" gives 0 and 2.
  for (std::size_t at = text.find("%%"); at != std::string_view::npos; at = text.find("%%", at + 2))
    marks.push_back(at);
  return marks;
}

std::vector<ByteRange> comment_ranges(std::string_view text) {
  const std::vector<std::size_t> marks = comment_marks(text);
  if (marks.size() < 2) return {};
  return comment_ranges(marks, prose_ranges_at(text, marks));
}

std::vector<ByteRange> comment_ranges(std::span<const std::size_t> marks, std::span<const ByteRange> prose) {
  std::vector<ByteRange> out;
  if (marks.size() < 2) return out;
  // Both characters of a pair lie in one stretch of prose.
  const auto in_prose = [&](std::size_t at) {
    // Looks for the last range starting at or before the mark, so `prose` must be sorted and free
    // of overlaps.
    const auto it =
        std::upper_bound(prose.begin(), prose.end(), at, [](std::size_t v, const ByteRange& r) { return v < r.first; });
    return it != prose.begin() && at + 2 <= std::prev(it)->second;
  };
  std::size_t open = std::string_view::npos;
  for (const std::size_t at : marks) {
    if (!in_prose(at)) continue;
    if (open == std::string_view::npos) {
      open = at;
    } else {
      // The range takes in both marks. An opening mark left without a partner makes no comment.
      out.emplace_back(open, at + 2);
      open = std::string_view::npos;
    }
  }
  return out;
}

std::optional<std::string> blank_comments(std::string_view text) {
  if (text.find("%%") == std::string_view::npos) return std::nullopt;
  const std::vector<ByteRange> comments = comment_ranges(text);
  if (comments.empty()) return std::nullopt;
  // Blanking byte for byte and keeping line feeds leaves offsets and line numbers as they were.
  std::string out(text);
  for (const auto& [from, to] : comments)
    for (std::size_t i = from; i < to; ++i)
      if (out[i] != '\n') out[i] = ' ';
  return out;
}

std::vector<ByteRange> published_prose_ranges(std::string_view text) {
  return published_prose_ranges(text, prose_ranges(text));
}

std::vector<ByteRange> published_prose_ranges(std::string_view text, std::vector<ByteRange> prose) {
  if (text.find("%%") == std::string_view::npos) return prose;
  const std::vector<ByteRange> comments = comment_ranges(text);
  if (comments.empty()) return prose;
  std::vector<ByteRange> out;
  out.reserve(prose.size() + comments.size());
  std::size_t c = 0;
  for (ByteRange r : prose) {
    while (r.first < r.second) {
      while (c < comments.size() && comments[c].second <= r.first) ++c;
      if (c == comments.size() || comments[c].first >= r.second) {
        out.push_back(r);
        break;
      }
      if (comments[c].first > r.first) out.emplace_back(r.first, comments[c].first);
      // A comment may reach past this range, so `c` stays on it for the next one. Prose {0,20} and
      // {30,50} with a comment {10,35} gives {0,10} and {35,50}.
      r.first = std::min(r.second, comments[c].second);
    }
  }
  return out;
}

}  // namespace skav::scanner
