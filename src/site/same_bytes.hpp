// A run of a file's bytes that are those of an earlier file, at an offset
// of their own in each: what a maker that copies from its last output
// knows without comparing.
#pragma once

#include <cstdint>

namespace skav::site {

struct SameBytes {
  std::uint64_t at = 0;   // in the new file
  std::uint64_t was = 0;  // in the earlier one
  std::uint64_t length = 0;
  friend bool operator==(const SameBytes&, const SameBytes&) = default;
};

}  // namespace skav::site
