// `reason explain LITERAL`: why a literal holds, as a proof tree whose rules
// and facts point back to the pages that state them; or, for a literal
// without a positive proof, its negative conclusion and the rules that
// defeat it.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/output.hpp"
#include "main/commands/common.hpp"
#include "main/commands/dot.hpp"
#include "main/commands/proof_tree.hpp"
#include "main/commands/reason_common.hpp"
#include "main/commands/reason_handlers.hpp"
#include "query/reason_analyses.hpp"

namespace skav::main {

namespace {

using query::ExplainReport;
using query::LiteralNotFoundReport;

void append_line(std::string& out, std::string_view line) {
  out += line;
  out += '\n';
}

// --- an explanation exists --------------------------------------------------

std::string_view wording(std::string_view tag) {
  // The case of the letter matters: D is definite, d defeasible. Whatever matches none of the
  // three tests, `-d` included, gets the last wording.
  if (tag == "+D") return "definitely provable";
  if (tag == "-D") return "definitely not provable";
  if (tag == "+d") return "defeasibly provable";
  return "defeasibly not provable";
}

// Builds the whole text in one string and leaves out each section that has nothing to show.
// Literals and rule names go through shown(), while the conclusion tag, the resolution and the
// reason are inserted as they are.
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
      // The blocking rule is optional, so this line appears only when one is recorded.
      if (b.blocking_rule) append_line(out, fmt::format("      blocked by: {}", shown(*b.blocking_rule)));
    }
  }
  return out;
}

// Tells the same result in sentences. Of the three text forms for a proved literal, only the table
// lists blocked alternatives.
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
      append_line(out, fmt::format("  Rule '{}' prevails over '{}' by {}.", shown(c.winning_rule), shown(c.losing_rule),
                                   c.resolution));
  }
  return out;
}

// Writes a Graphviz graph: the explained literal as a green root, the proof tree attached to it,
// and a dashed red edge from winner to loser for each resolved conflict. With rankdir=BT edges
// point upwards.
std::string explain_dot(const ExplainReport& r) {
  std::string out;
  append_line(out, "digraph explanation {");
  append_line(out, "  rankdir=BT;");
  append_line(out, "  node [shape=box, fontname=\"Helvetica\"];");
  append_line(out, "  edge [fontname=\"Helvetica\", fontsize=10];");
  append_line(out, "");
  // Used as the root's node id here and passed on to the tree writer, so both must get the same
  // string.
  const std::string root = dot_quote_literal(r.literal);
  // The format's doubled backslash leaves `\n` in the DOT text, which Graphviz draws as a line
  // break: `+d` above `flies`. The label text stands between quotes written here, whereas the id
  // is inserted without added quotes.
  append_line(out, fmt::format("  {} [label=\"{}\\n{}\", style=filled, fillcolor=lightgreen];", root, r.conclusion_type,
                               dot_label_text(r.literal)));
  std::uint64_t counter = 0;
  if (r.proof_tree) write_proof_tree_dot(out, *r.proof_tree, root, counter);
  // Graphviz creates a node at its first mention, so a losing rule that is not part of the proof
  // tree still shows up.
  for (const auto& c : r.conflicts_resolved)
    append_line(out,
                fmt::format("  {} -> {} [label=\"{}\", style=dashed, color=red];", dot_quote_literal(c.winning_rule),
                            dot_quote_literal(c.losing_rule), dot_label_text(c.resolution)));
  append_line(out, "}");
  return out;
}

// --- no explanation ----------------------------------------------------------

std::string not_provable_table(const reason::NotProvableExplanation& r) {
  std::string out;
  const std::string q = shown(r.literal);
  append_line(out, fmt::format("Explanation for '{}':", q));
  append_line(out, fmt::format("  Conclusion: {} {}", r.conclusion_type, q));
  append_line(out, "");
  // This section ends with its own blank line, which separates it from a defeat chain that may
  // follow.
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
      // Joined by hand because each literal passes through shown() first. The comma is added once
      // body has text, so `a` and `b` become `a, b`.
      for (const auto& b : d.body) {
        if (!body.empty()) body += ", ";
        body += shown(b);
      }
      // The arrow is the same for every rule; the brackets tell its type.
      append_line(out, fmt::format("    {} [{}]: {} => {}  ([[{}]]:{})", shown(d.rule_label), d.rule_type, body,
                                   shown(d.head), shown(d.source.page), d.source.line));
    }
  }
  return out;
}

// The conclusion tag picks the wording. `-D` gets a fixed sentence whatever the defeat chain
// holds, while `-d` names the blocking rules when there are any.
std::string not_provable_natural(const reason::NotProvableExplanation& r) {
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
        append_line(
            out, fmt::format("  - Rule '{}' from [[{}]]:{}", shown(d.rule_label), shown(d.source.page), d.source.line));
    } else {
      append_line(out, "No undefeated defeasible proof chain exists.");
    }
  } else {
    // Takes the tags other than `-D` and `-d`: `+d` with `flies` gives `'flies' holds as +d
    // flies.`
    append_line(out, fmt::format("'{}' holds as {} {}.", q, r.conclusion_type, q));
  }
  return out;
}

std::string not_provable_dot(const reason::NotProvableExplanation& r) {
  std::string out;
  append_line(out, "digraph explanation {");
  append_line(out, "  rankdir=BT;");
  append_line(out, "  node [shape=box];");
  // This node has no label attribute, so Graphviz draws its id. The one quoted string is therefore
  // both the text shown and the target every edge must repeat exactly.
  const std::string target = fmt::format("\"{}\\n{}\"", r.conclusion_type, dot_label_text(r.literal));
  append_line(out, fmt::format("  {} [style=filled, fillcolor=lightcoral];", target));
  for (const auto& d : r.defeat_chain) {
    // Serves as the node's id and as the first line of its label. Two chain entries with the same
    // rule label share one node, and the later label replaces the earlier.
    const std::string label = dot_label_text(d.rule_label);
    append_line(out, fmt::format("  \"{}\" -> {} [label=\"defeats\"];", label, target));
    append_line(out, fmt::format("  \"{}\" [label=\"{}\\n[[{}]]:{}\"];", label, label, dot_label_text(d.source.page),
                                 d.source.line));
  }
  append_line(out, "}");
  return out;
}

// A literal that no conclusion names, with the nearest ones.
Error literal_not_found(OutputMode mode, const std::string& literal, reason::AnalysisError refused) {
  // May refer into refused.error, so the code below moves only the suggestions out of refused
  // while message is still needed.
  const std::string& message = refused.error.message();
  if (mode == OutputMode::Json) {
    auto text = json::to_pretty(LiteralNotFoundReport{message, literal, std::move(refused.suggestions)});
    if (text) write_stdout(*text + "\n");
  } else {
    // Outside JSON mode the refusal goes to standard error and standard output stays empty.
    write_stderr(shown(message) + "\n");
  }
  // The text is already out; what is left to pass on is the kind, NotFound.
  return Error::reported(ErrorKind::NotFound);
}

// Returns a Status so that the text forms fit the same one-line cases as print_json_result.
Status print_text(const std::string& text) {
  write_stdout(text);
  return {};
}

// Chooses the form for a literal with an ExplainReport; the overload below does so for one
// without, and the argument's type selects between them. The switch has no default label, so a
// compiler can warn when an ExplainFormat value lacks a case.
Status answer(ExplainFormat form, const ExplainReport& r) {
  switch (form) {
    case ExplainFormat::Json: return print_json_result(r);
    case ExplainFormat::Table: return print_text(explain_table(r));
    case ExplainFormat::Natural: return print_text(explain_natural(r));
    case ExplainFormat::Dot: return print_text(explain_dot(r));
  }
  return {};
}

// Offers the same forms as the overload above, so a new format needs a case in both.
Status answer(ExplainFormat form, const reason::NotProvableExplanation& r) {
  switch (form) {
    case ExplainFormat::Json: return print_json_result(r);
    case ExplainFormat::Table: return print_text(not_provable_table(r));
    case ExplainFormat::Natural: return print_text(not_provable_natural(r));
    case ExplainFormat::Dot: return print_text(not_provable_dot(r));
  }
  return {};
}

}  // namespace

// Ends in one of three ways: a proof, a negative conclusion with its defeat chain, or an error.
// The first two are both successful answers, so a literal that is not provable does not by itself
// make the command fail.
Status cmd_reason_explain(const GlobalOptions& cli, OutputMode mode, const cmd::reason::Explain& args) {
  auto vault = load_and_reason(cli);
  if (!vault) return tl::unexpected(std::move(vault.error()));
  auto explained = query::explain(vault->loaded, vault->build, {.literal = args.literal, .depth = args.depth});
  if (!explained) {
    // Only an unknown literal gets the answer with suggestions; other errors are passed on as they
    // came.
    if (explained.error().error.kind() == ErrorKind::NotFound)
      return fail(literal_not_found(mode, args.literal, std::move(explained.error())));
    return fail(std::move(explained.error().error));
  }
  // get_if gives null when the result is not an ExplainReport. The std::get below then relies on
  // the variant holding the other type and would throw for a third one.
  if (auto* proved = std::get_if<ExplainReport>(&*explained)) return answer(args.output_as, *proved);
  return answer(args.output_as, std::get<reason::NotProvableExplanation>(*explained));
}

}  // namespace skav::main
