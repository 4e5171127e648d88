// The eight colours that tie a link's marker, connector and card together.
#pragma once

#include <cstdint>

#include "tui/style.hpp"

namespace skav::view {

// Colour n (from 1; n - 1 taken modulo 8, n = 0 counting as the first) at
// a colour level; the default colour at level None.
tui::Color palette_color(tui::ColorLevel level, std::uint32_t n);
// Dead links are red at every level that has colour.
tui::Color dead_color(tui::ColorLevel level);

}  // namespace skav::view
