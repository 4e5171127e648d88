// Small scans for link graph tests: pages named by path stem, each with a
// list of link texts.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "graph/link_graph.hpp"
#include "scanner/names.hpp"

namespace skav::graph::testing {

struct PageSpec {
  std::string path;
  std::vector<std::string> links;  // link texts, in order; lines count from 1
};

inline std::vector<types::ParsedFile> scan(const std::vector<PageSpec>& pages) {
  std::vector<types::ParsedFile> files;
  for (const auto& p : pages) {
    types::ParsedFile f;
    f.path = p.path;
    f.page_name = scanner::page_name_of(p.path);
    std::uint32_t line = 0;
    for (const auto& target : p.links) {
      types::WikiLink l;
      l.target_page = target;
      l.raw_target = target;
      l.line = ++line;
      l.column = 1;
      f.links.push_back(std::move(l));
    }
    files.push_back(std::move(f));
  }
  return files;
}

// The graph as the callers build it: target map first.
inline LinkGraph graph_of(const std::vector<PageSpec>& pages) {
  auto files = scan(pages);
  return LinkGraph::build(RecordLinks(files));
}

}  // namespace skav::graph::testing
