// A streaming JSON writer into one growing string. Separators, line breaks
// and indentation are placed by the writer itself: callers only open and
// close containers, write keys and write values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace skav::json {

enum class Layout : std::uint8_t {
  Compact,  // no whitespace outside strings
  Pretty,   // one entry per line, two-space indentation, "[]" and "{}" when empty
};

// Appends a finite double with the fewest digits that read back the same:
// plain notation with at least one digit after the point when the decimal
// exponent lies in -5..15 ("60.0", "0.00001"), else exponent notation with
// no plus sign ("1e16", "1.5e-7"). Non-finite values are written "null".
void append_double(std::string& out, double d);
// Appends a string in quotes with JSON escaping. Bytes that are not UTF-8
// are written as U+FFFD so the output is always valid JSON text.
void append_quoted(std::string& out, std::string_view s);

class Writer {
 public:
  explicit Writer(Layout layout = Layout::Compact);
  // Writes into `buffer`'s storage (its content is dropped): a caller that
  // writes many documents keeps one buffer and avoids growing a new one.
  Writer(Layout layout, std::string buffer);

  void null();
  void boolean(bool v);
  void integer(std::int64_t v);
  void unsigned_integer(std::uint64_t v);
  void number(double v);
  void string(std::string_view v);
  // Text that is already one JSON value (no checks).
  void raw(std::string_view json);

  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();

  // Writing fails only for values that cannot become JSON text; the first
  // failure is kept and the output is then meaningless.
  void fail(std::string message);
  bool failed() const { return failed_; }
  const std::string& error_message() const { return message_; }

  std::string_view text() const { return {out_.data(), len_}; }
  // Drops the text written so far and goes on where it stands, for a
  // caller that passes the text on in pieces.
  void clear_text() { len_ = 0; }
  // Hands the text written so far to `sink` whenever it has reached
  // `bytes`, so that a large document is never held whole; text() and
  // take() then hold only what came after the last piece handed on.
  void spill_over(std::size_t bytes, std::function<void(std::string_view piece)> sink) {
    spill_at_ = bytes;
    spill_ = std::move(sink);
  }
  std::string take() {
    out_.resize(len_);
    len_ = 0;
    return std::move(out_);
  }

 private:
  // Room for n more bytes at the end of the output.
  char* ensure(std::size_t n) {
    if (out_.size() - len_ < n) grow(n);
    return out_.data() + len_;
  }
  void grow(std::size_t n);
  void put(std::string_view s) {
    char* d = ensure(s.size());
    std::memcpy(d, s.data(), s.size());
    len_ += s.size();
  }
  void before_value();
  void quoted(std::string_view s);

  // The output lives in out_[0, len_); out_ beyond that is spare room.
  std::string out_;
  std::size_t len_ = 0;
  bool pretty_;
  bool after_key_ = false;
  bool failed_ = false;
  // One entry per open container: whether it holds an item yet.
  std::vector<bool> has_items_;
  std::string message_;
  std::size_t spill_at_ = 0;
  std::function<void(std::string_view)> spill_;
};

}  // namespace skav::json
