#include "check/check.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <set>
#include <unordered_map>

#include "base/fs/confined.hpp"
#include "base/parallel.hpp"
#include "base/text/text.hpp"
#include "check/rule_cache.hpp"
#include "drift/drift.hpp"
#include "graph/shared_files.hpp"
#include "reason/vault_reasoning.hpp"
#include "scanner/block_refs.hpp"
#include "scanner/walk.hpp"
#include "torvane/core/theory.hpp"

namespace skav::check {

namespace {

RuleFindings reason_afresh(const std::vector<types::TvlBlock>& blocks) {
  RuleFindings found;
  // Rebuilding a theory repeats the circular-superiority warning of every
  // pair; one check says it once.
  const reason::UniqueWarnings once;
  const torvane::core::WarningRecorder recorder(found.warnings);
  auto vr = reason::reason_over_blocks(blocks);
  if (vr) {
    found.diagnostics = std::move(vr->diagnostics);
  } else {
    // The causes name the rule the reasoner refused.
    std::string message = vr.error().context("TVL theory construction failed").one_line();
    found.diagnostics.push_back({types::DiagnosticLevel::Error, std::move(message), "", 0, 0});
  }
  return found;
}

// The reasoner's findings over the blocks, from the cache under
// `cache_root` while no block changed (its warnings said again, as the
// reasoner would), else reasoned afresh and stored there.
std::vector<types::Diagnostic> rule_diagnostics(const std::vector<types::TvlBlock>& blocks,
                                                const std::string* cache_root) {
  if (!cache_root) return reason_afresh(blocks).diagnostics;
  const types::Hash32 key = rule_findings_key(blocks);
  if (auto cached = load_rule_findings(*cache_root, key)) {
    const reason::UniqueWarnings once;
    for (const std::string& line : cached->warnings) torvane::core::write_warning(line);
    return std::move(cached->diagnostics);
  }
  RuleFindings found = reason_afresh(blocks);
  save_rule_findings(*cache_root, key, found);
  return std::move(found.diagnostics);
}

std::vector<types::Diagnostic> tvl_diagnostics(const Vault& v, const std::string* cache_root) {
  std::vector<types::Diagnostic> out;
  const auto blocks = reason::gather_blocks(v.files);
  if (!blocks.empty()) out = rule_diagnostics(blocks, cache_root);
  // The leaf index serves the references of explicit groundings alone;
  // without any it would never be read.
  const scanner::HashIndex index =
      scanner::any_grounding_source(v.files) ? scanner::index_leaves_by_hash(v.files) : scanner::HashIndex{};
  auto refs = scanner::check_grounding_refs(v.files, v.pages, index);
  out.insert(out.end(), std::make_move_iterator(refs.begin()), std::make_move_iterator(refs.end()));
  return out;
}

// Cached grounding targets whose page is gone or no longer holds the
// target's leaf.
std::uint64_t broken_groundings(const std::vector<types::ParsedFile>& files, const types::TheoryCache& theory) {
  bool any_target = false;
  for (const auto& [key, entry] : theory.tvl_blocks)
    for (const auto& g : entry.explicit_groundings) any_target = any_target || !g.targets.empty();
  if (!any_target) return 0;
  // Page path -> its current leaf hashes; a later page with the same path
  // replaces an earlier one.
  std::unordered_map<std::string, std::set<types::Hash32>> leaf_hashes;
  for (const auto& f : files) {
    std::set<types::Hash32> hashes;
    for (const auto& leaf : f.merkle_leaves) hashes.insert(leaf.hash);
    leaf_hashes[f.path] = std::move(hashes);
  }
  std::uint64_t broken = 0;
  for (const auto& [key, entry] : theory.tvl_blocks) {
    for (const auto& g : entry.explicit_groundings) {
      for (const auto& t : g.targets) {
        const auto it = leaf_hashes.find(t.target_file);
        if (it == leaf_hashes.end() || it->second.empty() || !it->second.count(t.target_leaf_hash)) ++broken;
      }
    }
  }
  return broken;
}

Summary summarise(const Report& r, const std::vector<types::ParsedFile>& files, const types::TheoryCache* theory) {
  Summary s;
  s.dead_links = r.dead_links.size();
  s.missing_places = r.missing_places.size();
  s.orphans = r.orphans.size();
  s.syntax_errors = r.syntax_errors.size();
  for (const auto& d : r.tvl_diagnostics)
    if (d.level == types::DiagnosticLevel::Error) ++s.tvl_errors;
  for (const auto& d : r.drift_diagnostics) {
    if (d.severity == types::DriftSeverity::Warning) ++s.drift_warnings;
    else ++s.drift_info;
  }
  s.drifted_blocks_warning = s.drift_warnings;
  s.drifted_blocks_info = s.drift_info;
  for (const auto& f : files) s.total_tvl_blocks += f.tvl_blocks.size();
  if (theory) {
    for (const auto& [key, entry] : theory->tvl_blocks) s.explicitly_grounded_facts += entry.explicit_groundings.size();
    s.broken_groundings = broken_groundings(files, *theory);
  }
  return s;
}

}  // namespace

bool Report::clean() const {
  return dead_links.empty() && missing_places.empty() && orphans.empty() && syntax_errors.empty() &&
         tvl_diagnostics.empty() && drift_diagnostics.empty();
}

namespace {

// The graph's dead links, each source named by its file's path where
// several files share its page name, so that a reader finds the one.
std::vector<types::DeadLink> dead_links_by_source(const Vault& vault) {
  std::vector<types::DeadLink> out;
  const graph::LinkGraph& g = vault.graph;
  // Files per source node: a source is always a node, so a name no node
  // carries changes nothing here. Counted beside the list.
  std::vector<std::uint32_t> files_named(g.nodes().size(), 0);
  bool any = false;
  run_together([&] { out = g.dead_links(); },
               [&] {
                 for (const types::ParsedFile& f : vault.files)
                   if (const auto node = g.find(f.page_name)) any |= ++files_named[*node] > 1;
               });
  if (!any) return out;
  // dead_links() lists the edges to no page in edge order.
  std::size_t k = 0;
  for (const graph::LinkGraph::Edge& e : g.edges()) {
    if (g.is_page(g.nodes()[e.target].name)) continue;
    if (k >= out.size()) break;
    if (files_named[e.source] > 1) out[k].source = g.source_path(e);
    ++k;
  }
  return out;
}

// The pages under `root` as the checks read them; none without a root.
scanner::PageReader page_reader(const std::string* root) {
  if (!root) return {};
  return [within = std::make_shared<const fs::ConfinedRoot>(*root)](const std::string& path) {
    auto text = within->read_text(path);
    return text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
  };
}

// The pages no link reaches. A name several files share is a file each,
// as the site's graph draws it: a file no link reaches is an orphan, named
// by its path, with its own links counted.
std::vector<types::OrphanPage> orphans_by_file(const Vault& vault, const graph::SharedFiles& shared,
                                               const std::vector<std::optional<std::size_t>>& reached) {
  const graph::LinkGraph& g = vault.graph;
  std::vector<types::OrphanPage> out = g.orphans();
  if (shared.empty()) return out;
  std::erase_if(out, [&](const types::OrphanPage& o) { return shared.shared(o.page); });
  std::vector<char> linked(vault.files.size(), 0);
  std::vector<std::uint64_t> outlinks(vault.files.size(), 0);
  for (std::size_t k = 0; k < g.edges().size(); ++k) {
    const graph::LinkGraph::Edge& e = g.edges()[k];
    if (e.file < outlinks.size()) ++outlinks[e.file];
    if (k < reached.size() && reached[k] && *reached[k] < linked.size()) linked[*reached[k]] = 1;
  }
  for (std::size_t i = 0; i < vault.files.size(); ++i)
    if (shared.shared(vault.files[i].page_name) && !linked[i]) out.push_back({vault.files[i].path, outlinks[i]});
  std::sort(out.begin(), out.end(),
            [](const types::OrphanPage& a, const types::OrphanPage& b) { return a.page < b.page; });
  return out;
}

// Files whose paths are one in Unicode's composed form ("café" written
// with "é" and with "e" and a combining accent): one address reaches only
// the first, each later one is named with a warning.
void same_names_in_other_forms(const std::vector<types::ParsedFile>& files, std::vector<types::Diagnostic>& out) {
  std::unordered_map<std::string, std::size_t> first;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& path = files[i].path;
    if (std::all_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) continue;
    const auto [it, fresh] = first.try_emplace(text::nfc(path), i);
    if (fresh || files[it->second].path == path) continue;
    out.push_back({.level = types::DiagnosticLevel::Warning,
                   .message = "the same name as " + files[it->second].path +
                              " in another Unicode form: links and its address reach only that file",
                   .file = path});
  }
}

constexpr std::string_view kNonUtf8NameMessage = "the file name is not valid UTF-8, so the file is skipped";

// The diagnostics sections of check_vault_with, in their order.
void diagnostics_sections(Report& r, const Vault& vault, const Sections& sections, const types::TheoryCache* theory,
                          const std::string* cache_root, const std::string* root) {
  if (sections.syntax) {
    for (const auto& f : vault.files)
      r.syntax_errors.insert(r.syntax_errors.end(), f.diagnostics.begin(), f.diagnostics.end());
    same_names_in_other_forms(vault.files, r.syntax_errors);
    // The files the walk passed over: no record holds them.
    if (root) {
      for (std::string& name : scanner::skipped_non_utf8_names(*root))
        r.syntax_errors.push_back({.level = types::DiagnosticLevel::Warning,
                                   .message = std::string(kNonUtf8NameMessage),
                                   .file = std::move(name)});
      for (scanner::UnreadableFile& f : scanner::skipped_unreadable_files(*root))
        r.syntax_errors.push_back({.level = types::DiagnosticLevel::Warning,
                                   .message = "the file cannot be read, so it is skipped: " + f.reason,
                                   .file = std::move(f.path)});
    }
  }
  if (sections.tvl) r.tvl_diagnostics = tvl_diagnostics(vault, cache_root);
  if (sections.drift && theory) r.drift_diagnostics = drift::check_vault(vault.files, *theory);
}

Report check_vault_with(const Vault& vault, const Sections& sections, const types::TheoryCache* theory,
                        const std::string* cache_root, const std::string* root = nullptr) {
  Report r;
  // Names several files share, and the file each link into one reaches,
  // for the orphans and the missing places alike.
  std::vector<scanner::PageEntry> own;  // the page index, when a load left it out
  if (vault.pages.size() != vault.files.size()) {
    own.reserve(vault.files.size());
    for (const types::ParsedFile& f : vault.files) own.push_back({f.page_name, f.path});
  }
  const graph::SharedFiles shared(own.empty() ? vault.pages : own);
  std::vector<std::optional<std::size_t>> reached;
  const bool places = sections.dead_links && sections.missing_places && root;
  if (!shared.empty() && (sections.orphans || places))
    reached = shared_name_targets(vault.files, shared, vault.graph, page_reader(root));
  // The graph's two lists are made beside the diagnostics, which alone may
  // log and keep their order here.
  BackgroundTask lists([&] {
    run_together(
        [&] {
          if (sections.dead_links) r.dead_links = dead_links_by_source(vault);
        },
        [&] {
          if (sections.orphans) r.orphans = orphans_by_file(vault, shared, reached);
        });
  });
  diagnostics_sections(r, vault, sections, theory, cache_root, root);
  // Pages are read for their places only where a link names one.
  if (places) r.missing_places = missing_places(vault.files, shared, reached, vault.graph, *root);
  lists.wait();
  r.summary = summarise(r, vault.files, theory);
  return r;
}

}  // namespace

Report check_vault(const Vault& vault, const Sections& sections, const types::TheoryCache* theory) {
  return check_vault_with(vault, sections, theory, nullptr);
}

types::RecordParts record_parts(const std::string& dir) {
  struct stat st {};
  return ::stat(types::TheoryCache::file_path(dir).c_str(), &st) == 0 ? types::RecordParts::Whole
                                                                      : types::RecordParts::Outline;
}

Report check_vault(const Vault& vault, const Sections& sections, const std::string& root, const Caching& caching) {
  std::optional<types::TheoryCache> theory;
  if (auto t = types::TheoryCache::load(root); t && *t) theory = std::move(**t);
  return check_vault_with(vault, sections, theory ? &*theory : nullptr, caching.rule_findings ? &root : nullptr, &root);
}

bool fails(const Report& r, FailOn level) {
  bool errors = !r.dead_links.empty() || !r.orphans.empty();
  bool warnings = !r.missing_places.empty();
  for (const auto* list : {&r.syntax_errors, &r.tvl_diagnostics})
    for (const auto& d : *list) (d.level == types::DiagnosticLevel::Error ? errors : warnings) = true;
  for (const auto& d : r.drift_diagnostics)
    if (d.severity == types::DriftSeverity::Warning) warnings = true;
  return level == FailOn::Warning ? (errors || warnings) : errors;
}

}  // namespace skav::check
