// Page names and page text as a table cell or a message line shows them.
#pragma once

#include <string>
#include <string_view>

namespace skav::text {

// for_terminal (text.hpp), with printable ASCII given back as it is
// without the walk: control characters become visible stand-ins so a page
// cannot drive the terminal.
std::string shown(std::string_view s);

}  // namespace skav::text
