/*
 * Turns a proof tree into Graphviz DOT text, appending to one string as it walks down the tree.
 * Rules and premises alternate: a rule points at the node it supports, its premises point at the
 * rule, and each premise is then passed down as the parent of its own rule. The surrounding graph
 * and the node for the first parent are the caller's to write.
 */
#include "main/commands/dot.hpp"

#include <fmt/format.h>

#include "main/commands/proof_tree.hpp"

namespace skav::main {

std::string dot_quote_literal(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      // For example, ~p comes out as "neg_p", with the quotes.
      case '~': out += "neg_"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

std::string dot_label_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\r':
        // In "a\r\nb" the \r is dropped and the \n after it writes the break, so a Windows line
        // end gives one break and not two. A lone \r still gives its own.
        if (i + 1 < text.size() && text[i + 1] == '\n') break;
        out += "\\n";
        break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// "\n[[page]]:line" (a DOT line break, then the location), or nothing.
std::string location_suffix(const ProofTreeNode& node) {
  if (!node.source) return {};
  return fmt::format("\\n[[{}]]:{}", dot_label_text(node.source->page), node.source->line);
}

}  // namespace

void write_proof_tree_dot(std::string& out, const ProofTreeNode& node, std::string_view parent,
                          std::uint64_t& counter) {
  if (!node.rule) return;
  const std::string rule_id = fmt::format("rule_{}", counter++);
  fmt::format_to(std::back_inserter(out), "  {} [label=\"{}\\n[{}]{}\"];\n", rule_id, dot_label_text(node.rule->label),
                 dot_label_text(node.rule->rule_type), location_suffix(node));
  fmt::format_to(std::back_inserter(out), "  {} -> {};\n", rule_id, parent);
  for (const ProofTreeNode& child : node.body) {
    // With the counter at 0, a rule whose first premise has a premise-free rule of its own prints
    // rule_0, lit_1, rule_2, then lit_3 for the second premise.
    const std::string lit_id = fmt::format("lit_{}", counter++);
    fmt::format_to(std::back_inserter(out), "  {} [label=\"{}{}\"];\n", lit_id, dot_label_text(child.literal),
                   location_suffix(child));
    fmt::format_to(std::back_inserter(out), "  {} -> {};\n", lit_id, rule_id);
    write_proof_tree_dot(out, child, lit_id, counter);
  }
  if (auto marker = cut_marker(node)) {
    const std::string cut_id = fmt::format("cut_{}", counter++);
    fmt::format_to(std::back_inserter(out), "  {} [label=\"{}\", shape=plaintext];\n", cut_id, dot_label_text(*marker));
    fmt::format_to(std::back_inserter(out), "  {} -> {} [style=dotted];\n", cut_id, rule_id);
  }
}

}  // namespace skav::main
