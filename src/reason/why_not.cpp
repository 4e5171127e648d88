/*
 * Explains why a literal cannot be concluded from a vault's rules and facts. why_not turns away a
 * literal that heads nothing and one that is provable, indexes rules and facts by displayed head,
 * gathers what argues for the complement, and has blockers_of list what stops each rule for the
 * literal. Literals are compared by display text throughout, so index keys, body literals and the
 * provable set must be spelled alike. The index and the opponents hold plain pointers into the
 * rules and the vault, while the result owns its strings.
 */
#include "reason/why_not.hpp"

#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "reason/matching.hpp"
#include "reason/rows.hpp"
#include "reason/suggest.hpp"

namespace skav::reason {

namespace {

SourceLocation location_of(const SourcedRule& r) { return {r.source_page, r.source_file, r.source_line, r.label}; }
SourceLocation location_of(const SourcedFact& f) { return {f.source_page, f.source_file, f.source_line, std::nullopt}; }

// The rules (ground instances included) and facts of the vault by displayed
// head, so that the work per candidate is proportional to what it reports.
struct SourcesByHead {
  std::unordered_map<std::string, std::vector<const SourcedRule*>> rules;
  std::unordered_map<std::string, std::vector<const SourcedFact*>> facts;

  // Stores the addresses of elements, so `matchable` and `vr.facts` must outlive the index and
  // must not grow or be reordered while it is in use.
  SourcesByHead(const VaultReasoning& vr, const std::vector<SourcedRule>& matchable) {
    for (const auto& r : matchable) rules[r.head.to_string()].push_back(&r);
    for (const auto& f : vr.facts) facts[f.literal.to_string()].push_back(&f);
  }
  template <class M>
  static const typename M::mapped_type& of(const M& m, const std::string& head) {
    // Shared empty list for a head without entries, so callers can loop over the result without a
    // check and the returned reference stays valid.
    static const typename M::mapped_type none;
    auto it = m.find(head);
    return it == m.end() ? none : it->second;
  }
};

// What can beat a rule for the literal: the defeaters of the complement
// whose bodies hold, and the other rules of the complement whose bodies
// hold (beating only the rules they are declared superior to).
struct Opponents {
  std::vector<const SourcedRule*> defeaters;
  std::vector<const SourcedRule*> others;
};

// Blockers come in a fixed order: unprovable body literals, then defeaters, then superior rules. A
// rule can have several, since the search does not stop at the first.
std::vector<Blocker> blockers_of(const SourcedRule& x, const std::string& complement, const VaultReasoning& vr,
                                 const SourcesByHead& sources, const Opponents& opponents,
                                 const std::unordered_set<std::string>& provable) {
  std::vector<Blocker> out;
  for (const auto& b : x.body) {
    std::string text = b.to_string();
    if (provable.count(text)) continue;
    Blocker blk{"failed_body", text, "Missing precondition: this body literal is not provable", {}};
    // The sources show where the missing literal could have come from; they stay empty when no
    // rule or fact has it as head.
    for (const SourcedRule* r : SourcesByHead::of(sources.rules, text)) blk.sources.push_back(location_of(*r));
    for (const SourcedFact* f : SourcesByHead::of(sources.facts, text)) blk.sources.push_back(location_of(*f));
    out.push_back(std::move(blk));
  }
  for (const SourcedRule* d : opponents.defeaters)
    out.push_back({"defeated",
                   complement,
                   fmt::format("Blocked by defeater '{}': all its preconditions are met", d->label),
                   {location_of(*d)}});
  for (const SourcedRule* s : opponents.others) {
    // Superiority is declared between labels and in one direction, so an opposing rule that is not
    // superior to x adds no blocker here.
    if (!vr.theory.is_superior(s->label, x.label)) continue;
    out.push_back({"defeated",
                   complement,
                   fmt::format("Defeated by superior rule '{}' which proves '{}'", s->label, complement),
                   {location_of(*s)}});
  }
  return out;
}

}  // namespace

AnalysisResult<WhyNot> why_not(const VaultReasoning& vr, const std::string& literal) {
  auto rules = matchable_rules(vr);
  if (!rules) return fail(std::move(rules.error()));
  HeadTexts heads = head_texts(vr, *rules);
  // This check must precede the provability check and the index lookups, since an unknown literal
  // would otherwise yield an empty answer instead of suggestions.
  if (!heads.contains(literal)) {
    auto suggestions = suggest_similar(literal, heads.ordered);
    std::string message = suggestions.empty() ? fmt::format("Literal '{}' not found in theory", literal)
                                              : fmt::format("Literal '{}' not found in theory. Did you mean: {}?",
                                                            literal, fmt::join(suggestions, ", "));
    return refuse(unknown_literal(std::move(message), std::move(suggestions)));
  }
  const std::unordered_set<std::string> provable = provable_texts(vr);
  if (provable.count(literal))
    return fail(Error::problem(
        ErrorKind::Conflict,
        fmt::format("Literal '{}' IS provable. Use 'skav reason explain {}' instead.", literal, literal)));

  // Negation is a leading "~" in the display text: "~flies" gives "flies", and "flies" gives
  // "~flies".
  const std::string complement = literal.rfind('~', 0) == 0 ? literal.substr(1) : "~" + literal;
  WhyNot out;
  out.literal = literal;
  out.conclusion = "none";
  for (const auto& c : vr.conclusions) {
    if (c.literal == literal) {
      out.conclusion = std::string(conclusion_code(c.conclusion_type));
      break;
    }
  }
  const SourcesByHead sources(vr, *rules);
  Opponents opponents;
  // Collected once for all candidates, because which opponents have a provable body does not
  // depend on the candidate; superiority does, and is tested in blockers_of.
  for (const SourcedRule* r : SourcesByHead::of(sources.rules, complement)) {
    if (first_literal_not_in(r->body, provable)) continue;  // its body does not hold
    (r->rule_type == RuleStrength::Defeater ? opponents.defeaters : opponents.others).push_back(r);
  }
  for (const SourcedRule* x : SourcesByHead::of(sources.rules, literal))
    out.candidate_rules.push_back({x->label, std::string(strength_name(x->rule_type)), rule_text(*x), location_of(*x),
                                   blockers_of(*x, complement, vr, sources, opponents, provable)});
  for (const SourcedFact* f : SourcesByHead::of(sources.facts, literal)) out.fact_sources.push_back(location_of(*f));
  out.is_fact = !out.fact_sources.empty();
  return out;
}

}  // namespace skav::reason
