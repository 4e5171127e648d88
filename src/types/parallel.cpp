/*
 * Counts the cores the calling thread may run on, and asks Linux to back large buffers with huge
 * pages.
 */
#include "types/parallel.hpp"

#include <sched.h>
#include <sys/mman.h>

#include <cstdint>

namespace skav::types {

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

void prefer_huge_pages(void* p, std::size_t bytes) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
  auto begin = reinterpret_cast<std::uintptr_t>(p);
  auto end = begin + bytes;
  // Rounding begin up and end down to 2 MiB keeps the advice inside the buffer; one without a
  // whole aligned block is skipped.
  begin = (begin + kHuge - 1) & ~(kHuge - 1);
  end &= ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace skav::types
