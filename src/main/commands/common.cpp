/*
 * Returns page text unchanged when it is empty or wholly printable ASCII (0x20 to 0x7e), and
 * otherwise passes it through text::for_terminal.
 */
#include "main/commands/common.hpp"

#include <algorithm>

#include "base/text/text.hpp"

namespace skav::main {

std::string shown(std::string_view page_text) {
  const bool plain = std::all_of(page_text.begin(), page_text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7f;
  });
  if (plain) return std::string(page_text);
  return text::for_terminal(page_text);
}

}  // namespace skav::main
