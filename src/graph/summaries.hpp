// The per-page link summaries of the lifecycle-hook context.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "graph/link_graph.hpp"
#include "types/page.hpp"

namespace skav::graph {

struct PageLinkSummary {
  std::string name;
  std::string path;  // invalid UTF-8 as U+FFFD
  std::string slug;
  json::Value frontmatter;  // an object; empty when the file cannot be read
  std::vector<std::string> outlinks;
  std::vector<std::string> backlinks;
  bool is_orphan = false;
  friend bool operator==(const PageLinkSummary&, const PageLinkSummary&) = default;
};

// A page's frontmatter as a JSON object (empty when there is none); the
// page-rendering layer's reader.
using FrontmatterReader = std::function<json::Value(std::string_view page_text)>;

// One summary per file, in scan order; a name carried by two files gives
// two entries. Each page's frontmatter is read afresh from disk; a file
// that cannot be read as UTF-8 text gets an empty object, silently.
std::vector<PageLinkSummary> page_link_summaries(const std::vector<types::ParsedFile>& files,
                                                 const std::string& vault_root, const LinkGraph& graph,
                                                 const FrontmatterReader& read_frontmatter);

constexpr auto json_shape(json::Of<PageLinkSummary>) {
  return json::record<PageLinkSummary>(
      "PageLinkSummary", json::field("name", &PageLinkSummary::name), json::field("path", &PageLinkSummary::path),
      json::field("slug", &PageLinkSummary::slug), json::field("frontmatter", &PageLinkSummary::frontmatter),
      json::field("outlinks", &PageLinkSummary::outlinks), json::field("backlinks", &PageLinkSummary::backlinks),
      json::field("is_orphan", &PageLinkSummary::is_orphan));
}

}  // namespace skav::graph
