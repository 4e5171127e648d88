// `reason require LITERAL`: which facts would have to be asserted for the
// literal to become provable, found by a breadth-first walk backwards from
// each rule that concludes it.
#include "main/commands/reason_require.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/output.hpp"
#include "main/commands/common.hpp"
#include "main/commands/proof_tree.hpp"
#include "main/commands/reason_common.hpp"
#include "main/commands/reason_handlers.hpp"
#include "torvane/parser/parse.hpp"

namespace skav::main {

std::unordered_set<std::string> provable_texts(const reason::VaultReasoning& reasoning) {
  std::unordered_set<std::string> out;
  for (const auto& c : reasoning.conclusions)
    if (c.conclusion_type == reason::ConclusionType::DefinitelyProvable ||
        c.conclusion_type == reason::ConclusionType::DefeasiblyProvable)
      out.insert(c.literal);
  return out;
}

HeadTexts head_texts(const reason::VaultReasoning& reasoning) {
  HeadTexts h;
  for (const auto& rule : reasoning.theory.rules()) {
    std::string text = rule.head().to_string();
    if (h.set.insert(text).second) h.ordered.push_back(std::move(text));
  }
  return h;
}

Result<std::vector<reason::SourcedRule>> matchable_rules(const reason::VaultReasoning& reasoning) {
  std::vector<reason::SourcedRule> out = reasoning.rules;
  auto over = explain_theory(reasoning);
  if (!over) return fail(std::move(over.error()));
  if (!over->ground) return out;
  std::unordered_map<std::string_view, std::size_t> by_label;
  for (std::size_t i = 0; i < reasoning.rules.size(); ++i) by_label.emplace(reasoning.rules[i].label, i);
  for (const auto& r : over->ground->rules()) {
    if (!r.source_label()) continue;
    auto it = by_label.find(*r.source_label());
    if (it == by_label.end()) continue;
    reason::SourcedRule inst = reasoning.rules[it->second];
    inst.head = r.head();
    inst.body.clear();
    for (const auto& e : r.body)
      if (e.is_literal()) inst.body.push_back(e.literal());
    out.push_back(std::move(inst));
  }
  return out;
}

HeadTexts head_texts(const reason::VaultReasoning& reasoning, const std::vector<reason::SourcedRule>& rules) {
  HeadTexts h = head_texts(reasoning);
  for (std::size_t i = reasoning.rules.size(); i < rules.size(); ++i) {
    std::string text = rules[i].head.to_string();
    if (h.set.insert(text).second) h.ordered.push_back(std::move(text));
  }
  return h;
}

namespace {

struct UnknownLiteralReport {
  std::string error;
  std::string literal;
  std::vector<std::string> suggestions;
};
constexpr auto json_shape(json::Of<UnknownLiteralReport>) {
  using R = UnknownLiteralReport;
  return json::record<R>("UnknownLiteralReport", json::field("error", &R::error),
                         json::field("literal", &R::literal), json::field("suggestions", &R::suggestions));
}

}  // namespace

Error literal_unknown(OutputMode mode, const std::string& message, const std::string& literal,
                      const std::vector<std::string>& suggestions) {
  if (mode == OutputMode::Json) {
    (void)print_json_result(UnknownLiteralReport{message, literal, suggestions});
  } else {
    write_stderr(message + "\n");
  }
  return Error::reported(ErrorKind::NotFound);
}

Error input_error(std::string message) {
  std::string text = message + "\n";
  return Error::problem(ErrorKind::Failure, std::move(message), std::move(text));
}

namespace {

struct RequiredFact {
  std::string literal;
  std::string reason;
  std::string needed_by_rule;
  std::string needed_in_page;
};
constexpr auto json_shape(json::Of<RequiredFact>) {
  using F = RequiredFact;
  return json::record<F>("RequiredFact", json::field("literal", &F::literal), json::field("reason", &F::reason),
                         json::field("needed_by_rule", &F::needed_by_rule),
                         json::field("needed_in_page", &F::needed_in_page));
}

struct RequireSolution {
  std::vector<RequiredFact> required_facts;
  std::string via_rule;
  std::string rule_text;
  std::string source_page;
  std::string source_file;
  std::uint32_t source_line = 0;
  std::optional<std::string> note;
};
constexpr auto json_shape(json::Of<RequireSolution>) {
  using S = RequireSolution;
  return json::record<S>("RequireSolution", json::field("required_facts", &S::required_facts),
                         json::field("via_rule", &S::via_rule), json::field("rule_text", &S::rule_text),
                         json::field("source_page", &S::source_page), json::field("source_file", &S::source_file),
                         json::field("source_line", &S::source_line), json::field("note", &S::note).omit_if_none());
}

struct RequireOutput {
  std::string literal;
  std::string status;
  std::optional<std::string> message;
  std::vector<RequireSolution> solutions;
  std::vector<std::string> assumed;
  std::optional<SnapshotRecord> snapshot;
};
constexpr auto json_shape(json::Of<RequireOutput>) {
  using O = RequireOutput;
  return json::record<O>("RequireOutput", json::field("literal", &O::literal), json::field("status", &O::status),
                         json::field("message", &O::message).omit_if_none(),
                         json::field("solutions", &O::solutions), json::field("assumed", &O::assumed),
                         json::field("snapshot", &O::snapshot).omit_if_none());
}

std::string joined(const std::vector<std::string>& items) { return fmt::format("{}", fmt::join(items, ", ")); }

RequireSolution solution_via(const reason::SourcedRule& x) {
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
std::vector<RequiredFact> required_below(const reason::SourcedRule& x, const std::vector<std::string>& missing,
                                         const std::vector<reason::SourcedRule>& rules,
                                         const std::unordered_map<std::string, std::size_t>& first_rule_by_head,
                                         const std::unordered_set<std::string>& provable) {
  struct Item {
    std::string literal, rule, page;
  };
  std::deque<Item> queue;
  for (const auto& m : missing) queue.push_back({m, x.label, x.source_page});
  std::unordered_set<std::string> visited;
  std::vector<RequiredFact> out;
  while (!queue.empty()) {
    Item item = std::move(queue.front());
    queue.pop_front();
    if (visited.count(item.literal) || provable.count(item.literal)) continue;
    visited.insert(item.literal);
    auto it = first_rule_by_head.find(item.literal);
    if (it == first_rule_by_head.end()) {
      out.push_back({item.literal, fmt::format("No rules can derive '{}'; must be asserted as a fact", item.literal),
                     item.rule, item.page});
      continue;
    }
    const reason::SourcedRule& y = rules[it->second];
    std::vector<std::string> open;
    for (const auto& b : y.body) {
      std::string text = b.to_string();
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

std::string table_text(const RequireOutput& r) {
  std::string out;
  if (r.status == "already_provable") {
    out += *r.message + "\n";
    if (!r.assumed.empty()) out += fmt::format("  (with assumed facts: {})\n", joined(r.assumed));
    return out;
  }
  out += fmt::format("Requirements to prove '{}':\n", r.literal);
  if (!r.assumed.empty()) out += fmt::format("  Assumed facts: {}\n", joined(r.assumed));
  out += "\n";
  if (r.solutions.empty()) {
    out += "  No solution paths found.\n";
    return out;
  }
  std::size_t i = 0;
  for (const auto& s : r.solutions) {
    out += fmt::format("  Solution {} via rule '{}' ([[{}]]:{})\n", ++i, s.via_rule, s.source_page, s.source_line);
    out += fmt::format("    {}\n", s.rule_text);
    if (s.note) out += fmt::format("    Note: {}\n", *s.note);
    if (s.required_facts.empty()) {
      out += "    No additional facts required.\n";
    } else {
      out += fmt::format("    {} fact(s) required:\n", s.required_facts.size());
      for (const auto& f : s.required_facts) {
        out += fmt::format("      - '{}' (needed by rule '{}')\n", f.literal, f.needed_by_rule);
        out += fmt::format("        {}\n", f.reason);
        out += fmt::format("        defined in: [[{}]]\n", f.needed_in_page);
      }
    }
    out += "\n";
  }
  return out;
}

}  // namespace

Status cmd_reason_require(const GlobalOptions& cli, OutputMode mode, const cmd::reason::Require& args) {
  auto vault = load_and_reason(cli);
  if (!vault) return tl::unexpected(std::move(vault.error()));
  const LoadedVault& loaded = vault->loaded;
  const TheoryBuild& build = vault->build;
  const reason::VaultReasoning& vr = build.reasoning;
  const std::string& goal = args.literal;

  RequireOutput out;
  out.literal = goal;
  out.snapshot = loaded.snapshot;
  std::unordered_set<std::string> provable = provable_texts(vr);
  if (args.assume) {
    auto assumed = torvane::parser::parse(*args.assume);
    if (!assumed) return fail(input_error(fmt::format("--assume TVL parse error: {}", assumed.error().display())));
    std::unordered_set<std::string> seen;
    for (const auto& rule : assumed->rules()) {
      if (rule.kind != torvane::core::RuleKind::Fact) continue;
      std::string text = rule.head().to_string();
      if (seen.insert(text).second) out.assumed.push_back(text);
      provable.insert(std::move(text));
    }
  }

  if (provable.count(goal)) {
    out.status = "already_provable";
    out.message = fmt::format("Literal '{}' is already provable. No additional facts needed.", goal);
  } else {
    auto rules = matchable_rules(vr);
    if (!rules) return tl::unexpected(std::move(rules.error()));
    HeadTexts heads = head_texts(vr, *rules);
    if (!heads.contains(goal)) {
      auto suggestions = suggest_similar(goal, heads.ordered);
      std::string message =
          suggestions.empty()
              ? fmt::format("No rules found with '{}' as head \u2014 cannot determine requirements", goal)
              : fmt::format("No rules found with '{}' as head. Did you mean: {}?", goal, joined(suggestions));
      return fail(literal_unknown(mode, message, goal, suggestions));
    }
    std::unordered_map<std::string, std::size_t> first_rule_by_head;
    for (std::size_t i = 0; i < rules->size(); ++i) first_rule_by_head.emplace((*rules)[i].head.to_string(), i);

    for (const auto& x : *rules) {
      if (x.head.to_string() != goal) continue;
      std::vector<std::string> missing;
      for (const auto& b : x.body)
        if (std::string text = b.to_string(); !provable.count(text)) missing.push_back(std::move(text));
      RequireSolution s = solution_via(x);
      if (missing.empty()) {
        s.note = "All body literals are satisfied, but conclusion may be blocked by a defeater or superior rule.";
        out.solutions.push_back(std::move(s));
        continue;
      }
      s.required_facts = required_below(x, missing, *rules, first_rule_by_head, provable);
      out.solutions.push_back(std::move(s));
      if (out.solutions.size() >= args.max_solutions) break;
    }
    std::stable_sort(out.solutions.begin(), out.solutions.end(), [](const auto& a, const auto& b) {
      return a.required_facts.size() < b.required_facts.size();
    });
    if (out.solutions.size() > args.max_solutions) out.solutions.resize(args.max_solutions);
    out.status = "requirements_found";
  }

  if (mode == OutputMode::Json) return print_json_result(out);
  write_stdout(table_text(out));
  return {};
}

}  // namespace skav::main
