#include <malloc.h>

#if defined(SKAV_MIMALLOC)
#include <mimalloc.h>
#endif

#include "main/entry.hpp"

int main(int argc, char** argv) {
#if defined(SKAV_MIMALLOC)
  // The heap is mimalloc's (linked in by the build); naming it keeps the
  // link on it under --as-needed.
  (void)mi_version();
#else
  // The walk and the cache reads allocate on many threads at once, and
  // glibc grows a thread's heap by the page, each step an mprotect that
  // stalls every other thread; a larger step costs address space only.
  // Setting the pad fixes the mmap threshold, which is set to where the
  // moving threshold would have gone.
  mallopt(M_TOP_PAD, 16 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
#endif
  return skav::main::run(argc, argv);
}
