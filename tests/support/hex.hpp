// Bytes from the hex text of published vectors and reference outputs.
#pragma once

#include <optional>
#include <string_view>

#include "base/crypto/crypto.hpp"

namespace skav::testing {

// Nothing for an odd length or a character that is no hex digit.
inline std::optional<crypto::Bytes> hex_bytes(std::string_view text) {
  crypto::Bytes out(text.size() / 2);
  if (!crypto::hex_decode_into(text, out.data())) return std::nullopt;
  return out;
}

}  // namespace skav::testing
