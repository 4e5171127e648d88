// The size of the pieces a long text is parsed in, for tests that cut
// small texts the way long ones are cut, and what the first passes read.
#pragma once

#include <cstddef>

namespace skav::markdown::testing {

// Sets the size and returns the one before.
std::size_t set_piece_bytes(std::size_t bytes);

// The first passes for the link definitions this thread has run, and the
// pieces they read, since it started.
struct FirstPasses {
  std::size_t passes = 0, pieces = 0;
};
FirstPasses first_passes();

}  // namespace skav::markdown::testing
