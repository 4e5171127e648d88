// `reason why-not LITERAL`: every rule that could conclude a literal that
// is not provable, with what blocks each one, and where the literal is
// asserted as a fact.
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/output.hpp"
#include "main/commands/common.hpp"
#include "main/commands/reason_common.hpp"
#include "main/commands/reason_handlers.hpp"
#include "main/commands/reason_require.hpp"

namespace skav::main {

namespace {

using reason::RuleStrength;
using reason::SourcedFact;
using reason::SourcedRule;

struct SourceLocation {
  std::string page;
  std::string path;
  std::uint32_t line = 0;
  std::optional<std::string> rule_label;
};
constexpr auto json_shape(json::Of<SourceLocation>) {
  using L = SourceLocation;
  return json::record<L>("SourceLocation", json::field("page", &L::page), json::field("path", &L::path),
                         json::field("line", &L::line), json::field("rule_label", &L::rule_label));
}

struct Blocker {
  std::string blocker_type;
  std::string literal;
  std::string explanation;
  std::vector<SourceLocation> sources;
};
constexpr auto json_shape(json::Of<Blocker>) {
  using B = Blocker;
  return json::record<B>("Blocker", json::field("blocker_type", &B::blocker_type),
                         json::field("literal", &B::literal), json::field("explanation", &B::explanation),
                         json::field("sources", &B::sources));
}

struct CandidateRule {
  std::string rule_label;
  std::string rule_type;
  std::string rule_text;
  SourceLocation source;
  std::vector<Blocker> blockers;
};
constexpr auto json_shape(json::Of<CandidateRule>) {
  using C = CandidateRule;
  return json::record<C>("CandidateRule", json::field("rule_label", &C::rule_label),
                         json::field("rule_type", &C::rule_type), json::field("rule_text", &C::rule_text),
                         json::field("source", &C::source), json::field("blockers", &C::blockers));
}

struct WhyNotOutput {
  std::string literal;
  std::string conclusion;
  std::vector<CandidateRule> candidate_rules;
  bool is_fact = false;
  std::vector<SourceLocation> fact_sources;
  std::optional<SnapshotRecord> snapshot;
};
constexpr auto json_shape(json::Of<WhyNotOutput>) {
  using W = WhyNotOutput;
  return json::record<W>("WhyNotOutput", json::field("literal", &W::literal),
                         json::field("conclusion", &W::conclusion), json::field("candidate_rules", &W::candidate_rules),
                         json::field("is_fact", &W::is_fact), json::field("fact_sources", &W::fact_sources),
                         json::field("snapshot", &W::snapshot).omit_if_none());
}

struct ProvableReport {
  std::string error;
  std::string literal;
  std::string hint;
};
constexpr auto json_shape(json::Of<ProvableReport>) {
  using P = ProvableReport;
  return json::record<P>("ProvableReport", json::field("error", &P::error), json::field("literal", &P::literal),
                         json::field("hint", &P::hint));
}

SourceLocation location_of(const SourcedRule& r) { return {r.source_page, r.source_file, r.source_line, r.label}; }
SourceLocation location_of(const SourcedFact& f) { return {f.source_page, f.source_file, f.source_line, std::nullopt}; }

bool body_provable(const SourcedRule& r, const std::unordered_set<std::string>& provable) {
  for (const auto& b : r.body)
    if (!provable.count(b.to_string())) return false;
  return true;
}

// The rules (ground instances included) and facts of the vault by displayed
// head, so that the work per candidate is proportional to what it reports.
struct SourcesByHead {
  std::unordered_map<std::string, std::vector<const SourcedRule*>> rules;
  std::unordered_map<std::string, std::vector<const SourcedFact*>> facts;

  SourcesByHead(const reason::VaultReasoning& vr, const std::vector<SourcedRule>& matchable) {
    for (const auto& r : matchable) rules[r.head.to_string()].push_back(&r);
    for (const auto& f : vr.facts) facts[f.literal.to_string()].push_back(&f);
  }
  template <class M>
  static const typename M::mapped_type& of(const M& m, const std::string& head) {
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

std::vector<Blocker> blockers_of(const SourcedRule& x, const std::string& complement, const reason::VaultReasoning& vr,
                                 const SourcesByHead& sources, const Opponents& opponents,
                                 const std::unordered_set<std::string>& provable) {
  std::vector<Blocker> out;
  for (const auto& b : x.body) {
    std::string text = b.to_string();
    if (provable.count(text)) continue;
    Blocker blk{"failed_body", text, "Missing precondition: this body literal is not provable", {}};
    for (const SourcedRule* r : SourcesByHead::of(sources.rules, text)) blk.sources.push_back(location_of(*r));
    for (const SourcedFact* f : SourcesByHead::of(sources.facts, text)) blk.sources.push_back(location_of(*f));
    out.push_back(std::move(blk));
  }
  for (const SourcedRule* d : opponents.defeaters)
    out.push_back({"defeated", complement,
                   fmt::format("Blocked by defeater '{}': all its preconditions are met", d->label), {location_of(*d)}});
  for (const SourcedRule* s : opponents.others) {
    if (!vr.theory.is_superior(s->label, x.label)) continue;
    out.push_back({"defeated", complement,
                   fmt::format("Defeated by superior rule '{}' which proves '{}'", s->label, complement),
                   {location_of(*s)}});
  }
  return out;
}

std::string table_text(const WhyNotOutput& w) {
  std::string out = fmt::format("Why not '{}'?  (conclusion: {})\n\n", w.literal, w.conclusion);
  if (w.is_fact) {
    out += fmt::format("  '{}' is asserted as a fact in:\n", w.literal);
    for (const auto& f : w.fact_sources) out += fmt::format("    [[{}]]:{} ({})\n", f.page, f.line, f.path);
    out += "\n";
  }
  if (w.candidate_rules.empty()) {
    out += fmt::format("  No rules have '{}' as their head.\n", w.literal);
    out += "  To make it provable, add a rule or fact asserting it.\n";
    return out;
  }
  out += fmt::format("  {} rule(s) could prove '{}':\n\n", w.candidate_rules.size(), w.literal);
  for (const auto& c : w.candidate_rules) {
    out += fmt::format("  Rule '{}' [{}]  ([[{}]]:{})\n", c.rule_label, c.rule_type, c.source.page, c.source.line);
    out += fmt::format("    {}\n", c.rule_text);
    if (c.blockers.empty()) out += "    No blockers found (body satisfied, no defeaters).\n";
    for (const auto& b : c.blockers) {
      if (b.blocker_type == "failed_body") {
        out += fmt::format("    MISSING: '{}'\n", b.literal);
        if (b.sources.empty()) {
          out += "      Not asserted by any document in the vault.\n";
          continue;
        }
        out += "      Would need to be asserted by:\n";
        for (const auto& s : b.sources) {
          if (s.rule_label)
            out += fmt::format("        [[{}]]:{} (rule '{}')\n", s.page, s.line, *s.rule_label);
          else
            out += fmt::format("        [[{}]]:{} ({})\n", s.page, s.line, s.path);
        }
      } else {
        out += fmt::format("    DEFEATED: {}\n", b.explanation);
        for (const auto& s : b.sources)
          if (s.rule_label) out += fmt::format("      by '{}' at [[{}]]:{}\n", *s.rule_label, s.page, s.line);
      }
    }
    out += "\n";
  }
  return out;
}

}  // namespace

Status cmd_reason_why_not(const GlobalOptions& cli, OutputMode mode, const cmd::reason::WhyNot& args) {
  auto vault = load_and_reason(cli);
  if (!vault) return tl::unexpected(std::move(vault.error()));
  const LoadedVault& loaded = vault->loaded;
  const TheoryBuild& build = vault->build;
  const reason::VaultReasoning& vr = build.reasoning;
  const std::string& literal = args.literal;

  auto rules = matchable_rules(vr);
  if (!rules) return tl::unexpected(std::move(rules.error()));
  HeadTexts heads = head_texts(vr, *rules);
  if (!heads.contains(literal)) {
    auto suggestions = suggest_similar(literal, heads.ordered);
    std::string message =
        suggestions.empty()
            ? fmt::format("Literal '{}' not found in theory", literal)
            : fmt::format("Literal '{}' not found in theory. Did you mean: {}?", literal,
                          fmt::join(suggestions, ", "));
    return fail(literal_unknown(mode, message, literal, suggestions));
  }
  const std::unordered_set<std::string> provable = provable_texts(vr);
  if (provable.count(literal)) {
    std::string message = fmt::format("Literal '{}' IS provable. Use 'skav reason explain {}' instead.", literal, literal);
    if (mode == OutputMode::Json) {
      (void)print_json_result(ProvableReport{message, literal, fmt::format("skav reason explain {}", literal)});
    } else {
      write_stderr(message + "\n");
    }
    return fail(Error::reported(ErrorKind::Conflict));
  }

  const std::string complement = literal.rfind('~', 0) == 0 ? literal.substr(1) : "~" + literal;
  WhyNotOutput out;
  out.literal = literal;
  out.conclusion = "none";
  for (const auto& c : vr.conclusions) {
    if (c.literal == literal) {
      out.conclusion = std::string(reason::conclusion_code(c.conclusion_type));
      break;
    }
  }
  const SourcesByHead sources(vr, *rules);
  Opponents opponents;
  for (const SourcedRule* r : SourcesByHead::of(sources.rules, complement)) {
    if (!body_provable(*r, provable)) continue;
    (r->rule_type == RuleStrength::Defeater ? opponents.defeaters : opponents.others).push_back(r);
  }
  for (const SourcedRule* x : SourcesByHead::of(sources.rules, literal))
    out.candidate_rules.push_back({x->label, std::string(reason::strength_name(x->rule_type)), rule_text(*x),
                                   location_of(*x), blockers_of(*x, complement, vr, sources, opponents, provable)});
  for (const SourcedFact* f : SourcesByHead::of(sources.facts, literal)) out.fact_sources.push_back(location_of(*f));
  out.is_fact = !out.fact_sources.empty();
  out.snapshot = loaded.snapshot;

  if (mode == OutputMode::Json) return print_json_result(out);
  write_stdout(table_text(out));
  return {};
}

}  // namespace skav::main
