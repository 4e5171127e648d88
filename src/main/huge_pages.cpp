#include "main/huge_pages.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace skav::main {

namespace {

// What GLIBC_TUNABLES held before the first start asked for huge pages:
// "-" for nothing, else "=" and the text. Set only between the two starts.
constexpr const char* kTunablesWere = "SKAV_GLIBC_TUNABLES_WERE";
constexpr const char* kTunables = "GLIBC_TUNABLES";
constexpr const char* kHugePages = "glibc.malloc.hugetlb";

// "always" needs no asking, "never" would not listen.
bool kernel_gives_huge_pages_when_asked() {
  std::FILE* f = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "re");
  if (!f) return false;
  char mode[128] = {};
  const bool read = std::fgets(mode, sizeof mode, f) != nullptr;
  std::fclose(f);
  return read && std::strstr(mode, "[madvise]") != nullptr;
}

void put_tunables_back(const char* were) {
  if (were[0] == '=') ::setenv(kTunables, were + 1, 1);
  else ::unsetenv(kTunables);
  ::unsetenv(kTunablesWere);
}

char** program_argv = nullptr;

}  // namespace

void note_program_start(char** argv) noexcept {
  if (const char* were = std::getenv(kTunablesWere)) {
    put_tunables_back(were);  // the value is copied before its variable goes
    return;  // started again already
  }
  program_argv = argv;
}

void start_again_with_huge_pages() noexcept {
  char** const argv = program_argv;
  program_argv = nullptr;
  if (!argv) return;
  try {
    const char* tunables = std::getenv(kTunables);
    if (tunables && std::strstr(tunables, kHugePages)) return;
    if (!kernel_gives_huge_pages_when_asked()) return;
    const std::string were = tunables ? std::string("=") + tunables : std::string("-");
    std::string asked = tunables && *tunables ? std::string(tunables) + ":" : std::string();
    asked += kHugePages;
    asked += "=1";
    if (::setenv(kTunablesWere, were.c_str(), 1) == 0 && ::setenv(kTunables, asked.c_str(), 1) == 0) {
      std::fflush(nullptr);
      ::execv("/proc/self/exe", argv);
    }
    put_tunables_back(were.c_str());  // no second start: this one goes on
  } catch (...) {
    // Out of memory for a few short strings: the command runs as it is.
  }
}

}  // namespace skav::main
