// The size of the pieces a long text is parsed in, for tests that cut
// small texts the way long ones are cut.
#pragma once

#include <cstddef>

namespace skav::markdown::testing {

// Sets the size and returns the one before.
std::size_t set_piece_bytes(std::size_t bytes);

}  // namespace skav::markdown::testing
