/*
 * Finds the atoms for which a literal and its negation both head a rule or fact while neither side
 * wins, and turns them into report rows with optional edits that would settle them. The search
 * renders each head to text once, groups the heads whose atom also occurs negated, then weighs the
 * two sides of each atom by strictness and superiority. The report step runs that search and
 * flattens each result into strings. The conflicts in between hold pointers into the reasoning
 * passed in, which must outlive them unchanged.
 */
#include "reason/conflicts.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

namespace skav::reason {

namespace {

// False for an empty list, so a side made up of facts alone counts as not strict.
bool has_strict(const std::vector<const SourcedRule*>& rules) {
  return std::any_of(rules.begin(), rules.end(),
                     [](const SourcedRule* r) { return r->rule_type == RuleStrength::Strict; });
}

}  // namespace

std::vector<LiteralConflict> unresolved_conflicts(const VaultReasoning& reasoning) {
  // An atom can conflict only when its negation heads a rule or a fact, so
  // only the heads of such atoms are grouped: a vault of a million rules
  // with a handful of negated heads groups a handful.
  std::vector<std::string> rule_heads, fact_heads;
  // Entry i of each text vector belongs to entry i of the rules or facts; the grouping below
  // relies on that pairing.
  rule_heads.reserve(reasoning.rules.size());
  for (const SourcedRule& r : reasoning.rules) rule_heads.push_back(r.head.to_string());
  fact_heads.reserve(reasoning.facts.size());
  for (const SourcedFact& f : reasoning.facts) fact_heads.push_back(f.literal.to_string());
  // The views point into the strings of both vectors, so these must be complete before the set is
  // filled and stay untouched while it is in use: growth could move the characters of short
  // strings.
  std::unordered_set<std::string_view> negated;
  for (const auto* heads : {&rule_heads, &fact_heads})
    for (const std::string& h : *heads)
      if (!h.empty() && h.front() == '~') negated.insert(std::string_view(h).substr(1));
  if (negated.empty()) return {};
  // The positive or the negative side of some such atom ("~x" may be both).
  auto candidate = [&](std::string_view head) {
    // With heads "~~x" and "~x" the set holds "~x" and "x", so the head "~x" is the positive side
    // of the first atom and the negative side of the second.
    if (negated.count(head)) return true;
    return !head.empty() && head.front() == '~' && negated.count(head.substr(1)) > 0;
  };
  std::unordered_map<std::string, std::vector<const SourcedRule*>> rules_by_head;
  std::unordered_map<std::string, std::vector<const SourcedFact*>> facts_by_head;
  for (std::size_t i = 0; i < rule_heads.size(); ++i)
    if (candidate(rule_heads[i])) rules_by_head[rule_heads[i]].push_back(&reasoning.rules[i]);
  for (std::size_t i = 0; i < fact_heads.size(); ++i)
    if (candidate(fact_heads[i])) facts_by_head[fact_heads[i]].push_back(&reasoning.facts[i]);

  // Both the atom and its negation must head something.
  std::vector<std::string> atoms;
  // Each atom here has a negative side by the way the set was built, so only the positive one is
  // looked up.
  for (std::string_view atom : negated) {
    const std::string text(atom);
    if (rules_by_head.count(text) || facts_by_head.count(text)) atoms.push_back(text);
  }
  // The set is walked in no fixed order; sorting makes the result the same from run to run.
  std::sort(atoms.begin(), atoms.end());

  // Looks up with find, so asking for a head that has no rules yields an empty list without adding
  // a key to the map.
  auto rules_of = [&](const std::string& head) {
    auto it = rules_by_head.find(head);
    return it == rules_by_head.end() ? std::vector<const SourcedRule*>{} : it->second;
  };
  auto facts_of = [&](const std::string& head) {
    auto it = facts_by_head.find(head);
    return it == facts_by_head.end() ? std::vector<const SourcedFact*>{} : it->second;
  };

  const torvane::core::Theory& theory = reasoning.theory;
  std::vector<LiteralConflict> out;
  for (const std::string& atom : atoms) {
    LiteralConflict c;
    c.atom = atom;
    const std::string negative = "~" + atom;
    c.positive_rules = rules_of(atom);
    c.negative_rules = rules_of(negative);
    c.positive_facts = facts_of(atom);
    c.negative_facts = facts_of(negative);
    bool positive_side = !c.positive_rules.empty() || !c.positive_facts.empty();
    bool negative_side = !c.negative_rules.empty() || !c.negative_facts.empty();
    if (!positive_side || !negative_side) continue;

    bool pos_strict = has_strict(c.positive_rules);
    bool neg_strict = has_strict(c.negative_rules);
    // A strict rule for x against a defeasible one for ~x is dropped here. Strict rules on both
    // sides pass on, and the settled test below then keeps them as a conflict.
    if (pos_strict != neg_strict) continue;  // the strict side wins

    // Stays true when either side has no rules, since no pair is compared; the settled test
    // therefore also asks that both sides hold rules.
    bool all_ordered = true;
    for (const SourcedRule* p : c.positive_rules) {
      for (const SourcedRule* n : c.negative_rules) {
        if (theory.is_superior(p->label, n->label)) {
          c.existing_superiorities.emplace_back(p->label, n->label);
        } else if (theory.is_superior(n->label, p->label)) {
          c.existing_superiorities.emplace_back(n->label, p->label);
        } else {
          // The loop goes on after an unordered pair so that the other orderings are still
          // recorded. With p1 above n1 and p2 unordered against n1, the conflict is reported and
          // lists the pair (p1, n1).
          all_ordered = false;
        }
      }
    }
    // A defeasible rule for x against a bare fact ~x is never settled by this test, because one
    // side has no rules to order.
    bool settled = !pos_strict && !c.positive_rules.empty() && !c.negative_rules.empty() && all_ordered;
    if (settled) continue;
    out.push_back(std::move(c));
  }
  return out;
}

namespace {

// Copies the rule into strings, with the body literals in their order in the rule.
CompetingRule competing(const SourcedRule& r) {
  CompetingRule c{
      r.label,      std::string(strength_name(r.rule_type)), r.head.to_string(), {}, r.source_page, r.source_file,
      r.source_line};
  for (const auto& b : r.body) c.body.push_back(b.to_string());
  return c;
}

// A fact has neither label nor body, so both are left empty.
CompetingRule competing(const SourcedFact& f) {
  return {"", "Fact", f.literal.to_string(), {}, f.source_page, f.source_file, f.source_line};
}

std::vector<const SourcedRule*> of_strength(const std::vector<const SourcedRule*>& rules, RuleStrength s) {
  std::vector<const SourcedRule*> out;
  for (const SourcedRule* r : rules)
    if (r->rule_type == s) out.push_back(r);
  return out;
}

// Builds the edits from the strength of the rules on each side. Strict rules enter none of the
// four lists, so two strict rules with nothing else on either side give no suggestions.
std::vector<std::string> suggestions_for(const LiteralConflict& c, const Theory& theory) {
  const std::string& a = c.atom;
  const auto pd = of_strength(c.positive_rules, RuleStrength::Defeasible);
  const auto nd = of_strength(c.negative_rules, RuleStrength::Defeasible);
  const auto pf = of_strength(c.positive_rules, RuleStrength::Defeater);
  const auto nf = of_strength(c.negative_rules, RuleStrength::Defeater);
  std::vector<std::string> out;
  // Two positive and one negative defeasible rule, with no ordering between them, give four
  // preference lines, two for each pair, and then three conversion lines, one for each rule.
  if (!pd.empty() && !nd.empty()) {
    for (const SourcedRule* p : pd) {
      for (const SourcedRule* n : nd) {
        // A pair already ordered needs no preference; the reverse one
        // would only make the superiority circular.
        if (theory.is_superior(p->label, n->label) || theory.is_superior(n->label, p->label)) continue;
        out.push_back(fmt::format("Add (prefer {} {}) to make '{}' prevail", p->label, n->label, a));
        out.push_back(fmt::format("Add (prefer {} {}) to make '~{}' prevail", n->label, p->label, a));
      }
    }
    // Outside the pair loop, so a rule that takes part in several pairs is named once.
    for (const SourcedRule* n : nd)
      out.push_back(fmt::format("Convert '{}' to a defeater (except) to block without proving ~{}", n->label, a));
    for (const SourcedRule* p : pd)
      out.push_back(fmt::format("Convert '{}' to a defeater (except) to block without proving {}", p->label, a));
  }
  // Defeaters headed ~A matter to a defeasible rule for A, so they are mentioned only when there
  // is one.
  if (!pd.empty()) {
    for (const SourcedRule* d : nf) {
      out.push_back(fmt::format("Remove defeater '{}' if '~{}' should no longer block '{}'", d->label, a, a));
      out.push_back(fmt::format("Add a strict rule (always) for '{}' to override defeater '{}'", a, d->label));
    }
  }
  if (!nd.empty()) {
    for (const SourcedRule* d : pf) {
      out.push_back(fmt::format("Remove defeater '{}' if '{}' should no longer block '~{}'", d->label, a, a));
      out.push_back(fmt::format("Add a strict rule (always) for '~{}' to override defeater '{}'", a, d->label));
    }
  }
  // Offered only where a rule faces an opposing fact; facts on both sides without rules bring no
  // suggestion.
  if (!c.positive_rules.empty() && !c.negative_facts.empty())
    out.push_back(fmt::format("Remove the fact '~{}' if it is no longer applicable", a));
  if (!c.negative_rules.empty() && !c.positive_facts.empty())
    out.push_back(fmt::format("Remove the fact '{}' if it is no longer applicable", a));
  return out;
}

// The record owns copies of its texts and no longer depends on the pointers in the conflict. Its
// resolved flag keeps the default false, since the records are made from unresolved conflicts.
RuleConflict conflict_record(const LiteralConflict& c, const Theory& theory, bool suggest) {
  RuleConflict r;
  r.literal = c.atom;
  r.positive_literal = c.atom;
  r.negative_literal = "~" + c.atom;
  for (const SourcedRule* x : c.positive_rules) r.competing_rules.push_back(competing(*x));
  for (const SourcedRule* x : c.negative_rules) r.competing_rules.push_back(competing(*x));
  for (const auto* f : c.positive_facts) r.competing_rules.push_back(competing(*f));
  for (const auto* f : c.negative_facts) r.competing_rules.push_back(competing(*f));
  r.existing_superiorities = superiority_rows(c.existing_superiorities);
  if (suggest) r.suggestions = suggestions_for(c, theory);
  return r;
}

}  // namespace

// Keeps the order of the search, sorted by atom.
std::vector<RuleConflict> conflict_reports(const VaultReasoning& reasoning, bool suggest) {
  std::vector<RuleConflict> out;
  for (const auto& c : unresolved_conflicts(reasoning)) out.push_back(conflict_record(c, reasoning.theory, suggest));
  return out;
}

}  // namespace skav::reason
