/*
 * Holds the out-of-line members of the digest and leaf-type records.
 */
#include "types/page.hpp"

#include "base/crypto/crypto.hpp"

namespace skav::types {

namespace {
// In the order of LeafTypeVariant, since name() looks up by index(): a leaf::List has index 4 and
// gives "List".
constexpr std::string_view kLeafNames[] = {"Heading",    "Paragraph", "CodeBlock",   "TvlBlock",      "List",
                                           "BlockQuote", "Table",     "Frontmatter", "ThematicBreak", "HtmlBlock"};
}  // namespace

bool Hash32::is_zero() const {
  for (std::uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

std::string Hash32::to_hex() const { return crypto::hex_encode(bytes); }

std::string_view LeafType::name() const { return kLeafNames[index()]; }

}  // namespace skav::types
