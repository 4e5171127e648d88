// "==text==" highlights: which runs of two "=" in a block's text open and
// close a <mark>. A pair stands in one inline block at one depth of its
// emphasis and links, so the marks nest with the elements around them; an
// unpaired run, and any in code, stays text.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "markdown/events.hpp"

namespace skav::render {

struct HighlightMark {
  std::size_t event = 0;  // a Text event
  std::size_t at = 0;     // the run's first byte in its text
  bool open = false;
};

// The marks from events[from] to the end of the inline block holding it, in
// order; returns the index of that block's end event.
std::size_t plan_highlights(std::span<const skav::markdown::Event> events, std::size_t from,
                            std::vector<HighlightMark>& marks);

}  // namespace skav::render
