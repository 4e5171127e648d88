#include "graph/export.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/fs/confined.hpp"
#include "base/json/quoted_size.hpp"
#include "base/json/writer.hpp"
#include "base/parallel.hpp"
#include "base/text/utf8.hpp"
#include "scanner/frontmatter.hpp"
#include "scanner/names.hpp"

namespace skav::graph {

namespace {

std::string edge_key(std::string_view source, std::string_view target) {
  std::string k(source);
  k += "->";
  k += target;
  return k;
}

// A json::Value tree built from the calls a json::Writer takes, so that the
// document's shape is written once for the tree and for the text.
class TreeBuilder {
 public:
  void boolean(bool v) { place(v); }
  void unsigned_integer(std::uint64_t v) { place(v); }
  void number(double v) { place(v); }
  void string(std::string_view v) { place(v); }
  void key(std::string_view k) { key_ = k; }
  void begin_object() { open_.push_back(place(json::Value::Object{})); }
  void begin_array() { open_.push_back(place(json::Value::Array{})); }
  void end_object() { open_.pop_back(); }
  void end_array() { open_.pop_back(); }

  json::Value take() { return std::move(root_); }

 private:
  // Only the innermost open container grows, so the pointers to the outer
  // ones stay valid.
  json::Value* place(json::Value v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json::Value& top = *open_.back();
    if (top.is_array()) {
      top.as_array().push_back(std::move(v));
      return &top.as_array().back();
    }
    // Keys come in ascending order: each entry goes at the end.
    auto& object = top.as_object();
    return &object.insert_or_assign(object.end(), key_, std::move(v))->second;
  }

  json::Value root_;
  std::vector<json::Value*> open_;
  std::string key_;
};

struct KeyedEdge {
  std::string key;
  GraphIndexEdge edge;
};

// The figures of the document's `vault` object.
struct VaultFigures {
  std::string_view name;
  std::uint64_t pages = 0;
  std::uint64_t links = 0;
};

// The one definition of the document: every object's keys in ascending
// byte order, nodes and edges in the order given.
template <class Out, class Page>
void write_node(Out& out, const Page& page) {
  out.begin_object();
  out.key("attributes");
  out.begin_object();
  out.key("backlink_count");
  out.unsigned_integer(page.backlink_count);
  out.key("is_dead");
  out.boolean(page.is_dead);
  out.key("is_orphan");
  out.boolean(page.is_orphan);
  out.key("label");
  out.string(page.name);
  out.key("outlink_count");
  out.unsigned_integer(page.outlink_count);
  out.key("slug");
  out.string(page.slug);
  out.key("tags");
  out.begin_array();
  for (const auto& t : page.tags) out.string(t);
  out.end_array();
  if (page.position) {
    out.key("x");
    out.number(page.position->x);
    out.key("y");
    out.number(page.position->y);
  }
  out.end_object();
  out.key("key");
  out.string(page.slug);
  out.end_object();
}

template <class Out, class Key, class Edge>
void write_edge(Out& out, const Key& key, const Edge& edge) {
  out.begin_object();
  out.key("attributes");
  out.begin_object();
  out.end_object();
  out.key("key");
  out.string(key);
  out.key("source");
  out.string(edge.source);
  out.key("target");
  out.string(edge.target);
  out.end_object();
}

// The edges, one after another; a counter that knows their sizes already
// takes them all at once.
template <class Out, class Edges>
void write_edges(Out& out, const Edges& edges) {
  for (const auto& e : edges) write_edge(out, e.key, e.edge);
}

template <class Out, class Nodes, class Edges>
void write_document(Out& out, std::optional<std::string_view> generated_at, const VaultFigures& vault,
                    const Nodes& nodes, const Edges& edges) {
  out.begin_object();
  out.key("attributes");
  out.begin_object();
  out.key("format");
  out.string(kGraphFormat);
  if (generated_at) {
    out.key("generated_at");
    out.string(*generated_at);
  }
  out.key("vault");
  out.begin_object();
  out.key("links");
  out.unsigned_integer(vault.links);
  out.key("name");
  out.string(vault.name);
  out.key("pages");
  out.unsigned_integer(vault.pages);
  out.end_object();
  out.end_object();
  out.key("edges");
  out.begin_array();
  write_edges(out, edges);
  out.end_array();
  out.key("nodes");
  out.begin_array();
  for (const auto& n : nodes) write_node(out, n);
  out.end_array();
  out.key("options");
  out.begin_object();
  out.key("allowSelfLoops");
  out.boolean(true);
  out.key("multi");
  out.boolean(false);
  out.key("type");
  out.string("directed");
  out.end_object();
  out.end_object();
}

// The nodes sorted by key and the distinct edges sorted by key, as the
// export of a graph lists them.
struct Exported {
  std::vector<GraphIndexPage> nodes;
  std::vector<KeyedEdge> edges;
  std::optional<std::uint64_t> pages;  // when not the graph's names: a file of a shared name each
};

// A node of the graph as the export lists it, under its key.
GraphIndexPage graph_node(const LinkGraph& graph, LinkGraph::Index i, const std::string& key, const TagsMap& tags) {
  static const std::vector<std::string> kNoTags;
  const std::string& name = graph.nodes()[i].name;
  const bool page = graph.is_page(name);
  GraphIndexPage n;
  n.name = name;
  n.slug = key;
  auto t = tags.find(name);
  n.tags = t != tags.end() ? t->second : kNoTags;
  n.outlink_count = graph.out_degree(i);
  n.backlink_count = graph.in_degree(i);
  n.is_orphan = page && n.backlink_count == 0;
  n.is_dead = !page;
  return n;
}

Exported collect_split(const LinkGraph& graph, const SlugMap& slugs, const TagsMap& tags, const FileNodes& split);

Exported collect_nodes_and_edges(const LinkGraph& graph, const SlugMap& slugs, const TagsMap& tags,
                                 const FileNodes* split = nullptr) {
  if (split && !split->files.empty()) return collect_split(graph, slugs, tags, *split);
  Exported out;
  // Each node's key, found once; nodes whose keys are equal share a number,
  // so that edges are told apart by their keys, as the export lists them.
  const std::size_t node_count = graph.nodes().size();
  std::vector<const std::string*> key_of(node_count);
  std::vector<std::uint32_t> key_id(node_count);
  std::unordered_map<std::string_view, std::uint32_t> key_ids;
  key_ids.reserve(node_count);
  for (std::size_t i = 0; i < node_count; ++i) {
    const std::string& name = graph.nodes()[i].name;
    const auto slug = slugs.find(name);
    key_of[i] = slug != slugs.end() ? &slug->second : &name;
    key_id[i] = key_ids.try_emplace(*key_of[i], static_cast<std::uint32_t>(key_ids.size())).first->second;
  }

  std::vector<GraphIndexPage>& nodes = out.nodes;
  nodes.reserve(node_count);
  for (LinkGraph::Index i = 0; i < node_count; ++i) nodes.push_back(graph_node(graph, i, *key_of[i], tags));
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const GraphIndexPage& a, const GraphIndexPage& b) { return a.slug < b.slug; });

  // One edge per distinct pair of keys, found in creation order, then
  // sorted by key (stable, so creation order breaks ties).
  std::vector<std::string> keys;
  std::vector<const LinkGraph::Edge*> firsts;
  std::unordered_set<std::uint64_t> seen;
  seen.reserve(graph.edges().size());
  for (const auto& e : graph.edges()) {
    const std::uint64_t pair = std::uint64_t{key_id[e.source]} << 32 | key_id[e.target];
    if (!seen.insert(pair).second) continue;
    keys.push_back(edge_key(*key_of[e.source], *key_of[e.target]));
    firsts.push_back(&e);
  }
  // Sorting positions moves four bytes per step instead of three strings.
  std::vector<std::uint32_t> order(keys.size());
  for (std::uint32_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
  out.edges.reserve(order.size());
  for (const std::uint32_t k : order) {
    const LinkGraph::Edge& e = *firsts[k];
    out.edges.push_back({std::move(keys[k]), {*key_of[e.source], *key_of[e.target]}});
  }
  return out;
}

// The same with the nodes of names several files share split into their
// files: an edge goes from the file that holds its link to the file it
// leads to. Rarer than the plain export, so kept plain.
Exported collect_split(const LinkGraph& graph, const SlugMap& slugs, const TagsMap& tags, const FileNodes& split) {
  Exported out;
  const std::size_t node_count = graph.nodes().size();
  std::vector<std::string> key_of(node_count);
  std::vector<char> is_split(node_count, 0);
  for (std::size_t i = 0; i < node_count; ++i) key_of[i] = slug_or_name(slugs, graph.nodes()[i].name);
  for (const FileNodes::File& f : split.files)
    if (f.node < node_count) is_split[f.node] = 1;
  const auto file_of = [](const std::vector<std::uint32_t>& v, std::size_t at) {
    return at < v.size() ? v[at] : FileNodes::kNone;
  };
  std::vector<std::uint64_t> outs(split.files.size()), ins(split.files.size());
  std::vector<std::pair<std::string, std::string>> ends;  // by edge
  ends.reserve(graph.edges().size());
  for (std::size_t k = 0; k < graph.edges().size(); ++k) {
    const LinkGraph::Edge& e = graph.edges()[k];
    const std::uint32_t from = is_split[e.source] ? file_of(split.of_input, e.file) : FileNodes::kNone;
    const std::uint32_t to = is_split[e.target] ? file_of(split.edge_target, k) : FileNodes::kNone;
    if (from != FileNodes::kNone) ++outs[from];
    if (to != FileNodes::kNone) ++ins[to];
    ends.emplace_back(from != FileNodes::kNone ? split.files[from].key : key_of[e.source],
                      to != FileNodes::kNone ? split.files[to].key : key_of[e.target]);
  }
  for (LinkGraph::Index i = 0; i < node_count; ++i)
    if (!is_split[i]) out.nodes.push_back(graph_node(graph, i, key_of[i], tags));
  for (std::size_t f = 0; f < split.files.size(); ++f) {
    GraphIndexPage n;
    n.name = graph.nodes()[split.files[f].node].name;
    n.slug = split.files[f].key;
    n.tags = split.files[f].tags;
    n.outlink_count = outs[f];
    n.backlink_count = ins[f];
    n.is_orphan = ins[f] == 0;
    out.nodes.push_back(std::move(n));
  }
  std::unordered_set<LinkGraph::Index> names;
  for (const FileNodes::File& f : split.files) names.insert(f.node);
  out.pages = graph.pages().size() + split.files.size() - names.size();
  std::stable_sort(out.nodes.begin(), out.nodes.end(),
                   [](const GraphIndexPage& a, const GraphIndexPage& b) { return a.slug < b.slug; });
  std::unordered_set<std::string> seen;
  for (auto& [source, target] : ends) {
    std::string key = edge_key(source, target);
    if (!seen.insert(key).second) continue;
    out.edges.push_back({std::move(key), {std::move(source), std::move(target)}});
  }
  std::stable_sort(out.edges.begin(), out.edges.end(),
                   [](const KeyedEdge& a, const KeyedEdge& b) { return a.key < b.key; });
  return out;
}

// A compact writer that keeps only a window of its text: the size of a
// document too large to hold, counted as it is written.
class CountingWriter {
 public:
  void boolean(bool v) { w_.boolean(v); }
  void unsigned_integer(std::uint64_t v) { w_.unsigned_integer(v); }
  void number(double v) { w_.number(v); }
  void string(std::string_view v) { w_.string(v); }
  void key(std::string_view k) { w_.key(k); }
  void begin_object() { w_.begin_object(); }
  void begin_array() { w_.begin_array(); }
  void end_object() {
    w_.end_object();
    drain();
  }
  void end_array() {
    w_.end_array();
    drain();
  }

  bool failed() const { return w_.failed(); }
  std::size_t size() const { return counted_ + w_.text().size(); }

 private:
  void drain() {
    if (w_.text().size() < (std::size_t{1} << 16)) return;
    counted_ += w_.text().size();
    w_.clear_text();
  }
  json::Writer w_{json::Layout::Compact};
  std::size_t counted_ = 0;
};

// The size of the document without its text: the same calls as a compact
// json::Writer takes, counted. The order of nodes and edges leaves the size
// as it is, so nothing is sorted, and each node key's quoted size is found
// once, for all the edges that name it.
struct SizedText {
  std::size_t quoted = 0;  // json::quoted_size of the text
};

// An edge's key, source name joined to target name by "->".
struct KeyHalves {
  std::string_view source, target;
  SizedText source_size, target_size;
  bool source_utf8 = true;
};

struct SizedEdge {
  SizedText source, target;
};

struct NodeView {
  std::string_view name;
  SizedText slug;
  std::span<const std::string> tags;
  std::uint64_t outlink_count = 0;
  std::uint64_t backlink_count = 0;
  bool is_orphan = false;
  bool is_dead = false;
  std::optional<LayoutPoint> position;
};

class SizeCounter {
 public:
  void boolean(bool v) { value(v ? 4 : 5); }
  void unsigned_integer(std::uint64_t v) {
    char digits[24];
    value(static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, v).ptr - digits));
  }
  void number(double v) {
    std::string text;
    json::append_double(text, v);
    value(text.size());
  }
  void string(std::string_view v) { value(json::quoted_size(v)); }
  void string(SizedText v) { value(v.quoted); }
  void string(const KeyHalves& k) { value(quoted_size(k)); }
  static std::size_t quoted_size(const KeyHalves& k) {
    // Valid UTF-8 escapes the same on its own as inside a longer text; the
    // arrow takes the place of the quotes the halves have between them.
    if (k.source_utf8) return k.source_size.quoted + k.target_size.quoted;
    return json::quoted_size(edge_key(k.source, k.target));
  }
  // `count` items of `bytes` in all, the commas between them not counted.
  void items(std::size_t count, std::size_t bytes) {
    if (count == 0) return;
    value(0);
    bytes_ += bytes + (count - 1);
  }
  // The document's keys are a few literals, each counted once.
  void key(std::string_view k) {
    KnownKey& known = keys_[(reinterpret_cast<std::uintptr_t>(k.data()) >> 3) % std::size(keys_)];
    if (known.data != k.data() || known.size != k.size()) known = {k.data(), k.size(), json::quoted_size(k)};
    value(known.quoted + 1);
    after_key_ = true;
  }
  void begin_object() { open(); }
  void begin_array() { open(); }
  void end_object() { close(); }
  void end_array() { close(); }

  std::size_t size() const { return bytes_; }

 private:
  void value(std::size_t n) {
    if (after_key_) {
      after_key_ = false;
    } else if (!has_items_.empty()) {
      if (has_items_.back()) ++bytes_;
      has_items_.back() = 1;
    }
    bytes_ += n;
  }
  void open() {
    value(1);
    has_items_.push_back(0);
  }
  void close() {
    has_items_.pop_back();
    ++bytes_;
  }

  struct KnownKey {
    const char* data = nullptr;
    std::size_t size = 0, quoted = 0;
  };

  std::size_t bytes_ = 0;
  bool after_key_ = false;
  std::vector<char> has_items_;  // per open container: an item written
  KnownKey keys_[64];
};

// Edges counted ahead: how many, and their bytes.
struct CountedEdges {
  std::size_t count = 0, bytes = 0;
};

void write_edges(SizeCounter& out, const CountedEdges& edges) { out.items(edges.count, edges.bytes); }

// The bytes of one edge object whose texts count nothing: every edge is
// that much and its three texts.
std::size_t edge_frame() {
  SizeCounter probe;
  probe.begin_array();
  const std::size_t open = probe.size();
  write_edge(probe, KeyHalves{}, SizedEdge{});
  return probe.size() - open;
}

ExportSize counted_size(const LinkGraph& graph, const SlugMap& slugs, const TagsMap& tags, std::string_view vault_name,
                        std::string_view generated_at) {
  static const std::vector<std::string> kNoTags;
  const std::size_t node_count = graph.nodes().size();
  std::vector<std::string_view> key_of(node_count);
  std::vector<SizedText> quoted(node_count);
  std::vector<std::uint8_t> utf8(node_count), page(node_count);
  std::vector<const std::vector<std::string>*> tags_of(node_count, &kNoTags);
  std::vector<std::size_t> hash_of(node_count);
  // Each node's own lookups, which only read, spread over the cores.
  parallel_batches(node_count, 4096, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::string& name = graph.nodes()[i].name;
      const auto slug = slugs.find(name);
      key_of[i] = slug != slugs.end() ? std::string_view(slug->second) : std::string_view(name);
      hash_of[i] = std::hash<std::string_view>{}(key_of[i]);
      quoted[i].quoted = json::quoted_size(key_of[i]);
      utf8[i] = text::is_valid_utf8(key_of[i]);
      page[i] = graph.is_page(name);
      if (const auto t = tags.find(name); t != tags.end()) tags_of[i] = &t->second;
    }
  });
  // Each distinct key's id, in the order of the nodes that first carry
  // it, from an open table of ids over the hashes made above.
  std::vector<std::uint32_t> key_id(node_count);
  std::vector<std::uint32_t> node_of_key;
  {
    constexpr std::uint32_t kFree = 0xFFFFFFFFu;
    std::size_t slots = 16;
    while (slots < 2 * node_count) slots *= 2;
    std::vector<std::uint32_t> table(slots, kFree);
    for (std::size_t i = 0; i < node_count; ++i) {
      for (std::size_t slot = hash_of[i] & (slots - 1);; slot = (slot + 1) & (slots - 1)) {
        const std::uint32_t k = table[slot];
        if (k == kFree) {
          table[slot] = key_id[i] = static_cast<std::uint32_t>(node_of_key.size());
          node_of_key.push_back(static_cast<std::uint32_t>(i));
          break;
        }
        const std::uint32_t first = node_of_key[k];
        if (hash_of[first] == hash_of[i] && key_of[first] == key_of[i]) {
          key_id[i] = k;
          break;
        }
      }
    }
  }
  // Distinct pairs of keys: the target keys grouped by source key (a
  // counting sort), a repeat within a group known by the group that last
  // marked its target. Sorting a million pairs cost more than all the rest.
  const std::size_t key_count = node_of_key.size();
  std::vector<std::uint64_t> outs(node_count), ins(node_count);
  std::vector<std::size_t> group(key_count + 1, 0);
  for (const auto& e : graph.edges()) {
    ++outs[e.source];
    ++ins[e.target];
    ++group[key_id[e.source] + 1];
  }
  for (std::size_t k = 0; k < key_count; ++k) group[k + 1] += group[k];
  std::vector<std::uint32_t> targets(graph.edges().size());
  {
    std::vector<std::size_t> next(group.begin(), group.end() - 1);
    for (const auto& e : graph.edges()) targets[next[key_id[e.source]]++] = key_id[e.target];
  }
  static const std::size_t frame = edge_frame();
  CountedEdges edges{0, 0};
  std::vector<std::uint32_t> marked(key_count, 0xFFFFFFFFu);
  for (std::uint32_t k = 0; k < key_count; ++k) {
    const std::uint32_t s = node_of_key[k];
    for (std::size_t j = group[k]; j < group[k + 1]; ++j) {
      const std::uint32_t target = targets[j];
      if (marked[target] == k) continue;
      marked[target] = k;
      const std::uint32_t t = node_of_key[target];
      const KeyHalves key{key_of[s], key_of[t], quoted[s], quoted[t], utf8[s] != 0};
      ++edges.count;
      edges.bytes += frame + SizeCounter::quoted_size(key) + quoted[s].quoted + quoted[t].quoted;
    }
  }
  std::vector<NodeView> nodes;
  nodes.reserve(node_count);
  for (std::size_t i = 0; i < node_count; ++i) {
    nodes.push_back({.name = graph.nodes()[i].name,
                     .slug = quoted[i],
                     .tags = *tags_of[i],
                     .outlink_count = outs[i],
                     .backlink_count = ins[i],
                     .is_orphan = page[i] && ins[i] == 0,
                     .is_dead = !page[i],
                     .position = std::nullopt});
  }
  SizeCounter counter;
  write_document(counter, generated_at, {vault_name, graph.pages().size(), edges.count}, nodes, edges);
  return {.bytes = counter.size(), .nodes = nodes.size(), .edges = edges.count};
}

// Gives each node its position in the drawing, laid out over the nodes and
// edges in the order the document lists them, which is the order the
// browser would lay them out in (an edge goes to the first node of its
// key). Should the layout fail, the nodes go without, and the browser lays
// them out itself.
void place_nodes(std::vector<GraphIndexPage>& nodes, const std::vector<KeyedEdge>& edges, const LayoutFn& layout) {
  std::unordered_map<std::string_view, std::uint32_t> index;
  index.reserve(nodes.size());
  for (std::uint32_t i = 0; i < nodes.size(); ++i) index.try_emplace(nodes[i].slug, i);
  std::vector<LayoutEdge> links;
  links.reserve(edges.size());
  for (const auto& e : edges) {
    const auto s = index.find(e.edge.source), t = index.find(e.edge.target);
    if (s != index.end() && t != index.end()) links.push_back({s->second, t->second});
  }
  auto points = layout ? layout(nodes.size(), links) : lay_out(nodes.size(), links);
  if (!points || points->size() != nodes.size()) return;
  for (std::size_t i = 0; i < nodes.size(); ++i) nodes[i].position = (*points)[i];
}

Exported collect(const LinkGraph& graph, const SlugMap& slugs, const TagsMap& tags, const ExportOptions& options) {
  Exported x = collect_nodes_and_edges(graph, slugs, tags, options.file_nodes);
  if (options.positions) place_nodes(x.nodes, x.edges, options.lay_out);
  return x;
}

VaultFigures figures_of(const LinkGraph& graph, const Exported& x, std::string_view vault_name) {
  return {vault_name, x.pages.value_or(graph.pages().size()), x.edges.size()};
}

}  // namespace

std::string slug_or_name(const SlugMap& slugs, const std::string& name) {
  auto it = slugs.find(name);
  return it != slugs.end() ? it->second : name;
}

json::Value export_graph_json(const LinkGraph& graph, const SlugMap& slugs, const TagsMap& tags,
                              std::string_view vault_name, std::string_view generated_at,
                              const ExportOptions& options) {
  const Exported x = collect(graph, slugs, tags, options);
  TreeBuilder tree;
  write_document(tree, generated_at, figures_of(graph, x, vault_name), x.nodes, x.edges);
  return tree.take();
}

ExportText export_graph_text(const LinkGraph& graph, const SlugMap& slugs, const TagsMap& tags,
                             std::string_view vault_name, std::string_view generated_at, const ExportOptions& options) {
  const Exported x = collect(graph, slugs, tags, options);
  const VaultFigures figures = figures_of(graph, x, vault_name);
  json::Writer w(json::Layout::Compact);
  write_document(w, generated_at, figures, x.nodes, x.edges);
  return {.text = w.failed() ? std::string() : w.take(), .pages = figures.pages, .edges = x.edges.size()};
}

GraphIndex export_graph_index(const LinkGraph& graph, const SlugMap& slugs, const TagsMap& tags,
                              std::string_view vault_name, const FileNodes* file_nodes) {
  Exported x = collect_nodes_and_edges(graph, slugs, tags, file_nodes);
  GraphIndex out;
  out.vault_name = std::string(vault_name);
  out.page_count = x.pages.value_or(graph.pages().size());
  out.link_count = x.edges.size();
  out.pages = std::move(x.nodes);
  out.edges.reserve(x.edges.size());
  for (KeyedEdge& e : x.edges) out.edges.push_back(std::move(e.edge));
  return out;
}

ExportSize export_graph_size(const LinkGraph& graph, const SlugMap& slugs, const TagsMap& tags,
                             std::string_view vault_name, std::string_view generated_at, const ExportOptions& options) {
  if (!options.positions && !options.file_nodes) return counted_size(graph, slugs, tags, vault_name, generated_at);
  const Exported x = collect(graph, slugs, tags, options);
  CountingWriter w;
  write_document(w, generated_at, figures_of(graph, x, vault_name), x.nodes, x.edges);
  ExportSize size;
  size.nodes = x.nodes.size();
  size.edges = x.edges.size();
  if (!w.failed()) size.bytes = w.size();
  return size;
}

json::Value graph_json_from_pages(const GraphIndex& index, const ExportOptions& options) {
  Exported x;
  x.nodes = index.pages;
  std::stable_sort(x.nodes.begin(), x.nodes.end(),
                   [](const GraphIndexPage& a, const GraphIndexPage& b) { return a.slug < b.slug; });
  x.edges.reserve(index.edges.size());
  for (const auto& e : index.edges) x.edges.push_back({edge_key(e.source, e.target), e});
  std::stable_sort(x.edges.begin(), x.edges.end(),
                   [](const KeyedEdge& a, const KeyedEdge& b) { return a.key < b.key; });
  // Runs of one pair shrink to their first edge.
  x.edges.erase(std::unique(x.edges.begin(), x.edges.end(),
                            [](const KeyedEdge& a, const KeyedEdge& b) {
                              return a.edge.source == b.edge.source && a.edge.target == b.edge.target;
                            }),
                x.edges.end());
  if (options.positions) place_nodes(x.nodes, x.edges, options.lay_out);
  TreeBuilder tree;
  write_document(tree, std::nullopt, {index.vault_name, index.page_count, index.link_count}, x.nodes, x.edges);
  return tree.take();
}

SlugMap slug_map(const std::vector<types::ParsedFile>& files, std::vector<SlugCollision>& collisions) {
  std::vector<std::string> slug_of(files.size());
  parallel_batches(files.size(), 4096, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) slug_of[i] = scanner::page_slug(files[i].path);
  });
  // Shared slugs, in ascending slug order, each with its files in their
  // order. Only files whose slug's hash is shared can share a slug, so
  // the slugs are compared for those alone, and the rest are sorted as
  // numbers.
  std::vector<std::pair<std::size_t, std::uint32_t>> by_hash(files.size());
  parallel_batches(files.size(), 4096, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
      by_hash[i] = {std::hash<std::string>{}(slug_of[i]), static_cast<std::uint32_t>(i)};
  });
  std::sort(by_hash.begin(), by_hash.end());
  std::vector<std::uint32_t> shared;
  for (std::size_t k = 0; k < by_hash.size();) {
    std::size_t end = k + 1;
    while (end < by_hash.size() && by_hash[end].first == by_hash[k].first) ++end;
    if (end - k > 1)
      for (std::size_t j = k; j < end; ++j) shared.push_back(by_hash[j].second);
    k = end;
  }
  std::sort(shared.begin(), shared.end(), [&](std::uint32_t a, std::uint32_t b) {
    const int c = slug_of[a].compare(slug_of[b]);
    return c != 0 ? c < 0 : a < b;
  });
  for (std::size_t k = 0; k < shared.size();) {
    std::size_t end = k + 1;
    while (end < shared.size() && slug_of[shared[end]] == slug_of[shared[k]]) ++end;
    if (end - k > 1) {
      SlugCollision c{slug_of[shared[k]], {}};
      for (std::size_t j = k; j < end; ++j) c.paths.push_back(files[shared[j]].path);
      collisions.push_back(std::move(c));
    }
    k = end;
  }
  // A name that several files give keeps the last one's slug.
  SlugMap by_name;
  by_name.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) by_name.insert_or_assign(files[i].page_name, std::move(slug_of[i]));
  return by_name;
}

namespace {

// The text items of a frontmatter mapping's `tags` list.
std::vector<std::string> tags_of(const json::Value& fm) {
  std::vector<std::string> tags;
  const json::Value* list = fm.find("tags");
  if (!list || !list->is_array()) return tags;
  for (const auto& item : list->as_array())
    if (item.is_string()) tags.push_back(item.as_string());
  return tags;
}

std::vector<std::string> frontmatter_tags(std::string_view page_text, std::string_view path) {
  return tags_of(scanner::parse_frontmatter(page_text, path));
}

}  // namespace

std::optional<std::vector<std::string>> quiet_frontmatter_tags(std::string_view page_text) {
  if (!scanner::may_hold_frontmatter(page_text)) return std::vector<std::string>{};
  const auto block = scanner::find_frontmatter(page_text);
  if (!block) return std::vector<std::string>{};
  std::string problem;
  auto fm = scanner::yaml_mapping(page_text.substr(block->yaml_start, block->yaml_end - block->yaml_start), &problem);
  if (fm) return tags_of(*fm);
  if (!problem.empty()) return std::nullopt;
  return std::vector<std::string>{};
}

TagsMap page_tags(const std::string& root, const std::vector<types::ParsedFile>& files, const KnownTags* known) {
  auto within = std::make_shared<const fs::ConfinedRoot>(root);
  return page_tags(
      files,
      [within] {
        return RecordText([within](const types::ParsedFile& f) -> std::optional<std::string> {
          auto fd = within->open(f.path);
          if (!fd) return std::nullopt;
          return scanner::read_frontmatter_text(fd->get(), f.path);
        });
      },
      known);
}

TagsMap page_tags(const std::vector<types::ParsedFile>& files, const std::function<RecordText()>& open_reader,
                  const KnownTags* known) {
  if (known && known->size() != files.size()) known = nullptr;
  std::vector<std::optional<std::string>> with_frontmatter(files.size());
  // Only the pages whose tags are not known are read.
  std::vector<std::size_t> to_read;
  for (std::size_t i = 0; i < files.size(); ++i)
    if (!known || !(*known)[i]) to_read.push_back(i);
  // Few batches, since each opens its own reader, but enough for every core.
  const std::size_t batch = std::max<std::size_t>(16, to_read.size() / (4 * usable_cores()) + 1);
  parallel_batches(to_read.size(), batch, [&](std::size_t begin, std::size_t end) {
    if (begin == end) return;
    const RecordText read = open_reader();
    for (std::size_t k = begin; k < end; ++k) {
      const std::size_t i = to_read[k];
      auto text = read(files[i]);
      if (text && scanner::may_hold_frontmatter(*text) && scanner::find_frontmatter(*text))
        with_frontmatter[i] = std::move(*text);
    }
  });
  // Parsed in load order, so that YAML warnings come in the order of the
  // pages.
  TagsMap tags;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (known && (*known)[i]) {
      if (!(*known)[i]->empty()) tags[files[i].page_name] = *(*known)[i];
      continue;
    }
    if (!with_frontmatter[i]) continue;
    auto list = frontmatter_tags(*with_frontmatter[i], files[i].path);
    if (!list.empty()) tags[files[i].page_name] = std::move(list);
  }
  return tags;
}

}  // namespace skav::graph
