/*
 * Serves the vault-wide pages and the generated index files, cut down to what the asking reader
 * may see. A handler gets a Viewer for the request and works over that viewer's site or index, so
 * hidden pages are gone before anything is rendered or counted. HTML pages go through site_page;
 * index files go through index_file, which finds the reader's SiteTexts in a SiteTextCache and
 * lets made_text fill the slot on first use. The two graph outputs narrow differently: the graph
 * API turns unreadable pages into locked nodes, graph-index.json drops them. add_site_routes ties
 * the handlers to their paths.
 */
#include "web/routes/site_routes.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "base/fs/confined.hpp"
#include "base/html/html.hpp"
#include "base/json/json.hpp"
#include "engine/site_texts.hpp"
#include "render/frontmatter.hpp"
#include "site/indexes.hpp"
#include "site/layout.hpp"
#include "web/api.hpp"
#include "web/layers/sign_in.hpp"
#include "web/pages/page_view.hpp"
#include "web/pages/server_pages.hpp"
#include "web/pages/static_files.hpp"
#include "web/routes/route_support.hpp"
#include "web/services/rows.hpp"

namespace skav::web {

namespace ctx = engine::context;

namespace {

using http::Method;
using Graph = graph::LinkGraph;

// A template page over the reader's site.
template <class Render>
http::Response site_page(const AppState& state, const http::Request& request, Render render) {
  const Viewer viewer = viewer_for(state, request);
  const auto views = current_views(state, viewer);
  const auto renderer = current_renderer(state);
  // The reader's own site is used when reader_site gives one; otherwise the views' site value
  // serves.
  if (auto site = reader_site(state, viewer, *views)) {
    const engine::SiteValue value(*site);
    return rendered_page(state, render(*renderer, value));
  }
  return rendered_page(state, render(*renderer, views->site_value()));
}

// One page of the home page's listing, paged as the built site's is: a
// vault of thousands of pages gives a home page of 200 cards.
http::Response listing(const AppState& state, const http::Request& request, std::size_t number) {
  // Set from inside the render callback, because site_page hands back just a response and the
  // listing's length is known only once the site value is at hand.
  bool past_the_end = false;
  http::Response r = site_page(state, request, [&](const engine::Renderer& rr, const engine::SiteValue& v) {
    // Stands in when the site value has no pages array, so listing_page then works on an empty
    // list.
    static const json::Value::Array kNone;
    const json::Value* all = v.value().find("pages");
    const auto page = engine::listing_page(all && all->is_array() ? all->as_array() : kNone, number);
    if (!page) {
      // The callback has to return some rendering, so the index is rendered here and then dropped
      // in favour of the not-found page below.
      past_the_end = true;
      return engine::render_index(rr, v, "serve");
    }
    // The last argument is empty for the home page itself and "_pages/3" for page 3.
    return engine::render_listing(rr, v, "serve", {}, *page, number == 1 ? "" : fmt::format("_pages/{}", number));
  });
  return past_the_end ? not_found_page(state, fmt::format("_pages/{}", number)) : r;
}

http::Response get_listing(const AppState& state, const http::Request& request) {
  const std::string_view n = request.param("n").value_or("");
  std::size_t number = 0;
  for (char c : n) {
    // The size test runs before the digit is added, so the value can reach 10,000,009 and no
    // further: at 1,000,000 one more digit is taken, at 1,000,001 it is refused. This keeps the
    // multiplication far from overflow.
    if (c < '0' || c > '9' || number > 1'000'000) return not_found_page(state, n);
    number = number * 10 + static_cast<std::size_t>(c - '0');
  }
  // Page 1 of the listing is the home page at /, so /_pages/1 and /_pages/0 are not found.
  if (n.empty() || number < 2) return not_found_page(state, n);
  return listing(state, request, number);
}

http::Response get_home(const AppState& state, const http::Request& request) {
  // A public file answering to / takes the place of the generated home page, and nothing below
  // runs then.
  if (auto overlay = serve_public_file(state, "/")) return std::move(*overlay);
  const auto views = current_views(state);
  if (state.verbose && views->history().trend()) {
    const auto& trend = *views->history().trend();
    route_log(state, fmt::format("[skav] history-context: vault trend={} points recent={} changes duration_ms={}",
                                 trend.trend.size(), trend.recent_changes.size(), views->history().load_ms()));
  }
  return listing(state, request, 1);
}

// ---- the index files, kept per index ---------------------------------------

struct SiteTexts {
  // Guards the site and the texts below. It is held while a text is made, so requests for the same
  // SiteTexts wait for it instead of making it twice.
  std::mutex mu;
  std::optional<ctx::SiteContext> site;
  // An empty optional means the text is not made yet; an empty string would count as made.
  std::optional<std::string> pages_json, sitemap, llms, graph_index;
};

enum class IndexFile { pages_json, sitemap, llms, graph_index };

// The most readers whose narrowed files are kept at once.
constexpr std::size_t kMaxKeptReaders = 256;

// Hands out the SiteTexts a request may use: one shared by unrestricted readers, and one per set
// of denied tables for the others. Its mutex covers just the lookup. The texts are made later
// under their own lock, so a slow build for one reader does not hold up another's lookup.
class SiteTextCache {
 public:
  // Made over `index` for the reader; everything kept goes when the index
  // in service is no longer `served`.
  std::shared_ptr<SiteTexts> entry(const std::shared_ptr<const engine::VaultIndex>& served, const Viewer& viewer) {
    std::lock_guard lock(mu_);
    // Indexes are compared by address. index_ keeps the old one alive, so a new index cannot turn
    // up at the same address and pass for it.
    if (index_ != served) {
      index_ = served;
      whole_ = std::make_shared<SiteTexts>();
      narrowed_.clear();
    }
    if (!viewer.restricted()) return whole_;
    auto it = narrowed_.find(viewer.denied.get());
    if (it != narrowed_.end()) return it->second.second;
    // A full map is emptied at once rather than one entry picked out. Requests still holding a
    // SiteTexts keep it through their shared pointer, and later ones make theirs again.
    if (narrowed_.size() >= kMaxKeptReaders) narrowed_.clear();
    auto texts = std::make_shared<SiteTexts>();
    // Without the stored pointer, freed tables could leave their address to another reader's
    // tables, and that reader would be served these texts.
    narrowed_.emplace(viewer.denied.get(), std::make_pair(viewer.denied, texts));
    return texts;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<const engine::VaultIndex> index_;
  std::shared_ptr<SiteTexts> whole_;
  // Keyed by the reader's denied tables, which the entry keeps alive.
  std::map<const DeniedTables*, std::pair<std::shared_ptr<const DeniedTables>, std::shared_ptr<SiteTexts>>> narrowed_;
};

// Makes graph-index.json for one reader. The index passed in already lacks the pages hidden from
// them, so the narrowing here deals with pages they may know of but not read.
std::string graph_index_text(const AppState& state, const engine::VaultIndex& index, const Viewer& viewer) {
  graph::GraphIndex gi = site::graph_index(index, *state.vault_root, site::vault_name_of(*state.vault_root));
  if (viewer.narrowed())
    narrow_graph_index(gi, [&viewer](const std::string& name) { return viewer.denied_names().find(name) != nullptr; });
  // Laid out as the built site's index is, so that the browser draws at once.
  auto text = json::to_compact(graph::graph_json_from_pages(gi, {.positions = true}));
  if (text) return std::move(*text);
  // Kept like a text: the failure answers the same until the index changes.
  json::Value err;
  err["error"] = "serialization_failed";
  err["message"] = text.error().message();
  // The leading byte 1 marks a failure inside a plain string. JSON text cannot start with it, so
  // index_file can tell the two apart, strip the mark and answer 500.
  return "\x01" + json::to_compact(err).value_or("{}");
}

std::string made_text(const AppState& state, const std::shared_ptr<const engine::VaultIndex>& index,
                      const Viewer& viewer, SiteTexts& texts, IndexFile file) {
  std::lock_guard lock(texts.mu);
  // Built once per SiteTexts. The denied slugs must be marked before the first text is made, since
  // a text is kept as it came out.
  if (!texts.site) {
    texts.site = ctx::build_site_context(*index, site::vault_name_of(*state.vault_root));
    if (viewer.restricted()) texts.site->mark_denied(viewer.denied_slugs());
  }
  // Makes a text on its first request and hands out a copy, which the caller can use after the
  // lock is released.
  auto fill = [&](std::optional<std::string>& slot, auto make) -> std::string {
    if (!slot) slot = make();
    return *slot;
  };
  switch (file) {
    case IndexFile::pages_json: return fill(texts.pages_json, [&] { return engine::pages_json(*texts.site); });
    case IndexFile::sitemap: return fill(texts.sitemap, [&] { return engine::render_sitemap(*texts.site); });
    case IndexFile::llms: return fill(texts.llms, [&] { return engine::render_llms_txt(*texts.site, "serve"); });
    case IndexFile::graph_index:
      return fill(texts.graph_index, [&] { return graph_index_text(state, *index, viewer); });
  }
  return {};
}

http::Response index_file(const AppState& state, SiteTextCache& cache, const http::Request& request, IndexFile file) {
  const auto served = state.index->read();
  const Viewer viewer = viewer_for(state, request);
  // The pointer returned by entry is a temporary that lives until made_text returns, so the texts
  // survive another request clearing the cache meanwhile.
  std::string body = made_text(state, viewer.index(state), viewer, *cache.entry(served, viewer), file);
  // Stays 200 unless the body carries the failure mark. A 500 leaves without a Cache-Control
  // header from here.
  int status = 200;
  if (file == IndexFile::graph_index && !body.empty() && body.front() == '\x01') {
    body.erase(0, 1);
    status = 500;
  }
  http::Response r(status);
  switch (file) {
    case IndexFile::pages_json:
    case IndexFile::graph_index: r.headers.set("Content-Type", "application/json; charset=utf-8"); break;
    case IndexFile::sitemap: r.headers.set("Content-Type", "application/xml; charset=utf-8"); break;
    case IndexFile::llms: r.headers.set("Content-Type", "text/plain; charset=utf-8"); break;
  }
  // In collaborative mode each reader's list is their own: no shared cache
  // may keep it for another.
  if (status == 200)
    r.headers.set("Cache-Control", file == IndexFile::graph_index ? "no-cache"
                                   : state.collab                 ? "private, max-age=3600"
                                                                  : "public, max-age=3600");
  r.body = std::move(body);
  return r;
}

// ---- the graph API ---------------------------------------------------------

struct GraphApiReply {
  std::vector<GraphNode> nodes;
  std::vector<GraphLink> edges;
  types::GraphStats stats;
};
constexpr auto json_shape(json::Of<GraphApiReply>) {
  return json::record<GraphApiReply>("GraphApiReply", json::field("nodes", &GraphApiReply::nodes),
                                     json::field("edges", &GraphApiReply::edges),
                                     json::field("stats", &GraphApiReply::stats));
}

using NodeShow = Viewer::NodeShow;

// What the reader sees of each node. A dead target shows only when a
// page the reader may read links to it: its name comes from the linking
// page's text.
std::vector<NodeShow> node_shows(const engine::VaultIndex& index, const Viewer& viewer) {
  const Graph& g = index.graph();
  // One entry per graph node, at the node's own position, so the ends of an edge index straight
  // into it.
  std::vector<NodeShow> show(g.nodes().size(), NodeShow::shown);
  if (!viewer.narrowed()) return show;
  // First pass: pages get the viewer's answer, and dead targets start out omitted until the second
  // pass finds a shown page linking to them.
  for (std::size_t i = 0; i < show.size(); ++i)
    show[i] = index.is_page(g.nodes()[i].name) ? viewer.graph_node(g.nodes()[i].name) : NodeShow::omitted;
  // With A shown, R restricted, and links from A to x and from R to y, both targets dead, x turns
  // shown and y stays omitted. A page hidden from the reader is no page of this index, so it
  // follows the same rule.
  for (const Graph::Edge& e : g.edges())
    if (e.source < show.size() && e.target < show.size() && !index.is_page(g.nodes()[e.target].name) &&
        show[e.source] == NodeShow::shown)
      show[e.target] = NodeShow::shown;
  return show;
}

// An edge is drawn when both its ends are, restricted ends included. The bounds tests come first
// because show is indexed by the edge's ends.
bool edge_shown(const Graph::Edge& e, const std::vector<NodeShow>& show) {
  return e.source < show.size() && e.target < show.size() && show[e.source] != NodeShow::omitted &&
         show[e.target] != NodeShow::omitted;
}

// The graph's figures over what the reader sees; the most-linked list
// names only pages shown by name.
types::GraphStats shown_stats(const engine::VaultIndex& index, const std::vector<NodeShow>& show) {
  const Graph& g = index.graph();
  types::GraphStats s;
  std::vector<std::uint64_t> in(show.size(), 0);
  // Union-find over node positions: a node starts as its own root, and a shown edge joins the
  // roots of its two ends. The root lookup points nodes at their grandparent on the way up, which
  // keeps the chains short.
  std::vector<std::uint32_t> parent(show.size());
  std::iota(parent.begin(), parent.end(), 0u);
  auto root = [&](std::uint32_t x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  };
  std::unordered_set<Graph::Index> targets;
  // Two links from page A to page B and one from A to a missing x give links 3, unique_targets 2
  // and dead_links 1. With no other nodes that is one component, two pages and one orphan, A.
  for (const Graph::Edge& e : g.edges()) {
    if (!edge_shown(e, show)) continue;
    ++s.links;
    ++in[e.target];
    targets.insert(e.target);
    if (!index.is_page(g.nodes()[e.target].name)) ++s.dead_links;
    parent[root(e.source)] = root(e.target);
  }
  s.unique_targets = targets.size();
  std::set<std::uint32_t> components;
  for (std::uint32_t i = 0; i < show.size(); ++i) {
    // An omitted node was joined to nothing, so counting it would add a component the reader
    // cannot see.
    if (show[i] == NodeShow::omitted) continue;
    components.insert(root(i));
    const std::string& name = g.nodes()[i].name;
    // A dead target counts towards the components but not towards pages or orphans.
    if (!index.is_page(name)) continue;
    ++s.pages;
    if (in[i] == 0) ++s.orphans;
    // A restricted page is in the figures above but stays out of this list, which would give away
    // its name.
    if (show[i] == NodeShow::shown) s.most_linked.push_back({name, in[i]});
  }
  s.connected_components = components.size();
  // Equal counts are ordered by name, so which ten are kept does not depend on node order.
  std::sort(s.most_linked.begin(), s.most_linked.end(), [](const auto& a, const auto& b) {
    return a.backlink_count != b.backlink_count ? a.backlink_count > b.backlink_count : a.page < b.page;
  });
  if (s.most_linked.size() > 10) s.most_linked.resize(10);
  return s;
}

http::Response get_graph_api(const AppState& state, const http::Request& request) {
  // Collaborative mode asks for an identity before any graph work and answers with that check's
  // own error.
  if (state.collab)
    if (auto who = require_identity(state, request); !who) return std::move(who.error());
  const Viewer viewer = viewer_for(state, request);
  const auto index = viewer.index(state);
  const Graph& g = index->graph();
  const std::vector<NodeShow> show = node_shows(*index, viewer);
  GraphApiReply reply;
  for (std::size_t i = 0; i < show.size(); ++i) {
    const std::string& name = g.nodes()[i].name;
    if (show[i] == NodeShow::omitted) continue;
    GraphNode node{.name = name, .slug = index->find_page_ci(name), .is_real = index->is_page(name)};
    // The whole node is replaced, not just its name, so the real slug does not slip through.
    if (show[i] == NodeShow::restricted)
      node = GraphNode{.name = std::string(kRestrictedName), .slug = "", .is_real = true, .locked = true};
    reply.nodes.push_back(std::move(node));
  }
  for (const Graph::Edge& e : g.edges()) {
    if (!edge_shown(e, show)) continue;
    const bool source_shown = show[e.source] == NodeShow::shown;
    auto end_name = [&](Graph::Index n) {
      return show[n] == NodeShow::shown ? g.nodes()[n].name : std::string(kRestrictedName);
    };
    // Restricted ends share one name, so the links of two restricted pages cannot be told apart in
    // the reply.
    GraphLink link{.source = end_name(e.source), .target = end_name(e.target), .is_embed = e.is_embed};
    // The alias is the linking page's text.
    if (source_shown) link.alias = g.link(e).alias;
    reply.edges.push_back(std::move(link));
  }
  // The graph's own figures would include what was left out above, so a narrowed reader gets
  // figures worked out from show.
  reply.stats = viewer.narrowed() ? shown_stats(*index, show) : g.stats(10);
  return api_success(reply);
}

// ---- the print view --------------------------------------------------------

http::Response get_print_view(const AppState& state, const http::Request& request) {
  const Viewer viewer = viewer_for(state, request);
  const auto index = viewer.index(state);
  // These pointers refer to files of the index, which therefore has to stay in scope until the
  // loop is done.
  std::vector<const types::ParsedFile*> pages = fountain_pages(index->files());
  sort_print_pages(pages);
  const fs::ConfinedRoot root(*state.vault_root);
  // Escaped here as the text of a script element, which the parser reads
  // back as it stands.
  json::Value::Array sections;
  for (const types::ParsedFile* f : pages) {
    // Hidden pages are already missing from this index; this skips the ones the reader may know of
    // but not read.
    if (viewer.denied_names().find(f->page_name)) continue;
    auto text = root.read_text(f->path);
    // A file that cannot be read is left out, and the rest still print.
    if (!text) continue;
    sections.emplace_back(html::html_escape(render::strip_frontmatter(*text)));
  }
  return server_page(state, 200, "print.html", {{"sections", json::Value(std::move(sections))}});
}

}  // namespace

// Decides by name and cuts by slug, since edges carry slugs. Take pages A and B, dead x and y, and
// edges A to B, A to x and B to y, with B unreadable: B goes with its edges, y goes as nothing
// links to it any more, x stays, and page_count and link_count both become 1.
void narrow_graph_index(graph::GraphIndex& gi, const std::function<bool(const std::string& name)>& unreadable) {
  auto key = [](const graph::GraphIndexPage& p) -> const std::string& { return p.slug; };
  std::set<std::string, std::less<>> dropped, kept;
  // A dead entry is not put to the test, as its fate hangs on the links to it.
  for (const auto& p : gi.pages) (!p.is_dead && unreadable(p.name) ? dropped : kept).insert(key(p));
  std::erase_if(gi.edges,
                [&](const graph::GraphIndexEdge& e) { return dropped.count(e.source) || dropped.count(e.target); });
  // A dead target stays only while a kept page links to it.
  std::set<std::string, std::less<>> linked;
  // Collected after the first cut of edges, so a link from a dropped page no longer keeps a dead
  // target.
  for (const auto& e : gi.edges) linked.insert(e.target);
  std::erase_if(gi.pages, [&](const graph::GraphIndexPage& p) {
    return dropped.count(key(p)) || (p.is_dead && !linked.count(key(p)));
  });
  // A removed dead entry may still be the end of an edge, so the edges are checked once more
  // against the pages left; otherwise one could point at no node.
  std::set<std::string, std::less<>> left;
  for (const auto& p : gi.pages) left.insert(key(p));
  std::erase_if(gi.edges,
                [&](const graph::GraphIndexEdge& e) { return !left.count(e.source) || !left.count(e.target); });
  // The counts are taken last, from what remains. Dead targets stay out of page_count, but links
  // to them are in link_count.
  gi.page_count = static_cast<std::uint64_t>(
      std::count_if(gi.pages.begin(), gi.pages.end(), [](const auto& p) { return !p.is_dead; }));
  gi.link_count = gi.edges.size();
}

void add_site_routes(RouteSet& routes) {
  auto help = [](const AppState& s, http::Request& r) {
    return site_page(s, r, [](const engine::Renderer& rr, const engine::SiteValue& v) {
      return engine::render_help(rr, v, "serve");
    });
  };
  // Each generated file keeps its own text while the index stands.
  auto index = [](IndexFile file) {
    // The cache sits behind a shared pointer, so copies of the handler go on using the same one.
    return [file, cache = std::make_shared<SiteTextCache>()](const AppState& s, http::Request& r) {
      return index_file(s, *cache, r, file);
    };
  };
  // The listing and help paths are added with and without the closing slash, as separate routes.
  routes.add(Area::main, Method::Get, "/", get_home)
      .add(Area::main, Method::Get, "/_pages/{n}", get_listing)
      .add(Area::main, Method::Get, "/_pages/{n}/", get_listing)
      .add(Area::main, Method::Get, "/help", help)
      .add(Area::main, Method::Get, "/help/", help)
      .add(Area::main, Method::Get, "/api/graph", get_graph_api)
      .add(Area::main, Method::Get, "/graph-index.json", index(IndexFile::graph_index))
      .add(Area::main, Method::Get, "/pages.json", index(IndexFile::pages_json))
      .add(Area::main, Method::Get, "/sitemap.xml", index(IndexFile::sitemap))
      .add(Area::main, Method::Get, "/llms.txt", index(IndexFile::llms))
      .add(Area::main, Method::Get, "/_graph",
           [](const AppState& s, http::Request& r) {
             return site_page(s, r, [](const engine::Renderer& rr, const engine::SiteValue& v) {
               return engine::render_vault_graph(rr, v, "serve");
             });
           })
      .add(Area::main, Method::Get, "/_print", get_print_view);
}

}  // namespace skav::web
