// The link map: every wikilink of the shown page followed by a numbered
// marker, and the list of the page's links with their numbers and lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/string_map.hpp"
#include "graph/link_resolver.hpp"
#include "graph/shared_files.hpp"
#include "tui/style.hpp"
#include "tui/widgets.hpp"

namespace skav::view {

struct WikilinkSpan {
  std::size_t start = 0;  // byte index of "[["
  std::size_t end = 0;    // byte index just after "]]"
  std::string target;
  bool to_own_page = false;  // "[[#Heading]]", "[[^block]]": no page name, a place on the page itself
  bool escaped_bar = false;  // "[[Page\|alias]]": in a table, the "\" only escapes the bar
  friend bool operator==(const WikilinkSpan&, const WikilinkSpan&) = default;
};

struct LinkEntry {
  std::string target;
  std::uint32_t number = 0;  // from 1, in document order
  std::size_t line = 0;      // raw line holding it, from 0
  bool dead = false;
  std::uint32_t marker_span = 0;  // index of its marker among the line's spans
  bool attachment = false;        // names a file of the vault that is no page
  // For a page whose name several files share: the file the link reaches
  // (relative to the vault root), as the page body and `backlinks` reach it.
  std::optional<std::string> file{};
  friend bool operator==(const LinkEntry&, const LinkEntry&) = default;
};

struct LinkMapLayout {
  std::vector<tui::Line> styled_lines;
  std::vector<LinkEntry> links;
};

// The wikilinks of one line, left to right: each "[[" with the first "]]"
// after it; the target is the inner text cut at "|", "#" and "^" and
// trimmed. An unclosed "[[" ends the search.
std::vector<WikilinkSpan> parse_wikilinks(std::string_view line);

// The marker text of link n: "[n]", or "![n]" for a dead link when there
// is no colour to tell it by. Dead links are always marked "![n]", so the
// mark does not rest on colour alone.
std::string marker_text(std::uint32_t n, bool dead);

// Links in code (spans and blocks) and in the frontmatter are left as text:
// they are no links of the page. A link is resolved as the link graph
// resolves it (`check` and `links` agree): its target becomes the name of
// the page it reaches ("[[compost]]" -> "Compost"); of several pages the
// text names in any form (exact, letter case, path tail), the nearest to
// the shown page's file; one naming an attachment is live and keeps its
// text. A link to a place on the page itself leads to `own_page`, the
// shown page's name.
//
// With `files`, a link to a name several files share also carries the file
// it reaches from the shown page's file. The resolver must be built over
// `files->pages`.
struct LinkFiles {
  const std::vector<scanner::PageEntry>& pages;
  const graph::SharedFiles& shared;
  std::string_view from_path;  // the shown page's file
};
LinkMapLayout layout(const std::vector<std::string>& lines, const graph::LinkResolver& resolver, tui::ColorLevel level,
                     std::string_view own_page = {}, const LinkFiles* files = nullptr);

}  // namespace skav::view
