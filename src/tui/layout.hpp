// Splitting a rectangle into bands by constraints: a percentage of the
// whole, a fixed length, a minimum, or a share of what is left.
#pragma once

#include <cstdint>
#include <vector>

#include "tui/buffer.hpp"

namespace skav::tui {

struct Constraint {
  enum class Kind : std::uint8_t { Percentage, Length, Min, Fill };
  Kind kind = Kind::Fill;
  std::uint16_t value = 0;

  static constexpr Constraint percentage(std::uint16_t p) { return {Kind::Percentage, p}; }
  static constexpr Constraint length(std::uint16_t n) { return {Kind::Length, n}; }
  static constexpr Constraint min(std::uint16_t n) { return {Kind::Min, n}; }
  static constexpr Constraint fill() { return {Kind::Fill, 0}; }
};

enum class Direction : std::uint8_t { Horizontal, Vertical };

// Percentages and lengths take their share first (rounded down, in order,
// as far as the space lasts); the rest goes evenly to the fills, else to the
// minimums, else to the last band. The bands never exceed the area.
std::vector<Rect> split(Rect area, Direction direction, const std::vector<Constraint>& constraints);

// The middle of three bands of (100 - p) / 2, p and (100 - p) / 2 percent,
// first vertically with `height_percent`, then across with `width_percent`.
Rect centered_rect(std::uint16_t width_percent, std::uint16_t height_percent, Rect area);

}  // namespace skav::tui
