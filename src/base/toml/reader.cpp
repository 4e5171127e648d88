/*
 * Reads TOML text into a tree of values in one forward pass, without a separate token stage. One
 * cursor moves through the text: document() takes it line by line, a header chooses the table that
 * the following keys go into, and value() recurses through arrays and inline tables. Tables carry
 * the origin they were made by, which decides whether a later header or dotted key may extend
 * them. A parsing step that fails records an error and returns false, and the first error ends the
 * run. Spans are byte offsets into the whole text, so they fit the copy kept in the document or
 * the error.
 */
#include "base/toml/reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/text/utf8.hpp"

namespace skav::toml {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool is_ws(char c) { return c == ' ' || c == '\t'; }
bool is_bare(char c) { return ascii_alnum(c) || c == '_' || c == '-'; }
// Covers what numbers, dates and times are made of, but not the space allowed between a date and a
// time; scalar_token() handles that one itself.
bool is_token_char(char c) { return is_bare(c) || c == '+' || c == '.' || c == ':'; }
// Tab is let through, but line feed and carriage return count as control characters, so callers
// must test for line breaks before they call this.
bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '.';
    out += parts[i];
  }
  return out;
}

std::string duplicate_key(std::string_view key, const std::vector<std::string>& table) {
  if (table.empty()) return fmt::format("duplicate key `{}` in document root", key);
  return fmt::format("duplicate key `{}` in table `{}`", key, join(table));
}

// `text` is the key after unescaping, while `span` covers it as written, quotes included.
struct KeyPart {
  std::string text;
  Span span;
};
using Keys = std::vector<KeyPart>;

// --- dates and times -------------------------------------------------------

bool digits_at(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // `out` is written only on success, so a failed read leaves the caller's variable as it was.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!ascii_digit(s[pos + i])) return false;
    v = v * 10 + (s[pos + i] - '0');
  }
  out = v;
  return true;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in(int y, int m) {
  // `m` must already be 1..12, since it indexes the table; read_date() checks the month first and
  // relies on the short circuit.
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// "YYYY-MM-DD" at pos.
bool read_date(std::string_view s, std::size_t& pos, std::string& out) {
  int y, m, d;
  if (!digits_at(s, pos, 4, y) || pos + 4 >= s.size() || s[pos + 4] != '-' || !digits_at(s, pos + 5, 2, m) ||
      pos + 7 >= s.size() || s[pos + 7] != '-' || !digits_at(s, pos + 8, 2, d)) {
    return false;
  }
  if (m < 1 || m > 12 || d < 1 || d > days_in(y, m)) return false;
  out.append(s.substr(pos, 10));
  pos += 10;
  return true;
}

// "HH:MM:SS" with an optional fraction at pos.
bool read_time(std::string_view s, std::size_t& pos, std::string& out) {
  int h, mi, se;
  if (!digits_at(s, pos, 2, h) || pos + 2 >= s.size() || s[pos + 2] != ':' || !digits_at(s, pos + 3, 2, mi) ||
      pos + 5 >= s.size() || s[pos + 5] != ':' || !digits_at(s, pos + 6, 2, se)) {
    return false;
  }
  // A leap second (60) is allowed, as RFC 3339 allows it.
  if (h > 23 || mi > 59 || se > 60) return false;
  // Copied only once the ranges hold. `pos` then stands after the seconds, where a fraction may
  // follow.
  out.append(s.substr(pos, 8));
  pos += 8;
  if (pos < s.size() && s[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < s.size() && ascii_digit(s[pos])) ++pos;
    if (pos == start) return false;
    // The fraction is cut to nine digits first and stripped of zeros second: ".1200000009" becomes
    // ".12". The other order would leave "120000000". `pos` has already passed the surplus digits,
    // so they are dropped without an error.
    std::string_view frac = s.substr(start, std::min<std::size_t>(pos - start, 9));
    while (!frac.empty() && frac.back() == '0') frac.remove_suffix(1);
    if (!frac.empty()) {
      out += '.';
      out.append(frac);
    }
  }
  return true;
}

bool read_offset(std::string_view s, std::size_t& pos, std::string& out) {
  if (pos >= s.size()) return false;
  char c = s[pos];
  if (c == 'Z' || c == 'z') {
    // A lower-case "z" is stored as "Z", so equal offsets written in either case give the same
    // text.
    out += 'Z';
    ++pos;
    return true;
  }
  if (c != '+' && c != '-') return false;
  int h, m;
  if (!digits_at(s, pos + 1, 2, h) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits_at(s, pos + 4, 2, m)) {
    return false;
  }
  if (h > 23 || m > 59) return false;
  out.append(s.substr(pos, 6));
  pos += 6;
  return true;
}

std::optional<Datetime> read_datetime(std::string_view s) {
  Datetime dt;
  std::size_t pos = 0;
  // A colon in third place tells a time from a date. Each branch must use up the whole token,
  // which is why "07:32:00Z", a time with an offset but no date, is refused.
  if (s.size() >= 3 && s[2] == ':') {
    if (!read_time(s, pos, dt.text) || pos != s.size()) return std::nullopt;
    dt.kind = DatetimeKind::LocalTime;
    return dt;
  }
  if (!read_date(s, pos, dt.text)) return std::nullopt;
  if (pos == s.size()) {
    dt.kind = DatetimeKind::LocalDate;
    return dt;
  }
  char sep = s[pos];
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  ++pos;
  // The separator is normalised whatever was written: "1979-05-27 07:32:00.500z" is stored as
  // "1979-05-27T07:32:00.5Z".
  dt.text += 'T';
  if (!read_time(s, pos, dt.text)) return std::nullopt;
  if (pos == s.size()) {
    dt.kind = DatetimeKind::LocalDateTime;
    return dt;
  }
  if (!read_offset(s, pos, dt.text) || pos != s.size()) return std::nullopt;
  dt.kind = DatetimeKind::OffsetDateTime;
  return dt;
}

// --- numbers -----------------------------------------------------------------

// Above every radix for a byte that is no digit.
int digit_value(char c) {
  const int d = hex_digit_value(c);
  return d < 0 ? 99 : d;
}

// Digits of `radix` with single underscores between digits, from pos;
// appends the digits without underscores. False when there is no digit or
// an underscore is misplaced.
bool scan_digits(std::string_view s, std::size_t& pos, int radix, std::string& out) {
  std::size_t start = pos;
  bool last_digit = false;
  while (pos < s.size()) {
    char c = s[pos];
    if (c == '_') {
      // An underscore needs a digit on both sides, so "_1", "1_" and "1__0" fail. The look ahead
      // uses the same radix: "0b1_2" fails here.
      if (!last_digit || pos + 1 >= s.size() || digit_value(s[pos + 1]) >= radix) return false;
      last_digit = false;
    } else if (digit_value(c) < radix) {
      out += c;
      last_digit = true;
    } else {
      // A foreign character ends the run without an error; the caller decides whether what follows
      // is allowed.
      break;
    }
    ++pos;
  }
  return pos > start;
}

enum class NumberFault { None, Invalid, OutOfRange, FloatOutOfRange };

struct Number {
  bool is_float = false;
  std::int64_t i = 0;
  double f = 0;
};

// Reads a whole token as an integer or a float. Characters left over make it invalid, and the
// fault tells the caller which message to give; `out` is meaningful only with None.
NumberFault read_number(std::string_view s, Number& out) {
  std::size_t pos = 0;
  bool negative = false;
  bool sign = false;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    negative = s[pos] == '-';
    sign = true;
    ++pos;
  }
  std::string_view rest = s.substr(pos);
  if (rest == "inf" || rest == "nan") {
    out.is_float = true;
    out.f = rest == "inf" ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
    if (negative) out.f = -out.f;
    return NumberFault::None;
  }
  if (rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'o' || rest[1] == 'b')) {
    // The prefixed forms take no sign, so "-0x1" and "+0b1" are invalid.
    if (sign) return NumberFault::Invalid;
    int radix = rest[1] == 'x' ? 16 : rest[1] == 'o' ? 8 : 2;
    std::size_t p = 2;
    std::string digits;
    if (!scan_digits(rest, p, radix, digits) || p != rest.size()) return NumberFault::Invalid;
    std::uint64_t v = 0;
    for (char c : digits) {
      auto d = static_cast<std::uint64_t>(digit_value(c));
      // Tested before multiplying, so `v` cannot wrap. With sixteen hex digits "F", `v` is
      // 0x0FFFFFFFFFFFFFFF after fifteen of them and the bound is 0x07FFFFFFFFFFFFFF, so the last
      // one is refused; 0x7FFFFFFFFFFFFFFF just fits.
      if (v > (static_cast<std::uint64_t>(INT64_MAX) - d) / static_cast<std::uint64_t>(radix)) {
        return NumberFault::OutOfRange;
      }
      v = v * static_cast<std::uint64_t>(radix) + d;
    }
    out.i = static_cast<std::int64_t>(v);
    return NumberFault::None;
  }
  // Collects the number as std::from_chars accepts it: no underscores and no leading "+", which
  // that function rejects. A "+" in the exponent is accepted and is kept.
  std::string clean;
  if (negative) clean += '-';
  std::size_t p = 0;
  std::string int_digits;
  if (!scan_digits(rest, p, 10, int_digits)) return NumberFault::Invalid;
  // Leading zeros are refused after underscores are gone, so "0_1" fails like "01", while "0" and
  // "0.5" pass. Exponent digits have no such rule.
  if (int_digits.size() > 1 && int_digits[0] == '0') return NumberFault::Invalid;
  clean += int_digits;
  bool is_float = false;
  int exponent = 0;
  if (p < rest.size() && rest[p] == '.') {
    ++p;
    std::string frac;
    if (!scan_digits(rest, p, 10, frac)) return NumberFault::Invalid;
    clean += '.';
    clean += frac;
    is_float = true;
  }
  if (p < rest.size() && (rest[p] == 'e' || rest[p] == 'E')) {
    ++p;
    clean += 'e';
    bool exp_negative = false;
    if (p < rest.size() && (rest[p] == '+' || rest[p] == '-')) {
      exp_negative = rest[p] == '-';
      clean += rest[p++];
    }
    std::string exp;
    if (!scan_digits(rest, p, 10, exp)) return NumberFault::Invalid;
    clean += exp;
    for (char c : exp) {
      // Capped so that a very long exponent cannot overflow the int. The value itself comes from
      // `clean`; this number only helps to tell too large from too small below.
      exponent = std::min(exponent * 10 + (c - '0'), 100000);
    }
    if (exp_negative) exponent = -exponent;
    is_float = true;
  }
  if (p != rest.size()) return NumberFault::Invalid;
  if (!is_float) {
    std::uint64_t v = 0;
    for (char c : int_digits) {
      auto d = static_cast<std::uint64_t>(c - '0');
      if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return NumberFault::OutOfRange;
      v = v * 10 + d;
    }
    // The negative side reaches one further, so -9223372036854775808 can be read although its
    // magnitude does not fit a positive int64.
    std::uint64_t limit = static_cast<std::uint64_t>(INT64_MAX) + (negative ? 1 : 0);
    if (v > limit) return NumberFault::OutOfRange;
    // Negating in unsigned arithmetic avoids the overflow that negating the smallest int64 would
    // cause.
    out.i = negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
    return NumberFault::None;
  }
  out.is_float = true;
  double d = 0;
  auto r = std::from_chars(clean.data(), clean.data() + clean.size(), d);
  // from_chars gives this same error for both ends of the range and leaves `d` alone, so the
  // magnitude is estimated from exponent and integer digits: "1e400" gives 400 + 1 > 0 and is
  // refused, "1e-400" gives -399 and reads as zero.
  if (r.ec == std::errc::result_out_of_range) {
    // Too small a magnitude reads as zero; too large a one is refused
    // rather than turned into infinity.
    bool huge = int_digits != "0" ? exponent + static_cast<int>(int_digits.size()) > 0 : exponent > 0;
    if (huge) return NumberFault::FloatOutOfRange;
    d = negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || r.ptr != clean.data() + clean.size()) {
    return NumberFault::Invalid;
  }
  out.f = d;
  return NumberFault::None;
}

// --- the parser ----------------------------------------------------------------

class Parser {
 public:
  // Keeps a view, so the text must outlive the parser. Strings and keys are copied out, so the
  // resulting tree does not depend on it.
  explicit Parser(std::string_view text) : t_(text) {}

  // Meant to be called once per parser: the cursor is not rewound, and root_ and current_ point
  // into the local `root`, so they are stale after the return.
  Result<Value> run() {
    // Checking the encoding once up front lets the string readers copy bytes of 0x80 and above one
    // by one and still produce valid UTF-8.
    std::size_t bad = text::first_invalid_utf8(t_);
    if (bad != std::string_view::npos) {
      fail("invalid UTF-8", {bad, bad + 1});
      return tl::unexpected(std::move(*err_));
    }
    // The mark is skipped but still counts in offsets, so spans stay true to the text as given.
    if (t_.substr(0, kBom.size()) == kBom) p_ = kBom.size();
    Value root{Table(Origin::Root)};
    root.set_span(Span{p_, p_});
    root_ = &root.as_table();
    current_ = root_;
    if (!document()) return tl::unexpected(std::move(*err_));
    return root;
  }

 private:
  // --- low level ---

  bool eof() const { return p_ >= t_.size(); }
  // Past the end this gives '\0', which a real NUL byte in the text gives too; where the
  // difference matters, the code asks eof().
  char peek(std::size_t k = 0) const { return p_ + k < t_.size() ? t_[p_ + k] : '\0'; }
  bool at(std::string_view s) const { return t_.substr(p_, s.size()) == s; }

  std::size_t char_length(std::size_t at) const { return at < t_.size() ? text::decode_at(t_, at).length : 0; }

  std::string found_here() const {
    if (eof()) return "end of input";
    unsigned char c = static_cast<unsigned char>(t_[p_]);
    if (c == '\n' || c == '\r') return "a newline";
    if (c < 0x20 || c == 0x7f) return fmt::format("U+{:04X}", c);
    return fmt::format("`{}`", t_.substr(p_, char_length(p_)));
  }

  // Keeps the first error and returns false, so that callers can pass the result straight up.
  // run() dereferences err_ when document() fails, so a parsing step may return false only after
  // an error was recorded. newline() and closing() are different: their false is a plain answer.
  bool fail(std::string message, Span span) {
    if (!err_) err_ = ReadError(std::move(message), span);
    return false;
  }
  bool fail_here(std::string message) {
    // The span is at least one byte long, also at the end of input, where it reaches one past the
    // text.
    return fail(std::move(message), {p_, p_ + std::max<std::size_t>(1, char_length(p_))});
  }
  bool expected(std::string_view what) { return fail_here(fmt::format("expected {}, found {}", what, found_here())); }

  void skip_ws() {
    while (!eof() && is_ws(t_[p_])) ++p_;
  }

  // Accepts "\n" and "\r\n". A lone "\r" is left unread, and callers that find it report it with
  // bare_cr().
  bool newline() {
    if (peek() == '\n') {
      ++p_;
      return true;
    }
    if (peek() == '\r' && peek(1) == '\n') {
      p_ += 2;
      return true;
    }
    return false;
  }

  bool bare_cr() { return fail_here("a carriage return must be followed by a line feed"); }

  // At '#': up to the end of the line.
  bool comment() {
    ++p_;
    while (!eof()) {
      unsigned char c = static_cast<unsigned char>(t_[p_]);
      // The line break stays unread for line_end() or skip_blank(). A lone carriage return does
      // not stop here and is refused as a control character.
      if (c == '\n' || (c == '\r' && peek(1) == '\n')) break;
      if (is_control(c)) {
        return fail_here(fmt::format("control character U+{:04X} is not allowed in a comment", c));
      }
      ++p_;
    }
    return true;
  }

  // White space, an optional comment, then a newline or the end.
  bool line_end() {
    skip_ws();
    if (peek() == '#' && !comment()) return false;
    if (eof() || newline()) return true;
    if (peek() == '\r') return bare_cr();
    return expected("a newline");
  }

  // Inside arrays: white space, comments and newlines.
  bool skip_blank() {
    // Leaves the cursor on the first character that is not blank, or at the end of the text; the
    // caller has to tell these apart.
    for (;;) {
      skip_ws();
      if (peek() == '#') {
        if (!comment()) return false;
      } else if (!newline()) {
        if (peek() == '\r') return bare_cr();
        return true;
      }
    }
  }

  // --- document ---

  bool document() {
    // One turn handles a blank line, a comment, a header or a key with its value. The last three
    // must be followed by line_end(), so two keys on one line are an error.
    while (!eof()) {
      skip_ws();
      if (eof()) break;
      char c = peek();
      if (c == '#') {
        if (!comment() || !line_end()) return false;
      } else if (c == '\n' || c == '\r') {
        if (!newline()) return bare_cr();
      } else if (c == '[') {
        if (!header() || !line_end()) return false;
      } else {
        if (!keyval(*current_, current_path_) || !line_end()) return false;
      }
    }
    return true;
  }

  // The value is parsed in full before it is inserted, so an error inside it is reported ahead of
  // a duplicate key.
  bool keyval(Table& table, const std::vector<std::string>& path) {
    Keys keys;
    if (!key(keys)) return false;
    if (peek() != '=') return expected("`=` after the key");
    ++p_;
    skip_ws();
    // Depth counts the table's path plus this key: under [a.b], the value of c.d is at depth 4.
    // The check stands before value() because arrays and inline tables recurse from this depth,
    // and the limit bounds the stack they use.
    std::size_t depth = path.size() + keys.size();
    if (depth > kMaxDepth) return fail(depth_message(), keys.back().span);
    Value v;
    if (!value(v, depth, path, keys)) return false;
    return insert_keyval(table, path, keys, std::move(v));
  }

  static std::string depth_message() { return fmt::format("nesting deeper than {} levels", kMaxDepth); }

  // A dotted key; leaves the white space after it consumed.
  bool key(Keys& out) {
    // One turn reads one part. Quoted parts use the single-line string readers, and bare parts may
    // be all digits, so "1.2" is a key of two parts.
    for (;;) {
      KeyPart part;
      std::size_t start = p_;
      char c = peek();
      if (c == '"') {
        if (!basic_string(part.text)) return false;
      } else if (c == '\'') {
        if (!literal_string(part.text)) return false;
      } else if (is_bare(c)) {
        while (!eof() && is_bare(t_[p_])) ++p_;
        part.text = std::string(t_.substr(start, p_ - start));
      } else {
        return expected("a key");
      }
      part.span = {start, p_};
      out.push_back(std::move(part));
      // Checked while parts are still being collected, so an overlong key stops early. It is also
      // what bounds the path of a header, which has no depth check of its own.
      if (out.size() > kMaxDepth) return fail(depth_message(), out.back().span);
      skip_ws();
      if (peek() != '.') return true;
      ++p_;
      skip_ws();
    }
  }

  // The path `base` followed by the first `count` parts, used to name the table in duplicate-key
  // messages.
  static std::vector<std::string> with_keys(const std::vector<std::string>& base, const Keys& keys, std::size_t count) {
    std::vector<std::string> out = base;
    for (std::size_t i = 0; i < count; ++i) out.push_back(keys[i].text);
    return out;
  }

  bool extend_error(const Keys& keys, std::size_t i, const Value& v) {
    std::vector<std::string> parts;
    for (std::size_t k = 0; k <= i; ++k) parts.push_back(keys[k].text);
    return fail(fmt::format("dotted key `{}` attempted to extend non-table type ({})", join(parts), type_name(v)),
                keys[i].span);
  }

  // Puts `v` under the dotted key `keys` of `table`, whose own path is `path`.
  bool insert_keyval(Table& table, const std::vector<std::string>& path, const Keys& keys, Value v) {
    // Walks all parts but the last, making missing tables on the way. The origin of an existing
    // one decides: a table made by dotted keys may grow, one made by headers is closed to dotted
    // keys, and an inline table is treated like any non-table.
    Table* cur = &table;
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
      const KeyPart& part = keys[i];
      Value* existing = cur->find(part.text);
      if (!existing) {
        cur->insert(part.text, Value(Table(Origin::Dotted)), part.span);
        existing = cur->find(part.text);
      } else if (existing->is_table() && existing->as_table().origin() == Origin::Dotted) {
        // Dotted keys may go on filling a table that dotted keys made.
      } else if (existing->is_table() && existing->as_table().origin() != Origin::Inline) {
        // With [a.b] first and then b.y = 2 under [a], `b` belongs to a header, so this reports a
        // duplicate key `b` in table `a`.
        return fail(duplicate_key(part.text, with_keys(path, keys, i)), part.span);
      } else {
        return extend_error(keys, i, *existing);
      }
      cur = &existing->as_table();
    }
    const KeyPart& last = keys.back();
    // A refused insert means that the key is already there; the first value stays.
    if (!cur->insert(last.text, std::move(v), last.span)) {
      return fail(duplicate_key(last.text, with_keys(path, keys, keys.size() - 1)), last.span);
    }
    return true;
  }

  bool header() {
    std::size_t start = p_;
    bool array = at("[[");
    p_ += array ? 2 : 1;
    skip_ws();
    Keys keys;
    if (!key(keys)) return false;
    if (array) {
      if (!at("]]")) return expected("`]]` to close the header");
      p_ += 2;
    } else {
      if (peek() != ']') return expected("`]` to close the header");
      ++p_;
    }
    Span span{start, p_};
    // Headers name their full path, so the walk starts at the root and not at the current table.
    Table* cur = root_;
    std::vector<std::string> path;
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
      const KeyPart& part = keys[i];
      Value* existing = cur->find(part.text);
      if (!existing) {
        cur->insert(part.text, Value(Table(Origin::Implicit)), part.span);
        existing = cur->find(part.text);
        cur = &existing->as_table();
      } else if (existing->is_table() && existing->as_table().origin() != Origin::Inline) {
        cur = &existing->as_table();
      } else if (existing->is_array() && existing->as_array().of_tables()) {
        // Below an array of tables a header means its latest element: after two [[a]], [a.b] lands
        // in the second. back() is valid because the array is created and given its first element
        // in the same call.
        cur = &existing->as_array().items().back().as_table();
      } else {
        return extend_error(keys, i, *existing);
      }
      path.push_back(part.text);
    }
    const KeyPart& last = keys.back();
    Value* existing = cur->find(last.text);
    if (array) {
      if (!existing) {
        Array a;
        a.set_of_tables(true);
        Value av{std::move(a)};
        av.set_span(span);
        cur->insert(last.text, std::move(av), last.span);
        existing = cur->find(last.text);
      } else if (!existing->is_array() || !existing->as_array().of_tables()) {
        // An array written as a value is not marked as one of tables by array(), so a = []
        // followed by [[a]] ends here.
        return fail(duplicate_key(last.text, path), last.span);
      }
      Value element{Table(Origin::ArrayElement)};
      element.set_span(span);
      auto& items = existing->as_array().items();
      items.push_back(std::move(element));
      // Taken after the push, which may move the elements. Header and key insertions made before
      // this point cannot leave current_ stale, because every successful header sets it anew.
      current_ = &items.back().as_table();
    } else {
      if (!existing) {
        Value tv{Table(Origin::Header)};
        tv.set_span(span);
        cur->insert(last.text, std::move(tv), last.span);
        existing = cur->find(last.text);
      } else if (existing->is_table() && existing->as_table().origin() == Origin::Implicit) {
        // [a.b] makes `a` implicitly, and a later [a] may still claim it once. Changing the origin
        // is what makes a second [a] a duplicate.
        existing->as_table().set_origin(Origin::Header);
        existing->set_span(span);
      } else {
        return fail(duplicate_key(last.text, path), last.span);
      }
      current_ = &existing->as_table();
    }
    path.push_back(last.text);
    // Must change together with current_: keyval() counts depth and names tables by this path.
    current_path_ = std::move(path);
    return true;
  }

  // --- values ---

  bool value(Value& out, std::size_t depth, const std::vector<std::string>& path, const Keys& keys) {
    std::size_t start = p_;
    char c = peek();
    bool ok;
    if (c == '"') {
      std::string s;
      // Three quotes are tested first, since the single-line reader would take the first two as an
      // empty string.
      ok = at("\"\"\"") ? ml_basic_string(s) : basic_string(s);
      out = Value(std::move(s));
    } else if (c == '\'') {
      std::string s;
      ok = at("'''") ? ml_literal_string(s) : literal_string(s);
      out = Value(std::move(s));
    } else if (c == '[') {
      ok = array(out, depth, path, keys);
    } else if (c == '{') {
      // The look ahead keeps "truex" from reading as true followed by rubbish; it falls through to
      // "expected a value".
      ok = inline_table(out, depth, path, keys);
    } else if (at("true") && !is_bare(peek(4))) {
      p_ += 4;
      out = Value(true);
      ok = true;
    } else if (at("false") && !is_bare(peek(5))) {
      p_ += 5;
      out = Value(false);
      // The letters let "inf" and "nan" through; other words starting with them are reported as
      // invalid numbers.
      ok = true;
    } else if (ascii_digit(c) || c == '+' || c == '-' || c == 'i' || c == 'n') {
      ok = scalar_token(out);
    } else {
      return expected("a value");
    }
    if (!ok) return false;
    // Set last because the branches replace `out` as a whole, which would discard a span set
    // earlier.
    out.set_span(Span{start, p_});
    return true;
  }

  // A number or a date/time: the run of characters that can belong to one.
  bool scalar_token(Value& out) {
    std::size_t start = p_;
    while (!eof() && is_token_char(t_[p_])) ++p_;
    std::string_view tok = t_.substr(start, p_ - start);
    // A date and a time may be separated by one space.
    int dummy;
    // The space is taken only when the token has the shape of a date and a digit follows, so in
    // "1979-05-27 # note" the date stands alone.
    if (tok.size() == 10 && tok[4] == '-' && tok[7] == '-' && digits_at(tok, 0, 4, dummy) && peek() == ' ' &&
        ascii_digit(peek(1))) {
      ++p_;
      while (!eof() && is_token_char(t_[p_])) ++p_;
      tok = t_.substr(start, p_ - start);
    }
    Span span{start, p_};
    bool looks_like_time = tok.size() >= 3 && ascii_digit(tok[0]) && ascii_digit(tok[1]) && tok[2] == ':';
    // Four digits and a dash cannot start a valid number, so "2024-1-1" is reported as a bad date
    // rather than a bad number.
    bool looks_like_date = tok.size() >= 5 && digits_at(tok, 0, 4, dummy) && tok[4] == '-';
    if (looks_like_time || looks_like_date) {
      auto dt = read_datetime(tok);
      if (!dt) return fail(fmt::format("invalid date or time `{}`", tok), span);
      out = Value(std::move(*dt));
      return true;
    }
    Number n;
    switch (read_number(tok, n)) {
      case NumberFault::None: break;
      case NumberFault::Invalid:
        if (tok.empty()) return expected("a value");
        return fail(fmt::format("invalid number `{}`", tok), span);
      case NumberFault::OutOfRange:
        return fail(fmt::format("integer `{}` is out of range of a 64-bit signed integer", tok), span);
      case NumberFault::FloatOutOfRange:
        return fail(fmt::format("floating point number `{}` is out of range of a 64-bit float", tok), span);
    }
    out = n.is_float ? Value(n.f) : Value(n.i);
    return true;
  }

  bool array(Value& out, std::size_t depth, const std::vector<std::string>& path, const Keys& keys) {
    // Checked at each nesting step, before recursing, so a long run of "[" ends in an error
    // instead of exhausting the stack.
    if (depth + 1 > kMaxDepth) return fail_here(depth_message());
    ++p_;
    Array a;
    for (;;) {
      if (!skip_blank()) return false;
      // Reached for "[]" and also after a comma, which is how a trailing comma as in "[1, 2,]" is
      // accepted. "[,]" fails, because value() finds no value.
      if (peek() == ']') break;
      Value v;
      // Elements keep the array's own key, so in a = [{b = 1, b = 2}] the duplicate is reported in
      // table `a`.
      if (!value(v, depth + 1, path, keys)) return false;
      a.items().push_back(std::move(v));
      if (!skip_blank()) return false;
      if (peek() == ',') {
        ++p_;
        continue;
      }
      if (peek() == ']') break;
      return expected("`,` or `]` in the array");
    }
    ++p_;
    out = Value(std::move(a));
    return true;
  }

  bool inline_table(Value& out, std::size_t depth, const std::vector<std::string>& path, const Keys& keys) {
    if (depth + 1 > kMaxDepth) return fail_here(depth_message());
    ++p_;
    // The table's full path, used as the base path for the keys inside it.
    std::vector<std::string> own = with_keys(path, keys, keys.size());
    Table t(Origin::Inline);
    // Only spaces and tabs are skipped between the braces. Line breaks can still occur inside a
    // nested array or a multi-line string, whose readers handle them.
    skip_ws();
    if (peek() == '}') {
      ++p_;
      out = Value(std::move(t));
      return true;
    }
    for (;;) {
      Keys inner;
      if (!key(inner)) return false;
      if (peek() != '=') return expected("`=` after the key");
      ++p_;
      skip_ws();
      // Dotted keys add one level per part here as well, so {a.b = 1} puts its value two levels
      // below the table.
      std::size_t d = depth + inner.size();
      if (d > kMaxDepth) return fail(depth_message(), inner.back().span);
      Value v;
      if (!value(v, d, own, inner)) return false;
      // Goes through the same rules as top-level keys: {a.b = 1, a.c = 2} fills one table. Once
      // closed, the inline origin stops later lines from adding to it.
      if (!insert_keyval(t, own, inner, std::move(v))) return false;
      skip_ws();
      if (peek() == ',') {
        ++p_;
        skip_ws();
        if (peek() == '}') return fail_here("a trailing comma is not allowed in an inline table");
        continue;
      }
      if (peek() == '}') break;
      if (peek() == '\n' || peek() == '\r') return fail_here("newlines are not allowed in an inline table");
      return expected("`,` or `}` in the inline table");
    }
    ++p_;
    out = Value(std::move(t));
    return true;
  }

  // --- strings ---

  bool unterminated(std::size_t start) { return fail("unterminated string", {start, std::min(t_.size(), start + 1)}); }

  // The cursor must stand on the offending character, which is read without an end check.
  bool control_in_string() {
    return fail_here(
        fmt::format("control character U+{:04X} is not allowed in a string", static_cast<unsigned char>(t_[p_])));
  }

  // At '\\'.
  bool escape(std::string& out, bool multiline) {
    // Appends the character meant and leaves the cursor after the escape. Error spans begin at
    // this backslash.
    std::size_t start = p_;
    ++p_;
    char c = peek();
    switch (c) {
      case 'b':
        out += '\b';
        ++p_;
        return true;
      case 't':
        out += '\t';
        ++p_;
        return true;
      case 'n':
        out += '\n';
        ++p_;
        return true;
      case 'f':
        out += '\f';
        ++p_;
        return true;
      case 'r':
        out += '\r';
        ++p_;
        return true;
      case '"':
        out += '"';
        ++p_;
        return true;
      case '\\':
        out += '\\';
        ++p_;
        return true;
      case 'u':
      case 'U': {
        std::size_t n = c == 'u' ? 4 : 8;
        ++p_;
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < n; ++i) {
          // The end of the text reads as '\0', whose digit value is above 15, so a cut-off escape
          // fails without an end check.
          int d = digit_value(peek());
          if (d > 15)
            return fail(fmt::format("invalid unicode escape: expected {} hexadecimal digits", n),
                        {start, p_ + std::max<std::size_t>(1, char_length(p_))});
          v = v * 16 + static_cast<std::uint32_t>(d);
          ++p_;
        }
        // Surrogates are refused even as a pair, because each escape stands for one whole
        // character; a character above U+FFFF needs the eight-digit form.
        if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
          return fail(fmt::format("invalid unicode escape: U+{:04X} is not a Unicode scalar value", v), {start, p_});
        }
        text::append_utf8(out, static_cast<char32_t>(v));
        return true;
      }
      default: break;
    }
    if (multiline) {
      // A backslash at the end of a line trims the line break and the white
      // space that follows.
      std::size_t q = p_;
      while (q < t_.size() && is_ws(t_[q])) ++q;
      // Looks ahead with `q` and moves the cursor only when a line break really follows. Otherwise
      // the cursor still stands after the backslash, so the error below names the right character.
      if (q < t_.size() && (t_[q] == '\n' || (t_[q] == '\r' && q + 1 < t_.size() && t_[q + 1] == '\n'))) {
        p_ = q;
        // Skips further blank lines too, up to the first other character. A lone carriage return
        // ends the loop and is reported by ml_string().
        for (;;) {
          if (!eof() && is_ws(t_[p_])) {
            ++p_;
          } else if (!newline()) {
            break;
          }
        }
        return true;
      }
    }
    if (eof()) return fail("invalid escape sequence at the end of input", {start, p_});
    return fail(fmt::format("invalid escape sequence `\\{}`", t_.substr(p_, char_length(p_))),
                {start, p_ + char_length(p_)});
  }

  bool basic_string(std::string& out) {
    std::size_t start = p_;
    ++p_;
    for (;;) {
      // The line break is tested before is_control(), so a missing quote is reported as an
      // unterminated string and not as a forbidden character.
      if (eof() || peek() == '\n' || (peek() == '\r' && peek(1) == '\n')) return unterminated(start);
      char c = t_[p_];
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!escape(out, false)) return false;
        continue;
      }
      if (is_control(static_cast<unsigned char>(c))) return control_in_string();
      out += c;
      ++p_;
    }
  }

  bool literal_string(std::string& out) {
    std::size_t start = p_;
    ++p_;
    for (;;) {
      if (eof() || peek() == '\n' || (peek() == '\r' && peek(1) == '\n')) return unterminated(start);
      char c = t_[p_];
      if (c == '\'') {
        ++p_;
        return true;
      }
      if (is_control(static_cast<unsigned char>(c))) return control_in_string();
      // No escapes here: a backslash is copied as it stands, so a single quote cannot appear in
      // this kind of string.
      out += c;
      ++p_;
    }
  }

  // Closing run of `quote`: three close the string; up to two more before
  // them belong to its content.
  bool closing(char quote, std::string& out) {
    std::size_t run = 0;
    while (p_ + run < t_.size() && t_[p_ + run] == quote) ++run;
    // A short run is content. The cursor must move past it here, because ml_string() just loops
    // again.
    if (run < 3) {
      out.append(run, quote);
      p_ += run;
      return false;
    }
    // A run of four gives one quote of content and a run of five gives two. Of seven, two are left
    // unread, and the code after the string rejects them.
    std::size_t extra = std::min<std::size_t>(run - 3, 2);
    out.append(extra, quote);
    p_ += extra + 3;
    return true;
  }

  bool ml_string(std::string& out, char quote) {
    std::size_t start = p_;
    p_ += 3;
    newline();  // a newline right after the opening quotes is trimmed
    for (;;) {
      if (eof()) return unterminated(start);
      char c = t_[p_];
      if (c == quote) {
        if (closing(quote, out)) return true;
        continue;
      }
      if (c == '\n' || c == '\r') {
        if (!newline()) return bare_cr();
        // "\r\n" is stored as "\n", so the value does not depend on the line endings of the text.
        out += '\n';
        continue;
      }
      // Only the double-quoted form has escapes; in the other a backslash is ordinary content.
      if (c == '\\' && quote == '"') {
        if (!escape(out, true)) return false;
        continue;
      }
      if (is_control(static_cast<unsigned char>(c))) return control_in_string();
      out += c;
      ++p_;
    }
  }

  bool ml_basic_string(std::string& out) { return ml_string(out, '"'); }
  bool ml_literal_string(std::string& out) { return ml_string(out, '\''); }

  std::string_view t_;
  std::size_t p_ = 0;
  std::optional<ReadError> err_;
  Table* root_ = nullptr;
  // Target of plain key lines. It stays valid between headers because those lines insert at or
  // below it, never into a table above.
  Table* current_ = nullptr;
  std::vector<std::string> current_path_;
};

}  // namespace

Result<Document> parse(std::string_view text) {
  auto root = Parser(text).run();
  if (!root) {
    ReadError e = std::move(root.error());
    // The error takes its own copy of the text, so it can show the failing line after the caller's
    // buffer is gone.
    e.set_source(std::string(text));
    return tl::unexpected(std::move(e));
  }
  Document d;
  // Byte for byte the parsed text, byte-order mark included, because the spans in the tree index
  // into it.
  d.source = std::string(text);
  d.root = std::move(*root);
  return d;
}

Result<Table> parse_table(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return tl::unexpected(std::move(doc.error()));
  // The root is built as a table, so this cannot meet another type. The source copy is dropped
  // with the document; spans in the table still count from the start of the caller's text.
  return std::move(doc->root.as_table());
}

}  // namespace skav::toml
