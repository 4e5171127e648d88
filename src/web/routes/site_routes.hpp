// The vault-wide views and generated indexes of the server: the home, help
// and graph pages, the graph API, pages.json, graph-index.json,
// sitemap.xml, llms.txt and the print view of the screenplay pages. In
// collaborative mode each narrows for its reader as the home page's
// sidebar does: a page hidden from the reader is named nowhere.
//
// The index files are made once per vault index (and per reader's denied
// pages) and kept until the index is replaced, so a busy /pages.json
// costs a lookup, not a walk over every page.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "graph/export.hpp"
#include "web/route_set.hpp"
#include "web/services/access.hpp"

namespace skav::web {

void add_site_routes(RouteSet& routes);

// The graph index without the pages `unreadable` names: their nodes, the
// edges touching them, and the dead targets only they link to.
void narrow_graph_index(graph::GraphIndex& index, const std::function<bool(const std::string& name)>& unreadable);

}  // namespace skav::web
