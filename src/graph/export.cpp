#include "graph/export.hpp"

#include <algorithm>
#include <utility>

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

json::Value export_graph_json(const LinkGraph& graph, const SlugMap& slugs, const TagsMap& tags,
                              std::string_view vault_name, std::string_view generated_at) {
  static const std::vector<std::string> kNoTags;
  std::vector<GraphIndexPage> nodes;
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
  struct KeyedEdge {
    std::string key;
    GraphIndexEdge edge;
  };
  std::vector<KeyedEdge> edges;
  std::unordered_set<std::string> seen;
  seen.reserve(graph.edges().size());
  for (const auto& e : graph.edges()) {
    GraphIndexEdge out{slug_or_name(slugs, graph.nodes()[e.source].name),
                       slug_or_name(slugs, graph.nodes()[e.target].name)};
    // The length prefix keeps ("a->b", "c") and ("a", "b->c") apart.
    std::string pair = std::to_string(out.source.size()) + ":" + out.source + out.target;
    if (!seen.insert(std::move(pair)).second) continue;
    std::string key = edge_key(out.source, out.target);
    edges.push_back({std::move(key), std::move(out)});
  }
  std::stable_sort(edges.begin(), edges.end(), [](const KeyedEdge& a, const KeyedEdge& b) { return a.key < b.key; });

  json::Value::Array node_values, edge_values;
  node_values.reserve(nodes.size());
  for (const auto& n : nodes) node_values.push_back(node_json(n));
  edge_values.reserve(edges.size());
  for (const auto& e : edges) edge_values.push_back(edge_json(e.edge));

  json::Value attributes = json::Value::Object{};
  attributes["format"] = kGraphFormat;
  attributes["generated_at"] = generated_at;
  attributes["vault"] = vault_json(vault_name, graph.pages().size(), edges.size());
  return document(std::move(attributes), std::move(node_values), std::move(edge_values));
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
