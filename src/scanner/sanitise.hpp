// The filter every rule block of a page passes before it joins the page's
// rule blocks: page text may neither set the global predicates that only
// profiles and the runtime may set, nor grant access to other pages.
#pragma once

#include <string_view>

#include "types/page.hpp"

namespace skav::scanner {

// Works on the statements the block's text parses into, whatever their
// layout: every statement that asserts a global predicate (admin, role,
// scope, visibility-mode, is-agent) as a fact or a rule head is removed,
// with a warning; when any statement then concludes can-read or can-edit
// for a page other than the block's own (a variable counts as another
// page), the whole content is emptied, with a warning. A text that does not
// read as statements is left alone: it cannot parse, so it adds nothing to
// any theory. Never fails.
void sanitize_page_tvl_block(types::TvlBlock& block);

// False only when no rule block in `text` can draw a warning from the
// filter: the text names none of the predicates it looks for and holds no
// backslash, through which an escaped atom could spell one.
bool may_draw_rule_warning(std::string_view text);

}  // namespace skav::scanner
