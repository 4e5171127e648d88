/*
 * Hands out zeroed memory, from mmap with huge pages advised at 8 MiB and above and from calloc
 * below that, and releases it by size, so free_zeroed must be given the byte count that was
 * allocated.
 */
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#include <leaf/huge_pages.hpp>

#include "torvane/core/huge_pages.hpp"

namespace torvane::core::detail {

void advise_huge_pages(const void* p, std::size_t bytes) {
  if (bytes >= std::size_t(8) << 20) leaf::prefer_huge_pages(p, bytes);
}

namespace {
constexpr std::size_t kOwnPages = std::size_t(8) << 20;
}

void* allocate_zeroed(std::size_t bytes) {
  if (bytes == 0) return nullptr;
  void* p;
  if (bytes >= kOwnPages) {
    p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    // Advised before the first touch, while none of the block has been used yet.
    advise_huge_pages(p, bytes);
  } else {
    p = std::calloc(bytes, 1);
    if (!p) throw std::bad_alloc();
  }
  return p;
}

// The size decides where the memory came from, as in allocate_zeroed.
void free_zeroed(void* p, std::size_t bytes) {
  if (!p) return;
  if (bytes >= kOwnPages) munmap(p, bytes);
  else std::free(p);
}

}  // namespace torvane::core::detail
