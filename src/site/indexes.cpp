#include "site/indexes.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace skav::site {

std::optional<std::string> graph_index_budget_warning(std::optional<std::uint64_t> file_size, std::uint64_t pages) {
  std::string message;
  if (file_size && *file_size > kGraphIndexBudget) {
    message = fmt::format("graph-index.json is {:.2f} MB (> 1 MB budget)",
                          static_cast<double>(*file_size) / static_cast<double>(kGraphIndexBudget));
  } else if (pages >= kGraphIndexPageWarning) {
    message = fmt::format("vault has {} pages (≥ {}); graph-index.json will exceed the 1 MB budget", pages,
                          kGraphIndexPageWarning);
  } else {
    return std::nullopt;
  }
  return message + " — consider `skav serve` (server-mode deployment) or link-graph filtering";
}

std::string tag_slug(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    else if (c == ' ') c = '-';
  }
  return out;
}

graph::GraphIndex graph_index(const engine::VaultIndex& index, const std::string& vault_root, std::string vault_name) {
  const graph::TagsMap tags = graph::page_tags(vault_root, index.files());
  auto slug_for = [&](const std::string& name) {
    const std::string* s = index.slug_of(name);
    return s ? *s : tag_slug(name);
  };
  graph::GraphIndex out;
  out.vault_name = std::move(vault_name);
  const auto& nodes = index.graph().nodes();
  for (const auto& node : nodes) {
    const std::string& name = node.name;
    graph::GraphIndexPage p;
    p.name = name;
    p.slug = slug_for(name);
    p.outlink_count = index.outlink_count(name);
    p.backlink_count = index.backlink_count(name);
    if (index.is_page(name)) {
      if (auto it = tags.find(name); it != tags.end()) p.tags = it->second;
      p.is_orphan = p.backlink_count == 0;
    } else {
      p.is_dead = true;
    }
    out.pages.push_back(std::move(p));
  }
  std::stable_sort(out.pages.begin(), out.pages.end(),
                   [](const graph::GraphIndexPage& a, const graph::GraphIndexPage& b) { return a.slug < b.slug; });
  for (const auto& e : index.graph().edges())
    out.edges.push_back({slug_for(nodes[e.source].name), slug_for(nodes[e.target].name)});
  out.page_count = index.stats().pages;
  out.link_count = index.stats().links;
  return out;
}

}  // namespace skav::site
