#include "query/links.hpp"

#include <algorithm>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/text/text.hpp"
#include "graph/link_context.hpp"
#include "graph/shared_files.hpp"
#include "query/pages.hpp"
#include "reason/vault_reasoning.hpp"
#include "scanner/names.hpp"
#include "scanner/page.hpp"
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

// The page a request names, with the file when it names one by its path
// ("en/Note", "README.md"); a bare name stands for every file of the name.
// A name that finds no page: the commands offer --fuzzy, or say that even
// it found no name near enough.
Error not_found_here(Error e, const LinksRequest& o) {
  if (e.tag() != kPageNotFoundTag) return e;
  if (!o.fuzzy) return std::move(e).with_hint(std::string(kTryFuzzyHint));
  return std::move(e).with_hint(
      fmt::format("no page name is near enough to stand for it; run `skav similar '{}'` to see the nearest names, "
                  "or `skav list` to see all pages.",
                  text::for_terminal(o.page)));
}

Result<FoundPage> found_page(const vault::LoadedVault& v, const LinksRequest& o, std::optional<std::string>& asked) {
  auto resolved = resolve_page(v, o.page);
  if (!resolved && o.fuzzy) {
    // A name several pages share stays that name: only a name no page has
    // is answered for another.
    const bool named_by_none = resolved.error().tag() == kPageNotFoundTag;
    resolved = resolve_page(v, o.page, graph::PageMatch::OrNearest);
    if (resolved && named_by_none) asked = o.page;
  }
  if (!resolved) return fail(not_found_here(std::move(resolved.error()), o));
  return found_by(v, o.page, std::move(*resolved));
}

// Keeps the links of one file of a shared name: its own links going
// forward, the links reaching it going back, and further hops only from
// the pages those reach.
void narrow_to_file(const vault::LoadedVault& v, const graph::SharedFiles& shared, std::size_t file,
                    const std::string& page, bool forward, std::vector<graph::WalkedLink>& walked) {
  std::unordered_map<std::string_view, std::size_t> file_at;
  for (std::size_t i = 0; i < v.files.size(); ++i) file_at.emplace(v.files[i].path, i);
  const std::string lower_page = text::to_lower(page);
  // A lean record keeps no links: the linking file's text gives them.
  const scanner::PageReader read = vault::page_reader(v);
  std::unordered_map<std::size_t, std::vector<types::WikiLink>> read_links;
  const auto links_of = [&](std::size_t f) -> const std::vector<types::WikiLink>& {
    if (!v.files[f].links.empty()) return v.files[f].links;
    auto [it, fresh] = read_links.try_emplace(f);
    if (fresh)
      if (auto text = read(v.files[f].path)) it->second = scanner::extract_wikilinks(*text);
    return it->second;
  };
  const auto reaches_file = [&](const graph::WalkedLink& link) {
    const auto at = file_at.find(link.source_path);
    if (at == file_at.end()) return false;
    for (const types::WikiLink& l : links_of(at->second)) {
      if (l.line != link.line) continue;
      if (l.target_page.empty()) {
        if (at->second == file) return true;  // "[[#Heading]]" on the file itself
        continue;
      }
      const bool names_it = l.target_page.find('/') != std::string::npos || text::to_lower(l.target_page) == lower_page;
      if (names_it && shared.file_reached(page, l.target_page, link.source_path) == file) return true;
    }
    return false;
  };
  std::vector<graph::WalkedLink> kept;
  std::unordered_map<std::uint64_t, std::unordered_set<std::string>>
      reached;  // by hop: the pages kept links lead on to
  for (graph::WalkedLink& link : walked) {
    const std::string& near = forward ? link.source : link.target;
    bool keep = false;
    if (link.hop == 1) keep = forward ? link.source_path == v.files[file].path : reaches_file(link);
    else keep = reached[link.hop - 1].count(near) > 0;
    if (!keep) continue;
    reached[link.hop].insert(forward ? link.target : link.source);
    kept.push_back(std::move(link));
  }
  walked = std::move(kept);
}

template <bool Forward>
auto link_rows(const vault::LoadedVault& v, const FoundPage& found, const LinksRequest& o)
    -> std::conditional_t<Forward, LinksResult, BacklinksResult> {
  const std::string& page = found.page;
  const ConclusionMap conclusions = o.with_conclusions ? conclusion_map(v.files) : ConclusionMap{};

  // A link's context comes from the file that holds it: of a name several
  // files share, the first file of the name would be another page.
  graph::LinkContexts contexts(vault::page_reader(v), o.context);
  auto context_of = [&](const graph::WalkedLink& link) -> std::optional<std::string> {
    if (o.context == 0) return std::nullopt;
    return contexts.at(link.source_path, link.line);
  };
  auto conclusions_of = [&](const std::string& name) -> Conclusions {
    if (!o.with_conclusions) return std::nullopt;
    const auto it = conclusions.find(name);
    return it == conclusions.end() ? std::vector<ConclusionContribution>{} : it->second;
  };

  using Row = std::conditional_t<Forward, LinkRow, BacklinkRow>;
  std::vector<Row> rows;
  std::vector<graph::WalkedLink> walked =
      v.graph.walk(page, o.depth, Forward ? graph::WalkDirection::Forward : graph::WalkDirection::Backward);
  // The table of shared names serves a reference by path, which names one
  // file of a shared name, and the backlinks, which name each such file.
  std::optional<graph::SharedFiles> shared;
  if (found.file || !Forward) shared.emplace(v.page_index);
  if (found.file && shared->shared(page)) narrow_to_file(v, *shared, *found.file, page, Forward, walked);
  for (auto& link : walked) {
    std::optional<std::string> ctx = context_of(link);
    if constexpr (Forward) {
      Conclusions c = conclusions_of(link.target);
      rows.push_back({std::move(link.source), std::move(link.target), link.line, std::move(link.alias),
                      std::move(link.heading), link.is_embed, std::move(ctx), link.hop, std::move(c),
                      std::move(link.block_ref)});
    } else {
      Conclusions c = conclusions_of(link.source);
      std::optional<std::string> slug, path;
      if (shared->shared(link.source)) slug = scanner::page_slug(link.source_path), path = link.source_path;
      rows.push_back({std::move(link.source), std::move(slug), std::move(link.target), link.line, std::move(link.alias),
                      link.is_embed, std::move(ctx), link.hop, std::move(c), std::move(path)});
    }
  }
  if constexpr (Forward) {
    return LinksResult{page, std::nullopt, o.depth, std::move(rows), v.snapshot};
  } else {
    return BacklinksResult{page, std::nullopt, o.depth, std::move(rows), v.snapshot};
  }
}

}  // namespace

Result<LinksResult> links(const vault::LoadedVault& v, const LinksRequest& request) {
  std::optional<std::string> asked;
  auto page = found_page(v, request, asked);
  if (!page) return fail(std::move(page.error()));
  LinksResult out = link_rows<true>(v, *page, request);
  out.asked = std::move(asked);
  return out;
}

Result<BacklinksResult> backlinks(const vault::LoadedVault& v, const LinksRequest& request) {
  std::optional<std::string> asked;
  auto page = found_page(v, request, asked);
  if (!page) return fail(std::move(page.error()));
  BacklinksResult out = link_rows<false>(v, *page, request);
  out.asked = std::move(asked);
  return out;
}

LinksResult links(const vault::LoadedVault& v, const FoundPage& page, const LinksRequest& request) {
  return link_rows<true>(v, page, request);
}

BacklinksResult backlinks(const vault::LoadedVault& v, const FoundPage& page, const LinksRequest& request) {
  return link_rows<false>(v, page, request);
}

}  // namespace skav::query
