#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "main/entry.hpp"

namespace {

constexpr const char* kTunables = "GLIBC_TUNABLES";
// What GLIBC_TUNABLES held before the program set it ("=" and its value,
// or "unset"), present only in the second start.
constexpr const char* kTunablesWere = "SKAV_GLIBC_TUNABLES_WERE";
constexpr const char* kHugeHeap = "glibc.malloc.hugetlb=1";

// The heap on transparent huge pages. Loading a vault fills tens of MB of
// fresh heap on every thread, and each 4 KB page faulted in costs more
// than the work done in it (on virtual machines most of all); a huge page
// is one fault. glibc reads its tunables only as a process starts, so the
// program starts itself once more with the tunable added; the second
// start puts the variable back as it was, for the programs it runs.
void heap_on_huge_pages(char** argv) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  if (const char* were = std::getenv(kTunablesWere)) {
    const std::string old = were;
    if (old.starts_with("=")) {
      ::setenv(kTunables, old.c_str() + 1, 1);
    } else {
      ::unsetenv(kTunables);
    }
    ::unsetenv(kTunablesWere);
    return;
  }
  const char* now = std::getenv(kTunables);
  const bool had = now != nullptr;
  const std::string old = had ? now : "";
  // The person running it chose the heap's pages already.
  if (old.find("glibc.malloc.hugetlb") != std::string::npos) return;
  const std::string with = old.empty() ? kHugeHeap : old + ":" + kHugeHeap;
  const std::string were = had ? "=" + old : "unset";
  if (::setenv(kTunablesWere, were.c_str(), 1) == 0 && ::setenv(kTunables, with.c_str(), 1) == 0)
    ::execv("/proc/self/exe", argv);
  // No second start: this one carries on as it is.
  if (had) {
    ::setenv(kTunables, old.c_str(), 1);
  } else {
    ::unsetenv(kTunables);
  }
  ::unsetenv(kTunablesWere);
#else
  (void)argv;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  heap_on_huge_pages(argv);
  // The walk and the cache reads allocate on many threads at once, and
  // glibc grows a thread's heap by the page, each step an mprotect that
  // stalls every other thread; a larger step costs address space only.
  // Setting the pad fixes the mmap threshold, which is set to where the
  // moving threshold would have gone.
  mallopt(M_TOP_PAD, 16 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  return skav::main::run(argc, argv);
}
