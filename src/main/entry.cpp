#include "main/entry.hpp"

#include <cstdio>

namespace skav::main {

int run(int, char**) {
  std::fputs("Error: not built yet\n", stderr);
  return 1;
}

}  // namespace skav::main
