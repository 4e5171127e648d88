/*
 * Renders a proof tree depth first into a string the caller owns, appending a node's line, then
 * its children, then a marker if a bound cut it. Both printers share the marker helper, which
 * takes its padding in spaces. Literals, labels and page names go through shown before they are
 * written.
 */
#include "reason/proof_text.hpp"

#include <iterator>

#include <fmt/format.h>

#include "base/text/shown.hpp"

namespace skav::reason {

using text::shown;

std::optional<std::string> cut_marker(const ProofTreeNode& node) {
  // An uncut node and one cut by depth both give no marker; a cut that is neither depth nor nodes
  // gets the steps wording.
  if (!node.cut || *node.cut == kCutDepth) return std::nullopt;
  if (*node.cut == kCutNodes) return "... (proof cut here: too many nodes to print)";
  return "... (proof cut here: too many steps from the conclusion)";
}

namespace {
void marker_line(std::string& out, const ProofTreeNode& node, std::uint64_t pad) {
  if (auto marker = cut_marker(node)) {
    out.append(pad, ' ');
    out += *marker;
    out += '\n';
  }
}
}  // namespace

// Here the indent is a count of spaces, so children and the marker both sit at indent + 2, which
// shows the marker as one more premise.
void print_proof_node_text(std::string& out, const ProofTreeNode& node, std::uint64_t indent) {
  out.append(indent, ' ');
  fmt::format_to(std::back_inserter(out), "{} ({})", shown(node.literal), node.derivation);
  if (node.rule) fmt::format_to(std::back_inserter(out), " via {} [{}]", shown(node.rule->label), node.rule->rule_type);
  if (node.source) fmt::format_to(std::back_inserter(out), "  [[{}]]:{}", shown(node.source->page), node.source->line);
  out += '\n';
  for (const ProofTreeNode& child : node.body) print_proof_node_text(out, child, indent + 2);
  marker_line(out, node, indent + 2);
}

// Here depth counts levels, not spaces: a node at depth 2 is padded by 4, and its marker by (2 +
// 1) * 2 = 6, level with its children.
void print_proof_node_natural(std::string& out, const ProofTreeNode& node, std::uint64_t depth) {
  out.append(depth * 2, ' ');
  const std::string literal = shown(node.literal);
  const std::string from =
      node.source ? fmt::format(" (from [[{}]]:{})", shown(node.source->page), node.source->line) : std::string();
  // Without a rule there is nothing to cite, so the line is just the quoted literal.
  if (!node.rule) {
    fmt::format_to(std::back_inserter(out), "'{}'", literal);
  } else {
    const std::string label = shown(node.rule->label);
    const std::string& type = node.rule->rule_type;
    // These strings must match the lowercase names the tree builder writes; a type not tested
    // here, such as "defeasible", falls to the last wording. A fact whose derivation is not
    // definite gets " [defeasible]" after its full stop.
    if (type == "fact")
      fmt::format_to(std::back_inserter(out), "'{}' is an established fact{}.{}", literal, from,
                     node.derivation == "definite" ? "" : " [defeasible]");
    else if (type == "strict")
      fmt::format_to(std::back_inserter(out), "'{}' follows strictly from rule '{}'{}, because:", literal, label, from);
    else if (type == "defeater")
      fmt::format_to(std::back_inserter(out), "'{}' is blocked by defeater '{}'{}, because:", literal, label, from);
    else
      fmt::format_to(std::back_inserter(out), "'{}' is normally concluded by rule '{}'{}, because:", literal, label,
                     from);
  }
  out += '\n';
  for (const ProofTreeNode& child : node.body) print_proof_node_natural(out, child, depth + 1);
  marker_line(out, node, (depth + 1) * 2);
}

}  // namespace skav::reason
