// The allow-list sanitiser for HTML written by page authors: the fragment
// is parsed as the HTML standard does (gumbo), everything the policy does
// not name is dropped, and the rest is written back out. No event handler,
// style, script, frame or URL with another scheme than http, https, mailto
// or tel survives.
#pragma once

#include <string>
#include <string_view>

namespace skav::render {

// The allow-list itself: 68 tags kept, 13 dropped with their content, the
// generic and per-tag attributes, the four URL schemes; comments removed.
std::string clean_html(std::string_view html);

// The same list widened for what our own writer puts on a page: task-list
// checkboxes, table-cell alignment, footnote and wikilink attributes.
std::string clean_rendered_html(std::string_view html);

}  // namespace skav::render
