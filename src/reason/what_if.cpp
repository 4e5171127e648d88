/*
 * Reasons over the vault theory with hypothetical statements added and sorts the differences from
 * the vault's existing conclusions into new, changed and removed. A hypothesis is parsed first, so
 * its text and theory travel together into the what-if run. That run works on a copy of the vault
 * theory, settles label clashes before adding rules, then compares pairs of literal and conclusion
 * code from both sides.
 */
#include "reason/what_if.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "reason/analysis.hpp"
#include "reason/rows.hpp"
#include "reason/vault_reasoning.hpp"
#include "torvane/core/reason/reason.hpp"
#include "torvane/parser/parse.hpp"

namespace skav::reason {

namespace {

std::string joined_tags(const std::vector<std::string>& tags) { return fmt::format("{}", fmt::join(tags, ", ")); }

// Works pair by pair, so unchanged_count counts pairs, not literals. If p goes from -D, -d to -D,
// +d, the -D pair adds one to the count and p is reported as changed from "-d" to "+d", without
// the shared code.
void compare(const CodePairs& before, const CodePairs& after, const std::optional<std::string>& goal, WhatIf& out) {
  // The goal must equal the literal's text exactly; without one every pair counts.
  auto counts = [&](const auto& p) { return !goal || p.first == *goal; };
  std::map<std::string, std::vector<std::string>> gained, lost;  // literal -> tags, both sorted
  for (const auto& p : after) {
    if (!counts(p)) continue;
    if (before.count(p)) ++out.unchanged_count;
    else gained[p.first].push_back(p.second);
  }
  for (const auto& p : before)
    if (counts(p) && !after.count(p)) lost[p.first].push_back(p.second);

  for (const auto& [literal, tags] : gained) {
    auto l = lost.find(literal);
    if (l != lost.end()) {
      out.changed_conclusions.push_back({literal, joined_tags(l->second), joined_tags(tags)});
      continue;
    }
    for (const auto& t : tags) out.new_conclusions.push_back({literal, t});
  }
  for (const auto& [literal, tags] : lost) {
    // Literals that also gained a code were already reported as changed in the loop above.
    if (gained.count(literal)) continue;
    for (const auto& t : tags) out.removed_conclusions.push_back({literal, t});
  }
}

}  // namespace

Result<Hypothesis> parse_hypothesis(std::string text) {
  auto theory = torvane::parser::parse(text);
  if (!theory) return fail(input_error(fmt::format("Hypothetical TVL parse error: {}", theory.error().display())));
  return Hypothesis{std::move(text), std::move(*theory)};
}

// Reads the theory and conclusions of `vr` but not its rules list, so a caller may have dropped
// that. The goal narrows only the comparison; the reasoner still runs over the whole combined
// theory.
Result<WhatIf> what_if(const VaultReasoning& vr, const Hypothesis& hypothesis, const std::optional<std::string>& goal) {
  const CodePairs before = conclusion_code_pairs(vr.conclusions);

  Theory combined = vr.theory;
  // A label the parser made up for an unlabelled hypothetical rule must not
  // replace the vault rule that has it: such a rule is renamed as a merged
  // vault block would be. A written label replaces the vault's rule.
  std::unordered_map<std::string, std::string> renames;
  for (const std::string& label : generated_labels(hypothesis.theory, hypothesis.text)) {
    if (!vr.theory.rule_by_label(label)) continue;
    // A new name must be free in the vault, in the hypothesis and among the names already given
    // here. With r1 and r1_2 taken, r1 becomes r1_3.
    renames.emplace(label, fresh_label(label, [&](const std::string& n) {
                      return vr.theory.rule_by_label(n) || hypothesis.theory.rule_by_label(n) ||
                             std::any_of(renames.begin(), renames.end(), [&](const auto& r) { return r.second == n; });
                    }));
  }
  // Returns a reference to the argument itself when there is no rename, so the argument must
  // outlive the result.
  auto renamed = [&](const std::string& label) -> const std::string& {
    auto it = renames.find(label);
    return it == renames.end() ? label : it->second;
  };
  std::size_t facts = 0;
  for (const auto& rule : hypothesis.theory.rules()) {
    if (rule.kind != RuleKind::Fact) {
      torvane::core::Rule copy = rule;
      copy.label = renamed(rule.label);
      combined.add_rule(std::move(copy));
      continue;
    }
    combined.add_rule(
        torvane::core::Rule::make(fmt::format("__whatif_fact_{}", ++facts), RuleKind::Fact, {}, rule.head()));
  }
  // Superiority pairs go through the same renaming, or they would point at the vault's rule
  // instead of the hypothetical one.
  for (const auto& [superior, inferior] : hypothesis.theory.superiorities())
    combined.add_superiority(renamed(superior), renamed(inferior));

  auto conclusions = torvane::core::reason(combined, torvane::core::ReasonConfig{});
  if (!conclusions) return fail(reasoner_error(conclusions.error()).context("Hypothetical reasoning failed"));
  const CodePairs after = conclusion_code_pairs(*conclusions);

  WhatIf out;
  out.hypothetical_tvl = hypothesis.text;
  compare(before, after, goal, out);
  out.diagnostics = vr.diagnostics;
  return out;
}

}  // namespace skav::reason
