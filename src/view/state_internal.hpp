// What the viewer's own files share and nothing outside uses.
#pragma once

#include <string>

#include "view/app.hpp"

namespace skav::view {

// Keeps a debug line for after the terminal is given back (when the debug
// switch is on).
void push_debug(ViewApp& app, std::string line);

}  // namespace skav::view
