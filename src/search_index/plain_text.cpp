/*
 * Turns one line of Markdown into the text a reader would see, and cuts a snippet round a match
 * from that text. A Cleaner first steps over the marks that open the line, then scans the rest
 * once, writing shown bytes together with the source offset of each. Emphasis marks are written
 * too and noted as runs, because whether one has a partner is known only at the end of the line;
 * the last pass drops the paired ones and collapses blanks. The snippet code finds the match in
 * the plain text by binary search over those offsets, so they must not fall from one byte to the
 * next.
 */
#include "search_index/plain_text.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include "base/ascii.hpp"
#include "base/text/utf8.hpp"

namespace skav::search_index {
namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool ascii_punct(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

// Tags that mark up words inside a line: they go without a trace
// ("<b>bold</b>er" reads "bolder"); any other tag ("<br>", "<td>") stands
// between words and leaves a blank.
bool joins_words(std::string_view name) {
  static constexpr std::string_view kInline[] = {
      "a",   "abbr", "b", "bdi", "bdo",  "cite",  "code", "data",   "del", "dfn", "em",   "font", "i",   "ins",
      "kbd", "mark", "q", "s",   "samp", "small", "span", "strong", "sub", "sup", "time", "u",    "var", "wbr"};
  // The list is in lower case, so the name is folded first and "<B>" joins words as "<b>" does.
  std::string lower(name);
  for (char& c : lower) c = ascii_lower_char(c);
  for (std::string_view k : kInline)
    if (lower == k) return true;
  return false;
}

// An emphasis run written to the output, matched with its partner at the end.
struct Run {
  // `at` counts bytes of the output, not of the source line, since finish() uses it to flag output
  // bytes for dropping.
  std::size_t at, length;  // in the output
  char c;
  bool opens, closes;
};

// Serves one line: the output and the runs build up during run() and are not reset. It keeps only
// a view of the line, whose bytes must outlive the call; the result owns its text.
class Cleaner {
 public:
  explicit Cleaner(std::string_view line) : s_(line) {}

  PlainLine run() {
    std::size_t i = block_prefix();
    const bool table = i < s_.size() && s_[i] == '|';
    // A row such as "|---|:--:|" shows nothing, so the whole line yields an empty result.
    if (table && delimiter_row(s_.substr(i))) return {};
    inline_text(i, s_.size(), table);
    return finish();
  }

 private:
  // Quote markers, an alert's head, a heading's hashes, a list item's mark.
  std::size_t block_prefix() const {
    // The marks are tried in a fixed order, each from where the one before ended: quotes, alert
    // head, heading, list mark, task box. So "> - [x] done" loses all three of its marks and the
    // scan starts at "done".
    std::size_t i = 0;
    auto skip_blanks = [&] {
      while (i < s_.size() && blank(s_[i])) ++i;
    };
    skip_blanks();
    while (i < s_.size() && s_[i] == '>') {
      ++i;
      skip_blanks();
    }
    // In "[!note]- Title" the name may hold letters, digits, '-' and '_' and must not be empty;
    // the fold sign after the bracket goes with it. Otherwise `i` stays put and the bracket is
    // read as ordinary text.
    if (s_.substr(i).starts_with("[!")) {
      const std::size_t close = s_.find(']', i + 2);
      bool word = close != std::string_view::npos && close > i + 2;
      for (std::size_t k = i + 2; word && k < close; ++k) word = ascii_alnum(s_[k]) || s_[k] == '-' || s_[k] == '_';
      if (word) {
        i = close + 1;
        if (i < s_.size() && (s_[i] == '+' || s_[i] == '-')) ++i;
        skip_blanks();
      }
    }
    std::size_t h = i;
    while (h < s_.size() && s_[h] == '#') ++h;
    // One to six hashes count, and only before a blank or the line's end, so "#tag" keeps its
    // hash.
    if (h > i && h - i <= 6 && (h == s_.size() || blank(s_[h]))) {
      i = h;
      skip_blanks();
    }
    // A list mark needs a blank after it, which keeps the first character of "-5", "*bold*" and
    // "1.5".
    auto marked = [&](std::size_t after) { return after < s_.size() && blank(s_[after]); };
    if (i < s_.size() && (s_[i] == '-' || s_[i] == '*' || s_[i] == '+') && marked(i + 1)) {
      i += 1;
    } else {
      std::size_t d = i;
      while (d < s_.size() && d - i < 9 && s_[d] >= '0' && s_[d] <= '9') ++d;
      if (d > i && d < s_.size() && (s_[d] == '.' || s_[d] == ')') && marked(d + 1)) i = d + 1;
    }
    skip_blanks();
    // The box must be followed by a blank or the line's end, so the link "[x](url)" is left for
    // inline_text.
    if (i + 3 <= s_.size() && s_[i] == '[' && s_[i + 2] == ']' &&
        (s_[i + 1] == ' ' || s_[i + 1] == 'x' || s_[i + 1] == 'X') && (i + 3 == s_.size() || blank(s_[i + 3]))) {
      i += 3;
      skip_blanks();
    }
    return i;
  }

  // At least one dash is required: "| | |" is a row of empty cells, not a delimiter.
  static bool delimiter_row(std::string_view row) {
    bool dash = false;
    for (char c : row) {
      if (c == '-') dash = true;
      else if (c != '|' && c != ':' && !blank(c)) return false;
    }
    return dash;
  }

  // `same`: every byte of the piece stands for the one at `at` (text the
  // line does not hold), so offsets keep rising.
  void emit(std::string_view piece, std::size_t at, bool same = false) {
    // Text and offsets grow in step, one offset for each byte. "abc" from 5 records 5, 6, 7, while
    // " > " with `same` set records 5, 5, 5.
    for (std::size_t k = 0; k < piece.size(); ++k) {
      out_.text += piece[k];
      out_.from.push_back(static_cast<std::uint32_t>(same ? at : at + k));
    }
  }

  // Scans [i, end) of the line; a link's label comes back through here with a smaller `end`.
  // Searches run over the whole line, so what they find has to be checked against `end`. The order
  // of the branches matters: escapes, comments and code are taken before the marks they may
  // contain.
  void inline_text(std::size_t i, std::size_t end, bool table) {
    while (i < end) {
      const char c = s_[i];
      const std::string_view rest = s_.substr(i, end - i);
      if (c == '\\' && i + 1 < end && ascii_punct(s_[i + 1])) {
        // Written without a Run, so finish() cannot take an escaped "\*" for emphasis. A backslash
        // before anything but punctuation falls through and stays as text.
        emit(s_.substr(i + 1, 1), i + 1);
        i += 2;
      } else if (rest.starts_with("%%")) {
        const std::size_t close = s_.find("%%", i + 2);
        // A comment that is not closed before `end` hides the rest of the range.
        i = close == std::string_view::npos || close + 2 > end ? end : close + 2;
      } else if (c == '`') {
        std::size_t k = i;
        while (k < end && s_[k] == '`') ++k;
        const std::string_view ticks = s_.substr(i, k - i);
        std::size_t close = s_.find(ticks, k);
        // A closing run followed by one more backtick is passed over. In `a``b` the search from 1
        // finds the pair at 2, goes on from 4 and closes at 5, giving a``b. The code is emitted as
        // it stands, so marks inside it survive.
        while (close != std::string_view::npos && close + ticks.size() < end && s_[close + ticks.size()] == '`')
          close = s_.find(ticks, close + ticks.size() + 1);
        if (close == std::string_view::npos || close + ticks.size() > end) {
          i = k;  // a lone run of backticks is no text
        } else {
          emit(s_.substr(k, close - k), k);
          i = close + ticks.size();
        }
      } else if (rest.starts_with("![[") || rest.starts_with("[[")) {
        const std::size_t open = i + (c == '!' ? 3 : 2);
        const std::size_t close = s_.find("]]", open);
        if (close == std::string_view::npos || close > end) {
          // Without a closing "]]" only this one byte becomes text, and the scan tries again from
          // the next.
          emit(rest.substr(0, 1), i);
          ++i;
          continue;
        }
        // An embedded file is no text, as an image is; an embedded page
        // reads as its link, or its sentence would read "and and".
        if (c != '!' || !names_file(s_.substr(open, close - open))) wikilink(open, close);
        i = close + 2;
      } else if (c == '[' || (c == '!' && rest.starts_with("!["))) {
        const std::size_t open = i + (c == '!' ? 2 : 1);
        const std::size_t close = s_.find(']', open);
        // A link needs '(' right after the bracket and a ')' before `end`. In "[a](b)" the label
        // is [1, 2), the ')' is at 5, and the scan resumes at 6.
        const bool linked = close != std::string_view::npos && close + 1 < end && s_[close + 1] == '(' &&
                            s_.find(')', close + 2) != std::string_view::npos && s_.find(')', close + 2) < end;
        if (linked) {
          // The label may hold emphasis or code, so it is scanned in turn, its runs joining the
          // same list. `table` is off, so a bar in the label stays; an image's label is not shown
          // at all.
          if (c != '!') inline_text(open, close, false);
          i = s_.find(')', close + 2) + 1;
        } else if (c == '[' && open < end && s_[open] == '^' && close != std::string_view::npos && close < end) {
          i = close + 1;  // a footnote's mark
        } else {
          emit(rest.substr(0, 1), i);
          ++i;
        }
      } else if (const auto tag = c == '<' ? html_tag(i, end) : std::nullopt) {
        if (!tag->joins) emit(" ", i, true);
        i = tag->end;
      } else if (table && c == '|') {
        // The cell bar becomes a blank so that words of neighbouring cells do not run together;
        // finish() collapses it with the blanks round it.
        emit(" ", i);
        ++i;
      } else if (c == '*' || c == '_' || c == '~' || c == '=') {
        std::size_t k = i;
        while (k < end && s_[k] == c) ++k;
        const std::size_t length = k - i;
        // Strikethrough and highlight take exactly two marks, so the sign in "a = b" is plain
        // text. Runs of '*' and '_' may have any length.
        if ((c == '~' || c == '=') && length != 2) {
          emit(s_.substr(i, length), i);
        } else {
          const bool before = i > 0 && !blank(s_[i - 1]);
          const bool after = k < end && !blank(s_[k]);
          bool opens = after, closes = before;
          // An underscore inside a word is no emphasis: in "snake_case" the letter before stops it
          // opening and the letter after stops it closing.
          if (c == '_') {
            opens = opens && !(i > 0 && ascii_alnum(s_[i - 1]));
            closes = closes && !(k < end && ascii_alnum(s_[k]));
          }
          // Recorded before the marks are emitted, so that `at` is the output offset of the first
          // of them.
          runs_.push_back(Run{out_.text.size(), length, c, opens, closes});
          emit(s_.substr(i, length), i);
        }
        i = k;
      } else {
        emit(rest.substr(0, 1), i);
        ++i;
      }
    }
  }

  // An inline HTML tag or comment starting at `i` (the forms Markdown
  // passes through as raw HTML): where it ends, and whether it joins the
  // words round it. Nothing when `<` starts no tag ("a < b", "<https://x>").
  struct Tag {
    std::size_t end;
    bool joins;
  };
  std::optional<Tag> html_tag(std::size_t i, std::size_t end) const {
    const std::string_view rest = s_.substr(i, end - i);
    if (rest.starts_with("<!--")) {
      const std::size_t close = s_.find("-->", i + 4);
      // An unclosed comment is no tag, and its '<' is then written as text.
      if (close == std::string_view::npos || close + 3 > end) return std::nullopt;
      return Tag{close + 3, true};
    }
    std::size_t k = i + 1;
    const bool closing = k < end && s_[k] == '/';
    if (closing) ++k;
    const std::size_t name_at = k;
    if (k >= end || !ascii_letter(s_[k])) return std::nullopt;
    while (k < end && (ascii_alnum(s_[k]) || s_[k] == '-')) ++k;
    const std::string_view name = s_.substr(name_at, k - name_at);
    const auto skip_blanks = [&] {
      // Reports whether it moved, because an attribute is accepted only after a blank.
      const std::size_t from = k;
      while (k < end && blank(s_[k])) ++k;
      return k > from;
    };
    // A closing tag takes no attributes: "</b >" ends here, "</b x>" is text.
    if (closing) {
      skip_blanks();
      if (k < end && s_[k] == '>') return Tag{k + 1, joins_words(name)};
      return std::nullopt;
    }
    for (;;) {
      const bool spaced = skip_blanks();
      if (k >= end) return std::nullopt;
      if (s_[k] == '>') return Tag{k + 1, joins_words(name)};
      if (s_[k] == '/')
        return k + 1 < end && s_[k + 1] == '>' ? std::optional<Tag>(Tag{k + 2, joins_words(name)}) : std::nullopt;
      // An attribute, after a blank: a name, then maybe "=" and a value.
      const char a = s_[k];
      if (!spaced || !(ascii_letter(a) || a == '_' || a == ':')) return std::nullopt;
      while (k < end && (ascii_alnum(s_[k]) || s_[k] == '_' || s_[k] == '.' || s_[k] == ':' || s_[k] == '-')) ++k;
      const std::size_t before_eq = k;
      skip_blanks();
      if (k < end && s_[k] == '=') {
        ++k;
        skip_blanks();
        if (k >= end) return std::nullopt;
        if (s_[k] == '"' || s_[k] == '\'') {
          // The search for the closing quote steps over any '>' inside the value, which therefore
          // does not end the tag.
          const std::size_t close = s_.find(s_[k], k + 1);
          if (close == std::string_view::npos || close >= end) return std::nullopt;
          k = close + 1;
        } else {
          const std::size_t from = k;
          while (k < end && !blank(s_[k]) && std::string_view("\"'=<>`").find(s_[k]) == std::string_view::npos) ++k;
          if (k == from) return std::nullopt;
        }
      } else {
        // Goes back over the blanks looked through for '='. In "<input disabled checked>" the next
        // pass must find the blank before "checked" again, or it would reject the tag.
        k = before_eq;
      }
    }
  }

  // A wikilink by the text it shows: its alias, else its target with a
  // heading or block written "page > heading".
  // `cog.svg#icon`, `a.png|200`: a target ending in a short extension.
  static bool names_file(std::string_view inner) {
    const std::string_view target = inner.substr(0, inner.find_first_of("#|^"));
    const std::size_t dot = target.rfind('.');
    // The count includes the dot, so an extension has one to five characters: "a.png" leaves 4 and
    // passes.
    if (dot == std::string_view::npos || target.size() - dot < 2 || target.size() - dot > 6) return false;
    for (const char c : target.substr(dot + 1))
      if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
  }

  // Both forms are emitted directly, without noting runs, so '*' or '_' in a page name or alias
  // stays. An alias starts after the bar, which also leaves out the backslash of a bar escaped as
  // "\|" in a table.
  void wikilink(std::size_t open, std::size_t close) {
    const std::string_view inner = s_.substr(open, close - open);
    const std::size_t bar = inner.find('|');
    if (bar != std::string_view::npos) {
      std::size_t from = open + bar + 1;
      std::size_t to = close;
      while (from < to && blank(s_[from])) ++from;
      while (to > from && blank(s_[to - 1])) --to;
      emit(s_.substr(from, to - from), from);
      return;
    }
    // Leading hashes go first, so "[[#Heading]]" reads "Heading" with no " > " before it.
    std::size_t from = open;
    while (from < close && s_[from] == '#') ++from;
    for (std::size_t k = from; k < close; ++k) {
      if (s_[k] == '#') {
        // The separator stands for the '#' at `k`; the hashes or caret after it are swallowed, so
        // "page#^id" reads "page > id".
        emit(" > ", k, true);
        while (k + 1 < close && (s_[k + 1] == '#' || s_[k + 1] == '^')) ++k;
      } else if (s_[k] != '\\') {
        emit(s_.substr(k, 1), k);
      }
    }
  }

  PlainLine finish() {
    std::vector<char> drop(out_.text.size(), 0);
    // A stack of indexes into `runs_` for the runs still waiting for a partner.
    std::vector<std::size_t> open;
    for (std::size_t r = 0; r < runs_.size(); ++r) {
      const Run& run = runs_[r];
      bool matched = false;
      if (run.closes) {
        // Looks from the innermost open run outwards for the same character and length. Cutting
        // the stack at the partner also discards what was opened in between, so pairs never cross:
        // "**a *b**" gives "a *b", its lone star kept.
        for (std::size_t k = open.size(); k-- > 0;) {
          const Run& o = runs_[open[k]];
          if (o.c == run.c && o.length == run.length) {
            std::fill_n(drop.begin() + static_cast<std::ptrdiff_t>(o.at), o.length, 1);
            std::fill_n(drop.begin() + static_cast<std::ptrdiff_t>(run.at), run.length, 1);
            open.resize(k);
            matched = true;
            break;
          }
        }
      }
      // Closing is tried first; a run that can do both, as the first star in "a*b*c", opens only
      // when nothing matched.
      if (!matched && run.opens) open.push_back(r);
    }
    PlainLine plain;
    plain.text.reserve(out_.text.size());
    // A gap is held back until a kept character follows, which trims both ends. It takes the
    // offset of its first blank: "  a \t b" becomes "a b" with offsets 2, 3, 6.
    bool pending = false;
    std::uint32_t pending_from = 0;
    for (std::size_t k = 0; k < out_.text.size(); ++k) {
      if (drop[k]) continue;
      const char c = out_.text[k];
      if (blank(c) || c == '\n') {
        if (!pending) pending_from = out_.from[k];
        pending = true;
        continue;
      }
      if (pending && !plain.text.empty()) {
        plain.text += ' ';
        plain.from.push_back(pending_from);
      }
      pending = false;
      plain.text += c;
      plain.from.push_back(out_.from[k]);
    }
    return plain;
  }

  std::string_view s_;
  PlainLine out_;
  std::vector<Run> runs_;
};

}  // namespace

PlainLine plain_line(std::string_view line) { return Cleaner(line).run(); }

std::optional<std::string> plain_snippet(std::string_view text, std::size_t offset, std::size_t match_length,
                                         std::size_t context) {
  // A context of at least 1 also keeps `end` above 0 for a line with text, which reading t[end -
  // 1] below relies on.
  if (context == 0 || offset > text.size()) return std::nullopt;
  // Searching from offset - 1 makes a line feed at `offset` belong to the line it ends. At 0 the
  // subtraction would wrap round, hence the separate case.
  const std::size_t before = offset == 0 ? std::string_view::npos : text.rfind('\n', offset - 1);
  const std::size_t line_start = before == std::string_view::npos ? 0 : before + 1;
  std::size_t line_end = text.find('\n', offset);
  if (line_end == std::string_view::npos) line_end = text.size();
  const PlainLine plain = plain_line(text.substr(line_start, line_end - line_start));
  const std::string& t = plain.text;
  const std::size_t rel = offset - line_start;
  // Maps a source offset to the first plain byte that came from there or later, so a position
  // inside dropped marks moves on to the next kept byte, or to the end of the text.
  const auto first_at = [&](std::size_t source) {
    return static_cast<std::size_t>(std::lower_bound(plain.from.begin(), plain.from.end(), source) -
                                    plain.from.begin());
  };
  // For "bold" in "see **bold** now", `rel` is 6 and the match ends at 10; the plain text "see
  // bold now" gives p = 4 and q = 8. A match running past the line stops at the end of the plain
  // text.
  const std::size_t p = first_at(rel);
  const std::size_t q = std::max(p, first_at(rel + match_length));
  std::size_t start = p > context ? p - context : 0;
  while (start > 0 && text::is_continuation(t[start])) --start;
  std::size_t end = std::min(t.size(), q + context);
  while (end < t.size() && text::is_continuation(t[end])) ++end;
  // A word cut at an edge goes when the window holds a blank to cut at.
  if (start > 0 && t[start - 1] != ' ' && t[start] != ' ') {
    // The cut word goes only if a blank lies before the match, so the match itself is never
    // trimmed. With the example above and a context of 2, the window [2, 10) shrinks to [4, 8),
    // "bold".
    const std::size_t space = t.find(' ', start);
    if (space != std::string::npos && space < p) start = space + 1;
  }
  if (end < t.size() && t[end - 1] != ' ' && t[end] != ' ') {
    const std::size_t space = t.rfind(' ', end - 1);
    if (space != std::string::npos && space >= q && space > start) end = space;
  }
  while (start < end && t[start] == ' ') ++start;
  while (end > start && t[end - 1] == ' ') --end;
  // A line with nothing to show, such as a table's delimiter row, gives an empty string here, not
  // nullopt.
  return t.substr(start, end - start);
}

}  // namespace skav::search_index
