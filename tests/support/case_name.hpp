// Readable names for the cases of a parameterised test. gtest takes only
// letters, digits and '_' in a name, so the punctuation that tells cases
// apart (a glob's '*' and '?', a path's '.') is spelt out as a word.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

namespace skav::testing {

// The pieces joined with '_': letters and digits kept, the characters below
// spelt out, other bytes (spaces, '/', '-', line ends) a separator, a byte
// outside ASCII as its hex code ("xC3xA9"). An empty piece reads "empty";
// a name is cut after 120 bytes.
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
        default:
          if (c >= 0x80) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "x%02X", c);
            out += hex;
          } else {
            separate();
          }
      }
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  if (out.size() > 120) out.resize(120);
  return out.empty() ? "empty" : out;
}

}  // namespace skav::testing
