#include <cstdlib>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/output.hpp"
#include "base/text/utf8.hpp"
#include "graph/link_graph.hpp"
#include "scanner/names.hpp"
#include "types/parallel.hpp"

namespace skav::graph {

TargetMap build_target_map(const std::vector<types::ParsedFile>& files) {
  std::vector<scanner::PageEntry> entries;
  entries.reserve(files.size());
  for (const auto& f : files) entries.push_back({f.page_name, f.path});
  const scanner::PageResolver resolver(entries);
  // The first link with a given text decides for all later ones.
  std::vector<const types::WikiLink*> firsts;
  std::unordered_set<std::string_view> tried;
  tried.reserve(files.size() * 4);
  for (const auto& f : files)
    for (const auto& link : f.links)
      if (tried.insert(link.raw_target).second) firsts.push_back(&link);
  // Resolving is the costly part and reads only the resolver.
  std::vector<std::optional<std::string>> pages(firsts.size());
  types::parallel_batches(firsts.size(), 256, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) pages[i] = resolver.resolve(firsts[i]->target_page);
  });
  TargetMap map;
  map.reserve(firsts.size());
  for (std::size_t i = 0; i < firsts.size(); ++i)
    if (pages[i]) map.emplace(firsts[i]->raw_target, std::move(*pages[i]));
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

LinkGraph LinkGraph::build(const std::vector<types::ParsedFile>& files, const TargetMap& targets) {
  LinkGraph g;
  // Edge numbers in file and link order: file i's links start at first[i].
  std::vector<std::size_t> first(files.size() + 1, 0);
  for (std::size_t i = 0; i < files.size(); ++i) first[i + 1] = first[i] + files[i].links.size();
  const std::size_t link_count = first.back();
  if (link_count >= kNone) {
    write_stderr("internal error: link graph edge index overflow\n");
    std::abort();
  }
  // Page nodes first, in scan order, so links to a page's name reach it
  // whichever file comes first.
  g.index_.reserve(files.size());
  g.pages_.reserve(files.size());
  for (const auto& f : files) {
    if (g.index_.find(f.page_name) == g.index_.end()) g.add_node(f.page_name);
    g.pages_.insert(f.page_name);
  }
  const auto target_name = [&](const types::WikiLink& link) -> const std::string& {
    auto mapped = targets.find(link.raw_target);
    return mapped != targets.end() ? mapped->second : link.target_page;
  };

  // The edges' data, filled on several threads: every node they reach so
  // far is a page, and the index is only read. Links to names that are no
  // page are left without a target for now.
  g.edges_.reserve(link_count);
  types::prefer_huge_pages(g.edges_.data(), g.edges_.capacity() * sizeof(Edge));
  g.edges_.resize(link_count);
  types::parallel_batches(files.size(), 64, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const auto& f = files[i];
      const Index source = g.index_.find(f.page_name)->second;
      const std::string source_path = text::decode_lossy(f.path);
      for (std::size_t k = 0; k < f.links.size(); ++k) {
        const auto& link = f.links[k];
        Edge& edge = g.edges_[first[i] + k];
        const auto it = g.index_.find(target_name(link));
        edge.source = source;
        edge.target = it != g.index_.end() ? it->second : kNone;
        edge.weight = {source_path, link.alias, link.heading, link.block_ref, link.line, link.is_embed};
      }
    }
  });

  // Then, in link order, the nodes of missing targets and the edge lists.
  // New edges go to the head of both lists, so lists run newest first.
  for (std::size_t i = 0; i < files.size(); ++i) {
    for (std::size_t k = 0; k < files[i].links.size(); ++k) {
      const Index e = static_cast<Index>(first[i] + k);
      Edge& edge = g.edges_[e];
      if (edge.target == kNone) {
        const std::string& name = target_name(files[i].links[k]);
        auto it = g.index_.find(name);
        edge.target = it != g.index_.end() ? it->second : g.add_node(name);
      }
      edge.next_out = g.nodes_[edge.source].first_out;
      edge.next_in = g.nodes_[edge.target].first_in;
      g.nodes_[edge.source].first_out = e;
      g.nodes_[edge.target].first_in = e;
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
