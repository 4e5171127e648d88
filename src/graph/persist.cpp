// The link graph's binary form: its nodes, edges, paths and link extras as
// columns of fixed little-endian words, so that reading it back is a run of
// plain loads and two hash tables, with no link resolved again. The lists
// of edges per node are not stored: the builder links each edge in front of
// its ends' lists in edge order, so they follow from the edges themselves.
#include <algorithm>
#include <cstring>

#include "base/bytes.hpp"
#include "graph/link_graph.hpp"

namespace skav::graph {

namespace {

constexpr std::string_view kMagic = "skav-link-graph\n";
// 2: fixed-width columns; form 1 (varints) is read as no graph, and the
// load that meets one builds the graph and replaces it.
constexpr std::uint64_t kFormat = 2;

// Per node: its name's end in the names text and a page flag; per edge:
// source, target, line, file, extras and an embed flag; per path its end;
// per extra four words.
constexpr std::uint64_t kNodeBytes = 4 + 1;
constexpr std::uint64_t kEdgeBytes = 5 * 4 + 1;
constexpr std::uint64_t kPathBytes = 4;
constexpr std::uint64_t kExtraBytes = 4 * 4;

std::uint32_t word_at(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
}

// The columns of a body, read front to back once its size is known to
// match its counts.
class Columns {
 public:
  explicit Columns(const char* at) : at_(at) {}
  const char* take(std::uint64_t bytes) {
    const char* here = at_;
    at_ += bytes;
    return here;
  }

 private:
  const char* at_;
};

}  // namespace

bool LinkGraph::encode_to(FunctionRef<bool(std::string_view)> sink) const {
  std::uint64_t names = 0, paths = 0;
  for (const Node& n : nodes_) names += n.name.size();
  for (const std::string& p : paths_) paths += p.size();
  const std::uint64_t body_size = 4 * 4 + 3 * 8 + nodes_.size() * kNodeBytes + edges_.size() * kEdgeBytes +
                                  paths_.size() * kPathBytes + extras_.size() * kExtraBytes + names + paths +
                                  extras_text_.size();
  // The body is made twice, a piece at a time: once for the checksum that
  // heads it, once for the sink; a large vault's graph is never held whole.
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  const auto make_body = [&](FunctionRef<bool(std::string_view)> emit) {
    bytes::Writer w;
    w.out.reserve(kPiece + 64);
    bool ok = true;
    const auto pass_on = [&](bool last = false) {
      if (ok && (last || w.out.size() >= kPiece)) {
        ok = emit(w.out);
        w.out.clear();
      }
    };
    // Text fills the piece up to its size, so no piece runs over it.
    const auto text = [&](std::string_view s) {
      while (!s.empty() && ok) {
        const std::size_t take = std::min(s.size(), kPiece - w.out.size());
        w.raw(s.substr(0, take));
        s.remove_prefix(take);
        pass_on();
      }
    };
    for (std::size_t count : {nodes_.size(), edges_.size(), paths_.size(), extras_.size()})
      w.word32(static_cast<std::uint32_t>(count));
    for (std::uint64_t length : {names, paths, std::uint64_t{extras_text_.size()}}) w.u64(length);
    std::uint32_t end = 0;
    for (const Node& n : nodes_) w.word32(end += static_cast<std::uint32_t>(n.name.size())), pass_on();
    for (const Node& n : nodes_) w.byte(pages_.count(n.name) ? 1 : 0), pass_on();
    for (const Edge& e : edges_) w.word32(e.source), pass_on();
    for (const Edge& e : edges_) w.word32(e.target), pass_on();
    for (const Edge& e : edges_) w.word32(e.line), pass_on();
    for (const Edge& e : edges_) w.word32(e.file), pass_on();
    for (const Edge& e : edges_) w.word32(e.extras), pass_on();
    for (const Edge& e : edges_) w.byte(e.is_embed ? 1 : 0), pass_on();
    end = 0;
    for (const std::string& p : paths_) w.word32(end += static_cast<std::uint32_t>(p.size())), pass_on();
    for (const LinkExtras& x : extras_) {
      for (std::uint32_t word : {x.at, x.alias, x.heading, x.block_ref}) w.word32(word);
      pass_on();
    }
    for (const Node& n : nodes_) text(n.name);
    for (const std::string& p : paths_) text(p);
    text(extras_text_);
    pass_on(true);
    return ok;
  };
  bytes::Checksum sum(body_size);
  make_body([&](std::string_view piece) {
    sum.add(piece);
    return true;
  });
  bytes::Writer head;
  head.raw(kMagic);
  head.varint(kFormat);
  head.u64(sum.value());
  return sink(head.out) && make_body(sink);
}

std::string LinkGraph::encode() const {
  std::string out;
  encode_to([&](std::string_view piece) {
    out.append(piece);
    return true;
  });
  return out;
}

std::optional<LinkGraph> LinkGraph::decode(std::string_view in) {
  if (in.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  bytes::Reader head(in.substr(kMagic.size()));
  if (head.varint() != kFormat) return std::nullopt;
  const std::uint64_t sum = head.u64();
  if (!head.ok()) return std::nullopt;
  const std::string_view body = in.substr(kMagic.size() + head.position());
  if (bytes::checksum(body) != sum) return std::nullopt;

  bytes::Reader r(body);
  const std::uint64_t nodes = r.word32(), edges = r.word32(), paths = r.word32(), extras = r.word32();
  const std::uint64_t names_text = r.u64(), paths_text = r.u64(), extras_text = r.u64();
  if (!r.ok() || nodes >= kNone || edges >= kNone) return std::nullopt;
  // Each count is below 2^32 and each text no longer than the body, so
  // the sum cannot overflow.
  const std::uint64_t left = r.remaining();
  if (names_text > left || paths_text > left || extras_text > left) return std::nullopt;
  if (nodes * kNodeBytes + edges * kEdgeBytes + paths * kPathBytes + extras * kExtraBytes + names_text +
          paths_text + extras_text !=
      left)
    return std::nullopt;
  Columns c(body.data() + r.position());
  const char* name_ends = c.take(nodes * 4);
  const char* page_flags = c.take(nodes);
  const char* sources = c.take(edges * 4);
  const char* targets = c.take(edges * 4);
  const char* lines = c.take(edges * 4);
  const char* files = c.take(edges * 4);
  const char* edge_extras = c.take(edges * 4);
  const char* embeds = c.take(edges);
  const char* path_ends = c.take(paths * 4);
  const char* extra_words = c.take(extras * kExtraBytes);
  const std::string_view names(c.take(names_text), names_text);
  const std::string_view path_chars(c.take(paths_text), paths_text);
  const std::string_view extra_chars(c.take(extras_text), extras_text);

  LinkGraph g;
  g.nodes_.resize(nodes);
  g.index_.reserve(nodes);
  std::uint64_t from = 0;
  for (std::uint64_t i = 0; i < nodes; ++i) {
    const std::uint64_t end = word_at(name_ends + 4 * i);
    const auto page = static_cast<unsigned char>(page_flags[i]);
    if (end < from || end > names_text || page > 1) return std::nullopt;
    Node& n = g.nodes_[i];
    n.name = std::string(names.substr(from, end - from));
    from = end;
    if (page) g.pages_.emplace(n.name);
    // Node names are unique.
    if (!g.index_.emplace(n.name, static_cast<Index>(i)).second) return std::nullopt;
  }
  if (from != names_text) return std::nullopt;

  g.edges_.resize(edges);
  for (std::uint64_t i = 0; i < edges; ++i) {
    Edge& e = g.edges_[i];
    e.source = word_at(sources + 4 * i);
    e.target = word_at(targets + 4 * i);
    e.line = word_at(lines + 4 * i);
    e.file = word_at(files + 4 * i);
    e.extras = word_at(edge_extras + 4 * i);
    const auto embed = static_cast<unsigned char>(embeds[i]);
    // Every index must lie in range, so that no query reads out of bounds.
    if (e.source >= nodes || e.target >= nodes || e.file >= paths || (e.extras != kNone && e.extras >= extras) ||
        embed > 1)
      return std::nullopt;
    e.is_embed = embed == 1;
    // In front of its ends' lists, as the build linked it.
    Node& source = g.nodes_[e.source];
    e.next_out = source.first_out;
    source.first_out = static_cast<Index>(i);
    Node& target = g.nodes_[e.target];
    e.next_in = target.first_in;
    target.first_in = static_cast<Index>(i);
  }

  g.paths_.reserve(paths);
  from = 0;
  for (std::uint64_t i = 0; i < paths; ++i) {
    const std::uint64_t end = word_at(path_ends + 4 * i);
    if (end < from || end > paths_text) return std::nullopt;
    g.paths_.emplace_back(path_chars.substr(from, end - from));
    from = end;
  }
  if (from != paths_text) return std::nullopt;

  g.extras_.resize(extras);
  for (std::uint64_t i = 0; i < extras; ++i) {
    LinkExtras& x = g.extras_[i];
    const char* at = extra_words + kExtraBytes * i;
    x.at = word_at(at);
    x.alias = word_at(at + 4);
    x.heading = word_at(at + 8);
    x.block_ref = word_at(at + 12);
    std::uint64_t end = x.at;
    for (std::uint32_t len : {x.alias, x.heading, x.block_ref})
      if (len != LinkExtras::kAbsent) end += len;
    if (end > extras_text) return std::nullopt;
  }
  g.extras_text_ = std::string(extra_chars);
  return g;
}

}  // namespace skav::graph
