// One place of a page as its own Markdown, for the embed of a section
// ("![[Page#Heading]]") or of a block ("![[Page^id]]").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace skav::render {

// Under a heading: that heading and what follows it up to the next heading
// of its level or higher (its id, as links name it, is what matches; of
// "A#B" the last part). With a block id: the block whose last line ends in
// "^id", or the block above a line that holds only "^id"; a list item's
// line alone. Nothing when the page has no such place. Code blocks and
// the frontmatter hold no places.
std::optional<std::string> place_markdown(std::string_view markdown, std::string_view heading,
                                          std::string_view block_id);

}  // namespace skav::render
