/*
 * Scans JSON text with one moving pointer, p_, and words the errors for what it finds. Scanning
 * methods return false on failure and the first error recorded is the one kept, so callers just
 * pass false upward. Arrays and objects are walked by calling next_element or next_key in a loop,
 * reading or skipping one value after each success, and closing once `more` turns false. Strings
 * without escapes come back as views of the input, while those with escapes are built in scratch_,
 * which the next escaped string overwrites. Line and column are worked out only when error() is
 * called.
 */
#include "base/json/reader.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <leaf/utf8.hpp>

#include "base/ascii.hpp"
#include "base/json/utf8.hpp"
#include "base/json/writer.hpp"

namespace skav::json {

namespace {}  // namespace

std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::U64: return fmt::format("integer `{}`", n.u);
    case Number::Kind::I64: return fmt::format("integer `{}`", n.i);
    case Number::Kind::F64: break;
  }
  std::string out = "floating point `";
  append_double(out, n.f);
  out.push_back('`');
  return out;
}

std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

// The wording depends on the count: nothing for 0, "`a` or `b`" for 2, "one of `a`, `b`, `c`" for
// 3.
std::string describe_names(const std::string_view* names, std::size_t count) {
  std::string out;
  if (count == 0) return out;
  if (count == 1) return fmt::format("`{}`", names[0]);
  if (count == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  out = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

Error Reader::error() const {
  if (!failed_) return Error();
  if (error_index_ == kNoPosition) return Error(message_);
  std::size_t i = std::min(error_index_, static_cast<std::size_t>(end_ - begin_));
  std::string_view before(begin_, i);
  std::size_t nl = before.rfind('\n');
  std::size_t start_of_line = nl == std::string_view::npos ? 0 : nl + 1;
  std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + start_of_line, '\n'));
  return Error(message_, line, i - start_of_line);
}

// Returns false in every case, so that callers can fail and return in one statement. A later
// failure leaves the first message and position untouched.
bool Reader::fail_at(std::size_t index, std::string message) {
  if (failed_) return false;
  failed_ = true;
  message_ = std::move(message);
  // Copied at the moment of failure, while the steps down to the failing value are still on path_.
  if (tracking_) error_path_ = path_;
  // While content_ is set, errors are placed at content_end_ and not where scanning stopped.
  error_index_ = content_ ? content_end_ : index;
  return false;
}

// For a byte that was looked at but not consumed: the position counts it as read, so the column
// names the offending byte. At the end of the text there is no such byte, hence the limit.
bool Reader::fail_peek(std::string message) {
  std::size_t len = static_cast<std::size_t>(end_ - begin_);
  return fail_at(std::min(len, offset() + 1), std::move(message));
}

// Scalars are scanned in full before the mismatch is reported, which gives the message their value
// and lets a syntax error inside them win: "nul" in place of a number is a broken literal, not a
// wrong type. Arrays and objects are named without being entered.
bool Reader::fail_invalid_type(std::string_view expected) {
  std::string found;
  switch (peek()) {
    case 'n':
      ++p_;
      if (!literal("ull")) return false;
      found = "null";
      break;
    case 't':
      ++p_;
      if (!literal("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      ++p_;
      if (!literal("alse")) return false;
      found = "boolean `false`";
      break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      Number n;
      if (!scan_number(n)) return false;
      found = describe_number(n);
      break;
    }
    case '"': {
      std::string_view s;
      if (!parse_string(s)) return false;
      found = describe_string(s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    case kEnd: return fail_peek("EOF while parsing a value");
    default: return fail_peek("expected value");
  }
  return fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

bool Reader::fail_invalid_type_number(const Number& n, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", describe_number(n), expected));
}

bool Reader::fail_invalid_value(std::string_view found, std::string_view expected) {
  return fail(fmt::format("invalid value: {}, expected {}", found, expected));
}

bool Reader::fail_integer_range(const Number& n, std::string_view expected) {
  // A fraction is the wrong type, while a whole number that does not fit is the wrong value: for
  // u8, 1.5 is an invalid type and 300 an invalid value.
  if (n.kind == Number::Kind::F64) return fail_invalid_type_number(n, expected);
  return fail_invalid_value(describe_number(n), expected);
}

// Expects the first letter to be consumed already. A mismatching byte is consumed before the
// failure, so it counts towards the error position.
bool Reader::literal(const char* rest) {
  for (; *rest; ++rest) {
    if (p_ == end_) return fail("EOF while parsing a value");
    char c = *p_++;
    if (c != *rest) return fail("expected ident");
  }
  return true;
}

bool Reader::read_null(std::string_view expected) {
  if (peek() != 'n') return fail_invalid_type(expected);
  ++p_;
  return literal("ull");
}

bool Reader::read_bool(bool& out, std::string_view expected) {
  int c = peek();
  if (c == 't') {
    ++p_;
    // Set before the rest of the word is checked, so `out` may have changed even when the read
    // fails.
    out = true;
    return literal("rue");
  }
  if (c == 'f') {
    ++p_;
    out = false;
    return literal("alse");
  }
  return fail_invalid_type(expected);
}

// The view may point into scratch_, so copy it before reading another string.
bool Reader::read_str(std::string_view& out, std::string_view expected) {
  if (peek() != '"') return fail_invalid_type(expected);
  return parse_string(out);
}

bool Reader::read_number(Number& out, std::string_view expected) {
  int c = peek();
  if (c != '-' && (c < '0' || c > '9')) return fail_invalid_type(expected);
  return scan_number(out);
}

namespace {

// Bytes that end the fast path inside a string: the quote, the backslash,
// control characters and the start of multi-byte sequences.
constexpr std::array<bool, 256> make_plain_table() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = true;
  t['"'] = false;
  t['\\'] = false;
  return t;
}
// Bytes from 0x80 up stay false and so reach the UTF-8 check in parse_string; DEL (0x7f) counts as
// plain.
constexpr std::array<bool, 256> kPlain = make_plain_table();

}  // namespace

// Expects p_ at the opening quote. `start` marks the beginning of the run not yet copied; with no
// escape that run is the whole string and is returned as a view. For a\nb, "a" goes to scratch_ at
// the backslash, the newline is added by parse_escape, and "b" follows at the closing quote.
bool Reader::parse_string(std::string_view& out) {
  ++p_;  // the opening quote
  const char* start = p_;
  bool copied = false;
  bool bad_utf8 = false;
  for (;;) {
    p_ = skip_plain_ascii(p_, end_);
    while (p_ < end_ && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
    if (p_ == end_) return fail("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      if (copied) {
        scratch_.append(start, p_);
        out = scratch_;
      } else {
        out = std::string_view(start, static_cast<std::size_t>(p_ - start));
      }
      ++p_;
      if (bad_utf8) return fail("invalid unicode code point");
      return true;
    }
    if (c == '\\') {
      // Cleared at the first escape only, since later escapes add to what this string has
      // gathered.
      if (!copied) {
        scratch_.clear();
        copied = true;
      }
      scratch_.append(start, p_);
      ++p_;
      if (!parse_escape()) return false;
      // The next run begins after the escape, so its source characters are not copied along with
      // the decoded ones.
      start = p_;
      continue;
    }
    if (c < 0x20) {
      ++p_;
      return fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    const leaf::utf8::Decoded d =
        leaf::utf8::decode(reinterpret_cast<const unsigned char*>(p_), reinterpret_cast<const unsigned char*>(end_));
    if (d.valid) {
      // The sequence stays part of the current run and is passed on byte for byte.
      p_ += d.length;
    } else {
      // Reported once the string has ended, like the other checks of the
      // whole text, so that a missing quote is still named first.
      bad_utf8 = true;
      ++p_;
    }
  }
}

bool Reader::parse_escape() {
  if (p_ == end_) return fail("EOF while parsing a string");
  char c = *p_++;
  switch (c) {
    case '"': scratch_.push_back('"'); return true;
    case '\\': scratch_.push_back('\\'); return true;
    case '/': scratch_.push_back('/'); return true;
    case 'b': scratch_.push_back('\b'); return true;
    case 'f': scratch_.push_back('\f'); return true;
    case 'n': scratch_.push_back('\n'); return true;
    case 'r': scratch_.push_back('\r'); return true;
    case 't': scratch_.push_back('\t'); return true;
    case 'u': return parse_unicode_escape();
    default: return fail("invalid escape");
  }
}

// Looks at all four characters before failing, so a bad digit is reported after the whole group.
// `out` is written only on success.
bool Reader::hex4(std::uint32_t& out) {
  if (end_ - p_ < 4) {
    p_ = end_;
    return fail("EOF while parsing a string");
  }
  std::uint32_t v = 0;
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    char c = p_[i];
    const int d = hex_digit_value(c);
    if (d < 0) ok = false;
    v = v * 16 + static_cast<std::uint32_t>(d < 0 ? 0 : d);
  }
  p_ += 4;
  if (!ok) return fail("invalid escape");
  out = v;
  return true;
}

bool Reader::parse_unicode_escape() {
  std::uint32_t n;
  if (!hex4(n)) return false;
  // A trailing surrogate cannot come first; this test has to precede the next one, which would
  // append it as an ordinary code point.
  if (n >= 0xDC00 && n <= 0xDFFF) return fail("lone leading surrogate in hex escape");
  if (n < 0xD800 || n > 0xDBFF) {
    leaf::utf8::append(scratch_, n);
    return true;
  }
  // A leading surrogate: the trailing one must follow at once.
  if (p_ == end_) return fail("EOF while parsing a string");
  if (*p_ != '\\') {
    ++p_;
    return fail("unexpected end of hex escape");
  }
  ++p_;
  if (p_ == end_) return fail("EOF while parsing a string");
  if (*p_ != 'u') {
    ++p_;
    return fail("unexpected end of hex escape");
  }
  ++p_;
  std::uint32_t n2;
  if (!hex4(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail("lone leading surrogate in hex escape");
  // Each half supplies ten bits: D83D and DE00 give 0x3D << 10 | 0x200 = 0xF600, plus 0x10000 is
  // U+1F600.
  leaf::utf8::append(scratch_, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return true;
}

// Expects p_ at a minus sign or a digit. Picks the narrowest meaning: U64 for whole numbers
// without a sign, I64 for negative ones that fit, and F64 for everything else.
bool Reader::scan_number(Number& out) {
  const char* start = p_;
  bool negative = false;
  if (*p_ == '-') {
    negative = true;
    ++p_;
  }
  if (p_ == end_) return fail("EOF while parsing a value");
  char c = *p_;
  std::uint64_t v = 0;
  bool overflow = false;
  if (c == '0') {
    ++p_;
    // A leading zero must stand alone, so 01 is refused while 0.1 and 0e1 go on.
    if (p_ < end_ && ascii_digit(*p_)) return fail_peek("invalid number");
  } else if (c >= '1' && c <= '9') {
    while (p_ < end_ && ascii_digit(*p_)) {
      std::uint64_t d = static_cast<std::uint64_t>(*p_ - '0');
      if (!overflow) {
        // Tests v * 10 + d against the limit without computing it. With v = 1844674407370955161,
        // the digit 5 still fits (the largest 64-bit value) and 6 does not.
        if (v > (UINT64_MAX - d) / 10) {
          overflow = true;
        } else {
          v = v * 10 + d;
        }
      }
      ++p_;
    }
  } else {
    ++p_;
    return fail("invalid number");
  }
  // Whole digits beyond 64 bits are not an error here; they are parsed again below as a double.
  bool is_float = overflow;
  if (p_ < end_ && *p_ == '.') {
    is_float = true;
    ++p_;
    if (p_ == end_) return fail_peek("EOF while parsing a value");
    if (!ascii_digit(*p_)) return fail_peek("invalid number");
    while (p_ < end_ && ascii_digit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    is_float = true;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return fail("EOF while parsing a value");
    if (!ascii_digit(*p_)) {
      ++p_;
      return fail("invalid number");
    }
    while (p_ < end_ && ascii_digit(*p_)) ++p_;
  }
  if (!is_float) {
    if (!negative) {
      out.kind = Number::Kind::U64;
      out.u = v;
    } else if (v == 0) {
      // An integer has no negative zero, so -0 becomes a double to keep its sign.
      out.kind = Number::Kind::F64;
      out.f = -0.0;
    } else if (v <= (std::uint64_t{1} << 63)) {
      out.kind = Number::Kind::I64;
      // The subtraction wraps in unsigned arithmetic, so v = 2^63 yields the smallest int64
      // without signed overflow.
      out.i = static_cast<std::int64_t>(0 - v);
    } else {
      out.kind = Number::Kind::F64;
      out.f = -static_cast<double>(v);
    }
    return true;
  }
  double d = 0;
  // Parses again from `start`, sign included; the scan above has already fixed where the number
  // ends.
  auto r = std::from_chars(start, p_, d);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars refuses underflow too; only overflow is an error.
    std::string copy(start, p_);
    errno = 0;
    d = std::strtod(copy.c_str(), nullptr);
    // 1e400 becomes infinite and is refused, while 1e-400 comes back as zero and is accepted.
    if (std::isinf(d)) return fail("number out of range");
  } else if (r.ec != std::errc() || r.ptr != p_) {
    return fail("invalid number");
  }
  out.kind = Number::Kind::F64;
  out.f = d;
  return true;
}

// Start with `first` true and call again after each value. When `more` is true, p_ is at the next
// value; when it is false, the closing bracket is still unread and is left to the caller's
// close().
bool Reader::next_element(bool& first, bool& more) {
  int c = peek();
  if (c == kEnd) return fail_peek("EOF while parsing a list");
  if (c == ']') {
    more = false;
    return true;
  }
  if (first) {
    first = false;
    more = true;
    return true;
  }
  if (c != ',') return fail_peek("expected `,` or `]`");
  ++p_;
  c = peek();
  // Checked here because the next call would take this bracket for a normal end of the list.
  if (c == ']') return fail_peek("trailing comma");
  if (c == kEnd) return fail_peek("EOF while parsing a value");
  more = true;
  return true;
}

// Follows the protocol of next_element, but also reads the key; the caller must still take the
// colon. The key may lie in scratch_, so copy it if it is needed after the value is read.
bool Reader::next_key(bool& first, std::string_view& key, bool& more) {
  int c = peek();
  if (c == kEnd) return fail_peek("EOF while parsing an object");
  if (c == '}') {
    more = false;
    return true;
  }
  if (c == ',' && !first) {
    ++p_;
    c = peek();
  } else if (first) {
    // A comma straight after the opening brace also lands here and is then refused as a key that
    // is not a string.
    first = false;
  } else {
    return fail_peek("expected `,` or `}`");
  }
  if (c == '"') {
    more = true;
    return parse_string(key);
  }
  // Reached only after a comma, since a brace without one has returned above.
  if (c == '}') return fail_peek("trailing comma");
  if (c == kEnd) return fail_peek("EOF while parsing a value");
  return fail_peek("key must be a string");
}

// Ends an array whose length is fixed, after `consumed` elements were read. With content_ set,
// surplus elements are skipped and counted, so [1,2,3] read as a pair reports length 3 with 2
// expected. Otherwise the first surplus element stops the read as trailing characters.
bool Reader::end_fixed_array(bool first, bool more, std::size_t consumed, bool close_bracket) {
  if (content_) {
    std::size_t extra = 0;
    if (more) {
      for (;;) {
        if (!next_element(first, more)) return false;
        if (!more) break;
        if (!skip_value()) return false;
        ++extra;
      }
    }
    if (close_bracket) close();
    if (extra == 0) return true;
    return fail(fmt::format("invalid length {}, expected {} element{} in sequence", consumed + extra, consumed,
                            consumed == 1 ? "" : "s"));
  }
  int c = peek();
  if (c == ']') {
    close();
    return true;
  }
  if (c == ',') {
    ++p_;
    if (peek() == ']') return fail_peek("trailing comma");
    return fail_peek("trailing characters");
  }
  if (c == kEnd) return fail_peek("EOF while parsing a list");
  return fail_peek("trailing characters");
}

// Runs the same string, number and literal scanners as a real read, so a skipped value must still
// be well-formed JSON.
bool Reader::skip_value() {
  switch (peek()) {
    case 'n': ++p_; return literal("ull");
    case 't': ++p_; return literal("rue");
    case 'f': ++p_; return literal("alse");
    case '"': {
      std::string_view s;
      return parse_string(s);
    }
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      Number n;
      return scan_number(n);
    }
    case '[': {
      if (!open()) return false;
      bool first = true, more;
      for (std::size_t i = 0;; ++i) {
        if (!next_element(first, more)) return false;
        if (!more) break;
        // The step goes on before the value is read and comes off only after success, so a failure
        // inside is recorded with its full path.
        push_index(i);
        if (!skip_value()) return false;
        pop_step();
      }
      close();
      return true;
    }
    case '{': {
      if (!open()) return false;
      bool first = true, more;
      std::string_view key;
      for (;;) {
        if (!next_key(first, key, more)) return false;
        if (!more) break;
        if (!colon()) return false;
        // Pushed before the value is skipped, because an escaped string inside it would overwrite
        // a key held in scratch_.
        push_key(key);
        if (!skip_value()) return false;
        pop_step();
      }
      close();
      return true;
    }
    case kEnd: return fail_peek("EOF while parsing a value");
    default: return fail_peek("expected value");
  }
}

}  // namespace skav::json
