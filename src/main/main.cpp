#include <malloc.h>

#include "main/entry.hpp"

int main(int argc, char** argv) {
  // The walk and the cache reads allocate on many threads at once, and
  // glibc grows a thread's heap by the page, each step an mprotect that
  // stalls every other thread; a larger step costs address space only.
  // Setting the pad fixes the mmap threshold, which is set to where the
  // moving threshold would have gone.
  mallopt(M_TOP_PAD, 16 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  return skav::main::run(argc, argv);
}
