// `reason explain LITERAL`: why a literal holds, as a proof tree whose rules
// and facts point back to the pages that state them; or, for a literal
// without a positive proof, its negative conclusion and the rules that
// defeat it.
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/output.hpp"
#include "base/text/utf8.hpp"
#include "main/commands/common.hpp"
#include "main/commands/dot.hpp"
#include "main/commands/proof_tree.hpp"
#include "main/commands/reason_common.hpp"
#include "main/commands/reason_handlers.hpp"
#include "torvane/core/reason/explanation.hpp"

namespace skav::main {

namespace {

namespace tc = torvane::core;

struct ResolvedConflictOut {
  std::string winning_rule;
  std::string losing_rule;
  std::string resolution;
};
constexpr auto json_shape(json::Of<ResolvedConflictOut>) {
  using R = ResolvedConflictOut;
  return json::record<R>("ResolvedConflict", json::field("winning_rule", &R::winning_rule),
                         json::field("losing_rule", &R::losing_rule), json::field("resolution", &R::resolution));
}

struct BlockedAlternativeOut {
  std::string literal;
  std::string rule_label;
  std::string reason;
  std::optional<std::string> blocking_rule;
  std::string explanation;
};
constexpr auto json_shape(json::Of<BlockedAlternativeOut>) {
  using B = BlockedAlternativeOut;
  return json::record<B>("BlockedAlternative", json::field("literal", &B::literal),
                         json::field("rule_label", &B::rule_label), json::field("reason", &B::reason),
                         json::field("blocking_rule", &B::blocking_rule), json::field("explanation", &B::explanation));
}

struct ExplainReport {
  std::string literal;
  std::string conclusion_type;
  std::optional<ProofTreeNode> proof_tree;
  std::vector<ResolvedConflictOut> conflicts_resolved;
  std::vector<BlockedAlternativeOut> blocked_alternatives;
  std::optional<SnapshotRecord> snapshot;
};
constexpr auto json_shape(json::Of<ExplainReport>) {
  using E = ExplainReport;
  return json::record<E>("ExplainReport", json::field("literal", &E::literal),
                         json::field("conclusion_type", &E::conclusion_type),
                         json::field("proof_tree", &E::proof_tree),
                         json::field("conflicts_resolved", &E::conflicts_resolved),
                         json::field("blocked_alternatives", &E::blocked_alternatives),
                         json::field("snapshot", &E::snapshot).omit_if_none());
}

struct DefeatChainEntry {
  std::string rule_label;
  std::string rule_type;
  std::string head;
  std::vector<std::string> body;
  SourceRef source;
};
constexpr auto json_shape(json::Of<DefeatChainEntry>) {
  using D = DefeatChainEntry;
  return json::record<D>("DefeatChainEntry", json::field("rule_label", &D::rule_label),
                         json::field("rule_type", &D::rule_type), json::field("head", &D::head),
                         json::field("body", &D::body), json::field("source", &D::source));
}

struct NotProvableReport {
  std::string literal;
  std::string conclusion_type;
  std::string explanation;
  std::vector<SourceRef> sources;
  std::vector<DefeatChainEntry> defeat_chain;
};
constexpr auto json_shape(json::Of<NotProvableReport>) {
  using N = NotProvableReport;
  return json::record<N>("NotProvableReport", json::field("literal", &N::literal),
                         json::field("conclusion_type", &N::conclusion_type),
                         json::field("explanation", &N::explanation), json::field("sources", &N::sources),
                         json::field("defeat_chain", &N::defeat_chain));
}

struct LiteralNotFoundReport {
  std::string error;
  std::string literal;
  std::vector<std::string> suggestions;
};
constexpr auto json_shape(json::Of<LiteralNotFoundReport>) {
  using L = LiteralNotFoundReport;
  return json::record<L>("LiteralNotFoundReport", json::field("error", &L::error),
                         json::field("literal", &L::literal), json::field("suggestions", &L::suggestions));
}

void append_line(std::string& out, std::string_view line) {
  out += line;
  out += '\n';
}

// --- an explanation exists --------------------------------------------------

std::string_view wording(std::string_view tag) {
  if (tag == "+D") return "definitely provable";
  if (tag == "-D") return "definitely not provable";
  if (tag == "+d") return "defeasibly provable";
  return "defeasibly not provable";
}

ExplainReport explain_report(const tc::explanation::Explanation& e, const std::string& literal,
                             const reason::VaultReasoning& reasoning, const tc::Theory& theory,
                             std::uint64_t max_depth, const LoadedVault& loaded) {
  ExplainReport r;
  r.literal = literal;
  r.conclusion_type = std::string(reason::conclusion_code(e.conclusion_type));
  if (e.proof_tree) r.proof_tree = build_proof_tree(*e.proof_tree, reasoning, 0, max_depth);
  for (const auto& c : e.conflicts_resolved)
    r.conflicts_resolved.push_back({c.winner, c.loser, std::string(tc::reason_text(c.reason))});
  for (const auto& b : e.blocked_alternatives) {
    // The reasoner names only the blocked rule and why; its head is the
    // alternative that lost.
    const tc::Rule* rule = theory.rule_by_label(b.label);
    if (!rule) rule = reasoning.theory.rule_by_label(b.label);
    r.blocked_alternatives.push_back(
        {rule ? rule->head().to_string() : std::string(), b.label, std::string(tc::reason_text(b.reason)),
         std::nullopt, std::string()});
  }
  r.snapshot = loaded.snapshot;
  return r;
}

std::string explain_table(const ExplainReport& r) {
  std::string out;
  const std::string literal = shown(r.literal);
  append_line(out, fmt::format("Explanation for '{}':", literal));
  append_line(out, fmt::format("  Conclusion: {} {}", r.conclusion_type, literal));
  append_line(out, "");
  if (r.proof_tree) {
    append_line(out, "  Proof tree:");
    print_proof_node_text(out, *r.proof_tree, 2);
  }
  if (!r.conflicts_resolved.empty()) {
    append_line(out, "");
    append_line(out, "  Conflicts resolved:");
    for (const auto& c : r.conflicts_resolved)
      append_line(out, fmt::format("    {} > {} ({})", shown(c.winning_rule), shown(c.losing_rule), c.resolution));
  }
  if (!r.blocked_alternatives.empty()) {
    append_line(out, "");
    append_line(out, "  Blocked alternatives:");
    for (const auto& b : r.blocked_alternatives) {
      append_line(out, fmt::format("    {} via '{}': {}", shown(b.literal), shown(b.rule_label), b.reason));
      if (b.blocking_rule) append_line(out, fmt::format("      blocked by: {}", shown(*b.blocking_rule)));
    }
  }
  return out;
}

std::string explain_natural(const ExplainReport& r) {
  std::string out;
  append_line(out, fmt::format("The literal '{}' is {} ({}).", shown(r.literal), wording(r.conclusion_type),
                               r.conclusion_type));
  append_line(out, "");
  if (r.proof_tree) {
    append_line(out, "Proof:");
    print_proof_node_natural(out, *r.proof_tree, 0);
  }
  if (!r.conflicts_resolved.empty()) {
    append_line(out, "");
    append_line(out, "Conflicts were resolved as follows:");
    for (const auto& c : r.conflicts_resolved)
      append_line(out, fmt::format("  Rule '{}' prevails over '{}' by {}.", shown(c.winning_rule),
                                   shown(c.losing_rule), c.resolution));
  }
  return out;
}

std::string explain_dot(const ExplainReport& r) {
  std::string out;
  append_line(out, "digraph explanation {");
  append_line(out, "  rankdir=BT;");
  append_line(out, "  node [shape=box, fontname=\"Helvetica\"];");
  append_line(out, "  edge [fontname=\"Helvetica\", fontsize=10];");
  append_line(out, "");
  const std::string root = dot_quote_literal(r.literal);
  append_line(out, fmt::format("  {} [label=\"{}\\n{}\", style=filled, fillcolor=lightgreen];", root,
                               r.conclusion_type, dot_label_text(r.literal)));
  std::uint64_t counter = 0;
  if (r.proof_tree) write_proof_tree_dot(out, *r.proof_tree, root, counter);
  for (const auto& c : r.conflicts_resolved)
    append_line(out, fmt::format("  {} -> {} [label=\"{}\", style=dashed, color=red];",
                                 dot_quote_literal(c.winning_rule), dot_quote_literal(c.losing_rule),
                                 dot_label_text(c.resolution)));
  append_line(out, "}");
  return out;
}

// --- no explanation ----------------------------------------------------------

SourceRef source_of(const reason::SourcedRule& rule) {
  return SourceRef{rule.source_page, text::decode_lossy(rule.source_file), rule.source_line};
}

std::string complement_of(std::string_view literal) {
  if (literal.starts_with('~')) return std::string(literal.substr(1));
  return "~" + std::string(literal);
}

std::string not_provable_sentence(std::string_view q, std::string_view tag, std::size_t chain) {
  if (tag == "-D") return fmt::format("'{}' is definitely not provable (-D): no strict proof chain exists", q);
  if (tag == "-d") {
    if (chain > 0) return fmt::format("'{}' is defeasibly not provable (-d): defeated by {} rule(s)", q, chain);
    return fmt::format("'{}' is defeasibly not provable (-d): no undefeated defeasible proof chain exists", q);
  }
  return fmt::format("'{}' holds as {}", q, tag);
}

std::string not_provable_table(const NotProvableReport& r) {
  std::string out;
  const std::string q = shown(r.literal);
  append_line(out, fmt::format("Explanation for '{}':", q));
  append_line(out, fmt::format("  Conclusion: {} {}", r.conclusion_type, q));
  append_line(out, "");
  if (!r.sources.empty()) {
    append_line(out, "  Sources:");
    for (const auto& s : r.sources)
      append_line(out, fmt::format("    [[{}]]:{}  ({})", shown(s.page), s.line, shown(s.path)));
    append_line(out, "");
  }
  if (!r.defeat_chain.empty()) {
    append_line(out, "  Defeat chain:");
    for (const auto& d : r.defeat_chain) {
      std::string body;
      for (const auto& b : d.body) {
        if (!body.empty()) body += ", ";
        body += shown(b);
      }
      append_line(out, fmt::format("    {} [{}]: {} => {}  ([[{}]]:{})", shown(d.rule_label), d.rule_type, body,
                                   shown(d.head), shown(d.source.page), d.source.line));
    }
  }
  return out;
}

std::string not_provable_natural(const NotProvableReport& r) {
  std::string out;
  const std::string q = shown(r.literal);
  if (r.conclusion_type == "-D") {
    append_line(out, fmt::format("The literal '{}' is definitely not provable.", q));
    append_line(out, "No strict proof chain can establish it from the known facts and rules.");
  } else if (r.conclusion_type == "-d") {
    append_line(out, fmt::format("The literal '{}' is defeasibly not provable.", q));
    if (!r.defeat_chain.empty()) {
      append_line(out, "It is blocked by the following rule(s):");
      for (const auto& d : r.defeat_chain)
        append_line(out, fmt::format("  - Rule '{}' from [[{}]]:{}", shown(d.rule_label), shown(d.source.page),
                                     d.source.line));
    } else {
      append_line(out, "No undefeated defeasible proof chain exists.");
    }
  } else {
    append_line(out, fmt::format("'{}' holds as {} {}.", q, r.conclusion_type, q));
  }
  return out;
}

std::string not_provable_dot(const NotProvableReport& r) {
  std::string out;
  append_line(out, "digraph explanation {");
  append_line(out, "  rankdir=BT;");
  append_line(out, "  node [shape=box];");
  const std::string target = fmt::format("\"{}\\n{}\"", r.conclusion_type, dot_label_text(r.literal));
  append_line(out, fmt::format("  {} [style=filled, fillcolor=lightcoral];", target));
  for (const auto& d : r.defeat_chain) {
    const std::string label = dot_label_text(d.rule_label);
    append_line(out, fmt::format("  \"{}\" -> {} [label=\"defeats\"];", label, target));
    append_line(out, fmt::format("  \"{}\" [label=\"{}\\n[[{}]]:{}\"];", label, label,
                                 dot_label_text(d.source.page), d.source.line));
  }
  append_line(out, "}");
  return out;
}

Error literal_not_found(OutputMode mode, const std::string& literal, const reason::VaultReasoning& reasoning) {
  std::vector<std::string> candidates;
  std::unordered_set<std::string_view> seen;
  for (const auto& c : reasoning.conclusions)
    if (seen.insert(c.literal).second) candidates.push_back(c.literal);
  std::vector<std::string> suggestions = suggest_similar(literal, candidates);
  std::string message;
  if (suggestions.empty()) {
    message = fmt::format("Literal '{}' not found in any conclusion", literal);
  } else {
    message = fmt::format("Literal '{}' not found. Did you mean: {}?", literal, fmt::join(suggestions, ", "));
  }
  if (mode == OutputMode::Json) {
    auto text = json::to_pretty(LiteralNotFoundReport{message, literal, std::move(suggestions)});
    if (text) write_stdout(*text + "\n");
  } else {
    write_stderr(shown(message) + "\n");
  }
  return Error::reported(ErrorKind::NotFound);
}

Status print_text(const std::string& text) {
  write_stdout(text);
  return {};
}

// The vault rules whose head is `complement`: as written, or through a
// ground instance when the rule has variables (then shown instantiated).
std::vector<DefeatChainEntry> defeat_chain(const std::string& complement, const reason::VaultReasoning& reasoning,
                                           const ExplainTheory& over) {
  std::unordered_map<std::string, const tc::Rule*> instance_of;
  if (over.ground)
    for (const tc::Rule& g : over.ground->rules())
      if (g.source_label() && g.head().to_string() == complement) instance_of.emplace(*g.source_label(), &g);
  std::vector<DefeatChainEntry> chain;
  for (const auto& rule : reasoning.rules) {
    DefeatChainEntry d;
    if (rule.head.to_string() == complement) {
      d.head = complement;
      for (const auto& b : rule.body) d.body.push_back(b.to_string());
    } else if (auto it = instance_of.find(rule.label); it != instance_of.end()) {
      d.head = complement;
      for (const auto& e : it->second->body)
        if (e.is_literal()) d.body.push_back(e.literal().to_string());
    } else {
      continue;
    }
    d.rule_label = rule.label;
    d.rule_type = std::string(reason::strength_name(rule.rule_type));
    d.source = source_of(rule);
    chain.push_back(std::move(d));
  }
  return chain;
}

Status answer_not_provable(OutputMode mode, const cmd::reason::Explain& args,
                           const reason::VaultReasoning& reasoning, const ExplainTheory& over) {
  const std::string& q = args.literal;
  const reason::SourcedConclusion* chosen = nullptr;
  for (const auto& c : reasoning.conclusions) {
    if (c.literal != q) continue;
    if (!chosen) chosen = &c;
    if (c.conclusion_type == tc::ConclusionType::DefeasiblyNotProvable) {
      chosen = &c;
      break;
    }
  }
  if (!chosen) return fail(literal_not_found(mode, q, reasoning));

  NotProvableReport r;
  r.literal = q;
  r.conclusion_type = std::string(reason::conclusion_code(chosen->conclusion_type));
  for (const auto& s : chosen->proof_sources) r.sources.push_back({s.page, text::decode_lossy(s.path), s.line});
  r.defeat_chain = defeat_chain(complement_of(q), reasoning, over);
  r.explanation = not_provable_sentence(q, r.conclusion_type, r.defeat_chain.size());

  switch (args.output_as) {
    case ExplainFormat::Json: return print_json_result(r);
    case ExplainFormat::Table: return print_text(not_provable_table(r));
    case ExplainFormat::Natural: return print_text(not_provable_natural(r));
    case ExplainFormat::Dot: return print_text(not_provable_dot(r));
  }
  return {};
}

}  // namespace

Status cmd_reason_explain(const GlobalOptions& cli, OutputMode mode, const cmd::reason::Explain& args) {
  auto vault = load_and_reason(cli);
  if (!vault) return tl::unexpected(std::move(vault.error()));
  const LoadedVault& loaded = vault->loaded;
  const TheoryBuild& build = vault->build;
  const reason::VaultReasoning& reasoning = build.reasoning;

  auto over = explain_theory(reasoning);
  if (!over) return fail(std::move(over.error()));
  auto explained = explain_in_vault(*over, args.literal);
  if (!explained) return fail(std::move(explained.error()));
  if (!*explained) return answer_not_provable(mode, args, reasoning, *over);

  const ExplainReport r = explain_report(**explained, args.literal, reasoning, over->theory(), args.depth, loaded);
  switch (args.output_as) {
    case ExplainFormat::Json: return print_json_result(r);
    case ExplainFormat::Table: return print_text(explain_table(r));
    case ExplainFormat::Natural: return print_text(explain_natural(r));
    case ExplainFormat::Dot: return print_text(explain_dot(r));
  }
  return {};
}

}  // namespace skav::main
