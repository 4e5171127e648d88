// The two text forms every producer of HTML shares: text made safe for
// element content and double-quoted attribute values, and a page slug made
// safe for a link target. The scripts of the themes compare hrefs with
// each other, so encode_slug has one fixed form.
#pragma once

#include <string>
#include <string_view>

namespace skav::html {

// & < > " as entities, "&" first; everything else (the apostrophe too)
// copied unchanged.
std::string html_escape(std::string_view text);
void append_html_escaped(std::string& out, std::string_view text);

// The one encoder of page addresses (slugs, page names and vault paths in
// hrefs, sitemaps and scripts' data). Percent-encodes, with upper-case hex
// digits, what would end or change a link target or break out of an
// attribute: space # % & ? " ' < > `, control characters and DEL; and "+",
// which the server reads as a space in a page address. "/" and non-ASCII
// bytes stay as they are, so folder separators and UTF-8 names read as
// written.
std::string encode_slug(std::string_view slug);

// A link target no page may lead to: the schemes that run script or open
// local files (javascript:, vbscript:, file:) and data: other than images
// of the common types, ASCII case ignored. Links to them are written
// without their target.
bool dangerous_url(std::string_view url);

}  // namespace skav::html
