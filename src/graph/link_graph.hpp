// The vault's directed link graph: one node per page name and per missing
// link target, one edge per wikilink occurrence. Built once from a scan and
// never changed afterwards, so any number of threads may read it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "base/function_ref.hpp"
#include "base/json/json.hpp"
#include "base/string_map.hpp"
#include "types/page.hpp"
#include "types/results.hpp"

namespace skav::graph {

// The data of one link occurrence on an edge.
struct LinkEdge {
  std::string source_path;  // the linking file, invalid UTF-8 as U+FFFD
  std::optional<std::string> alias;
  std::optional<std::string> heading;
  std::optional<std::string> block_ref;
  std::uint32_t line = 0;
  bool is_embed = false;
  friend bool operator==(const LinkEdge&, const LinkEdge&) = default;
};

// The report records and their JSON forms are the shared result records.
using types::DeadLink;
using types::GraphStats;
using types::LinkPath;
using types::MostLinkedPage;
using types::OrphanPage;

struct ForwardLink {
  std::string target;
  std::string source_path;
  std::optional<std::string> alias;
  std::optional<std::string> heading;
  std::optional<std::string> block_ref;
  std::uint32_t line = 0;
  bool is_embed = false;
  friend bool operator==(const ForwardLink&, const ForwardLink&) = default;
};

struct Backlink {
  std::string source;
  std::optional<std::string> context;  // never filled by the graph
  std::optional<std::string> alias;
  std::uint32_t line = 0;
  bool is_embed = false;
  friend bool operator==(const Backlink&, const Backlink&) = default;
};

// Which way a walk follows the links: from the linking page to the linked
// one, or back.
enum class WalkDirection { Forward, Backward };

// One link met by a walk: `source` holds it, `target` is what it points
// at, `hop` counts the steps from the walk's start (1 for the start's own
// links).
struct WalkedLink {
  std::string source;
  std::string target;
  std::string source_path;  // the linking file, invalid UTF-8 as U+FFFD
  std::optional<std::string> alias;
  std::optional<std::string> heading;
  std::uint32_t line = 0;
  bool is_embed = false;
  std::uint64_t hop = 0;
  std::optional<std::string> block_ref;
  friend bool operator==(const WalkedLink&, const WalkedLink&) = default;
};

// The files a graph is built from, in scan order: each one's page name,
// path and links. The views a source hands out live as long as it does.
class LinkSource {
 public:
  virtual ~LinkSource() = default;
  virtual std::size_t size() const = 0;
  virtual std::string_view page_name(std::size_t file) const = 0;
  virtual std::string_view path(std::size_t file) const = 0;
  virtual std::size_t link_count(std::size_t file) const = 0;
  // Calls `fn` with each link of the file, in order.
  virtual void for_each_link(std::size_t file, FunctionRef<void(const types::WikiLinkView&)> fn) const = 0;
};

// The records' own links.
class RecordLinks final : public LinkSource {
 public:
  explicit RecordLinks(const std::vector<types::ParsedFile>& files) : files_(files) {}
  std::size_t size() const override { return files_.size(); }
  std::string_view page_name(std::size_t file) const override { return files_[file].page_name; }
  std::string_view path(std::size_t file) const override { return files_[file].path; }
  std::size_t link_count(std::size_t file) const override { return files_[file].links.size(); }
  void for_each_link(std::size_t file, FunctionRef<void(const types::WikiLinkView&)> fn) const override {
    for (const types::WikiLink& l : files_[file].links) fn(types::WikiLinkView::of(l));
  }

 private:
  const std::vector<types::ParsedFile>& files_;
};

// Link text (`raw_target`) -> the name of the existing page it means.
using TargetMap = std::unordered_map<std::string, std::string>;

// The target map the graph is built over: for each link in scan and link
// order whose `raw_target` the map does not hold yet, its `target_page`
// resolved against the scanned pages; a text that resolves to no page or
// to several is tried again at its next link, and gets no entry if none
// resolves.
TargetMap build_target_map(const LinkSource& links);
TargetMap build_target_map(const std::vector<types::ParsedFile>& files);

// Link text -> the position, among the files the links come from, of the
// one file it names: for a name several files share, the file a path names
// ("[[b/Note]]" beside a/Note.md and b/Note.md), not just the name.
using TargetFiles = std::unordered_map<std::string, std::size_t>;
struct LinkTargets {
  TargetMap pages;    // as build_target_map
  TargetFiles files;  // the same keys
};
LinkTargets build_link_targets(const LinkSource& links);
LinkTargets build_link_targets(const std::vector<types::ParsedFile>& files);

// Each distinct link text once, in order of first appearance: the target
// page its first link names, and the page and file the target map gives it
// (as build_link_targets), when it gives one. The views point into `files`.
struct LinkText {
  std::string_view raw;
  std::string_view first_target_page;
  std::optional<std::string> page;
  std::size_t file = 0;  // with `page`
};
std::vector<LinkText> distinct_link_texts(const std::vector<types::ParsedFile>& files);

class LinkGraphBuilder;
class LinkResolver;

class LinkGraph {
 public:
  using Index = std::uint32_t;
  static constexpr Index kNone = 0xFFFFFFFFu;

  struct Node {
    std::string name;
    Index first_out = kNone;  // newest outgoing edge
    Index first_in = kNone;   // newest incoming edge
  };
  struct Edge {
    Index source = kNone;
    Index target = kNone;
    Index next_out = kNone;  // the source's next older outgoing edge
    Index next_in = kNone;   // the target's next older incoming edge
    std::uint32_t line = 0;
    std::uint32_t file = 0;        // the linking file's place in the build's input
    std::uint32_t extras = kNone;  // alias, heading and block ref, when the link has any
    bool is_embed = false;
  };
  LinkGraph() = default;
  // The graph over the target map of `links`, which it builds itself. A
  // link with no page name but a heading or block ref ("[[#Intro]]") points
  // at its own page. With `attachments`, a link whose text names none of
  // the pages but one of those files (same resolution rules, extension
  // included: "[[report.pdf]]", "![[img/plot.png]]") is an attachment
  // link: it makes no edge and no node, so it is never dead.
  static LinkGraph build(const LinkSource& links);
  static LinkGraph build(const LinkSource& links, const types::AttachmentList& attachments);
  // The same, handing back the resolver the links were resolved with, for
  // readers that must resolve as the graph did without building another.
  static LinkGraph build(const LinkSource& links, const types::AttachmentList& attachments,
                         std::shared_ptr<const LinkResolver>& resolver);
  // The graph over a given target map (no attachments).
  static LinkGraph build(const LinkSource& links, const TargetMap& targets);
  static LinkGraph build(const std::vector<types::ParsedFile>& files, const TargetMap& targets);

  // Queries take exact names; an unknown name gives an empty answer.
  // Lists of edges run from the newest edge to the oldest.
  std::vector<ForwardLink> forward_links(std::string_view page) const;
  std::vector<Backlink> backlinks(std::string_view page) const;
  // Every link to a name that is not a page, in creation order.
  std::vector<DeadLink> dead_links() const;
  // dead_links().size(), without the list.
  std::size_t dead_link_count() const;
  // Pages without incoming links, by name in byte order.
  std::vector<OrphanPage> orphans() const;

  // The shortest chain of forward links of at most `max_depth` hops.
  std::optional<LinkPath> shortest_path(std::string_view from, std::string_view to, std::uint32_t max_depth) const;
  // The links met breadth-first from `page` up to `depth` hops, each page
  // expanded once at the hop it is first reached, its links in the order
  // forward_links (or backlinks) gives them; a link that repeats an
  // earlier one's source, target, line and file is not met again. Nothing for a
  // name that is not a node.
  std::vector<WalkedLink> walk(std::string_view page, std::uint64_t depth, WalkDirection direction) const;
  // Every node within `depth` link steps either way, the page included; an
  // unknown name fails with "Page not found: ..." and suggestions.
  Result<std::unordered_set<std::string>> neighbourhood(std::string_view page, std::uint32_t depth) const;

  GraphStats stats(std::uint64_t top) const;

  const std::vector<Node>& nodes() const { return nodes_; }
  const std::vector<Edge>& edges() const { return edges_; }
  // What an edge's link carries besides its ends.
  LinkEdge link(const Edge& edge) const;
  // The linking file's path (invalid UTF-8 as U+FFFD).
  const std::string& source_path(const Edge& edge) const { return paths_[edge.file]; }
  std::optional<Index> find(std::string_view name) const;
  bool is_page(std::string_view name) const { return pages_.find(name) != pages_.end(); }
  const StringSet& pages() const { return pages_; }
  std::uint64_t out_degree(Index node) const;
  std::uint64_t in_degree(Index node) const;

  // The graph in a compact binary form that decode reads back into an
  // equal graph, for a cache that spares a warm load the build.
  std::string encode() const;
  // Nothing when the bytes are not an encoding of this form, are cut
  // short, or hold an index out of its range, or when `stop` is set while
  // they are read.
  static std::optional<LinkGraph> decode(std::string_view bytes, const std::atomic<bool>* stop = nullptr);
  // What dead_link_count gives for the graph `bytes` holds, read without
  // making the graph; nothing where decode would give no graph.
  static std::optional<std::size_t> count_dead_links(std::string_view bytes);

 private:
  // Where a link's alias, heading and block ref lie in extras_text_.
  struct LinkExtras {
    static constexpr std::uint32_t kAbsent = 0xFFFFFFFFu;
    std::uint32_t at = 0;
    std::uint32_t alias = kAbsent, heading = kAbsent, block_ref = kAbsent;  // lengths
  };
  std::optional<std::string> extra(std::uint32_t extras, std::uint32_t LinkExtras::*part) const;
  friend class LinkGraphBuilder;

  Index add_node(std::string_view name);
  // Per node: whether its name is a page.
  std::vector<std::uint8_t> page_nodes() const;
  std::string not_found(std::string_view page) const;

  std::vector<Node> nodes_;
  std::vector<Edge> edges_;
  std::vector<std::string> paths_;  // per file of the input
  std::vector<LinkExtras> extras_;
  std::string extras_text_;
  // Links whose text names several pages alike with two or more of them
  // nearest their page.
  std::uint64_t ambiguous_ = 0;
  StringMap<Index> index_;
  StringSet pages_;
};

// JSON forms: fields in declaration order.
constexpr auto json_shape(json::Of<ForwardLink>) {
  return json::record<ForwardLink>(
      "ForwardLink", json::field("target", &ForwardLink::target), json::field("source_path", &ForwardLink::source_path),
      json::field("alias", &ForwardLink::alias), json::field("heading", &ForwardLink::heading),
      json::field("block_ref", &ForwardLink::block_ref), json::field("line", &ForwardLink::line),
      json::field("is_embed", &ForwardLink::is_embed));
}
constexpr auto json_shape(json::Of<Backlink>) {
  return json::record<Backlink>("Backlink", json::field("source", &Backlink::source),
                                json::field("context", &Backlink::context), json::field("alias", &Backlink::alias),
                                json::field("line", &Backlink::line), json::field("is_embed", &Backlink::is_embed));
}

}  // namespace skav::graph
