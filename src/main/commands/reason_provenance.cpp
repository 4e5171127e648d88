// `reason provenance LITERAL`: every conclusion of a literal with its proof
// sources, each marked fresh or stale against the prose that grounded its
// rule block, the pages involved and the wikilinks between them.
#include "main/commands/reason_provenance.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "base/output.hpp"
#include "history/git_provenance.hpp"
#include "main/commands/common.hpp"
#include "main/commands/reason_common.hpp"
#include "main/commands/reason_handlers.hpp"
#include "markdown/text.hpp"

namespace skav::main {

GroundingStatus proof_source_grounding(const reason::ProofSource& source, const std::vector<types::ParsedFile>& files,
                                       const std::optional<types::TheoryCache>& cache) {
  GroundingStatus status;
  const std::filesystem::path wanted(source.path);
  const auto file = std::find_if(files.begin(), files.end(),
                                 [&](const types::ParsedFile& f) { return std::filesystem::path(f.path) == wanted; });
  if (file == files.end()) return status;
  const auto block = std::find_if(file->tvl_blocks.begin(), file->tvl_blocks.end(), [&](const types::TvlBlock& b) {
    return b.start_line <= source.line && b.end_line >= source.line;
  });
  if (block == file->tvl_blocks.end()) return status;
  if (!cache || cache->tvl_blocks.empty()) return status;
  const auto record = cache->tvl_blocks.find(types::block_key(block->source_file, block->start_line));
  if (record == cache->tvl_blocks.end()) return status;
  const types::TvlBlockCache& rec = record->second;

  const bool explicit_grounding = !rec.explicit_groundings.empty();
  if (explicit_grounding) {
    status.type = "explicit";
    std::vector<std::string> refs;
    for (const auto& g : rec.explicit_groundings) refs.insert(refs.end(), g.source_refs.begin(), g.source_refs.end());
    if (!refs.empty()) status.source_refs = std::move(refs);
  } else {
    status.section_heading = rec.section_heading;
  }

  // Only the prose hash of the block's section decides freshness, for
  // explicit groundings as well.
  if (rec.section_grounding_hash.is_zero() || !file->file_merkle) return status;
  const types::FileMerkle& merkle = *file->file_merkle;
  const auto leaf = std::find_if(merkle.tvl_leaves.begin(), merkle.tvl_leaves.end(),
                                 [&](const types::TvlLeafCached& l) { return l.start_line == block->start_line; });
  if (leaf == merkle.tvl_leaves.end() || leaf->section_index >= merkle.sections.size()) return status;
  if (merkle.sections[leaf->section_index].grounding_hash == rec.section_grounding_hash) {
    status.fresh = true;
  } else {
    status.fresh = false;
    status.warning = explicit_grounding ? "Source content changed since theory was built"
                                        : "Section prose changed since theory was built";
  }
  return status;
}

namespace {

struct ProvenanceSource {
  std::string page;
  std::string path;
  std::uint32_t line = 0;
  std::optional<std::string> rule_label;
  std::string contribution;
  GroundingStatus grounding;
};
constexpr auto json_shape(json::Of<ProvenanceSource>) {
  using P = ProvenanceSource;
  return json::record<P>("ProvenanceSource", json::field("page", &P::page),
                         json::field("path", &P::path).as<json::PathText>(), json::field("line", &P::line),
                         json::field("rule_label", &P::rule_label), json::field("contribution", &P::contribution),
                         json::field("grounding", &P::grounding));
}

struct ProvenanceConclusion {
  std::string conclusion_type;
  std::string literal;
  std::vector<ProvenanceSource> proof_sources;
};
constexpr auto json_shape(json::Of<ProvenanceConclusion>) {
  using P = ProvenanceConclusion;
  return json::record<P>("ProvenanceConclusion", json::field("conclusion_type", &P::conclusion_type),
                         json::field("literal", &P::literal), json::field("proof_sources", &P::proof_sources));
}

struct CrossReference {
  std::string from_page;
  std::string to_page;
  std::string direction = "forward_link";
  std::uint32_t line = 0;
};
constexpr auto json_shape(json::Of<CrossReference>) {
  using C = CrossReference;
  return json::record<C>("CrossReference", json::field("from_page", &C::from_page),
                         json::field("to_page", &C::to_page), json::field("direction", &C::direction),
                         json::field("line", &C::line));
}

struct ProvenanceReport {
  std::string literal;
  std::optional<std::string> vault_root_hash;
  std::optional<std::string> theory_built_at;
  std::optional<std::string> git_commit;
  std::optional<bool> git_dirty;
  std::vector<ProvenanceConclusion> conclusions;
  std::vector<std::string> source_pages;
  std::vector<CrossReference> cross_references;
  std::optional<SnapshotRecord> snapshot;
};
constexpr auto json_shape(json::Of<ProvenanceReport>) {
  using P = ProvenanceReport;
  return json::record<P>("ProvenanceReport", json::field("literal", &P::literal),
                         json::field("vault_root_hash", &P::vault_root_hash),
                         json::field("theory_built_at", &P::theory_built_at),
                         json::field("git_commit", &P::git_commit), json::field("git_dirty", &P::git_dirty),
                         json::field("conclusions", &P::conclusions), json::field("source_pages", &P::source_pages),
                         json::field("cross_references", &P::cross_references),
                         json::field("snapshot", &P::snapshot).omit_if_none());
}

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

std::string provenance_table(const ProvenanceReport& r) {
  std::string out;
  const auto line = [&out](std::string_view text) {
    out += text;
    out += '\n';
  };
  line(fmt::format("Provenance for '{}':", shown(r.literal)));
  line("");
  if (r.vault_root_hash) line(fmt::format("  Vault root hash: {}", shown(*r.vault_root_hash)));
  if (r.theory_built_at) line(fmt::format("  Theory built at: {}", shown(*r.theory_built_at)));
  if (r.vault_root_hash || r.theory_built_at) line("");
  for (const auto& c : r.conclusions) {
    line(fmt::format("  {} {}", c.conclusion_type, shown(c.literal)));
    line("  Proof sources:");
    for (const auto& s : c.proof_sources) {
      const std::string rule = s.rule_label ? fmt::format(" ({})", shown(*s.rule_label)) : std::string();
      const char* mark = !s.grounding.fresh ? "" : *s.grounding.fresh ? " [fresh]" : " [STALE]";
      line(fmt::format("    [[{}]]:{} \u2014 {}{}{}", shown(s.page), s.line, s.contribution, rule, mark));
      if (s.grounding.warning) line(fmt::format("      Warning: {}", *s.grounding.warning));
    }
    line("");
  }
  if (r.cross_references.empty()) {
    line("  No link-graph connections between source pages.");
  } else {
    line("  Link-graph cross-references between source pages:");
    for (const auto& x : r.cross_references)
      line(fmt::format("    [[{}]] \u2192 [[{}]] (line {})", shown(x.from_page), shown(x.to_page), x.line));
  }
  return out;
}

}  // namespace

Status cmd_reason_provenance(const GlobalOptions& cli, OutputMode mode, const cmd::reason::Provenance& args) {
  auto vault = load_and_reason(cli);
  if (!vault) return tl::unexpected(std::move(vault.error()));
  const LoadedVault& loaded = vault->loaded;
  const TheoryBuild& build = vault->build;
  const reason::VaultReasoning& reasoning = build.reasoning;

  // Read after the build, which may have just rewritten the theory cache.
  std::optional<types::TheoryCache> cache;
  if (auto c = types::TheoryCache::load(loaded.root); c) cache = std::move(*c);
  std::optional<std::string> root_hash;
  if (auto h = types::cache::read_index_root_hash(loaded.root); h) root_hash = std::move(*h);
  const history::GitHeadState git = history::git_head_state(loaded.root);

  ProvenanceReport report;
  report.literal = std::string(markdown::trim_white_space(args.literal));
  std::vector<const reason::SourcedConclusion*> matches;
  for (const auto& c : reasoning.conclusions)
    if (c.literal == report.literal) matches.push_back(&c);
  if (matches.empty()) {
    const std::string message = fmt::format(
        "Literal '{}' not found in conclusions. Use `skav reason status` to see all conclusions.", report.literal);
    return fail(Error::problem(ErrorKind::NotFound, message, shown(message) + "\n"));
  }

  report.vault_root_hash = std::move(root_hash);
  report.theory_built_at = cache ? cache->built_at : std::nullopt;
  report.git_commit = git.git_commit;
  report.git_dirty = git.git_dirty;
  for (const auto* c : matches) {
    for (const auto& s : c->proof_sources)
      if (std::find(report.source_pages.begin(), report.source_pages.end(), s.page) == report.source_pages.end())
        report.source_pages.push_back(s.page);
  }
  report.cross_references = cross_references(report.source_pages, loaded.graph);
  for (const auto* c : matches) {
    ProvenanceConclusion pc{std::string(reason::conclusion_code(c->conclusion_type)), c->literal, {}};
    for (const auto& s : c->proof_sources)
      pc.proof_sources.push_back(
          {s.page, s.path, s.line, s.rule_label, s.contribution, proof_source_grounding(s, loaded.files, cache)});
    report.conclusions.push_back(std::move(pc));
  }
  report.snapshot = loaded.snapshot;

  if (mode == OutputMode::Json) return print_json_result(report);
  write_stdout(provenance_table(report));
  return {};
}

}  // namespace skav::main
