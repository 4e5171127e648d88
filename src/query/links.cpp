#include "query/links.hpp"

#include <algorithm>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "graph/link_context.hpp"
#include "query/pages.hpp"
#include "reason/vault_reasoning.hpp"
#include "vault/page_files.hpp"

namespace skav::query {

namespace {

using ConclusionMap = std::unordered_map<std::string, std::vector<ConclusionContribution>>;

// Page name -> the conclusions its rule blocks support, sorted by type and
// literal, one entry per (literal, type). A vault whose rules cannot be
// reasoned over gives no conclusions.
ConclusionMap conclusion_map(const std::vector<types::ParsedFile>& files) {
  ConclusionMap map;
  const auto blocks = reason::gather_blocks(files);
  if (blocks.empty()) return map;
  auto vr = reason::reason_over_blocks(blocks);
  if (!vr) return map;
  for (const auto& c : vr->conclusions)
    for (const auto& s : c.proof_sources)
      map[s.page].push_back({c.literal, std::string(reason::conclusion_code(c.conclusion_type)), s.contribution});
  for (auto& [page, list] : map) {
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
      return std::tie(a.conclusion_type, a.literal) < std::tie(b.conclusion_type, b.literal);
    });
    list.erase(std::unique(list.begin(), list.end(),
                           [](const auto& a, const auto& b) {
                             return a.literal == b.literal && a.conclusion_type == b.conclusion_type;
                           }),
               list.end());
  }
  return map;
}

template <bool Forward>
auto link_rows(const vault::LoadedVault& v, const LinksRequest& o)
    -> Result<std::conditional_t<Forward, LinksResult, BacklinksResult>> {
  auto resolved = resolve_page(v, o.page, o.fuzzy ? graph::PageMatch::OrNearest : graph::PageMatch::Exact);
  if (!resolved) return fail(std::move(resolved.error()));
  const std::string page = std::move(*resolved);
  const ConclusionMap conclusions = o.with_conclusions ? conclusion_map(v.files) : ConclusionMap{};

  // Backlink context reads the first page record carrying the source name.
  std::unordered_map<std::string, std::string> path_of;
  if constexpr (!Forward) {
    if (o.context > 0)
      for (const auto& f : v.files) path_of.emplace(f.page_name, f.path);
  }
  graph::LinkContexts contexts(vault::page_reader(v), o.context);
  auto context_of = [&](const graph::WalkedLink& link) -> std::optional<std::string> {
    if (o.context == 0) return std::nullopt;
    if constexpr (Forward) {
      return contexts.at(link.source_path, link.line);
    } else {
      const auto it = path_of.find(link.source);
      if (it == path_of.end()) return std::nullopt;
      return contexts.at(it->second, link.line);
    }
  };
  auto conclusions_of = [&](const std::string& name) -> Conclusions {
    if (!o.with_conclusions) return std::nullopt;
    const auto it = conclusions.find(name);
    return it == conclusions.end() ? std::vector<ConclusionContribution>{} : it->second;
  };

  using Row = std::conditional_t<Forward, LinkRow, BacklinkRow>;
  std::vector<Row> rows;
  for (auto& link : v.graph.walk(page, o.depth, Forward ? graph::WalkDirection::Forward : graph::WalkDirection::Backward)) {
    std::optional<std::string> ctx = context_of(link);
    if constexpr (Forward) {
      Conclusions c = conclusions_of(link.target);
      rows.push_back({std::move(link.source), std::move(link.target), link.line, std::move(link.alias),
                      std::move(link.heading), link.is_embed, std::move(ctx), link.hop, std::move(c)});
    } else {
      Conclusions c = conclusions_of(link.source);
      rows.push_back({std::move(link.source), std::move(link.target), link.line, std::move(link.alias),
                      link.is_embed, std::move(ctx), link.hop, std::move(c)});
    }
  }
  if constexpr (Forward) {
    return LinksResult{page, o.depth, std::move(rows), v.snapshot};
  } else {
    return BacklinksResult{page, o.depth, std::move(rows), v.snapshot};
  }
}

}  // namespace

Result<LinksResult> links(const vault::LoadedVault& v, const LinksRequest& request) {
  return link_rows<true>(v, request);
}

Result<BacklinksResult> backlinks(const vault::LoadedVault& v, const LinksRequest& request) {
  return link_rows<false>(v, request);
}

}  // namespace skav::query
