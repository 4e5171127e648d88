// The link graph's binary form: its nodes, edges, paths and link extras,
// read back with no link resolved again. The lists of edges per node are
// not stored: the builder links each edge in front of its ends' lists in
// edge order, so they follow from the edges themselves. Edges come grouped
// by the file that holds them, so each is stored by its change from the
// one before (varints, mostly a byte each), and names and paths by what
// they share with the one before: a quarter of the size of fixed words.
#include <cstring>

#include "base/bytes.hpp"
#include "base/parallel.hpp"
#include "graph/link_graph.hpp"

namespace skav::graph {

namespace {

constexpr std::string_view kMagic = "skav-link-graph\n";
// 3: edges as changes from the one before, names and paths front-coded;
// 4: links that name several pages reach the nearest, and their ties are
// counted. Older forms are read as no graph, and the load that meets one
// builds the graph and replaces it.
constexpr std::uint64_t kFormat = 4;

// Edge flags.
constexpr std::uint64_t kEmbed = 1, kHasExtras = 2;

std::uint64_t zigzag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
std::int64_t unzigzag(std::uint64_t v) { return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1); }

// Each text as the length it shares with the one before and the rest.
class FrontWriter {
 public:
  explicit FrontWriter(bytes::Writer& w) : w_(w) {}
  void add(std::string_view s) {
    std::size_t shared = 0;
    const std::size_t most = std::min(s.size(), last_.size());
    while (shared < most && s[shared] == last_[shared]) ++shared;
    w_.varint(shared);
    w_.string(s.substr(shared));
    last_ = s;
  }

 private:
  bytes::Writer& w_;
  std::string_view last_;
};

// Reads what encode wrote, a byte at a time where it can: most varints
// here are one or two bytes. Past the end or on a varint too long, it fails and
// reads zeros from then on.
class Cursor {
 public:
  explicit Cursor(std::string_view b) : p_(reinterpret_cast<const unsigned char*>(b.data())), end_(p_ + b.size()) {}
  bool ok() const { return ok_; }
  bool at_end() const { return p_ == end_; }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
  [[gnu::always_inline]] std::uint64_t varint() {
    if (p_ != end_ && *p_ < 0x80) return *p_++;
    if (end_ - p_ >= 2 && p_[1] < 0x80) {
      const std::uint64_t v = std::uint64_t{p_[0] & 0x7fu} | std::uint64_t{p_[1]} << 7;
      p_ += 2;
      return v;
    }
    return long_varint();
  }
  std::uint8_t byte() { return p_ != end_ ? *p_++ : static_cast<std::uint8_t>(bad()); }
  std::string_view bytes(std::uint64_t n) {
    if (n > remaining()) return bad(), std::string_view();
    const std::string_view s(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(n));
    p_ += n;
    return s;
  }
  std::string_view string() { return bytes(varint()); }
  // A text as FrontWriter wrote it after `last`; false when it is not one.
  bool front_coded(std::string_view last, std::string& out) {
    const std::uint64_t shared = varint();
    const std::string_view rest = string();
    if (!ok_ || shared > last.size()) return false;
    out.reserve(shared + rest.size());
    out.assign(last.substr(0, shared));
    out.append(rest);
    return true;
  }

 private:
  [[gnu::noinline]] std::uint64_t long_varint() {
    std::uint64_t v = 0;
    for (unsigned shift = 0; shift < 64 && p_ != end_; shift += 7) {
      const unsigned char byte = *p_++;
      v |= std::uint64_t{byte & 0x7fu} << shift;
      if (byte < 0x80) return v;
    }
    return bad();
  }
  std::uint64_t bad() {
    ok_ = false;
    p_ = end_;
    return 0;
  }
  const unsigned char* p_;
  const unsigned char* end_;
  bool ok_ = true;
};

}  // namespace

std::string LinkGraph::encode() const {
  bytes::Writer w;
  // Room for the common case (small counts, one- and two-byte fields), so
  // that the writer seldom grows.
  std::size_t texts = extras_text_.size();
  for (const Node& n : nodes_) texts += n.name.size();
  for (const std::string& p : paths_) texts += p.size();
  w.out.reserve(texts + 4 * nodes_.size() + 8 * edges_.size() + 3 * paths_.size() + 6 * extras_.size() + 64);
  for (std::size_t count : {nodes_.size(), edges_.size(), paths_.size(), extras_.size()}) w.varint(count);
  {
    FrontWriter names(w);
    for (const Node& n : nodes_) {
      names.add(n.name);
      w.byte(pages_.count(n.name) ? 1 : 0);
    }
  }
  std::int64_t source = 0, file = 0, extras = 0;
  for (const Edge& e : edges_) {
    const bool has_extras = e.extras != kNone;
    w.varint((e.is_embed ? kEmbed : 0) | (has_extras ? kHasExtras : 0));
    w.varint(zigzag(std::int64_t{e.source} - source));
    w.varint(e.target);
    w.varint(e.line);
    w.varint(zigzag(std::int64_t{e.file} - file));
    source = e.source;
    file = e.file;
    if (has_extras) {
      w.varint(zigzag(std::int64_t{e.extras} - extras));
      extras = std::int64_t{e.extras} + 1;
    }
  }
  {
    FrontWriter paths(w);
    for (const std::string& p : paths_) paths.add(p);
  }
  // An extra's text mostly starts where the one before ends; a length of
  // 0 is an absent part, any other one more than the length.
  std::int64_t at = 0;
  for (const LinkExtras& x : extras_) {
    w.varint(zigzag(std::int64_t{x.at} - at));
    at = x.at;
    for (std::uint32_t len : {x.alias, x.heading, x.block_ref}) {
      w.varint(len == LinkExtras::kAbsent ? 0 : std::uint64_t{len} + 1);
      if (len != LinkExtras::kAbsent) at += len;
    }
  }
  w.string(extras_text_);
  w.varint(ambiguous_);

  bytes::Writer out;
  out.raw(kMagic);
  out.varint(kFormat);
  out.u64(bytes::checksum(w.out));
  out.raw(w.out);
  return std::move(out.out);
}

namespace {

// The body of an encoded graph once its form and checksum hold.
std::optional<std::string_view> checked_body(std::string_view in) {
  if (in.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  bytes::Reader head(in.substr(kMagic.size()));
  if (head.varint() != kFormat) return std::nullopt;
  const std::uint64_t sum = head.u64();
  if (!head.ok()) return std::nullopt;
  const std::string_view body = in.substr(kMagic.size() + head.position());
  if (bytes::checksum(body) != sum) return std::nullopt;
  return body;
}

struct Counts {
  std::uint64_t nodes = 0, edges = 0, paths = 0, extras = 0;
};

std::optional<Counts> read_counts(Cursor& r) {
  Counts c{r.varint(), r.varint(), r.varint(), r.varint()};
  // Every node, edge, path and extra takes at least two bytes.
  constexpr auto kNone = LinkGraph::kNone;
  if (!r.ok() || c.nodes >= kNone || c.edges >= kNone || c.paths >= kNone || c.extras >= kNone ||
      c.nodes + c.edges + c.paths + c.extras > r.remaining() / 2)
    return std::nullopt;
  return c;
}

// Checked stops are this many steps apart.
constexpr std::uint64_t kStopEvery = 4096;

bool stopped(const std::atomic<bool>* stop, std::uint64_t step) {
  return stop && step % kStopEvery == 0 && stop->load(std::memory_order_relaxed);
}

}  // namespace

std::optional<std::size_t> LinkGraph::count_dead_links(std::string_view in) {
  const auto body = checked_body(in);
  if (!body) return std::nullopt;
  Cursor r(*body);
  const auto counts = read_counts(r);
  if (!counts) return std::nullopt;
  std::vector<std::uint8_t> is_page(counts->nodes);
  for (std::uint64_t i = 0; i < counts->nodes; ++i) {
    r.varint();  // the length shared with the name before
    r.string();
    is_page[i] = r.byte();
    if (!r.ok() || is_page[i] > 1) return std::nullopt;
  }
  std::size_t dead = 0;
  for (std::uint64_t i = 0; i < counts->edges; ++i) {
    const std::uint64_t flags = r.varint();
    r.varint();
    const std::uint64_t target = r.varint();
    r.varint();
    r.varint();
    if (flags & kHasExtras) r.varint();
    if (!r.ok() || flags > (kEmbed | kHasExtras) || target >= counts->nodes) return std::nullopt;
    dead += is_page[target] ? 0 : 1;
  }
  return dead;
}

std::optional<LinkGraph> LinkGraph::decode(std::string_view in, const std::atomic<bool>* stop) {
  const auto checked = checked_body(in);
  if (!checked) return std::nullopt;
  Cursor r(*checked);
  const auto counts = read_counts(r);
  if (!counts) return std::nullopt;
  const std::uint64_t nodes = counts->nodes, edges = counts->edges, paths = counts->paths, extras = counts->extras;

  LinkGraph g;
  g.nodes_.resize(nodes);
  std::vector<std::uint8_t> is_page(nodes);
  std::size_t page_count = 0;
  // The text before is the element before, which stays where it is.
  std::string_view last;
  for (std::uint64_t i = 0; i < nodes; ++i) {
    if (stopped(stop, i)) return std::nullopt;
    Node& n = g.nodes_[i];
    const bool named = r.front_coded(last, n.name);
    const std::uint8_t page = r.byte();
    if (!named || !r.ok() || page > 1) return std::nullopt;
    last = n.name;
    is_page[i] = page;
    page_count += page;
  }

  // The edges, paths and link extras; they read no name and write none.
  const auto decode_links = [&]() -> bool {
    g.edges_.resize(edges);
    std::int64_t source = 0, file = 0, extra = 0;
    for (std::uint64_t i = 0; i < edges; ++i) {
      if (stopped(stop, i)) return false;
      Edge& e = g.edges_[i];
      const std::uint64_t flags = r.varint();
      source += unzigzag(r.varint());
      const std::uint64_t target = r.varint();
      const std::uint64_t line = r.varint();
      file += unzigzag(r.varint());
      std::int64_t at = kNone;
      if (flags & kHasExtras) {
        at = extra + unzigzag(r.varint());
        extra = at + 1;
      }
      // Every index must lie in range, so that no query reads out of bounds.
      if (!r.ok() || flags > (kEmbed | kHasExtras) || source < 0 || static_cast<std::uint64_t>(source) >= nodes ||
          target >= nodes || line > UINT32_MAX || file < 0 || static_cast<std::uint64_t>(file) >= paths ||
          ((flags & kHasExtras) && (at < 0 || static_cast<std::uint64_t>(at) >= extras)))
        return false;
      e.source = static_cast<Index>(source);
      e.target = static_cast<Index>(target);
      e.line = static_cast<std::uint32_t>(line);
      e.file = static_cast<std::uint32_t>(file);
      e.extras = static_cast<std::uint32_t>(at);
      e.is_embed = (flags & kEmbed) != 0;
      // In front of its ends' lists, as the build linked it.
      Node& s = g.nodes_[e.source];
      e.next_out = s.first_out;
      s.first_out = static_cast<Index>(i);
      Node& t = g.nodes_[e.target];
      e.next_in = t.first_in;
      t.first_in = static_cast<Index>(i);
    }

    g.paths_.resize(paths);
    std::string_view last_path;
    for (std::string& p : g.paths_) {
      if (!r.front_coded(last_path, p)) return false;
      last_path = p;
    }

    g.extras_.resize(extras);
    std::int64_t at = 0;
    std::vector<std::uint64_t> ends(extras);
    for (std::uint64_t i = 0; i < extras; ++i) {
      LinkExtras& x = g.extras_[i];
      at += unzigzag(r.varint());
      if (at < 0 || at > UINT32_MAX) return false;
      x.at = static_cast<std::uint32_t>(at);
      for (std::uint32_t LinkExtras::*part : {&LinkExtras::alias, &LinkExtras::heading, &LinkExtras::block_ref}) {
        const std::uint64_t len = r.varint();
        if (len > UINT32_MAX) return false;
        x.*part = len == 0 ? LinkExtras::kAbsent : static_cast<std::uint32_t>(len - 1);
        if (len != 0) at += static_cast<std::int64_t>(len - 1);
      }
      ends[i] = static_cast<std::uint64_t>(at);
    }
    g.extras_text_ = std::string(r.string());
    g.ambiguous_ = r.varint();
    if (!r.ok() || !r.at_end()) return false;
    for (std::uint64_t end : ends)
      if (end > g.extras_text_.size()) return false;
    return true;
  };
  // The name tables are filled beside the rest of the decode: they take as
  // long as all of it.
  bool unique = true, rest = false;
  run_together(
      [&] {
        g.index_.reserve(nodes);
        g.pages_.reserve(page_count);
        for (std::uint64_t i = 0; i < nodes && unique; ++i) {
          if (stopped(stop, i)) return;
          const std::string& name = g.nodes_[i].name;
          if (is_page[i]) g.pages_.emplace(name);
          // Node names are unique.
          unique = g.index_.emplace(name, static_cast<Index>(i)).second;
        }
      },
      [&] { rest = decode_links(); });
  if (!unique || !rest || (stop && stop->load())) return std::nullopt;
  return g;
}

}  // namespace skav::graph
