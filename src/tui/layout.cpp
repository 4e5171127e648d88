/*
 * Cuts a rectangle into bands along one axis. split first grants each constraint what it asks for
 * out of the space left, then shares out the remainder, and last lays the sizes end to end.
 * centered_rect runs split once per axis and keeps the middle band each time.
 */
#include "tui/layout.hpp"

#include <algorithm>

namespace skav::tui {

std::vector<Rect> split(Rect area, Direction direction, const std::vector<Constraint>& constraints) {
  const bool across = direction == Direction::Horizontal;
  const std::uint32_t total = across ? area.width : area.height;
  std::vector<std::uint32_t> sizes(constraints.size(), 0);
  std::uint32_t used = 0;
  std::vector<std::size_t> fills, mins;
  for (std::size_t i = 0; i < constraints.size(); ++i) {
    const Constraint& c = constraints[i];
    std::uint32_t want = 0;
    switch (c.kind) {
      case Constraint::Kind::Percentage: want = total * std::min<std::uint32_t>(c.value, 100) / 100; break;
      case Constraint::Kind::Length:
      case Constraint::Kind::Min: want = c.value; break;
      case Constraint::Kind::Fill: fills.push_back(i); break;
    }
    if (c.kind == Constraint::Kind::Min) mins.push_back(i);
    // The cap keeps used at or below total, so the unsigned subtraction cannot wrap: lengths 30
    // and 80 in 100 columns get 30 and 70.
    sizes[i] = std::min(want, total - used);
    used += sizes[i];
  }
  std::uint32_t rest = total - used;
  const std::vector<std::size_t>& takers = !fills.empty() ? fills : mins;
  if (!takers.empty()) {
    const std::uint32_t each = rest / takers.size();
    std::uint32_t extra = rest % takers.size();
    // The remainder goes one cell each to the first takers: 11 cells over 3 give 4, 4 and 3.
    for (std::size_t i : takers) sizes[i] += each + (extra > 0 ? (--extra, 1) : 0);
  } else if (!sizes.empty()) {
    sizes.back() += rest;
  }
  std::vector<Rect> out;
  std::uint32_t pos = across ? area.x : area.y;
  for (std::uint32_t s : sizes) {
    Rect r = area;
    if (across) {
      r.x = static_cast<std::uint16_t>(pos);
      r.width = static_cast<std::uint16_t>(s);
    } else {
      r.y = static_cast<std::uint16_t>(pos);
      r.height = static_cast<std::uint16_t>(s);
    }
    out.push_back(r);
    pos += s;
  }
  return out;
}

Rect centered_rect(std::uint16_t width_percent, std::uint16_t height_percent, Rect area) {
  auto middle = [](Rect r, std::uint16_t p, Direction d) {
    p = std::min<std::uint16_t>(p, 100);
    // Halving rounds down: p = 75 gives sides of 12, and split adds the cells left over to the
    // last band.
    const auto side = static_cast<std::uint16_t>((100 - p) / 2);
    return split(r, d, {Constraint::percentage(side), Constraint::percentage(p), Constraint::percentage(side)})[1];
  };
  return middle(middle(area, height_percent, Direction::Vertical), width_percent, Direction::Horizontal);
}

}  // namespace skav::tui
