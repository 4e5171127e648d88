// A pull reader over a byte buffer. Every operation returns false on
// failure and leaves the first error in the reader; nothing is thrown and no
// input makes it crash. Positions are kept as byte offsets and turned into a
// line and column only when an error is reported.
//
// Error positions follow one rule: an error about a token that was consumed
// (a bad escape, a value of the wrong type, an out-of-range integer) stands
// at its last byte; an error about the byte ahead (a missing comma, trailing
// characters, a byte that starts no value) stands at that byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json/error.hpp"

namespace skav::json {

// A JSON number as read: a non-negative integer that fits is U64, a negative
// one that fits is I64, everything else (fractions, exponents, integers out
// of both ranges, and "-0") is F64.
struct Number {
  enum class Kind : std::uint8_t { U64, I64, F64 };
  Kind kind = Kind::U64;
  union {
    std::uint64_t u;
    std::int64_t i;
    double f;
  };
  Number() : u(0) {}
  double as_double() const {
    switch (kind) {
      case Kind::U64: return static_cast<double>(u);
      case Kind::I64: return static_cast<double>(i);
      case Kind::F64: break;
    }
    return f;
  }
};

// The "found" part of a type error: "integer `5`", "floating point `1.5`".
std::string describe_number(const Number& n);
// A string as the "found" part shows it: string "a\"b".
std::string describe_string(std::string_view s);
// The accepted names for messages: `a`; `a` or `b`; one of `a`, `b`, `c`.
std::string describe_names(const std::string_view* names, std::size_t count);

class Reader {
 public:
  static constexpr int kEnd = -1;
  static constexpr int kMaxDepth = 127;

  explicit Reader(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // A reader whose errors carry no position (for values already in memory).
  static Reader unpositioned(std::string_view text) {
    Reader r(text);
    r.content_ = true;
    r.content_end_ = kNoPosition;
    return r;
  }

  // --- state --------------------------------------------------------------
  bool failed() const { return failed_; }
  Error error() const;
  const std::string& error_message() const { return message_; }
  void clear_error() {
    failed_ = false;
    message_.clear();
    error_path_.clear();
  }

  // --- the path of the value being read -----------------------------------
  // Off unless asked for: a body reader that names the failing value
  // ("permissions[0].role") turns it on; the first failure keeps the path
  // of that moment.
  struct PathStep {
    std::string key;
    std::size_t index = 0;
    bool is_index = false;
  };
  void track_path() { tracking_ = true; }
  void push_key(std::string_view key) {
    if (tracking_) path_.push_back({std::string(key), 0, false});
  }
  void push_index(std::size_t index) {
    if (tracking_) path_.push_back({{}, index, true});
  }
  void pop_step() {
    if (tracking_ && !path_.empty()) path_.pop_back();
  }
  std::size_t path_depth() const { return path_.size(); }
  void truncate_path(std::size_t depth) {
    if (path_.size() > depth) path_.resize(depth);
  }
  const std::vector<PathStep>& error_path() const { return error_path_; }

  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }
  std::string_view text() const { return {begin_, static_cast<std::size_t>(end_ - begin_)}; }

  // A saved place to return to (untagged alternatives, tagged content).
  struct Mark {
    const char* p;
    int remaining;
  };
  Mark mark() const { return {p_, remaining_}; }
  void reset(Mark m) {
    p_ = m.p;
    remaining_ = m.remaining;
  }

  // Content mode: a value that was first scanned whole and is now read a
  // second time (the held-back entries of a tagged record, an untagged
  // alternative). Errors raised in it stand at the end of that value, and a
  // few rules differ as for a value held in memory.
  bool content() const { return content_; }
  struct ContentState {
    bool content;
    std::size_t end;
  };
  ContentState enter_content(std::size_t end_offset) {
    ContentState prev{content_, content_end_};
    if (!content_) {
      content_ = true;
      content_end_ = end_offset;
    }
    return prev;
  }
  void leave_content(ContentState prev) {
    content_ = prev.content;
    content_end_ = prev.end;
  }

  // --- tokens -------------------------------------------------------------
  // Skips whitespace and returns the byte ahead, or kEnd.
  int peek() {
    skip_ws();
    return p_ < end_ ? static_cast<unsigned char>(*p_) : kEnd;
  }

  // --- scalars (the expected text names the target in type errors) --------
  bool read_null(std::string_view expected = "unit");
  bool read_bool(bool& out, std::string_view expected = "a boolean");
  // The view points into the input or into the reader's scratch buffer and
  // stays valid until the next read.
  bool read_str(std::string_view& out, std::string_view expected = "a string");
  bool read_string(std::string& out, std::string_view expected = "a string") {
    std::string_view v;
    if (!read_str(v, expected)) return false;
    out.assign(v.data(), v.size());
    return true;
  }
  bool read_number(Number& out, std::string_view expected);
  bool read_f64(double& out, std::string_view expected = "f64") {
    Number n;
    if (!read_number(n, expected)) return false;
    out = n.as_double();
    return true;
  }
  template <class I>
  bool read_integer(I& out, std::string_view expected);

  // Consumes a null ahead and reports it; anything else is left in place.
  bool take_null(bool& was_null) {
    was_null = peek() == 'n';
    if (!was_null) return true;
    ++p_;
    return literal("ull");
  }

  // --- containers ---------------------------------------------------------
  // Opens an array or object ahead; any other value fails as a type error.
  bool begin_array(std::string_view expected) {
    if (peek() != '[') return fail_invalid_type(expected);
    return open();
  }
  bool begin_object(std::string_view expected) {
    if (peek() != '{') return fail_invalid_type(expected);
    return open();
  }
  // Opens the bracket ahead, already known to be '[' or '{'.
  bool open() {
    if (--remaining_ == 0) return fail_peek("recursion limit exceeded");
    ++p_;
    return true;
  }
  // Moves to the next element: `more` is false at the closing bracket,
  // which stays unread until close().
  bool next_element(bool& first, bool& more);
  // Reads the next key (without its colon): `more` is false at '}'.
  bool next_key(bool& first, std::string_view& key, bool& more);
  bool colon() {
    int c = peek();
    if (c == ':') {
      ++p_;
      return true;
    }
    return fail_peek(c == kEnd ? "EOF while parsing an object" : "expected `:`");
  }
  // Consumes the closing bracket reported by next_element / next_key.
  void close() {
    ++p_;
    ++remaining_;
  }
  // Ends an array read to a fixed length (a record, a pair) after
  // `consumed` elements. Text: the bracket must follow ("trailing
  // characters", "trailing comma"). Content: surplus elements fail with
  // "invalid length <n>, expected <consumed> elements in sequence".
  // `close_bracket` false: the elements continue an array opened by the
  // caller (the fields after the tag of a tagged record in array form).
  bool end_fixed_array(bool first, bool more, std::size_t consumed, bool close_bracket = true);

  // Reads a whole array: element(Reader&) -> bool per element.
  template <class F>
  bool read_array(std::string_view expected, F&& element) {
    if (!begin_array(expected)) return false;
    bool first = true, more;
    for (std::size_t i = 0;; ++i) {
      if (!next_element(first, more)) return false;
      if (!more) break;
      push_index(i);
      if (!element(*this)) return false;
      pop_step();
    }
    close();
    return true;
  }
  // Reads a whole object: member(std::string_view key) -> bool per entry,
  // called after the colon with the reader before the value. The key view
  // may point into scratch space that reading the value reuses.
  template <class F>
  bool read_object(std::string_view expected, F&& member) {
    if (!begin_object(expected)) return false;
    bool first = true, more;
    std::string_view key;
    for (;;) {
      if (!next_key(first, key, more)) return false;
      if (!more) break;
      if (!colon()) return false;
      push_key(key);
      if (!member(key)) return false;
      pop_step();
    }
    close();
    return true;
  }

  // Reads any value, checks that it is well formed, and drops it.
  bool skip_value();
  // After the top-level value: only whitespace may follow.
  bool finish() {
    if (peek() != kEnd) return fail_peek("trailing characters");
    return true;
  }

  // --- failures (all return false) ----------------------------------------
  // At the last byte read.
  bool fail(std::string message) { return fail_at(offset(), std::move(message)); }
  // At the byte ahead.
  bool fail_peek(std::string message);
  // "invalid type: <found>, expected <expected>" for the value ahead, which
  // is read to describe it (containers are left unread).
  bool fail_invalid_type(std::string_view expected);
  bool fail_invalid_type_number(const Number& n, std::string_view expected);
  // "invalid value: <found>, expected <expected>".
  bool fail_invalid_value(std::string_view found, std::string_view expected);

 private:
  static constexpr std::size_t kNoPosition = static_cast<std::size_t>(-1);

  void skip_ws() {
    while (p_ < end_) {
      char c = *p_;
      if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
        ++p_;
      } else {
        break;
      }
    }
  }
  bool fail_at(std::size_t index, std::string message);
  bool literal(const char* rest);            // the rest of true/false/null
  bool parse_string(std::string_view& out);  // at the opening quote
  bool parse_escape();
  bool parse_unicode_escape();
  bool hex4(std::uint32_t& out);
  bool scan_number(Number& out);  // at '-' or a digit
  bool fail_integer_range(const Number& n, std::string_view expected);

  const char* begin_;
  const char* p_;
  const char* end_;
  int remaining_ = kMaxDepth + 1;
  bool failed_ = false;
  bool content_ = false;
  std::size_t content_end_ = 0;
  std::size_t error_index_ = 0;
  std::string message_;
  std::string scratch_;
  bool tracking_ = false;
  std::vector<PathStep> path_;
  std::vector<PathStep> error_path_;
};

template <class I>
bool Reader::read_integer(I& out, std::string_view expected) {
  static_assert(std::is_integral_v<I> && !std::is_same_v<I, bool>);
  int c = peek();
  if (c != '-' && (c < '0' || c > '9')) return fail_invalid_type(expected);
  Number n;
  if (!scan_number(n)) return false;
  switch (n.kind) {
    case Number::Kind::U64:
      if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
        out = static_cast<I>(n.u);
        return true;
      }
      break;
    case Number::Kind::I64:
      if constexpr (std::is_signed_v<I>) {
        if (n.i >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
          out = static_cast<I>(n.i);
          return true;
        }
      }
      break;
    case Number::Kind::F64: break;
  }
  return fail_integer_range(n, expected);
}

}  // namespace skav::json
