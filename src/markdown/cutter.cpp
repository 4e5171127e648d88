#include "base/ascii.hpp"
#include "markdown/parse_internal.hpp"
#include "markdown/pieces.hpp"

namespace skav::markdown::detail {

// cmark pads every row of a table to its header's width, so a wide header
// over many short rows costs far more than the page's bytes (a 30 kB page
// can ask for millions of cells). Such a text is parsed without tables,
// by every caller alike.
bool tables_affordable(std::string_view body) {
  // Without a "|" no line has more than one column, and the cost stays
  // below the budget.
  if (body.find('|') == std::string_view::npos) return true;
  const std::size_t budget = 16 * body.size() + 100000;
  std::size_t cost = 0, columns = 0;
  for (std::size_t pos = 0; pos < body.size();) {
    std::size_t nl = body.find('\n', pos);
    if (nl == std::string_view::npos) nl = body.size();
    const std::string_view line = body.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) {
      columns = 0;
      continue;
    }
    if (line.find('-') != std::string_view::npos && line.find_first_not_of("|:- \t\r") == std::string_view::npos) {
      columns = static_cast<std::size_t>(std::count(line.begin(), line.end(), '|')) + 1;
      continue;
    }
    cost += columns;
    if (cost > budget) return false;
  }
  return true;
}

// cmark holds a parse's whole tree, some thirty times the text, until it
// ends; a long text is parsed in pieces of about this size instead.
std::size_t piece_bytes = 64 * 1024;

namespace {}  // namespace

// The first place at or after `from` where a text may be cut into pieces
// that parse alone as they parse together: a line that starts with a
// letter after a blank line. No container runs on over such a line and no
// paragraph or table either; only a code or HTML block can, and a piece
// that ends in one is parsed again with the text after it. Link reference
// and footnote definitions reach across the text, so a text that may hold
// one ("]:") is never cut.
//
// With `rows`, also between two lines that start with "|", after three
// such lines: a long table has no blank line to cut at. The piece before
// must then end in a top-level table with a row below its delimiter line
// (the parse checks), which the next piece goes on with; a shorter run of
// such lines is a short table, where a cut between its header and first
// row would only be parsed and refused.
Cut next_cut(std::string_view s, std::size_t from, bool rows) {
  std::size_t ls = from == 0 ? 0 : s.rfind('\n', from - 1);
  ls = ls == std::string_view::npos || from == 0 ? 0 : ls + 1;
  bool prev_blank = false;
  int pipes = 0;  // lines in a row before this one that start with "|"
  while (ls < s.size()) {
    if (prev_blank && ascii_letter(s[ls])) return {ls, false};
    if (rows && pipes >= 3 && s[ls] == '|') return {ls, true};
    const std::size_t nl = s.find('\n', ls);
    if (nl == std::string_view::npos) return {};
    prev_blank = is_blank_line(s.substr(ls, nl - ls));
    // A lone carriage return inside would end a line of its own.
    const bool pipe = s[ls] == '|' && s.substr(ls, nl - ls).find('\r') >= nl - ls - 1;
    pipes = pipe ? pipes + 1 : 0;
    ls = nl + 1;
  }
  return {};
}

}  // namespace skav::markdown::detail

namespace skav::markdown {

namespace testing {
std::size_t set_piece_bytes(std::size_t bytes) { return std::exchange(detail::piece_bytes, bytes); }
}  // namespace testing

}  // namespace skav::markdown
