#pragma once
// The identity hash of a value: the same kind and an equal value hash
// alike, so 1 and 1.0 stay apart.
#include <bit>
#include <cstdint>

#include "torvane/core/hash.hpp"
#include "torvane/core/model.hpp"

namespace torvane::core::reason_detail {

inline std::uint64_t exact_value_hash(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Symbol: return mix64(std::uint64_t(v.as_symbol()) * 4 + 0);
    case Value::Kind::Integer: return mix64(static_cast<std::uint64_t>(v.as_integer()) * 4 + 1);
    case Value::Kind::Decimal: return mix64(v.as_decimal().hash() * 4 + 2);
    case Value::Kind::Float: {
      double d = v.as_float();
      if (d == 0) d = 0;  // -0 and 0 are equal
      return mix64(std::bit_cast<std::uint64_t>(d) * 4 + 3);
    }
  }
  return 0;
}

}  // namespace torvane::core::reason_detail
