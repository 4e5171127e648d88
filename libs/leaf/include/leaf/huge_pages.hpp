#pragma once
// Large fresh buffers ask for transparent huge pages before they are first
// written: faulting tens of MB in 4 KB pages, and the TLB misses on them,
// cost more than the work done in them. Only a hint; nothing fails.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace leaf {

// Advises the whole 2 MB pages inside [p, p + bytes).
inline void prefer_huge_pages(const void* p, std::size_t bytes) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t begin = (at + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = (at + bytes) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace leaf
