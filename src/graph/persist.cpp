// The link graph's binary form: its nodes, edges, paths and link extras as
// they lie in memory, so that reading it back is a copy and two hash
// tables, with no link resolved again.
#include <cstring>

#include "base/bytes.hpp"
#include "graph/link_graph.hpp"

namespace skav::graph {

namespace {

constexpr std::string_view kMagic = "skav-link-graph\n";
constexpr std::uint64_t kFormat = 1;

std::uint64_t checksum(std::string_view s) {
  bytes::Fnv1a h;
  h.add(s);
  return h.value;
}

bool index_ok(std::uint32_t i, std::size_t size) { return i == LinkGraph::kNone || i < size; }

}  // namespace

std::string LinkGraph::encode() const {
  bytes::Writer w;
  w.varint(nodes_.size());
  for (const Node& n : nodes_) {
    w.string(n.name);
    w.varint(std::uint64_t{n.first_out} + 1);
    w.varint(std::uint64_t{n.first_in} + 1);
    w.byte(pages_.count(n.name) ? 1 : 0);
  }
  w.varint(edges_.size());
  for (const Edge& e : edges_) {
    for (Index i : {e.source, e.target, e.next_out, e.next_in}) w.varint(std::uint64_t{i} + 1);
    w.varint(e.line);
    w.varint(e.file);
    w.varint(std::uint64_t{e.extras} + 1);
    w.byte(e.is_embed ? 1 : 0);
  }
  w.varint(paths_.size());
  for (const std::string& p : paths_) w.string(p);
  w.varint(extras_.size());
  for (const LinkExtras& x : extras_) {
    w.varint(x.at);
    for (std::uint32_t len : {x.alias, x.heading, x.block_ref}) w.varint(std::uint64_t{len} + 1);
  }
  w.string(extras_text_);

  bytes::Writer out;
  out.raw(kMagic);
  out.varint(kFormat);
  out.u64(checksum(w.out));
  out.raw(w.out);
  return std::move(out.out);
}

std::optional<LinkGraph> LinkGraph::decode(std::string_view in) {
  if (in.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  bytes::Reader head(in.substr(kMagic.size()));
  if (head.varint() != kFormat) return std::nullopt;
  const std::uint64_t sum = head.u64();
  if (!head.ok()) return std::nullopt;
  const std::string_view body = in.substr(kMagic.size() + head.position());
  if (checksum(body) != sum) return std::nullopt;
  bytes::Reader r(body);
  // An index stored plus one, so that kNone is 0.
  const auto index = [&r] { return static_cast<std::uint32_t>(r.varint() - 1); };

  LinkGraph g;
  const std::uint64_t nodes = r.varint();
  if (nodes >= kNone || nodes > r.remaining()) return std::nullopt;
  g.nodes_.reserve(nodes);
  g.index_.reserve(nodes);
  for (std::uint64_t i = 0; i < nodes && r.ok(); ++i) {
    Node n;
    n.name = std::string(r.string());
    n.first_out = index();
    n.first_in = index();
    const std::uint8_t page = r.byte();
    if (page > 1) return std::nullopt;
    if (page) g.pages_.emplace(n.name);
    g.index_.emplace(n.name, static_cast<Index>(i));
    g.nodes_.push_back(std::move(n));
  }
  const std::uint64_t edges = r.varint();
  if (edges >= kNone || edges > r.remaining()) return std::nullopt;
  g.edges_.reserve(edges);
  for (std::uint64_t i = 0; i < edges && r.ok(); ++i) {
    Edge e;
    e.source = index();
    e.target = index();
    e.next_out = index();
    e.next_in = index();
    e.line = r.u32();
    e.file = r.u32();
    e.extras = index();
    const std::uint8_t embed = r.byte();
    if (embed > 1) return std::nullopt;
    e.is_embed = embed == 1;
    g.edges_.push_back(e);
  }
  const std::uint64_t paths = r.varint();
  if (paths > r.remaining()) return std::nullopt;
  g.paths_.reserve(paths);
  for (std::uint64_t i = 0; i < paths && r.ok(); ++i) g.paths_.emplace_back(r.string());
  const std::uint64_t extras = r.varint();
  if (extras > r.remaining()) return std::nullopt;
  g.extras_.reserve(extras);
  for (std::uint64_t i = 0; i < extras && r.ok(); ++i) {
    LinkExtras x;
    x.at = r.u32();
    x.alias = index();
    x.heading = index();
    x.block_ref = index();
    g.extras_.push_back(x);
  }
  g.extras_text_ = std::string(r.string());
  if (!r.ok() || !r.at_end()) return std::nullopt;

  // Every index must lie in range, so that no query reads out of bounds.
  if (g.index_.size() != g.nodes_.size()) return std::nullopt;  // node names are unique
  const std::size_t ne = g.edges_.size();
  for (const Node& n : g.nodes_)
    if (!index_ok(n.first_out, ne) || !index_ok(n.first_in, ne)) return std::nullopt;
  // A list runs from newer edges to older ones, so it cannot loop.
  for (std::size_t i = 0; i < ne; ++i) {
    const Edge& e = g.edges_[i];
    if ((e.next_out != kNone && e.next_out >= i) || (e.next_in != kNone && e.next_in >= i)) return std::nullopt;
    if (e.source >= g.nodes_.size() || e.target >= g.nodes_.size() || !index_ok(e.next_out, ne) ||
        !index_ok(e.next_in, ne) || e.file >= g.paths_.size() || !index_ok(e.extras, g.extras_.size()))
      return std::nullopt;
  }
  for (const LinkExtras& x : g.extras_) {
    std::uint64_t end = x.at;
    for (std::uint32_t len : {x.alias, x.heading, x.block_ref})
      if (len != LinkExtras::kAbsent) end += len;
    if (end > g.extras_text_.size()) return std::nullopt;
  }
  return g;
}

}  // namespace skav::graph
