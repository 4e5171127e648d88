/*
 * Gathers the conclusions that carry one literal text and fills a report around them: the source
 * pages, the links between those pages and one row per conclusion. The pages must be collected
 * before the links are sought, because cross_references looks only at the pages it is given. The
 * caches and git state are read after the literal has been found, so an unknown literal returns
 * without touching them.
 */
#include "reason/provenance.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/text/text.hpp"
#include "history/git_provenance.hpp"
#include "types/cache.hpp"

namespace skav::reason {

namespace {

// Tries each ordered pair of distinct pages, so a link from a to b and one from b to a are both
// kept, while a page's links to itself are skipped.
std::vector<CrossReference> cross_references(const std::vector<std::string>& pages, const graph::LinkGraph& graph) {
  std::vector<CrossReference> refs;
  for (std::size_t a = 0; a < pages.size(); ++a) {
    const auto links = graph.forward_links(pages[a]);
    for (std::size_t b = 0; b < pages.size(); ++b) {
      if (a == b) continue;
      for (const auto& link : links)
        if (link.target == pages[b]) refs.push_back({pages[a], pages[b], "forward_link", link.line});
    }
  }
  const auto key = [](const CrossReference& c) { return std::tie(c.from_page, c.to_page, c.line); };
  std::sort(refs.begin(), refs.end(), [&](const auto& x, const auto& y) { return key(x) < key(y); });
  refs.erase(std::unique(refs.begin(), refs.end(), [&](const auto& x, const auto& y) { return key(x) == key(y); }),
             refs.end());
  return refs;
}

}  // namespace

AnalysisResult<Provenance> provenance(const VaultReasoning& reasoning, const std::string& root,
                                      const std::vector<types::ParsedFile>& files, const graph::LinkGraph& graph,
                                      std::string_view literal) {
  Provenance report;
  report.literal = std::string(text::trim_white_space(literal));
  // A literal can have several conclusions, so all matches are kept. The pointers refer into
  // reasoning.conclusions and copy nothing.
  std::vector<const SourcedConclusion*> matches;
  for (const auto& c : reasoning.conclusions)
    if (c.literal == report.literal) matches.push_back(&c);
  if (matches.empty())
    return refuse(unknown_literal(
        fmt::format("Literal '{}' not found in conclusions. Use `skav reason status` to see all conclusions.",
                    report.literal),
        {}));

  // Read now: the build may have just rewritten the theory cache.
  std::optional<types::TheoryCache> cache;
  // A failed load is no error here: cache stays empty, theory_built_at is then absent, and the
  // rows are still built with the empty cache passed on.
  if (auto c = types::TheoryCache::load(root); c) cache = std::move(*c);
  if (auto h = types::cache::read_index_root_hash(root); h) report.vault_root_hash = std::move(*h);
  const history::GitHeadState git = history::git_head_state(root);
  report.theory_built_at = cache ? cache->built_at : std::nullopt;
  report.git_commit = git.git_commit;
  report.git_dirty = git.git_dirty;
  for (const auto* c : matches) {
    for (const auto& s : c->proof_sources)
      if (std::find(report.source_pages.begin(), report.source_pages.end(), s.page) == report.source_pages.end())
        report.source_pages.push_back(s.page);
  }
  report.cross_references = cross_references(report.source_pages, graph);
  report.conclusions = provenance_rows(matches, files, cache);
  return report;
}

}  // namespace skav::reason
