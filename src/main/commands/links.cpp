// `links PAGE` and `backlinks PAGE`: the links leaving (or arriving at) a
// page, hop by hop up to --depth, with optional context snippets and the
// conclusions each linked page contributes.
#include <algorithm>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/parallel.hpp"
#include "base/table.hpp"
#include "graph/link_context.hpp"
#include "graph/pages.hpp"
#include "main/commands/commands.hpp"
#include "main/commands/common.hpp"
#include "main/commands/vault_front.hpp"
#include "reason/vault_reasoning.hpp"
#include "vault/page_files.hpp"

namespace skav::main {

namespace {

struct ConclusionContribution {
  std::string literal;
  std::string conclusion_type;
  std::string contribution;
};
constexpr auto json_shape(json::Of<ConclusionContribution>) {
  return json::record<ConclusionContribution>(
      "ConclusionContribution", json::field("literal", &ConclusionContribution::literal),
      json::field("conclusion_type", &ConclusionContribution::conclusion_type),
      json::field("contribution", &ConclusionContribution::contribution));
}
using Conclusions = std::optional<std::vector<ConclusionContribution>>;

struct LinkRow {
  std::string source;
  std::string target;
  std::uint32_t line = 0;
  std::optional<std::string> alias;
  std::optional<std::string> heading;
  bool is_embed = false;
  std::optional<std::string> context;
  std::uint64_t hop = 0;
  Conclusions conclusions;
};
constexpr auto json_shape(json::Of<LinkRow>) {
  return json::record<LinkRow>(
      "LinkRow", json::field("source", &LinkRow::source), json::field("target", &LinkRow::target),
      json::field("line", &LinkRow::line), json::field("alias", &LinkRow::alias),
      json::field("heading", &LinkRow::heading), json::field("is_embed", &LinkRow::is_embed),
      json::field("context", &LinkRow::context), json::field("hop", &LinkRow::hop),
      json::field("conclusions", &LinkRow::conclusions).omit_if_none());
}

struct BacklinkRow {
  std::string source;
  std::string target;
  std::uint32_t line = 0;
  std::optional<std::string> alias;
  bool is_embed = false;
  std::optional<std::string> context;
  std::uint64_t hop = 0;
  Conclusions conclusions;
};
constexpr auto json_shape(json::Of<BacklinkRow>) {
  return json::record<BacklinkRow>(
      "BacklinkRow", json::field("source", &BacklinkRow::source), json::field("target", &BacklinkRow::target),
      json::field("line", &BacklinkRow::line), json::field("alias", &BacklinkRow::alias),
      json::field("is_embed", &BacklinkRow::is_embed), json::field("context", &BacklinkRow::context),
      json::field("hop", &BacklinkRow::hop), json::field("conclusions", &BacklinkRow::conclusions).omit_if_none());
}

struct LinksResult {
  std::string page;
  std::uint64_t depth = 0;
  std::vector<LinkRow> links;
  std::optional<SnapshotRecord> snapshot;
};
constexpr auto json_shape(json::Of<LinksResult>) {
  return json::record<LinksResult>("LinksResult", json::field("page", &LinksResult::page),
                                   json::field("depth", &LinksResult::depth),
                                   json::field("links", &LinksResult::links),
                                   json::field("snapshot", &LinksResult::snapshot).omit_if_none());
}

struct BacklinksResult {
  std::string page;
  std::uint64_t depth = 0;
  std::vector<BacklinkRow> backlinks;
  std::optional<SnapshotRecord> snapshot;
};
constexpr auto json_shape(json::Of<BacklinksResult>) {
  return json::record<BacklinksResult>("BacklinksResult", json::field("page", &BacklinksResult::page),
                                       json::field("depth", &BacklinksResult::depth),
                                       json::field("backlinks", &BacklinksResult::backlinks),
                                       json::field("snapshot", &BacklinksResult::snapshot).omit_if_none());
}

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

struct Options {
  bool fuzzy;
  std::uint64_t context;
  std::uint64_t depth;
  bool with_conclusions;
};

std::string conclusions_cell(const Conclusions& c) {
  if (!c || c->empty()) return "-";
  std::string out;
  for (const auto& e : *c) {
    if (!out.empty()) out += ", ";
    out += e.conclusion_type + " " + e.literal;
  }
  return out;
}

template <bool Forward>
Status run_links(const GlobalOptions& cli, OutputMode mode, const std::string& page_arg, const Options& o) {
  // Lean records carry everything this command reads, and it reports none
  // of the load's figures.
  vault::OpenOptions open = open_options(cli, types::RecordParts::Lean);
  open.figures = false;
  auto loaded = vault::load(open);
  if (!loaded) return fail(std::move(loaded.error()));
  const LoadedVault& v = kept_to_exit(std::move(*loaded));
  auto resolved = graph::resolve_page(page_arg, v.page_index,
                                     o.fuzzy ? graph::PageMatch::OrNearest : graph::PageMatch::Exact);
  if (!resolved) return fail(page_not_found(std::move(resolved.error())));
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

  if (mode == OutputMode::Json) {
    if constexpr (Forward) {
      return print_json_result(LinksResult{page, o.depth, std::move(rows), v.snapshot});
    } else {
      return print_json_result(BacklinksResult{page, o.depth, std::move(rows), v.snapshot});
    }
  }
  std::vector<std::string> headers = Forward ? std::vector<std::string>{"Hop", "Source", "Target", "Line"}
                                             : std::vector<std::string>{"Hop", "Source", "Line"};
  if (o.context > 0) headers.emplace_back("Context");
  if (o.with_conclusions) headers.emplace_back("Conclusions");
  Table table(std::move(headers));
  for (const auto& r : rows) {
    std::vector<std::string> cells{std::to_string(r.hop), shown(r.source)};
    if constexpr (Forward) cells.push_back(shown(r.target));
    cells.push_back(std::to_string(r.line));
    if (o.context > 0) cells.push_back(r.context ? shown(*r.context) : std::string());
    if (o.with_conclusions) cells.push_back(shown(conclusions_cell(r.conclusions)));
    table.add_row(std::move(cells));
  }
  const char* title = Forward ? "Forward links from '{}':\n" : "Backlinks to '{}':\n";
  write_stdout(fmt::format(fmt::runtime(title), shown(page)) + table.render());
  return {};
}

}  // namespace

Status cmd_links(const GlobalOptions& cli, OutputMode mode, const cmd::Links& a) {
  return run_links<true>(cli, mode, a.page,
                         {.fuzzy = a.fuzzy, .context = a.context, .depth = a.depth, .with_conclusions = a.with_conclusions});
}

Status cmd_backlinks(const GlobalOptions& cli, OutputMode mode, const cmd::Backlinks& a) {
  return run_links<false>(cli, mode, a.page,
                          {.fuzzy = a.fuzzy, .context = a.context, .depth = a.depth, .with_conclusions = a.with_conclusions});
}

}  // namespace skav::main
