// The allow-list sanitiser for HTML written by page authors: the fragment
// is parsed as the HTML standard does (gumbo), everything the policy does
// not name is dropped, and the rest is written back out. No event handler,
// style, script, frame or URL with another scheme than http, https, mailto
// or tel survives.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace skav::render {

// The allow-list itself: 68 tags kept, 13 dropped with their content, the
// generic and per-tag attributes, the four URL schemes; comments removed.
std::string clean_html(std::string_view html);

// The same list widened for what our own writer puts on a page: task-list
// checkboxes, table-cell alignment, footnote and wikilink attributes.
std::string clean_rendered_html(std::string_view html);

// Bytes [begin, end) of a text.
struct HtmlRange {
  std::size_t begin = 0, end = 0;
};

// An inline run of author HTML that is one start or end tag of an element
// the HTML parser does not know ("<T>" in "Vec<T>", "</Node>"): the policy
// drops the tag and keeps what the element holds, and the parser treats
// such an element as ordinary, with no scope, no special end and nothing
// to reopen.
enum class UnknownTag { None, Start, End };
UnknownTag unknown_element_tag(std::string_view run);

// An inline run of author HTML that is one tag of a phrasing element the
// policy keeps (a, b, code, span, sup, kbd, br, img, ...) whose attribute
// values the HTML parser reads as written. Nested within the writer's own
// elements, such tags give the same tree unparsed, their attributes
// filtered. `name` is told the element's name, folded.
enum class PhrasingTag { None, Start, End, Void };
PhrasingTag phrasing_tag(std::string_view run, std::string& name);

// The size of the comment a run of author HTML opens when only blanks
// follow it and the HTML parser ends the comment where the Markdown parser
// did; 0 otherwise. The policy drops comments, which change nothing else.
std::size_t lone_comment(std::string_view run);

// clean_rendered_html's document for our writer's output, reading only
// its top-level blocks that hold author HTML (`author`, in order): each is
// cleaned alone, or with the blocks after it up to where every element it
// opened is closed and the parser is back where it began, so the rest is
// never parsed. The rest is copied as written.
// `own_urls_allowed`: the writer wrote no URL the policy drops, so its own
// blocks are copied without a look.
// `unknown_tags` (in order): in blocks whose author HTML is only start
// tags of unknown elements, end tags written before any of them (which
// close nothing), lone comments and tags of phrasing elements nested
// within the writer's, those runs. Such a block that begins a run is not
// parsed: it is written without the comments and the unknown tags (the
// element of a start tag is closed by the end tag of the writer's element
// around it, and what it holds is read as it would be without it), the
// phrasing tags with the attributes the policy keeps.
// `parses`, when given, is told how many runs went through the HTML parser.
std::string clean_author_blocks(std::string_view html, std::span<const HtmlRange> author,
                                std::span<const HtmlRange> unknown_tags, bool own_urls_allowed,
                                std::size_t* parses = nullptr);

// A URL without a scheme, or with http, https, mailto or tel.
bool url_allowed(std::string_view url);

}  // namespace skav::render
