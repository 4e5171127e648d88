/*
 * Joins three sources into one summary per file: the scanned file record, the link graph, and
 * frontmatter read from disk. Graph lookups go by page name while disk reads go by path, so two
 * files sharing a name get the same links but their own frontmatter.
 */
#include "graph/summaries.hpp"

#include <unordered_set>

#include "base/fs/confined.hpp"
#include "base/text/utf8.hpp"
#include "scanner/names.hpp"

namespace skav::graph {

std::vector<PageLinkSummary> page_link_summaries(const std::vector<types::ParsedFile>& files,
                                                 const std::string& vault_root, const LinkGraph& graph,
                                                 const FrontmatterReader& read_frontmatter) {
  std::unordered_set<std::string> orphans;
  for (auto& o : graph.orphans()) orphans.insert(std::move(o.page));

  const fs::ConfinedRoot within(vault_root);
  std::vector<PageLinkSummary> out;
  out.reserve(files.size());
  for (const auto& f : files) {
    PageLinkSummary s;
    s.name = f.page_name;
    s.path = text::decode_lossy(f.path);
    s.slug = scanner::page_slug(f.path);
    auto page_text = within.read_text(f.path);
    s.frontmatter = page_text ? read_frontmatter(*page_text) : json::Value(json::Value::Object{});
    // A reader may return something other than an object, such as a list; it is replaced so that
    // the field is an object in every summary.
    if (!s.frontmatter.is_object()) s.frontmatter = json::Value::Object{};
    for (auto& l : graph.forward_links(f.page_name)) s.outlinks.push_back(std::move(l.target));
    for (auto& l : graph.backlinks(f.page_name)) s.backlinks.push_back(std::move(l.source));
    s.is_orphan = orphans.count(f.page_name) > 0;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace skav::graph
