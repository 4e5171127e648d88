// The ids a page's elements get, decided once for the writer and for the
// anchors other pages' links land on, so the two always agree.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "markdown/events.hpp"
#include "render/links.hpp"
#include "render/render.hpp"
#include "render/writer.hpp"

namespace skav::render {

// Ids in page order: a heading's explicit id, else (with `generated`) one
// made from its text; and the block id ending a heading, a paragraph, a
// list item's own text, a block quote or a table. No two elements share
// an id: a block id already taken is numbered as a repeated heading is
// ("b1-1"). With `record`, each place is noted there as links find it.
class PlaceIds {
 public:
  PlaceIds(const Substituted& sub, bool generated, PageAnchors* record = nullptr)
      : sub_(&sub), generated_(generated), record_(record) {}

  struct Place {
    std::string id;               // the element's id (a table cell's: its table's); empty for none
    std::string block;            // a heading's block id, written inside it
    std::optional<BlockId> text;  // the block id's text in these events, which is not shown
  };
  // For the start event events[i]; every start event of a piece in order.
  Place at(std::span<const skav::markdown::Event> events, std::size_t i);
  // Events are counted anew in each piece.
  void next_piece() { claimed_.clear(); }

 private:
  Place heading(std::span<const skav::markdown::Event> events, std::size_t i);
  // The block id of the paragraph at events[p], given to the element that
  // encloses it.
  std::string claim(std::span<const skav::markdown::Event> events, std::size_t p);
  std::string block(std::string_view block_id);
  bool claimed(std::size_t p) const;

  const Substituted* sub_;
  bool generated_;
  PageAnchors* record_;
  HeadingIds ids_;
  std::vector<std::size_t> claimed_;  // paragraphs whose block id names an enclosing element
};

}  // namespace skav::render
