/*
 * Derives the lookup sets from a finished reasoning result. Ground instances come from the theory
 * that explain_theory returns, each tied back to its vault rule by source label. The rule list
 * holds the written rules first and the instances after them, and the second head_texts overload
 * depends on that layout.
 */
#include "reason/matching.hpp"

#include <string_view>
#include <unordered_map>
#include <utility>

#include "reason/proof_tree.hpp"

namespace skav::reason {

std::unordered_set<std::string> provable_texts(const VaultReasoning& reasoning) {
  std::unordered_set<std::string> out;
  for (const auto& c : reasoning.conclusions)
    if (c.conclusion_type == ConclusionType::DefinitelyProvable ||
        c.conclusion_type == ConclusionType::DefeasiblyProvable)
      out.insert(c.literal);
  return out;
}

HeadTexts head_texts(const VaultReasoning& reasoning) {
  HeadTexts h;
  for (const auto& rule : reasoning.theory.rules()) {
    std::string text = rule.head().to_string();
    // The set decides whether a head is new; it takes a copy, so the text can still be moved into
    // the ordered list.
    if (h.set.insert(text).second) h.ordered.push_back(std::move(text));
  }
  return h;
}

Result<std::vector<SourcedRule>> matchable_rules(const VaultReasoning& reasoning) {
  std::vector<SourcedRule> out = reasoning.rules;
  auto over = explain_theory(reasoning);
  if (!over) return fail(std::move(over.error()));
  if (!over->ground) return out;
  // The keys view labels in the vault's own rules, not in the copy being extended, whose growth
  // could move the strings and leave the views dangling.
  std::unordered_map<std::string_view, std::size_t> by_label;
  for (std::size_t i = 0; i < reasoning.rules.size(); ++i) by_label.emplace(reasoning.rules[i].label, i);
  for (const auto& r : over->ground->rules()) {
    // Only a rule carrying a source label is treated as an instance; the rest are skipped.
    if (!r.source_label()) continue;
    auto it = by_label.find(*r.source_label());
    if (it == by_label.end()) continue;
    out.push_back(as_instance(reasoning.rules[it->second], r));
  }
  return out;
}

SourcedRule as_instance(const SourcedRule& rule, const torvane::core::Rule& ground) {
  SourcedRule inst = rule;
  inst.head = ground.head();
  inst.body.clear();
  // Body elements that are not literals, such as arithmetic, are left out of the instance.
  for (const auto& e : ground.body)
    if (e.is_literal()) inst.body.push_back(e.literal());
  return inst;
}

HeadTexts head_texts(const VaultReasoning& reasoning, const std::vector<SourcedRule>& rules) {
  HeadTexts h = head_texts(reasoning);
  // Starts past the written rules: with 3 of them and 5 entries, only entries 3 and 4 are added.
  for (std::size_t i = reasoning.rules.size(); i < rules.size(); ++i) {
    std::string text = rules[i].head.to_string();
    if (h.set.insert(text).second) h.ordered.push_back(std::move(text));
  }
  return h;
}

}  // namespace skav::reason
