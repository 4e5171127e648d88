#include <cstdlib>
#include <utility>

#include "base/output.hpp"
#include "base/text/utf8.hpp"
#include "graph/link_graph.hpp"
#include "scanner/names.hpp"

namespace skav::graph {

TargetMap build_target_map(const std::vector<types::ParsedFile>& files) {
  std::vector<scanner::PageEntry> entries;
  entries.reserve(files.size());
  for (const auto& f : files) entries.push_back({f.page_name, f.path});
  const scanner::PageResolver resolver(entries);
  TargetMap map;
  std::unordered_set<std::string> tried;
  for (const auto& f : files) {
    for (const auto& link : f.links) {
      // The first link with a given text decides for all later ones.
      if (!tried.insert(link.raw_target).second) continue;
      if (auto page = resolver.resolve(link.target_page)) map.emplace(link.raw_target, std::move(*page));
    }
  }
  return map;
}

LinkGraph::Index LinkGraph::add_node(std::string name) {
  if (nodes_.size() >= kNone) {
    write_stderr("internal error: link graph node index overflow\n");
    std::abort();
  }
  Index i = static_cast<Index>(nodes_.size());
  index_.emplace(name, i);
  nodes_.push_back({std::move(name), kNone, kNone});
  return i;
}

void LinkGraph::add_edge(Index source, Index target, LinkEdge weight) {
  if (edges_.size() >= kNone) {
    write_stderr("internal error: link graph edge index overflow\n");
    std::abort();
  }
  Index e = static_cast<Index>(edges_.size());
  // New edges go to the head of both lists, so lists run newest first.
  edges_.push_back({std::move(weight), source, target, nodes_[source].first_out, nodes_[target].first_in});
  nodes_[source].first_out = e;
  nodes_[target].first_in = e;
}

LinkGraph LinkGraph::build(const std::vector<types::ParsedFile>& files, const TargetMap& targets) {
  LinkGraph g;
  std::size_t link_count = 0;
  for (const auto& f : files) link_count += f.links.size();
  g.edges_.reserve(link_count);
  // Page nodes first, in scan order, so links to a page's name reach it
  // whichever file comes first.
  for (const auto& f : files) {
    if (g.index_.find(f.page_name) == g.index_.end()) g.add_node(f.page_name);
    g.pages_.insert(f.page_name);
  }
  for (const auto& f : files) {
    const Index source = g.index_.at(f.page_name);
    const std::string source_path = text::decode_lossy(f.path);
    for (const auto& link : f.links) {
      auto mapped = targets.find(link.raw_target);
      const std::string& name = mapped != targets.end() ? mapped->second : link.target_page;
      auto it = g.index_.find(name);
      const Index target = it != g.index_.end() ? it->second : g.add_node(name);
      g.add_edge(source, target, {source_path, link.alias, link.heading, link.block_ref, link.line, link.is_embed});
    }
  }
  return g;
}

std::optional<LinkGraph::Index> LinkGraph::find(std::string_view name) const {
  auto it = index_.find(std::string(name));
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

std::uint64_t LinkGraph::out_degree(Index node) const {
  std::uint64_t n = 0;
  for (Index e = nodes_[node].first_out; e != kNone; e = edges_[e].next_out) ++n;
  return n;
}

std::uint64_t LinkGraph::in_degree(Index node) const {
  std::uint64_t n = 0;
  for (Index e = nodes_[node].first_in; e != kNone; e = edges_[e].next_in) ++n;
  return n;
}

}  // namespace skav::graph
