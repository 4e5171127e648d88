/*
 * Chooses element ids by walking start events forward and looking ahead in the same span for a
 * trailing block id. at() sends each kind of element to its own rule, and block ids all pass
 * through block(), which makes them unique in ids_ and notes them for links. A list item or quote
 * is met before its paragraph, so claim() puts that paragraph's index in claimed_ and the
 * paragraph later takes no id itself. This works only if starts come in order and next_piece()
 * clears the indexes between pieces.
 */
#include "render/place_ids.hpp"

#include <algorithm>

#include "base/text/text.hpp"

namespace skav::render {

using skav::markdown::Event;
using skav::markdown::EventKind;
using skav::markdown::Tag;

namespace {

// The index of the end event of the element starting at events[start];
// events.size() when this piece does not hold it.
std::size_t end_of(std::span<const Event> events, std::size_t start) {
  std::size_t depth = 0;
  for (std::size_t j = start; j < events.size(); ++j) {
    if (events[j].kind == EventKind::Start) ++depth;
    if (events[j].kind == EventKind::End && --depth == 0) return j;
  }
  return events.size();
}

bool ends(const Event& e, Tag tag) { return e.kind == EventKind::End && e.tag == tag; }

// The paragraph a block quote ends with (through quotes nested last in
// it); events.size() for none.
std::size_t last_paragraph(std::span<const Event> events, std::size_t quote) {
  // For a quote in a quote, events 0 and 1 start the quotes, 2 to 4 are a paragraph, 5 and 6 end
  // the quotes: j steps from 6 to 5, events[4] ends the paragraph, and the scan back returns 2.
  std::size_t j = end_of(events, quote);
  if (j == events.size()) return j;
  while (j > quote + 1 && ends(events[j - 1], Tag::BlockQuote)) --j;
  if (j <= quote + 1 || !ends(events[j - 1], Tag::Paragraph)) return events.size();
  std::size_t depth = 0;
  for (std::size_t k = j - 1; k > quote; --k) {
    if (events[k].kind == EventKind::End) ++depth;
    if (events[k].kind == EventKind::Start && --depth == 0) return k;
  }
  return events.size();
}

// Whether the cell at events[cell] is its table's last.
bool last_cell(std::span<const Event> events, std::size_t cell) {
  const std::size_t end = end_of(events, cell);
  // The bound also covers an end_of() that found nothing. A table may close right after its head,
  // hence both tags.
  return end + 2 < events.size() && (ends(events[end + 1], Tag::TableRow) || ends(events[end + 1], Tag::TableHead)) &&
         ends(events[end + 2], Tag::Table);
}

}  // namespace

std::string PlaceIds::block(std::string_view block_id) {
  if (!generated_) return {};
  std::string id = ids_.claim(block_id);
  if (record_) record_->add_block(block_id, id);
  return id;
}

bool PlaceIds::claimed(std::size_t p) const { return std::find(claimed_.begin(), claimed_.end(), p) != claimed_.end(); }

std::string PlaceIds::claim(std::span<const Event> events, std::size_t p) {
  // Quotes in quotes: the outermost takes it.
  if (claimed(p)) return {};
  const std::optional<BlockId> b = trailing_block_id(events, p);
  if (!b) return {};
  claimed_.push_back(p);
  return block(b->id);
}

PlaceIds::Place PlaceIds::heading(std::span<const Event> events, std::size_t i) {
  Place place;
  place.text = trailing_block_id(events, i);
  place.id = explicit_heading_id(events[i].title());
  const bool wants_text = (place.id.empty() && generated_) || record_;
  const std::string text = wants_text ? heading_text(*sub_, events, i) : std::string();
  if (!place.id.empty()) {
    // An explicit id is kept as it stands; once "intro" is reserved, a later heading "Intro"
    // becomes "intro-1".
    ids_.reserve(place.id);
  } else if (generated_) {
    place.id = ids_.next(text);
  }
  if (record_) {
    record_->add_heading(text, place.id);
    // "[[Page#Intro]]" finds "## Intro ^b1" too.
    if (place.text) {
      std::string_view shown = text;
      // "Intro ^b1" loses 3 characters, the id and its "^"; the min keeps the cut within a shorter
      // text.
      shown.remove_suffix(std::min(shown.size(), place.text->id.size() + 1));
      record_->add_heading(text::trim_white_space(shown), place.id);
    }
  }
  if (place.text) place.block = block(place.text->id);
  return place;
}

PlaceIds::Place PlaceIds::at(std::span<const Event> events, std::size_t i) {
  const Event& e = events[i];
  Place place;
  if (e.kind != EventKind::Start) return place;
  switch (e.tag) {
    case Tag::Heading: return heading(events, i);
    case Tag::Paragraph:
      place.text = trailing_block_id(events, i);
      // A second block() call would number the id as a repeat, "b1-1". The text stays set for a
      // claimed paragraph, as its "^b1" must still be hidden.
      if (place.text && !claimed(i)) place.id = block(place.text->id);
      return place;
    case Tag::Item: {
      // A block id ending the item's own text names the item.
      std::size_t first = i + 1;
      if (first < events.size() && events[first].kind == EventKind::TaskMarker) ++first;
      if (first < events.size() && events[first].kind == EventKind::Start && events[first].tag == Tag::Paragraph)
        place.id = claim(events, first);
      return place;
    }
    case Tag::BlockQuote:
      if (const std::size_t p = last_paragraph(events, i); p < events.size()) place.id = claim(events, p);
      return place;
    case Tag::TableCell:
      if (last_cell(events, i)) {
        place.text = trailing_block_id(events, i);
        if (place.text) place.id = block(place.text->id);
      }
      return place;
    default: return place;
  }
}

}  // namespace skav::render
