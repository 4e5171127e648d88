#pragma once
// Fast name tests on symbols. Names never change once interned, so each
// thread keeps what it has learnt about a symbol.
#include <vector>

#include "torvane/core/intern.hpp"

namespace torvane::core::reason_detail {

inline bool is_var(Symbol s) {
  thread_local std::vector<std::uint8_t> known;  // 0 unknown, 1 variable, 2 not
  if (s < known.size() && known[s]) return known[s] == 1;
  std::string_view n = intern::resolve(s);
  bool v = !n.empty() && n[0] == '?';
  if (s >= known.size()) known.resize(std::max<std::size_t>(s + 1, known.size() * 2), 0);
  known[s] = v ? 1 : 2;
  return v;
}

inline Symbol wildcard_symbol() {
  static const Symbol w = intern::intern("_");
  return w;
}

}  // namespace torvane::core::reason_detail
