#pragma once
// Name tests on symbols.
#include "torvane/core/intern.hpp"

namespace torvane::core::reason_detail {

inline bool is_var(Symbol s) { return intern::is_variable_symbol(s); }

inline Symbol wildcard_symbol() {
  static const Symbol w = intern::intern("_");
  return w;
}

}  // namespace torvane::core::reason_detail
