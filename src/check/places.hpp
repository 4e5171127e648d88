// Links to a place a page does not have: "[[#Heading]]" with no such
// heading on its own page, "[[Page#Heading]]" and "[[Page^id]]" whose page
// lacks the heading or block id. The site draws the first dead and opens
// the others at the page's top; the page itself exists, so these are a
// kind of their own, apart from dead links.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "graph/link_graph.hpp"
#include "graph/shared_files.hpp"
#include "scanner/names.hpp"
#include "scanner/page_reader.hpp"
#include "types/page.hpp"

namespace skav::check {

struct MissingPlace {
  std::string source;  // the linking page (its path where several files share its name)
  std::uint32_t line = 0;
  std::string target;  // the page linked to
  std::string place;   // the heading, or "^" and the block id
  friend bool operator==(const MissingPlace&, const MissingPlace&) = default;
};
constexpr auto json_shape(json::Of<MissingPlace>) {
  using R = MissingPlace;
  return json::record<R>("MissingPlace", json::field("source", &R::source), json::field("line", &R::line),
                         json::field("target", &R::target), json::field("place", &R::place));
}

// For each edge of `graph` (built over `files`) into a name several files
// share, the file its link reaches as the page body's link does: the file
// a path names, else the nearest. Nothing for the other edges, and for a
// link whose text cannot be read again. The records of a lean load keep
// no links: the linking files are read with `read` (empty: each such link
// is taken as written bare).
std::vector<std::optional<std::size_t>> shared_name_targets(const std::vector<types::ParsedFile>& files,
                                                            const graph::SharedFiles& shared,
                                                            const graph::LinkGraph& graph,
                                                            const scanner::PageReader& read);

// The links of `files` (in load order, each file's in link order) to a
// place their page lacks, the pages read from under `root`; a page that
// cannot be read is passed over. Links to a missing page are dead links
// and are not listed here. A link into a name several files share leads to
// the file `reached` gives it (shared_name_targets).
std::vector<MissingPlace> missing_places(const std::vector<types::ParsedFile>& files, const graph::SharedFiles& shared,
                                         const std::vector<std::optional<std::size_t>>& reached,
                                         const graph::LinkGraph& graph, const std::string& root);

}  // namespace skav::check
