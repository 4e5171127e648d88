/*
 * Explains a refusal by rereading a finished evaluation, without reasoning again. The proved
 * conclusions become a set of literal texts, rule heads are turned into text once, and each rule
 * whose head equals the asked permission gets a row of blockers. Literals are matched by exact
 * text throughout. The two tag functions stand apart: one turns a proof status into a number, the
 * other that number into its short text.
 */
#include "acl/why_not.hpp"

#include <unordered_set>

namespace skav::acl {

namespace {

// An empty body counts as proved, so a rule without conditions blocks whenever its head is the
// negated target.
template <class L>
bool all_proved(const std::vector<L>& body, const std::unordered_set<std::string>& proved) {
  for (const L& l : body)
    if (!proved.count(l.to_string())) return false;
  return true;
}

}  // namespace

std::vector<WhyNotEntry> acl_why_not(std::string_view user, std::string_view page, Permission permission,
                                     const AclEvaluation& evaluation) {
  // The spelling must equal what to_string() gives for a rule head, down to the single space after
  // the comma; otherwise no rule matches and the result is empty.
  const std::string target = std::string(permission == Permission::read ? "can-read(" : "can-edit(") +
                             tvl_symbol_text(user) + ", " + tvl_symbol_text(page) + ")";
  const std::string negated = "~" + target;
  const reason::VaultReasoning& r = evaluation.reasoning;

  std::unordered_set<std::string> proved;
  for (const reason::SourcedConclusion& c : r.conclusions)
    if (c.conclusion_type == ConclusionType::DefinitelyProvable ||
        c.conclusion_type == ConclusionType::DefeasiblyProvable)
      proved.insert(c.literal);

  // Runs parallel to r.rules, heads[j] belonging to rule j, so the nested loops below compare
  // ready text.
  std::vector<std::string> heads;
  heads.reserve(r.rules.size());
  for (const reason::SourcedRule& rule : r.rules) heads.push_back(rule.head.to_string());
  const auto& superiorities = r.theory.superiorities();

  std::vector<WhyNotEntry> out;
  for (std::size_t i = 0; i < r.rules.size(); ++i) {
    if (heads[i] != target) continue;
    const reason::SourcedRule& candidate = r.rules[i];
    WhyNotEntry row{candidate.label, std::string(reason::strength_name(candidate.rule_type)), {}};
    for (const auto& l : candidate.body) {
      std::string text = l.to_string();
      if (!proved.count(text)) row.blockers.push_back(Blocker{"failed_body", text, "precondition not provable"});
    }
    // Superiorities are not consulted here: a defeater whose body held is listed even if the
    // candidate is ranked above it.
    for (std::size_t j = 0; j < r.rules.size(); ++j) {
      const reason::SourcedRule& d = r.rules[j];
      if (d.rule_type != reason::RuleStrength::Defeater || heads[j] != negated) continue;
      if (all_proved(d.body, proved))
        row.blockers.push_back(Blocker{"defeated", negated, "blocked by defeater '" + d.label + "'"});
    }
    // Only a directly stated pair counts: with a > b and b > c, rule a is not reported against c.
    // An opposing rule without such a pair adds nothing, so a row may end with no blockers.
    if (!superiorities.empty()) {
      for (std::size_t j = 0; j < r.rules.size(); ++j) {
        const reason::SourcedRule& s = r.rules[j];
        if (s.rule_type == reason::RuleStrength::Defeater || heads[j] != negated) continue;
        bool superior = false;
        for (const auto& [sup, inf] : superiorities)
          if (sup == s.label && inf == candidate.label) {
            superior = true;
            break;
          }
        if (superior && all_proved(s.body, proved))
          row.blockers.push_back(Blocker{"defeated", negated, "defeated by superior rule '" + s.label + "'"});
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

int proof_tag_value(ConclusionType t) {
  switch (t) {
    case ConclusionType::DefinitelyProvable: return 0;
    case ConclusionType::DefeasiblyProvable: return 1;
    case ConclusionType::DefinitelyNotProvable: return 2;
    case ConclusionType::DefeasiblyNotProvable: return 3;
  }
  // Reached only by a value outside the four enumerators, which then reads as -d.
  return 3;
}

std::string_view proof_tag_text(int value) {
  switch (value) {
    case 0: return "+D";
    case 1: return "+d";
    case 2: return "-D";
    case 3: return "-d";
    default: return "";
  }
}

}  // namespace skav::acl
