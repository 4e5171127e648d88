// Markdown page text to the page AST. Never fails: whatever a page holds,
// a Document comes out, in time linear in the page.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "hooks/ast/node.hpp"
#include "markdown/events.hpp"

namespace skav::hooks::ast {

// Containers nested deeper than this are kept as skipped containers (left
// out with everything inside), so the deepest node's JSON stays within the
// JSON reader's nesting limit and no walk of the tree goes deep.
inline constexpr std::size_t kMaxContainerDepth = 60;

// The event-layer switches the AST is built from.
markdown::Options ast_parse_options();

// The whole page, frontmatter included.
Document parse_page(std::string_view text);

// The wikilink pass over a block list: wikilinks split out of the text of
// headings and paragraphs (not code, HTML or rule blocks), and a paragraph
// that is only an embed replaced by an Embed.
void expand_block_links(std::vector<Node>& blocks);

}  // namespace skav::hooks::ast
