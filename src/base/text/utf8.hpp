// UTF-8 decoding and encoding without ICU. Invalid input is never an error
// here: each maximal ill-formed subpart decodes to one U+FFFD, the same
// rule as the WHATWG encoding standard and Unicode's recommended practice.
// The decoder itself is the leaf library's, shared with the rule language.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

#include <leaf/utf8.hpp>

namespace skav::text {

inline constexpr char32_t kReplacement = leaf::utf8::kReplacement;

// code_point (U+FFFD for an ill-formed subpart), length (bytes consumed, at
// least 1) and valid (false when the bytes were ill-formed).
using Decoded = leaf::utf8::Decoded;

// A byte that continues a multi-byte sequence.
using leaf::utf8::is_continuation;

// Decodes the code point that starts at byte `pos` of `s` (pos < s.size()).
inline Decoded decode_at(std::string_view s, std::size_t pos) { return leaf::utf8::decode(s, pos); }

// True when `s` is well-formed UTF-8 (no surrogates, no overlongs,
// nothing above U+10FFFF).
inline bool is_valid_utf8(std::string_view s) { return leaf::utf8::is_valid(s); }

// The cause every reader gives for bytes that should be text and are not.
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// The byte offset of the first ill-formed sequence, or npos when valid.
inline std::size_t first_invalid_utf8(std::string_view s) { return leaf::utf8::first_invalid(s); }

// `s` with every ill-formed subpart replaced by U+FFFD.
std::string decode_lossy(std::string_view s);

// Appends the UTF-8 form of `c`; surrogates and values above U+10FFFF
// append U+FFFD.
inline void append_utf8(std::string& out, char32_t c) { leaf::utf8::append(out, c); }
std::string to_utf8(char32_t c);

// The number of code points, each ill-formed subpart counting as one.
std::size_t count_code_points(std::string_view s);

// Iterates the code points of a byte string:
//   for (char32_t c : code_points(s)) ...
// and, with the iterator, the byte offset and length of each.
class CodePoints {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char32_t;
    using difference_type = std::ptrdiff_t;
    using pointer = const char32_t*;
    using reference = char32_t;

    iterator() = default;
    iterator(std::string_view s, std::size_t pos) : s_(s), pos_(pos) { load(); }

    char32_t operator*() const { return cur_.code_point; }
    std::size_t offset() const { return pos_; }
    std::size_t length() const { return cur_.length; }
    bool valid() const { return cur_.valid; }

    iterator& operator++() {
      pos_ += cur_.length;
      load();
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const iterator& o) const { return pos_ == o.pos_; }

   private:
    void load() {
      if (pos_ < s_.size()) cur_ = decode_at(s_, pos_);
      else cur_ = {0, 0, true};
    }
    std::string_view s_;
    std::size_t pos_ = 0;
    Decoded cur_{0, 0, true};
  };

  explicit CodePoints(std::string_view s) : s_(s) {}
  iterator begin() const { return iterator(s_, 0); }
  iterator end() const { return iterator(s_, s_.size()); }

 private:
  std::string_view s_;
};

inline CodePoints code_points(std::string_view s) { return CodePoints(s); }

}  // namespace skav::text
