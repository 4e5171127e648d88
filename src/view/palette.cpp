/*
 * Gives the colour of a link number, or of dead links, for a terminal's colour level. Each palette
 * slot holds a named, an indexed and an RGB form, and the level picks one of them.
 */
#include "view/palette.hpp"

namespace skav::view {

namespace {

struct Slot {
  tui::Color named;
  std::uint8_t indexed;
  std::uint8_t r, g, b;
};

constexpr Slot kPalette[8] = {
    {tui::colors::kRed, 196, 231, 76, 60},       {tui::colors::kGreen, 46, 39, 174, 96},
    {tui::colors::kYellow, 226, 241, 196, 15},   {tui::colors::kBlue, 27, 52, 152, 219},
    {tui::colors::kMagenta, 201, 155, 89, 182},  {tui::colors::kCyan, 51, 26, 188, 156},
    {tui::colors::kLightRed, 208, 230, 126, 34}, {tui::colors::kLightGreen, 165, 236, 112, 178},
};

}  // namespace

tui::Color palette_color(tui::ColorLevel level, std::uint32_t n) {
  // Link 1 takes slot 0, link 8 slot 7, and link 9 slot 0 again. Zero is caught first, since n - 1
  // would wrap around and land on slot 7.
  const Slot& s = kPalette[n == 0 ? 0 : (n - 1) % 8];
  switch (level) {
    case tui::ColorLevel::None: return {};
    case tui::ColorLevel::Named: return s.named;
    case tui::ColorLevel::Indexed: return tui::Color::indexed(s.indexed);
    case tui::ColorLevel::True: return tui::Color::rgb(s.r, s.g, s.b);
  }
  return {};
}

tui::Color dead_color(tui::ColorLevel level) {
  return level == tui::ColorLevel::None ? tui::Color{} : tui::colors::kRed;
}

}  // namespace skav::view
