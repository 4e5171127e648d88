#include "base/json/writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include <sys/mman.h>

#include <leaf/utf8.hpp>

#include "base/json/quoted_size.hpp"
#include "base/json/utf8.hpp"

namespace skav::json {

namespace {

// Writes a finite or non-finite double at dst (room for 32 bytes).
char* write_double(char* dst, double d) {
  if (!std::isfinite(d)) {
    std::memcpy(dst, "null", 4);
    return dst + 4;
  }
  if (d == 0) {
    if (std::signbit(d)) *dst++ = '-';
    std::memcpy(dst, "0.0", 3);
    return dst + 3;
  }
  // Shortest round-trip digits in the form "-d.ddde±XX".
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    *dst++ = '-';
    ++p;
  }
  char digits[24];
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
  while (n > 1 && digits[n - 1] == '0') --n;
  if (exp >= -5 && exp <= 15) {
    if (exp >= 0) {
      std::size_t whole = static_cast<std::size_t>(exp) + 1;
      if (n <= whole) {
        std::memcpy(dst, digits, n);
        dst += n;
        std::memset(dst, '0', whole - n);
        dst += whole - n;
        std::memcpy(dst, ".0", 2);
        return dst + 2;
      }
      std::memcpy(dst, digits, whole);
      dst += whole;
      *dst++ = '.';
      std::memcpy(dst, digits + whole, n - whole);
      return dst + (n - whole);
    }
    std::memcpy(dst, "0.", 2);
    dst += 2;
    std::size_t zeros = static_cast<std::size_t>(-exp - 1);
    std::memset(dst, '0', zeros);
    dst += zeros;
    std::memcpy(dst, digits, n);
    return dst + n;
  }
  *dst++ = digits[0];
  if (n > 1) {
    *dst++ = '.';
    std::memcpy(dst, digits + 1, n - 1);
    dst += n - 1;
  }
  *dst++ = 'e';
  return std::to_chars(dst, dst + 8, exp).ptr;
}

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

// The most bytes one input byte can become (a lone invalid byte is U+FFFD,
// a control character six bytes).
constexpr std::size_t kMaxExpansion = 6;

// Writes s in quotes at dst, which has room for the quoted form; returns
// the end.
char* write_quoted(char* dst, const char* p, const char* end) {
  *dst++ = '"';
  for (;;) {
    // Eight plain bytes at a time, stored before they are checked: the room
    // is there, and a store that covers a special byte is overwritten.
    while (end - p >= 8) {
      std::memcpy(dst, p, 8);
      const char* stop = skip_plain_ascii(p, p + 8);
      if (stop == p) break;  // a special byte among these eight
      p += 8;
      dst += 8;
    }
    while (p < end && kEscape[static_cast<unsigned char>(*p)] == 0) *dst++ = *p++;
    if (p == end) break;
    char e = kEscape[static_cast<unsigned char>(*p)];
    if (e == 'x') {
      const leaf::utf8::Decoded d =
          leaf::utf8::decode(reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(end));
      if (d.valid) {
        std::memcpy(dst, p, d.length);
        dst += d.length;
      } else {
        std::memcpy(dst, "\xEF\xBF\xBD", 3);
        dst += 3;
      }
      p += d.length;
      continue;
    }
    *dst++ = '\\';
    if (e == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      unsigned char c = static_cast<unsigned char>(*p);
      std::memcpy(dst, "u00", 3);
      dst[3] = kHex[c >> 4];
      dst[4] = kHex[c & 15];
      dst += 5;
    } else {
      *dst++ = e;
    }
    ++p;
  }
  *dst++ = '"';
  return dst;
}

// The quoted length of s, for strings too long to reserve the worst case.
std::size_t quoted_length(const char* p, const char* end) {
  std::size_t n = 2;
  while (p < end) {
    const char* q = skip_plain_ascii(p, end);
    n += static_cast<std::size_t>(q - p);
    p = q;
    if (p == end) break;
    char e = kEscape[static_cast<unsigned char>(*p)];
    if (e == 0) {
      ++n;
      ++p;
    } else if (e == 'x') {
      const leaf::utf8::Decoded d =
          leaf::utf8::decode(reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(end));
      n += d.valid ? d.length : 3;
      p += d.length;
    } else {
      n += e == 'u' ? 6 : 2;
      ++p;
    }
  }
  return n;
}

constexpr std::size_t kLongString = 1 << 16;

}  // namespace

void append_double(std::string& out, double d) {
  char buf[40];
  char* end = write_double(buf, d);
  out.append(buf, end);
}

std::size_t quoted_size(std::string_view s) {
  // Most strings counted are short and plain: eight bytes a step, each
  // checked for a control byte, a quote, a backslash or a high bit.
  constexpr std::uint64_t kOnes = 0x0101010101010101u, kHigh = 0x8080808080808080u;
  const auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    const std::uint64_t special =
        (w & kHigh) | ((w - kOnes * 0x20) & ~w & kHigh) | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'));
    if (special != 0) return quoted_length(s.data(), s.data() + s.size());
  }
  for (; i < s.size(); ++i)
    if (kEscape[static_cast<unsigned char>(s[i])] != 0) return quoted_length(s.data(), s.data() + s.size());
  return s.size() + 2;
}

void append_quoted(std::string& out, std::string_view s) {
  std::size_t old = out.size();
  out.resize(old +
             (s.size() > kLongString ? quoted_length(s.data(), s.data() + s.size()) : s.size() * kMaxExpansion + 2));
  char* end = write_quoted(out.data() + old, s.data(), s.data() + s.size());
  out.resize(static_cast<std::size_t>(end - out.data()));
}

Writer::Writer(Layout layout) : pretty_(layout == Layout::Pretty) { out_.resize(128); }

Writer::Writer(Layout layout, std::string buffer) : out_(std::move(buffer)), pretty_(layout == Layout::Pretty) {
  out_.resize(std::max<std::size_t>(out_.capacity(), 128));
}

void Writer::grow(std::size_t n) {
  if (spill_ && len_ >= spill_at_) {
    spill_(text());
    len_ = 0;
    if (out_.size() >= n) return;
  }
  std::size_t want = std::max(out_.size() * 2, len_ + n + 128);
  constexpr std::size_t kHuge = std::size_t{1} << 21;
  if (want >= 4 * kHuge) {
    // Large outputs (cache files) spend most of their time faulting in
    // fresh pages; ask for huge pages before the new room is first touched.
    out_.resize(len_);
    out_.reserve(want);
    auto begin = reinterpret_cast<std::uintptr_t>(out_.data() + len_);
    auto end = reinterpret_cast<std::uintptr_t>(out_.data() + out_.capacity());
    begin = (begin + kHuge - 1) & ~(kHuge - 1);
    end &= ~(kHuge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
  out_.resize(want);
}

void Writer::quoted(std::string_view s) {
  std::size_t room =
      s.size() > kLongString ? quoted_length(s.data(), s.data() + s.size()) : s.size() * kMaxExpansion + 2;
  char* d = ensure(room + 2);  // and a following ": "
  char* e = write_quoted(d, s.data(), s.data() + s.size());
  len_ = static_cast<std::size_t>(e - out_.data());
}

namespace {
// A line feed and the indentation of the deepest levels written inline.
constexpr std::size_t kIndentInline = 64;
constexpr char kIndent[] =
    "\n                                                                "
    "                                                                ";
}  // namespace

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  std::size_t depth = has_items_.size();
  char* d = ensure(2 + 2 * depth + kIndentInline);
  if (has_items_.back()) {
    *d++ = ',';
  } else {
    has_items_.back() = true;
  }
  if (pretty_) {
    std::size_t n = 1 + 2 * depth;
    if (n <= kIndentInline) {
      std::memcpy(d, kIndent, kIndentInline);  // fixed size: a few stores
    } else {
      *d = '\n';
      std::memset(d + 1, ' ', n - 1);
    }
    d += n;
  }
  len_ = static_cast<std::size_t>(d - out_.data());
}

void Writer::null() {
  before_value();
  put("null");
}

void Writer::boolean(bool v) {
  before_value();
  put(v ? std::string_view("true") : std::string_view("false"));
}

void Writer::integer(std::int64_t v) {
  before_value();
  char* d = ensure(24);
  len_ = static_cast<std::size_t>(std::to_chars(d, d + 24, v).ptr - out_.data());
}

void Writer::unsigned_integer(std::uint64_t v) {
  before_value();
  char* d = ensure(24);
  len_ = static_cast<std::size_t>(std::to_chars(d, d + 24, v).ptr - out_.data());
}

void Writer::number(double v) {
  before_value();
  char* d = ensure(40);
  len_ = static_cast<std::size_t>(write_double(d, v) - out_.data());
}

void Writer::string(std::string_view v) {
  before_value();
  quoted(v);
}

void Writer::raw(std::string_view json) {
  before_value();
  // An empty view may hold no pointer at all, and memcpy must not get one.
  if (!json.empty()) put(json);
}

void Writer::begin_object() {
  before_value();
  put("{");
  has_items_.push_back(false);
}

void Writer::key(std::string_view k) {
  before_value();
  quoted(k);
  char* d = out_.data() + len_;  // quoted() left room for this
  *d++ = ':';
  if (pretty_) *d++ = ' ';
  len_ = static_cast<std::size_t>(d - out_.data());
  after_key_ = true;
}

void Writer::end_object() {
  bool items = has_items_.back();
  has_items_.pop_back();
  if (items && pretty_) {
    std::size_t n = 1 + 2 * has_items_.size();
    char* d = ensure(n + 1);
    *d = '\n';
    std::memset(d + 1, ' ', n - 1);
    len_ += n;
  }
  put("}");
}

void Writer::begin_array() {
  before_value();
  put("[");
  has_items_.push_back(false);
}

void Writer::end_array() {
  bool items = has_items_.back();
  has_items_.pop_back();
  if (items && pretty_) {
    std::size_t n = 1 + 2 * has_items_.size();
    char* d = ensure(n + 1);
    *d = '\n';
    std::memset(d + 1, ' ', n - 1);
    len_ += n;
  }
  put("]");
}

void Writer::fail(std::string message) {
  if (failed_) return;
  failed_ = true;
  message_ = std::move(message);
}

}  // namespace skav::json
