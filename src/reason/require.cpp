/*
 * Answers which facts a goal lacks, in stages that end early when they can. The set of provable
 * texts, widened by any assumed facts, is tested against the goal first; then the goal must be a
 * known head; only then is each rule concluding it turned into a solution. Literals are compared
 * by display text throughout, so the sets, the head index and the goal must all use the same
 * spelling.
 */
#include "reason/require.hpp"

#include <algorithm>
#include <deque>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "reason/matching.hpp"
#include "reason/rows.hpp"
#include "reason/suggest.hpp"
#include "torvane/parser/parse.hpp"

namespace skav::reason {

namespace {

std::string joined(const std::vector<std::string>& items) { return fmt::format("{}", fmt::join(items, ", ")); }

// Fills only what comes from the rule itself; the caller adds either the required facts or the
// note.
RequireSolution solution_via(const SourcedRule& x) {
  RequireSolution s;
  s.via_rule = x.label;
  s.rule_text = rule_text(x);
  s.source_page = x.source_page;
  s.source_file = x.source_file;
  s.source_line = x.source_line;
  return s;
}

// The facts missing below one candidate rule. Every literal is expanded at
// most once, through the first rule that concludes it, so the walk ends
// after at most one visit per rule of the theory.
std::vector<RequiredFact> required_below(const SourcedRule& x, const std::vector<std::string>& missing,
                                         const std::vector<SourcedRule>& rules,
                                         const std::unordered_map<std::string, std::size_t>& first_rule_by_head,
                                         const std::unordered_set<std::string>& provable) {
  // Carries the rule and page that asked for the literal, so that a fact found several steps down
  // names its immediate user and not the candidate rule at the top.
  struct Item {
    std::string literal, rule, page;
  };
  // First in, first out gives the breadth-first order. Say r1 needs a and b, r2 derives a from c,
  // and nothing concludes b or c. The queue goes from a, b to b, c, and the result is b needed by
  // r1, then c needed by r2.
  std::deque<Item> queue;
  for (const auto& m : missing) queue.push_back({m, x.label, x.source_page});
  std::unordered_set<std::string> visited;
  std::vector<RequiredFact> out;
  while (!queue.empty()) {
    Item item = std::move(queue.front());
    queue.pop_front();
    // The test is repeated on removal because two rules may queue the same literal before either
    // copy is visited. The first copy decides which rule and page are named.
    if (visited.count(item.literal) || provable.count(item.literal)) continue;
    visited.insert(item.literal);
    auto it = first_rule_by_head.find(item.literal);
    if (it == first_rule_by_head.end()) {
      out.push_back({item.literal, fmt::format("No rules can derive '{}'; must be asserted as a fact", item.literal),
                     item.rule, item.page});
      continue;
    }
    const SourcedRule& y = rules[it->second];
    std::vector<std::string> open;
    for (const auto& b : y.body) {
      std::string text = b.to_string();
      // Leaving out visited literals keeps rules that depend on each other from feeding the queue
      // forever.
      if (!provable.count(text) && !visited.count(text)) open.push_back(std::move(text));
    }
    if (open.empty()) {
      out.push_back({item.literal,
                     fmt::format("Rule '{}' has all body literals, but '{}' is still not provable (may be defeated); "
                                 "asserting as fact would force it",
                                 y.label, item.literal),
                     item.rule, item.page});
      continue;
    }
    for (auto& b : open) queue.push_back({std::move(b), y.label, y.source_page});
  }
  return out;
}

}  // namespace

AnalysisResult<Requirements> requirements(const VaultReasoning& vr, const RequireQuery& query) {
  const std::string& goal = query.literal;
  Requirements out;
  out.literal = goal;
  std::unordered_set<std::string> provable = provable_texts(vr);
  if (query.assume) {
    auto assumed = torvane::parser::parse(*query.assume);
    if (!assumed) return fail(input_error(fmt::format("--assume TVL parse error: {}", assumed.error().display())));
    // Guards the reported list against a fact written twice. The insert copies the text, so it can
    // still be moved into the list afterwards.
    std::unordered_set<std::string> seen;
    for (const auto& rule : assumed->rules()) {
      if (rule.kind != torvane::core::RuleKind::Fact) continue;
      if (std::string text = rule.head().to_string(); seen.insert(text).second) out.assumed.push_back(std::move(text));
    }
    // Assumed facts are added as texts and nothing is derived from them. If r1 derives b from a,
    // and a is assumed, b itself does not join the set; r1 is then listed for goal b with no
    // required facts.
    provable = fact_head_texts(*assumed, std::move(provable));
  }

  if (provable.count(goal)) {
    out.status = "already_provable";
    out.message = fmt::format("Literal '{}' is already provable. No additional facts needed.", goal);
    return out;
  }
  auto rules = matchable_rules(vr);
  if (!rules) return fail(std::move(rules.error()));
  HeadTexts heads = head_texts(vr, *rules);
  // This test must follow the provable one: a goal that holds as a plain fact may have no rule,
  // and would otherwise be refused.
  if (!heads.contains(goal)) {
    auto suggestions = suggest_similar(goal, heads.ordered);
    std::string message =
        suggestions.empty()
            ? fmt::format("No rules found with '{}' as head \u2014 cannot determine requirements", goal)
            : fmt::format("No rules found with '{}' as head. Did you mean: {}?", goal, joined(suggestions));
    return refuse(unknown_literal(std::move(message), std::move(suggestions)));
  }
  // emplace leaves an existing key alone, so if rules 2 and 5 both conclude p, p maps to 2. The
  // values are positions in *rules, which must not be reordered while the map is in use.
  std::unordered_map<std::string, std::size_t> first_rule_by_head;
  for (std::size_t i = 0; i < rules->size(); ++i) first_rule_by_head.emplace((*rules)[i].head.to_string(), i);

  // Unlike the walk below a rule, which follows one rule per literal, this loop offers each rule
  // that concludes the goal as its own solution.
  for (const auto& x : *rules) {
    if (x.head.to_string() != goal) continue;
    std::vector<std::string> missing;
    for (const auto& b : x.body)
      if (std::string text = b.to_string(); !provable.count(text)) missing.push_back(std::move(text));
    RequireSolution s = solution_via(x);
    // The goal is known to be unprovable here, so a rule whose body is complete has no fact to ask
    // for and gets a note instead. An empty body also ends up here.
    if (missing.empty()) {
      s.note = "All body literals are satisfied, but conclusion may be blocked by a defeater or superior rule.";
      out.solutions.push_back(std::move(s));
      continue;
    }
    s.required_facts = required_below(x, missing, *rules, first_rule_by_head, provable);
    out.solutions.push_back(std::move(s));
    if (out.solutions.size() >= query.max_solutions) break;
  }
  // Solutions with nothing to assert come first, and the stable sort keeps equal counts in rule
  // order.
  std::stable_sort(out.solutions.begin(), out.solutions.end(),
                   [](const auto& a, const auto& b) { return a.required_facts.size() < b.required_facts.size(); });
  // Rules with a complete body skip the bound check in the loop, so the list can outgrow the
  // bound: three such rules under a bound of 2 give three entries, cut to two here.
  if (out.solutions.size() > query.max_solutions) out.solutions.resize(query.max_solutions);
  out.status = "requirements_found";
  return out;
}

}  // namespace skav::reason
