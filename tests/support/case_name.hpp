// Readable names for the cases of a parameterised test. gtest takes only
// letters, digits and '_' in a name, so the punctuation that tells cases
// apart (a glob's '*' and '?', a path's '.') is spelt out as a word.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

namespace skav::testing {

// The pieces joined with '_': letters and digits kept, every other byte
// spelt out as a word ("star", "slash", "dot") or, outside the common ones,
// as its hex code ("xC3_xA9"), so that two cases differing in punctuation
// only still get two names. An empty piece reads "empty"; a name over 100
// bytes is cut there and ends in a hash of the whole.
inline std::string case_name(std::initializer_list<std::string_view> pieces) {
  std::string out;
  const auto separate = [&] {
    if (!out.empty() && out.back() != '_') out += '_';
  };
  const auto word = [&](std::string_view w) {
    separate();
    out += w;
    out += '_';
  };
  for (std::string_view piece : pieces) {
    separate();
    if (piece.empty()) word("empty");
    for (unsigned char c : piece) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        out += static_cast<char>(c);
        continue;
      }
      switch (c) {
        case '*': word("star"); break;
        case '?': word("qmark"); break;
        case '!': word("not"); break;
        case '.': word("dot"); break;
        case '[': word("lbracket"); break;
        case ']': word("rbracket"); break;
        case '{': word("lbrace"); break;
        case '}': word("rbrace"); break;
        case ',': word("comma"); break;
        case '\\': word("backslash"); break;
        case '"': word("quote"); break;
        case ':': word("colon"); break;
        case '#': word("hash"); break;
        case '/': word("slash"); break;
        case ' ': word("space"); break;
        case '-': word("dash"); break;
        case '_': word("underscore"); break;
        case '\n': word("newline"); break;
        default: {
          char hex[4];
          std::snprintf(hex, sizeof hex, "x%02X", c);
          word(hex);
        }
      }
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  if (out.size() > 100) {
    std::uint32_t h = 2166136261u;  // FNV-1a
    for (unsigned char c : out) h = (h ^ c) * 16777619u;
    char tail[12];
    std::snprintf(tail, sizeof tail, "_%08x", h);
    out.resize(100);
    out += tail;
  }
  return out.empty() ? "empty" : out;
}

}  // namespace skav::testing
