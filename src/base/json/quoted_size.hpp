// The length of a string's quoted JSON form, for a size counted without
// writing the text.
#pragma once

#include <cstddef>
#include <string_view>

namespace skav::json {

// The number of bytes append_quoted adds for `s`, quotes included.
std::size_t quoted_size(std::string_view s);

}  // namespace skav::json
