#include "base/html/html.hpp"

namespace skav::web {

void append_html_escaped(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
}

std::string html_escape(std::string_view text) {
  std::string out;
  append_html_escaped(out, text);
  return out;
}

namespace context {
namespace {

bool needs_encoding(unsigned char c) {
  switch (c) {
    case ' ': case '#': case '%': case '&': case '?':
    case '"': case '\'': case '<': case '>': case '`':
      return true;
    default:
      return c < 0x20 || c == 0x7F;
  }
}

void append_encoded(std::string& out, char c) {
  const auto b = static_cast<unsigned char>(c);
  if (!needs_encoding(b)) {
    out += c;
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

}  // namespace

std::string encode_slug_char(char c) {
  std::string out;
  append_encoded(out, c);
  return out;
}

std::string encode_slug(std::string_view slug) {
  std::string out;
  out.reserve(slug.size());
  for (const char c : slug) append_encoded(out, c);
  return out;
}

}  // namespace context
}  // namespace skav::web
