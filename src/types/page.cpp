#include "types/page.hpp"

namespace skav::types {

namespace {
constexpr std::string_view kLeafNames[] = {"Heading",    "Paragraph", "CodeBlock",   "TvlBlock",      "List",
                                           "BlockQuote", "Table",     "Frontmatter", "ThematicBreak", "HtmlBlock"};
constexpr char kHexDigits[] = "0123456789abcdef";
}  // namespace

bool Hash32::is_zero() const {
  for (std::uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

std::string Hash32::to_hex() const {
  std::string out(64, '0');
  for (std::size_t i = 0; i < 32; ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0xF];
  }
  return out;
}

std::string_view LeafType::name() const { return kLeafNames[index()]; }

}  // namespace skav::types
