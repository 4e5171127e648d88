#include "reason/conflicts.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>

namespace skav::reason {

namespace {

bool has_strict(const std::vector<const SourcedRule*>& rules) {
  return std::any_of(rules.begin(), rules.end(),
                     [](const SourcedRule* r) { return r->rule_type == RuleStrength::Strict; });
}

}  // namespace

std::vector<LiteralConflict> unresolved_conflicts(const VaultReasoning& reasoning) {
  // Ordered maps: the atoms come out sorted, and each is visited once.
  std::map<std::string, std::vector<const SourcedRule*>, std::less<>> rules_by_head;
  std::map<std::string, std::vector<const SourcedFact*>, std::less<>> facts_by_head;
  for (const SourcedRule& r : reasoning.rules) rules_by_head[r.head.to_string()].push_back(&r);
  for (const SourcedFact& f : reasoning.facts) facts_by_head[f.literal.to_string()].push_back(&f);

  std::set<std::string, std::less<>> atoms;
  auto add_atom = [&](std::string_view head) {
    if (!head.empty() && head.front() == '~') head.remove_prefix(1);
    atoms.emplace(head);
  };
  for (const auto& [head, _] : rules_by_head) add_atom(head);
  for (const auto& [head, _] : facts_by_head) add_atom(head);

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
    if (pos_strict != neg_strict) continue;  // the strict side wins

    bool all_ordered = true;
    for (const SourcedRule* p : c.positive_rules) {
      for (const SourcedRule* n : c.negative_rules) {
        if (theory.is_superior(p->label, n->label)) {
          c.existing_superiorities.emplace_back(p->label, n->label);
        } else if (theory.is_superior(n->label, p->label)) {
          c.existing_superiorities.emplace_back(n->label, p->label);
        } else {
          all_ordered = false;
        }
      }
    }
    bool settled = !pos_strict && !c.positive_rules.empty() && !c.negative_rules.empty() && all_ordered;
    if (settled) continue;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace skav::reason
