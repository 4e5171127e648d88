#pragma once
// The random sources and the byte comparison the user stores share. The
// system's random source failing is not a state to go on in: these end the
// process with "getrandom failed" rather than hand out weak bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace skav::user {

void random_bytes(std::span<std::uint8_t> out);
// `n` random bytes as 2n lower-case hex digits.
std::string random_hex(std::size_t n);
// Equal length and bytes, without an early exit on the first difference.
bool constant_time_eq(std::string_view a, std::string_view b);

}  // namespace skav::user
