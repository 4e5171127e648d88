#pragma once
// Large arrays ask for transparent huge pages before they are first
// written: over hundreds of megabytes, page faults and TLB misses on small
// pages cost more than the work done in them. Only a hint.
#include <cstddef>

namespace torvane::core::detail {

// Advises the whole 2 MB pages inside [p, p + bytes) when the array spans
// at least a few megabytes; smaller arrays are left alone.
void advise_huge_pages(const void* p, std::size_t bytes);

// Reserves room for `n` elements and advises it; the contents stay as they are.
template <class V>
void reserve_huge(V& v, std::size_t n) {
  v.reserve(n);
  advise_huge_pages(v.data(), v.capacity() * sizeof(typename V::value_type));
}

}  // namespace torvane::core::detail
