#include "graph/export.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "base/json/writer.hpp"

namespace skav::graph {

namespace {

json::Value document(json::Value attributes, json::Value::Array nodes, json::Value::Array edges) {
  json::Value options = json::Value::Object{};
  options["allowSelfLoops"] = true;
  options["multi"] = false;
  options["type"] = "directed";
  json::Value doc = json::Value::Object{};
  doc["attributes"] = std::move(attributes);
  doc["edges"] = std::move(edges);
  doc["nodes"] = std::move(nodes);
  doc["options"] = std::move(options);
  return doc;
}

json::Value vault_json(std::string_view name, std::uint64_t pages, std::uint64_t links) {
  json::Value v = json::Value::Object{};
  v["links"] = links;
  v["name"] = name;
  v["pages"] = pages;
  return v;
}

json::Value strings(const std::vector<std::string>& items) {
  json::Value::Array out;
  out.reserve(items.size());
  for (const auto& s : items) out.emplace_back(s);
  return out;
}

std::string edge_key(std::string_view source, std::string_view target) {
  std::string k(source);
  k += "->";
  k += target;
  return k;
}

}  // namespace

std::string slug_or_name(const SlugMap& slugs, const std::string& name) {
  auto it = slugs.find(name);
  return it != slugs.end() ? it->second : name;
}

json::Value node_json(const GraphIndexPage& page) {
  json::Value attrs = json::Value::Object{};
  attrs["backlink_count"] = page.backlink_count;
  attrs["is_dead"] = page.is_dead;
  attrs["is_orphan"] = page.is_orphan;
  attrs["label"] = page.name;
  attrs["outlink_count"] = page.outlink_count;
  attrs["slug"] = page.slug;
  attrs["tags"] = strings(page.tags);
  json::Value node = json::Value::Object{};
  node["attributes"] = std::move(attrs);
  node["key"] = page.slug;
  return node;
}

json::Value edge_json(const GraphIndexEdge& edge) {
  json::Value e = json::Value::Object{};
  e["attributes"] = json::Value::Object{};
  e["key"] = edge_key(edge.source, edge.target);
  e["source"] = edge.source;
  e["target"] = edge.target;
  return e;
}

namespace {

struct KeyedEdge {
  std::string key;
  GraphIndexEdge edge;
};

// The nodes sorted by key and the distinct edges sorted by key, as the
// export lists them.
struct Exported {
  std::vector<GraphIndexPage> nodes;
  std::vector<KeyedEdge> edges;
};

Exported collect(const LinkGraph& graph, const SlugMap& slugs, const TagsMap& tags) {
  static const std::vector<std::string> kNoTags;
  Exported out;
  std::vector<GraphIndexPage>& nodes = out.nodes;
  nodes.reserve(graph.nodes().size());
  for (LinkGraph::Index i = 0; i < graph.nodes().size(); ++i) {
    const std::string& name = graph.nodes()[i].name;
    const bool page = graph.is_page(name);
    GraphIndexPage n;
    n.name = name;
    n.slug = slug_or_name(slugs, name);
    auto t = tags.find(name);
    n.tags = t != tags.end() ? t->second : kNoTags;
    n.outlink_count = graph.out_degree(i);
    n.backlink_count = graph.in_degree(i);
    n.is_orphan = page && n.backlink_count == 0;
    n.is_dead = !page;
    nodes.push_back(std::move(n));
  }
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const GraphIndexPage& a, const GraphIndexPage& b) { return a.slug < b.slug; });

  // One edge per distinct pair of keys, found by a hash set in creation
  // order, then sorted by key (stable, so creation order breaks ties).
  std::vector<KeyedEdge>& edges = out.edges;
  std::unordered_set<std::string> seen;
  seen.reserve(graph.edges().size());
  for (const auto& e : graph.edges()) {
    GraphIndexEdge edge{slug_or_name(slugs, graph.nodes()[e.source].name),
                        slug_or_name(slugs, graph.nodes()[e.target].name)};
    // The length prefix keeps ("a->b", "c") and ("a", "b->c") apart.
    std::string pair = std::to_string(edge.source.size()) + ":" + edge.source + edge.target;
    if (!seen.insert(std::move(pair)).second) continue;
    std::string key = edge_key(edge.source, edge.target);
    edges.push_back({std::move(key), std::move(edge)});
  }
  std::stable_sort(edges.begin(), edges.end(), [](const KeyedEdge& a, const KeyedEdge& b) { return a.key < b.key; });
  return out;
}

}  // namespace

json::Value export_graph_json(const LinkGraph& graph, const SlugMap& slugs, const TagsMap& tags,
                              std::string_view vault_name, std::string_view generated_at) {
  const Exported x = collect(graph, slugs, tags);
  json::Value::Array node_values, edge_values;
  node_values.reserve(x.nodes.size());
  for (const auto& n : x.nodes) node_values.push_back(node_json(n));
  edge_values.reserve(x.edges.size());
  for (const auto& e : x.edges) edge_values.push_back(edge_json(e.edge));

  json::Value attributes = json::Value::Object{};
  attributes["format"] = kGraphFormat;
  attributes["generated_at"] = generated_at;
  attributes["vault"] = vault_json(vault_name, graph.pages().size(), x.edges.size());
  return document(std::move(attributes), std::move(node_values), std::move(edge_values));
}

ExportSize export_graph_size(const LinkGraph& graph, const SlugMap& slugs, const TagsMap& tags,
                             std::string_view vault_name, std::string_view generated_at) {
  const Exported x = collect(graph, slugs, tags);
  // The compact text of export_graph_json's document, written straight
  // from the lists: keys in byte order, as the document's objects hold them.
  json::Writer w(json::Layout::Compact);
  w.begin_object();
  w.key("attributes");
  w.begin_object();
  w.key("format");
  w.string(kGraphFormat);
  w.key("generated_at");
  w.string(generated_at);
  w.key("vault");
  w.begin_object();
  w.key("links");
  w.unsigned_integer(x.edges.size());
  w.key("name");
  w.string(vault_name);
  w.key("pages");
  w.unsigned_integer(graph.pages().size());
  w.end_object();
  w.end_object();
  w.key("edges");
  w.begin_array();
  for (const auto& e : x.edges) {
    w.begin_object();
    w.key("attributes");
    w.begin_object();
    w.end_object();
    w.key("key");
    w.string(e.key);
    w.key("source");
    w.string(e.edge.source);
    w.key("target");
    w.string(e.edge.target);
    w.end_object();
  }
  w.end_array();
  w.key("nodes");
  w.begin_array();
  for (const auto& n : x.nodes) {
    w.begin_object();
    w.key("attributes");
    w.begin_object();
    w.key("backlink_count");
    w.unsigned_integer(n.backlink_count);
    w.key("is_dead");
    w.boolean(n.is_dead);
    w.key("is_orphan");
    w.boolean(n.is_orphan);
    w.key("label");
    w.string(n.name);
    w.key("outlink_count");
    w.unsigned_integer(n.outlink_count);
    w.key("slug");
    w.string(n.slug);
    w.key("tags");
    w.begin_array();
    for (const auto& t : n.tags) w.string(t);
    w.end_array();
    w.end_object();
    w.key("key");
    w.string(n.slug);
    w.end_object();
  }
  w.end_array();
  w.key("options");
  w.begin_object();
  w.key("allowSelfLoops");
  w.boolean(true);
  w.key("multi");
  w.boolean(false);
  w.key("type");
  w.string("directed");
  w.end_object();
  w.end_object();
  ExportSize size;
  size.nodes = x.nodes.size();
  size.edges = x.edges.size();
  if (!w.failed()) size.bytes = w.take().size();
  return size;
}

json::Value graph_json_from_pages(const GraphIndex& index) {
  std::vector<GraphIndexPage> pages = index.pages;
  std::stable_sort(pages.begin(), pages.end(),
                   [](const GraphIndexPage& a, const GraphIndexPage& b) { return a.slug < b.slug; });
  std::vector<GraphIndexEdge> edges = index.edges;
  std::stable_sort(edges.begin(), edges.end(), [](const GraphIndexEdge& a, const GraphIndexEdge& b) {
    return edge_key(a.source, a.target) < edge_key(b.source, b.target);
  });
  json::Value::Array node_values, edge_values;
  for (const auto& p : pages) node_values.push_back(node_json(p));
  for (std::size_t i = 0; i < edges.size(); ++i) {
    if (i > 0 && edges[i].source == edges[i - 1].source && edges[i].target == edges[i - 1].target) continue;
    edge_values.push_back(edge_json(edges[i]));
  }
  json::Value attributes = json::Value::Object{};
  attributes["format"] = kGraphFormat;
  attributes["vault"] = vault_json(index.vault_name, index.page_count, index.link_count);
  return document(std::move(attributes), std::move(node_values), std::move(edge_values));
}

}  // namespace skav::graph
