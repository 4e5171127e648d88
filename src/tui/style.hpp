// Colours and text styles of terminal cells.
#pragma once

#include <cstdint>

namespace skav::tui {

// How many colours the terminal shows: none, the 16 named ones, the 256
// indexed ones or 24-bit colour.
enum class ColorLevel : std::uint8_t { None = 0, Named = 1, Indexed = 2, True = 3 };

struct Color {
  enum class Kind : std::uint8_t { Default, Named, Indexed, Rgb };
  Kind kind = Kind::Default;
  std::uint8_t index = 0;  // Named: 0-15 (8-15 the light ones); Indexed: 0-255
  std::uint8_t r = 0, g = 0, b = 0;

  static constexpr Color named(std::uint8_t i) { return {Kind::Named, i, 0, 0, 0}; }
  static constexpr Color indexed(std::uint8_t i) { return {Kind::Indexed, i, 0, 0, 0}; }
  static constexpr Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return {Kind::Rgb, 0, r, g, b}; }
  friend constexpr bool operator==(const Color&, const Color&) = default;
};

namespace colors {
inline constexpr Color kRed = Color::named(1);
inline constexpr Color kGreen = Color::named(2);
inline constexpr Color kYellow = Color::named(3);
inline constexpr Color kBlue = Color::named(4);
inline constexpr Color kMagenta = Color::named(5);
inline constexpr Color kCyan = Color::named(6);
inline constexpr Color kLightRed = Color::named(9);
inline constexpr Color kLightGreen = Color::named(10);
}  // namespace colors

enum Modifier : std::uint8_t { kBold = 1, kDim = 2, kReversed = 4, kUnderlined = 8 };

// A cell's look. `add` and `sub` are modifier sets; patching a style with
// another applies the other's colours (when set) and modifier changes.
struct Style {
  Color fg{};
  Color bg{};
  std::uint8_t add = 0;
  std::uint8_t sub = 0;

  constexpr Style with_fg(Color c) const {
    Style s = *this;
    s.fg = c;
    return s;
  }
  constexpr Style with(std::uint8_t m) const {
    Style s = *this;
    s.add |= m;
    s.sub &= static_cast<std::uint8_t>(~m);
    return s;
  }
  constexpr Style patched(const Style& o) const {
    Style s = *this;
    if (o.fg.kind != Color::Kind::Default) s.fg = o.fg;
    if (o.bg.kind != Color::Kind::Default) s.bg = o.bg;
    s.add = static_cast<std::uint8_t>((s.add & ~o.sub) | o.add);
    s.sub = static_cast<std::uint8_t>((s.sub & ~o.add) | o.sub);
    return s;
  }
  // The modifiers in effect.
  constexpr std::uint8_t modifiers() const { return static_cast<std::uint8_t>(add & ~sub); }
  friend constexpr bool operator==(const Style&, const Style&) = default;
};

}  // namespace skav::tui
