#include "base/heap.hpp"

#include <cstdlib>  // defines __GLIBC__ with glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

// Present when the program's heap is mimalloc (src/main links it).
extern "C" void mi_collect(bool force) __attribute__((weak));

namespace skav {

void return_free_heap() noexcept {
  if (mi_collect != nullptr) {
    mi_collect(true);
    return;
  }
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace skav
