// Lexer: template source to the tokens the parser reads.
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/text/utf8.hpp"
#include "template/lexer.hpp"

namespace skav::templating {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_name_start(char c) { return ascii_letter(c) || c == '_'; }

std::string_view rstrip(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}
std::string_view lstrip(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return s;
}

// Walks the source once. run() finds the next opener, emits the text before it and sends the tag
// down one of three paths: comments are skipped in place, raw blocks go to try_raw(), the rest to
// tag(). line_ moves along with the position, so code that skips source must count its line
// breaks. lstrip_next_ carries a closing `-` over to the text that follows. Tokens hold views into
// the source, which must outlive them, and one object serves one run().
class Lexer {
 public:
  Lexer(std::string_view name, std::string_view src) : name_(name), src_(src) {}

  TResult<std::vector<Tok>> run() {
    std::size_t pos = 0;
    while (pos < src_.size()) {
      std::size_t open = find_open(pos);
      std::string_view text = src_.substr(pos, open - pos);
      if (open == src_.size()) {
        emit_text(text, false);
        break;
      }
      // In range, as find_open() accepts a brace only with a character behind it; open + 2 may be
      // the end of the source and is checked.
      char kind = src_[open + 1];
      bool minus = open + 2 < src_.size() && src_[open + 2] == '-';
      // Goes out before the tag is read: a `-` in the opener strips the end of this text, and
      // line_ must reach the opener first.
      emit_text(text, minus);
      // Steps over the opener and one `-` or `+`; the `+` strips nothing. For `{%- if` with open
      // at 10, body is 13.
      std::size_t body = open + 2 + (minus || (open + 2 < src_.size() && src_[open + 2] == '+') ? 1 : 0);
      if (kind == '#') {
        std::size_t close = src_.find("#}", body);
        if (close == std::string_view::npos) return syntax(name_, line_, "missing end of comment tag");
        // One dash cannot mark both ends: in `{#-#}` close equals body, so it counts for the
        // opener alone.
        lstrip_next_ = close > body && src_[close - 1] == '-';
        count_lines(src_.substr(open, close + 2 - open));
        pos = close + 2;
        continue;
      }
      if (kind == '%') {
        // 0 means an ordinary tag with no state changed, so tag() can start again at body.
        auto raw = try_raw(open, body);
        if (!raw) return tl::unexpected(raw.error());
        if (*raw) {
          pos = *raw;
          continue;
        }
      }
      auto end = tag(kind == '{' ? T::VarBegin : T::BlockBegin, body);
      if (!end) return tl::unexpected(end.error());
      pos = *end;
    }
    toks_.push_back(Tok{T::Eof, line_, {}, {}});
    // Without the move a member, unlike a local, would be copied into the result.
    return std::move(toks_);
  }

 private:
  // Gives the source size when no tag is left, so a stray `{` stays text. In `{ {{` the first
  // brace is passed over and the result is 2.
  std::size_t find_open(std::size_t pos) const {
    while (true) {
      std::size_t p = src_.find('{', pos);
      if (p == std::string_view::npos || p + 1 >= src_.size()) return src_.size();
      char c = src_[p + 1];
      if (c == '{' || c == '%' || c == '#') return p;
      pos = p + 1;
    }
  }

  void count_lines(std::string_view s) {
    for (char c : s)
      if (c == '\n') ++line_;
  }

  void emit_text(std::string_view text, bool strip_end) {
    std::uint32_t line = line_;
    count_lines(text);
    if (lstrip_next_) {
      std::string_view t = lstrip(text);
      for (char c : text.substr(0, text.size() - t.size()))
        if (c == '\n') ++line;
      text = t;
      lstrip_next_ = false;
    }
    if (strip_end) text = rstrip(text);
    if (!text.empty()) toks_.push_back(Tok{T::Text, line, text, {}});
  }

  // `{% raw %}...{% endraw %}`: the content is text. Returns where the
  // source goes on, or 0 when the tag is not raw.
  TResult<std::size_t> try_raw(std::size_t open, std::size_t body) {
    std::size_t p = body;
    while (p < src_.size() && is_space(src_[p])) ++p;
    // A prefix match is enough: for `rawx` or `raw x` the `%}` test below fails and the tag is
    // handled as an ordinary one.
    if (src_.compare(p, 3, "raw") != 0) return 0;
    p += 3;
    while (p < src_.size() && is_space(src_[p])) ++p;
    bool minus = p < src_.size() && src_[p] == '-';
    if (minus) ++p;
    if (src_.compare(p, 2, "%}") != 0) return 0;
    std::size_t content = p + 2;
    std::size_t q = content;
    while (true) {
      q = src_.find("{%", q);
      if (q == std::string_view::npos) {
        // The search ran to the end, so the error names the last line of the source.
        count_lines(src_.substr(open));
        return syntax(name_, line_, "missing end of raw directive");
      }
      std::size_t r = q + 2;
      bool end_minus = r < src_.size() && src_[r] == '-';
      if (end_minus) ++r;
      while (r < src_.size() && is_space(src_[r])) ++r;
      // A `{%` that does not open a complete endraw tag is content, and the search resumes behind
      // it.
      if (src_.compare(r, 6, "endraw") == 0) {
        r += 6;
        while (r < src_.size() && is_space(src_[r])) ++r;
        bool close_minus = r < src_.size() && src_[r] == '-';
        if (close_minus) ++r;
        if (src_.compare(r, 2, "%}") == 0) {
          // The order matters: the raw tag's lines are counted first so that the text gets the
          // right line, emit_text() then uses and clears the opening strip flag, and the flag for
          // what follows endraw is set last.
          count_lines(src_.substr(open, content - open));
          std::string_view text = src_.substr(content, q - content);
          lstrip_next_ = minus;
          emit_text(text, end_minus);
          count_lines(src_.substr(q, r + 2 - q));
          lstrip_next_ = close_minus;
          return r + 2;
        }
      }
      q += 2;
    }
  }

  TResult<std::size_t> tag(T begin, std::size_t p) {
    toks_.push_back(Tok{begin, line_, {}, {}});
    int depth = 0;
    bool var = begin == T::VarBegin;
    while (true) {
      while (p < src_.size() && is_space(src_[p])) {
        if (src_[p] == '\n') ++line_;
        ++p;
      }
      if (p >= src_.size()) return syntax(name_, line_, "unexpected end of template, the tag is not closed");
      std::string_view rest = src_.substr(p);
      // A closer counts only outside brackets. In `{{ {'a': {'b': 1}} }}` depth is 2 at the first
      // `}}`, which closes two dicts; the second ends the tag.
      if (depth == 0) {
        std::string_view close = var ? "}}" : "%}";
        bool minus = rest.size() > 2 && rest[0] == '-' && rest.substr(1, 2) == close;
        if (minus || rest.substr(0, 2) == close) {
          toks_.push_back(Tok{var ? T::VarEnd : T::BlockEnd, line_, {}, {}});
          lstrip_next_ = minus;
          return p + (minus ? 3 : 2);
        }
      }
      char c = rest[0];
      if (is_name_start(c)) {
        std::size_t n = 1;
        while (n < rest.size() && (is_name_start(rest[n]) || ascii_digit(rest[n]))) ++n;
        toks_.push_back(Tok{T::Name, line_, rest.substr(0, n), {}});
        p += n;
        continue;
      }
      // Digits after a `.` are an index: `x.0.1` must give 0, `.` and 1, not the float 0.1.
      bool after_dot = !toks_.empty() && toks_.back().t == T::Op && toks_.back().s == ".";
      if (ascii_digit(c)) {
        auto n = number(rest, after_dot);
        if (!n) return tl::unexpected(n.error());
        p += *n;
        continue;
      }
      if (c == '\'' || c == '"') {
        auto n = string(rest);
        if (!n) return tl::unexpected(n.error());
        p += *n;
        continue;
      }
      static constexpr std::string_view two[] = {"//", "**", "==", "!=", "<=", ">="};
      std::size_t len = 0;
      for (auto op : two)
        if (rest.substr(0, 2) == op) len = 2;
      // strchr() also finds the terminating zero, so a NUL in the source is excluded by hand and
      // reaches the error below.
      if (!len && std::strchr("+-*/%~<>=()[]{},.:|", c) && c != 0) len = 1;
      if (!len) return syntax(name_, line_, fmt::format("unexpected character '{}'", c));
      if (c == '(' || c == '[' || c == '{') ++depth;
      if ((c == ')' || c == ']' || c == '}') && depth > 0) --depth;
      toks_.push_back(Tok{T::Op, line_, rest.substr(0, len), {}});
      p += len;
    }
  }

  // Gathers the digits without `_` while n walks the source, so the returned length covers the
  // separators: `1_000` gives the value 1000 and length 5.
  TResult<std::size_t> number(std::string_view s, bool after_dot) {
    std::size_t n = 0;
    std::string digits;
    auto run = [&] {
      while (n < s.size() && (ascii_digit(s[n]) || (s[n] == '_' && n + 1 < s.size() && ascii_digit(s[n + 1])))) {
        if (s[n] != '_') digits += s[n];
        ++n;
      }
    };
    run();
    bool is_float = false;
    if (!after_dot && n + 1 < s.size() && s[n] == '.' && ascii_digit(s[n + 1])) {
      is_float = true;
      digits += s[n++];
      run();
    }
    if (!after_dot && n < s.size() && (s[n] == 'e' || s[n] == 'E')) {
      // An exponent needs a digit: `2e` gives the number 2 and leaves `e` to become a name.
      std::size_t m = n + 1;
      if (m < s.size() && (s[m] == '+' || s[m] == '-')) ++m;
      if (m < s.size() && ascii_digit(s[m])) {
        is_float = true;
        digits += 'e';
        if (s[n + 1] == '-') digits += '-';
        n = m;
        run();
      }
    }
    Tok t{is_float ? T::Float : T::Int, line_, s.substr(0, n), {}};
    if (is_float) {
      t.f = std::strtod(digits.c_str(), nullptr);
    } else {
      // An integer that does not fit 64 bits turns into a Float: 9223372036854775808 is one too
      // large for t.i and is read again by strtod().
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), t.i);
      if (r.ec != std::errc()) {
        t.t = T::Float;
        t.f = std::strtod(digits.c_str(), nullptr);
      }
    }
    toks_.push_back(std::move(t));
    return n;
  }

  // Decodes the string whose opening quote is s[0] and returns its length with both quotes. The
  // token carries the line where the string starts, though line_ moves on inside it.
  TResult<std::size_t> string(std::string_view s) {
    char q = s[0];
    std::string out;
    std::size_t n = 1;
    std::uint32_t start = line_;
    while (true) {
      if (n >= s.size()) return syntax(name_, start, "unterminated string");
      char c = s[n];
      if (c == q) break;
      if (c == '\n') ++line_;
      if (c != '\\' || n + 1 >= s.size()) {
        out += c;
        ++n;
        continue;
      }
      char e = s[n + 1];
      n += 2;
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '\\': out += '\\'; break;
        case '\'': out += '\''; break;
        case '"': out += '"'; break;
        // A backslash before a line break joins the lines: the break is dropped from the string
        // but still counted.
        case '\n': ++line_; break;
        case 'x':
        case 'u':
        case 'U': {
          std::size_t len = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          std::uint32_t cp = 0;
          // The end pointer falls short when a digit is not hex, as in `\x4g`. Eight digits fill
          // 32 bits exactly, so cp cannot overflow.
          if (n + len > s.size() || std::from_chars(s.data() + n, s.data() + n + len, cp, 16).ptr != s.data() + n + len)
            return syntax(name_, line_, "invalid escape in string");
          text::append_utf8(out, static_cast<char32_t>(cp));
          n += len;
          break;
        }
        // An unknown escape keeps its backslash, so `\d` stays two characters.
        default: out += '\\'; out += e;
      }
    }
    Tok t{T::String, start, s.substr(0, n + 1), std::move(out)};
    toks_.push_back(std::move(t));
    return n + 1;
  }

  std::string_view name_;
  std::string_view src_;
  std::uint32_t line_ = 1;
  bool lstrip_next_ = false;
  std::vector<Tok> toks_;
};

}  // namespace

TResult<std::vector<Tok>> lex(std::string_view name, std::string_view src) { return Lexer(name, src).run(); }

}  // namespace skav::templating
