#include "base/json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "base/json/utf8.hpp"

namespace skav::json {

void append_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (d == 0) {
    out += std::signbit(d) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits in the form "-d.ddde±XX".
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[32];
  std::size_t n = 0;
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  int exp = 0;
  if (p < r.ptr) {
    const char* e = p + 1;
    if (e < r.ptr && *e == '+') ++e;
    std::from_chars(e, r.ptr, exp);
  }
  // to_chars gives no trailing zeros in the shortest form, but keep it safe.
  while (n > 1 && digits[n - 1] == '0') --n;
  if (exp >= -5 && exp <= 15) {
    if (exp >= 0) {
      std::size_t whole = static_cast<std::size_t>(exp) + 1;
      if (n <= whole) {
        out.append(digits, n);
        out.append(whole - n, '0');
        out += ".0";
      } else {
        out.append(digits, whole);
        out.push_back('.');
        out.append(digits + whole, n - whole);
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out.append(digits, n);
    }
    return;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits + 1, n - 1);
  }
  out.push_back('e');
  char eb[8];
  auto er = std::to_chars(eb, eb + sizeof eb, exp);
  out.append(eb, er.ptr);
}

namespace {

// 0: written as is; otherwise the letter of a short escape, 'u' for \u00XX,
// or 'x' for the first byte of a multi-byte sequence.
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  for (int c = 0x80; c < 0x100; ++c) t[static_cast<std::size_t>(c)] = 'x';
  return t;
}
constexpr std::array<char, 256> kEscape = make_escape_table();

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  while (p < end) {
    p = skip_plain_ascii(p, end);
    while (p < end && kEscape[static_cast<unsigned char>(*p)] == 0) ++p;
    if (p == end) break;
    char e = kEscape[static_cast<unsigned char>(*p)];
    if (e == 'x') {
      int n = utf8_sequence(reinterpret_cast<const unsigned char*>(p),
                            reinterpret_cast<const unsigned char*>(end));
      if (n > 0) {
        p += n;
        continue;
      }
      out.append(run, p);
      out += "\xEF\xBF\xBD";
      p += -n;
      run = p;
      continue;
    }
    out.append(run, p);
    out.push_back('\\');
    if (e == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      unsigned char c = static_cast<unsigned char>(*p);
      out += "u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(e);
    }
    ++p;
    run = p;
  }
  out.append(run, p);
  out.push_back('"');
}

Writer::Writer(Layout layout) : pretty_(layout == Layout::Pretty) { out_.reserve(128); }

void Writer::newline_indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) {
    out_.push_back(',');
  } else {
    has_items_.back() = true;
  }
  if (pretty_) newline_indent(has_items_.size());
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void Writer::integer(std::int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::unsigned_integer(std::uint64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::number(double v) {
  before_value();
  append_double(out_, v);
}

void Writer::string(std::string_view v) {
  before_value();
  append_quoted(out_, v);
}

void Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  has_items_.push_back(false);
}

void Writer::key(std::string_view k) {
  before_value();
  append_quoted(out_, k);
  if (pretty_) {
    out_ += ": ";
  } else {
    out_.push_back(':');
  }
  after_key_ = true;
}

void Writer::end_object() {
  bool items = has_items_.back();
  has_items_.pop_back();
  if (items && pretty_) newline_indent(has_items_.size());
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  has_items_.push_back(false);
}

void Writer::end_array() {
  bool items = has_items_.back();
  has_items_.pop_back();
  if (items && pretty_) newline_indent(has_items_.size());
  out_.push_back(']');
}

void Writer::fail(std::string message) {
  if (failed_) return;
  failed_ = true;
  message_ = std::move(message);
}

}  // namespace skav::json
