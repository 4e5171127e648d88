// `check`: dead links, orphans, scanner diagnostics, rule diagnostics and
// rule-block drift, with a summary; exit status 1 when findings at or above
// --fail-on exist.
#include <iterator>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/table.hpp"
#include "main/commands/commands.hpp"
#include "main/commands/common.hpp"
#include "main/commands/lifecycle.hpp"
#include "main/commands/services.hpp"
#include "main/loader.hpp"
#include "reason/vault_reasoning.hpp"
#include "scanner/block_refs.hpp"
#include "types/cache.hpp"
#include "types/results.hpp"

namespace skav::main {

namespace {

struct CheckSummary {
  std::uint64_t dead_links = 0;
  std::uint64_t orphans = 0;
  std::uint64_t syntax_errors = 0;
  std::uint64_t tvl_errors = 0;
  std::uint64_t drift_warnings = 0;
  std::uint64_t drift_info = 0;
  std::uint64_t total_tvl_blocks = 0;
  std::uint64_t drifted_blocks_warning = 0;
  std::uint64_t drifted_blocks_info = 0;
  std::uint64_t explicitly_grounded_facts = 0;
  std::uint64_t broken_groundings = 0;
};
constexpr auto json_shape(json::Of<CheckSummary>) {
  using S = CheckSummary;
  return json::record<S>(
      "CheckSummary", json::field("dead_links", &S::dead_links), json::field("orphans", &S::orphans),
      json::field("syntax_errors", &S::syntax_errors), json::field("tvl_errors", &S::tvl_errors),
      json::field("drift_warnings", &S::drift_warnings), json::field("drift_info", &S::drift_info),
      json::field("total_tvl_blocks", &S::total_tvl_blocks),
      json::field("drifted_blocks_warning", &S::drifted_blocks_warning),
      json::field("drifted_blocks_info", &S::drifted_blocks_info),
      json::field("explicitly_grounded_facts", &S::explicitly_grounded_facts),
      json::field("broken_groundings", &S::broken_groundings));
}

struct CheckReport {
  std::vector<graph::DeadLink> dead_links;
  std::vector<graph::OrphanPage> orphans;
  std::vector<types::Diagnostic> syntax_errors;
  std::vector<types::Diagnostic> tvl_diagnostics;
  std::vector<types::DriftDiagnostic> drift_diagnostics;
  CheckSummary summary;
  std::optional<SnapshotRecord> snapshot;
};
constexpr auto json_shape(json::Of<CheckReport>) {
  using R = CheckReport;
  return json::record<R>("CheckReport", json::field("dead_links", &R::dead_links),
                         json::field("orphans", &R::orphans), json::field("syntax_errors", &R::syntax_errors),
                         json::field("tvl_diagnostics", &R::tvl_diagnostics),
                         json::field("drift_diagnostics", &R::drift_diagnostics),
                         json::field("summary", &R::summary), json::field("snapshot", &R::snapshot).omit_if_none());
}

const char* level_text(types::DiagnosticLevel l) { return l == types::DiagnosticLevel::Error ? "Error" : "Warning"; }
const char* severity_text(types::DriftSeverity s) { return s == types::DriftSeverity::Warning ? "Warning" : "Info"; }

void diagnostics_table(std::string& out, const char* title, const std::vector<types::Diagnostic>& list) {
  if (list.empty()) return;
  Table t({"Level", "File", "Line", "Column", "Message"});
  for (const auto& d : list)
    t.add_row({level_text(d.level), shown(d.file), std::to_string(d.line), std::to_string(d.column), shown(d.message)});
  out += std::string(title) + "\n" + t.render() + "\n";
}

// Rule diagnostics: what reasoning over the rule blocks reports, then the
// explicit-grounding references that no longer resolve.
std::vector<types::Diagnostic> tvl_diagnostics(const LoadedVault& v, const scanner::HashIndex& index) {
  std::vector<types::Diagnostic> out;
  const auto blocks = reason::gather_blocks(v.files);
  if (!blocks.empty()) {
    auto vr = reason::reason_over_blocks(blocks);
    if (vr) out = std::move(vr->diagnostics);
    else
      out.push_back({types::DiagnosticLevel::Error, "TVL theory construction failed: " + vr.error().message(), "", 0, 0});
  }
  auto refs = scanner::check_grounding_refs(v.files, v.page_index, index);
  out.insert(out.end(), std::make_move_iterator(refs.begin()), std::make_move_iterator(refs.end()));
  return out;
}

bool has_grounding_refs(const std::vector<types::ParsedFile>& files) {
  for (const auto& f : files) {
    if (!f.file_merkle) continue;
    for (const auto& leaf : f.file_merkle->tvl_leaves)
      for (const auto& g : leaf.explicit_groundings)
        if (!g.source_refs.empty()) return true;
  }
  return false;
}

std::uint64_t broken_groundings(const LoadedVault& v, const types::TheoryCache& theory) {
  bool any_target = false;
  for (const auto& [key, entry] : theory.tvl_blocks)
    for (const auto& g : entry.explicit_groundings) any_target = any_target || !g.targets.empty();
  if (!any_target) return 0;
  // Page path -> its current leaf hashes; a later page with the same path
  // replaces an earlier one.
  std::unordered_map<std::string, std::set<types::Hash32>> leaf_hashes;
  for (const auto& f : v.files) {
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

}  // namespace

Status cmd_check(const GlobalOptions& cli, OutputMode mode, const cmd::Check& args) {
  auto loaded = load_vault(cli);
  if (!loaded) return fail(std::move(loaded.error()));
  const LoadedVault& v = *loaded;
  const bool all = !(args.dead_links || args.orphans || args.syntax || args.tvl || args.drift);

  CheckReport r;
  if (all || args.dead_links) r.dead_links = v.graph.dead_links();
  if (all || args.orphans) r.orphans = v.graph.orphans();
  if (all || args.syntax)
    for (const auto& f : v.files) r.syntax_errors.insert(r.syntax_errors.end(), f.diagnostics.begin(), f.diagnostics.end());

  if (all || args.tvl) {
    // The leaf index serves the references of explicit groundings alone;
    // without any it would never be read.
    const scanner::HashIndex index =
        has_grounding_refs(v.files) ? scanner::index_leaves_by_hash(v.files) : scanner::HashIndex{};
    r.tvl_diagnostics = tvl_diagnostics(v, index);
  }

  std::optional<types::TheoryCache> theory;
  if (auto t = types::TheoryCache::load(v.root); t && *t) theory = std::move(**t);
  if ((all || args.drift) && theory) r.drift_diagnostics = drift_findings(v.files, *theory);

  CheckSummary& s = r.summary;
  s.dead_links = r.dead_links.size();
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
  for (const auto& f : v.files) s.total_tvl_blocks += f.tvl_blocks.size();
  if (theory) {
    for (const auto& [key, entry] : theory->tvl_blocks) s.explicitly_grounded_facts += entry.explicit_groundings.size();
    s.broken_groundings = broken_groundings(v, *theory);
  }
  r.snapshot = v.snapshot;

  if (mode == OutputMode::Json) {
    if (Status p = print_json_result(r); !p) return p;
  } else {
    std::string out;
    if (!r.dead_links.empty()) {
      Table t({"Source", "Line", "Dead Target"});
      for (const auto& d : r.dead_links) t.add_row({shown(d.source), std::to_string(d.line), shown(d.target)});
      out += "Dead Links:\n" + t.render() + "\n";
    }
    if (!r.orphans.empty()) {
      Table t({"Orphan Page", "Forward Links"});
      for (const auto& o : r.orphans) t.add_row({shown(o.page), std::to_string(o.forward_links)});
      out += "Orphan Pages:\n" + t.render() + "\n";
    }
    diagnostics_table(out, "Syntax Diagnostics:", r.syntax_errors);
    diagnostics_table(out, "TVL Diagnostics:", r.tvl_diagnostics);
    if (!r.drift_diagnostics.empty()) {
      Table t({"Severity", "File", "TVL Line", "Message"});
      for (const auto& d : r.drift_diagnostics)
        t.add_row({severity_text(d.severity), shown(d.file), std::to_string(d.tvl_line), shown(d.message)});
      out += "Drift Diagnostics:\n" + t.render() + "\n";
    }
    Table t({"Summary", "Count"});
    t.add_row({"Dead links", std::to_string(s.dead_links)});
    t.add_row({"Orphan pages", std::to_string(s.orphans)});
    t.add_row({"Syntax errors", std::to_string(s.syntax_errors)});
    t.add_row({"TVL errors", std::to_string(s.tvl_errors)});
    t.add_row({"Total TVL blocks", std::to_string(s.total_tvl_blocks)});
    t.add_row({"Drifted blocks (warning)", std::to_string(s.drifted_blocks_warning)});
    t.add_row({"Drifted blocks (info)", std::to_string(s.drifted_blocks_info)});
    t.add_row({"Explicitly grounded facts", std::to_string(s.explicitly_grounded_facts)});
    t.add_row({"Broken groundings", std::to_string(s.broken_groundings)});
    out += "Summary:\n" + t.render() + "\n";
    if (r.dead_links.empty() && r.orphans.empty() && r.syntax_errors.empty() && r.tvl_diagnostics.empty() &&
        r.drift_diagnostics.empty())
      out += "No issues found.\n";
    write_stdout(out);
  }

  run_post_check_hooks(v, args.theme, cli.verbose > 0);

  bool errors = !r.dead_links.empty() || !r.orphans.empty();
  bool warnings = false;
  for (const auto* list : {&r.syntax_errors, &r.tvl_diagnostics})
    for (const auto& d : *list) (d.level == types::DiagnosticLevel::Error ? errors : warnings) = true;
  for (const auto& d : r.drift_diagnostics)
    if (d.severity == types::DriftSeverity::Warning) warnings = true;
  const bool failed = args.fail_on == FailOnLevel::Warning ? (errors || warnings) : errors;
  if (failed) return fail(Error::reported(ErrorKind::Failure));
  return {};
}

}  // namespace skav::main
