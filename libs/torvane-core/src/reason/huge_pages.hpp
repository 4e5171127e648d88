#pragma once
#include <cstddef>

#include "torvane/core/stable_vector.hpp"

namespace torvane::core::detail {

// Reserves room for `n` elements and asks for huge pages over it before
// anything is written there; the vector's contents stay as they are.
template <class V>
void reserve_huge(V& v, std::size_t n) {
  v.reserve(n);
  advise_huge_pages(v.data(), v.capacity() * sizeof(typename V::value_type));
}

}  // namespace torvane::core::detail
