// `reason status`: the size of the vault theory, its conclusions (filtered),
// the unresolved conflicts and the diagnostics.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/output.hpp"
#include "base/table.hpp"
#include "main/commands/common.hpp"
#include "main/commands/reason_common.hpp"
#include "main/commands/reason_handlers.hpp"
#include "reason/conflicts.hpp"

namespace skav::main {

namespace {

using reason::ConclusionType;
using reason::SourcedConclusion;

struct StatusTheoryCounts {
  std::uint64_t facts = 0;
  std::uint64_t rules = 0;
  std::uint64_t defeaters = 0;
  std::uint64_t superiority_relations = 0;
  std::uint64_t source_files = 0;
};
constexpr auto json_shape(json::Of<StatusTheoryCounts>) {
  using T = StatusTheoryCounts;
  return json::record<T>("StatusTheoryCounts", json::field("facts", &T::facts), json::field("rules", &T::rules),
                         json::field("defeaters", &T::defeaters),
                         json::field("superiority_relations", &T::superiority_relations),
                         json::field("source_files", &T::source_files));
}

struct StatusSummary {
  std::uint64_t definitely_provable = 0;
  std::uint64_t definitely_not_provable = 0;
  std::uint64_t defeasibly_provable = 0;
  std::uint64_t defeasibly_not_provable = 0;
  std::uint64_t total = 0;
  std::uint64_t unresolved_conflicts = 0;
  std::uint64_t diagnostic_errors = 0;
  std::uint64_t diagnostic_warnings = 0;
};
constexpr auto json_shape(json::Of<StatusSummary>) {
  using S = StatusSummary;
  return json::record<S>("StatusSummary", json::field("definitely_provable", &S::definitely_provable),
                         json::field("definitely_not_provable", &S::definitely_not_provable),
                         json::field("defeasibly_provable", &S::defeasibly_provable),
                         json::field("defeasibly_not_provable", &S::defeasibly_not_provable),
                         json::field("total", &S::total), json::field("unresolved_conflicts", &S::unresolved_conflicts),
                         json::field("diagnostic_errors", &S::diagnostic_errors),
                         json::field("diagnostic_warnings", &S::diagnostic_warnings));
}

struct StatusReport {
  StatusTheoryCounts theory;
  std::vector<SourcedConclusion> conclusions;
  StatusSummary summary;
  std::vector<types::Diagnostic> diagnostics;
  std::optional<SnapshotRecord> snapshot;
};
constexpr auto json_shape(json::Of<StatusReport>) {
  using R = StatusReport;
  return json::record<R>("StatusReport", json::field("theory", &R::theory),
                         json::field("conclusions", &R::conclusions), json::field("summary", &R::summary),
                         json::field("diagnostics", &R::diagnostics),
                         json::field("snapshot", &R::snapshot).omit_if_none());
}

bool is_positive(ConclusionType t) {
  return t == ConclusionType::DefinitelyProvable || t == ConclusionType::DefeasiblyProvable;
}
bool is_definite(ConclusionType t) {
  return t == ConclusionType::DefinitelyProvable || t == ConclusionType::DefinitelyNotProvable;
}

// Length of the UTF-8 character that starts with `c` (1 for a stray byte).
std::size_t char_len(unsigned char c) {
  if (c >= 0xF0 && c < 0xF8) return 4;
  if (c >= 0xE0) return c < 0xF0 ? 3 : 1;
  if (c >= 0xC0) return 2;
  return 1;
}

// Whole-text match: "*" any run of characters, "?" one character.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::optional<std::size_t> star_p, star_t;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star_p = ++p;
      star_t = t;
      continue;
    }
    if (p < pattern.size() && pattern[p] == '?') {
      ++p;
      t += std::min(char_len(static_cast<unsigned char>(text[t])), text.size() - t);
      continue;
    }
    if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
      continue;
    }
    if (!star_p) return false;
    // Let the last star take one more character.
    *star_t += std::min(char_len(static_cast<unsigned char>(text[*star_t])), text.size() - *star_t);
    t = *star_t;
    p = *star_p;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool literal_matches(std::string_view pattern, std::string_view literal) {
  if (pattern.find_first_of("*?") == std::string_view::npos) return literal.find(pattern) != std::string_view::npos;
  return wildcard_match(pattern, literal);
}

std::vector<SourcedConclusion> filtered(const std::vector<SourcedConclusion>& all, const cmd::reason::Status& a) {
  std::vector<SourcedConclusion> out;
  for (const auto& c : all) {
    if ((a.positive || a.negative) && !(a.positive && is_positive(c.conclusion_type)) &&
        !(a.negative && !is_positive(c.conclusion_type)))
      continue;
    if ((a.definite || a.defeasible) && !(a.definite && is_definite(c.conclusion_type)) &&
        !(a.defeasible && !is_definite(c.conclusion_type)))
      continue;
    if (a.literal && !literal_matches(*a.literal, c.literal)) continue;
    out.push_back(c);
  }
  std::stable_sort(out.begin(), out.end(), [](const SourcedConclusion& x, const SourcedConclusion& y) {
    if (x.conclusion_type != y.conclusion_type) return x.conclusion_type < y.conclusion_type;
    return x.literal < y.literal;
  });
  return out;
}

std::string sources_cell(const std::vector<reason::ProofSource>& sources) {
  std::string out;
  for (const auto& s : sources) {
    if (!out.empty()) out += ", ";
    out += s.rule_label ? fmt::format("{}:{} ({})", s.page, s.line, *s.rule_label) : fmt::format("{}:{}", s.page, s.line);
  }
  return out;
}

std::string table_text(const StatusReport& r) {
  const StatusTheoryCounts& t = r.theory;
  const StatusSummary& s = r.summary;
  std::string out = fmt::format("Theory: {} facts, {} rules, {} defeaters, {} superiority relations from {} files\n\n",
                                t.facts, t.rules, t.defeaters, t.superiority_relations, t.source_files);
  if (r.conclusions.empty()) {
    out += "No conclusions match the given filters.\n";
  } else {
    Table table({"Tag", "Literal", "Sources"});
    for (const auto& c : r.conclusions)
      table.add_row({std::string(reason::conclusion_code(c.conclusion_type)), shown(c.literal),
                     shown(sources_cell(c.proof_sources))});
    out += table.render();
  }
  out += fmt::format("\nConclusions: {} +D, {} -D, {} +d, {} -d ({} total)\n", s.definitely_provable,
                     s.definitely_not_provable, s.defeasibly_provable, s.defeasibly_not_provable, s.total);
  if (s.unresolved_conflicts) out += fmt::format("Unresolved conflicts: {}\n", s.unresolved_conflicts);
  if (s.diagnostic_errors || s.diagnostic_warnings)
    out += fmt::format("Diagnostics: {} errors, {} warnings\n", s.diagnostic_errors, s.diagnostic_warnings);
  if (!r.diagnostics.empty()) {
    out += "\nDiagnostics:\n";
    for (const auto& d : r.diagnostics)
      out += fmt::format("  [{}] {}:{}: {}\n", d.level == types::DiagnosticLevel::Error ? "ERROR" : "WARN",
                         shown(d.file), d.line, shown(d.message));
  }
  return out;
}

}  // namespace

Status cmd_reason_status(const GlobalOptions& cli, OutputMode mode, const cmd::reason::Status& args) {
  auto vault = load_and_reason(cli);
  if (!vault) return tl::unexpected(std::move(vault.error()));
  const LoadedVault& v = vault->loaded;
  const TheoryBuild& build = vault->build;
  const bool verbose = cli.verbose > 0;
  const reason::VaultReasoning& vr = build.reasoning;
  if (verbose)
    write_stderr(fmt::format("tier1_hits: {}\ntier1_misses: {}\ntier2_hits: {}\ntier2_misses: {}\n"
                             "theory_cache_hit: {}\ntheory_cache_miss: {}\n",
                             v.counters.tier1_hits, v.counters.tier1_misses, v.counters.tier2_hits,
                             v.counters.tier2_misses, build.from_cache, !build.from_cache));

  std::uint64_t parse_errors = 0;
  StatusReport r;
  for (const auto& d : vr.diagnostics) {
    if (d.level == types::DiagnosticLevel::Error) {
      ++r.summary.diagnostic_errors;
      if (d.message.find("TVL parse error") != std::string::npos) ++parse_errors;
    } else {
      ++r.summary.diagnostic_warnings;
    }
  }
  const reason::ReasoningSummary& s = vr.summary;
  r.theory = {s.fact_count, s.rule_count, s.defeater_count, s.superiority_count, s.source_file_count};
  r.summary.definitely_provable = s.definitely_provable;
  r.summary.definitely_not_provable = s.definitely_not_provable;
  r.summary.defeasibly_provable = s.defeasibly_provable;
  r.summary.defeasibly_not_provable = s.defeasibly_not_provable;
  r.summary.total = s.definitely_provable + s.definitely_not_provable + s.defeasibly_provable + s.defeasibly_not_provable;
  r.summary.unresolved_conflicts = reason::unresolved_conflicts(vr).size();
  r.conclusions = filtered(vr.conclusions, args);
  r.diagnostics = vr.diagnostics;
  r.snapshot = v.snapshot;

  if (mode == OutputMode::Json) {
    if (auto st = print_json_result(r); !st) return st;
  } else {
    write_stdout(table_text(r));
  }
  // A parse error anywhere (which every block failing implies) makes the
  // status 2, after the report.
  if (parse_errors > 0) return fail(Error::reported(ErrorKind::Invalid));
  return {};
}

}  // namespace skav::main
