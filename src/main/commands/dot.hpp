// Graphviz DOT text for `reason explain --as dot`: quoting of identifiers
// and labels, and the nodes and edges of a proof tree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace skav::reason {
struct ProofTreeNode;
}

namespace skav::main {

using reason::ProofTreeNode;

// A DOT identifier for a literal or rule label: backslashes doubled, double
// quotes escaped, every `~` written as `neg_`, all in double quotes.
std::string dot_quote_literal(std::string_view text);

// Text made safe inside a double-quoted DOT label: backslashes and double
// quotes escaped, line breaks written as the DOT `\n` escape. Literals,
// labels and page names come from the vault and may hold any of these.
std::string dot_label_text(std::string_view text);

// Appends the DOT lines of `node`'s rule and premises, recursively: the
// rule as `rule_<n>` pointing at `parent`, each premise as `lit_<n>`
// pointing at the rule. Numbers come from `counter`, shared by the whole
// recursion and numbered depth-first in print order. A node without a rule
// adds nothing, and its premises are not visited. A rule cut short by the
// node or step bound gets a plain `cut_<n>` node with the cut marker.
void write_proof_tree_dot(std::string& out, const ProofTreeNode& node, std::string_view parent, std::uint64_t& counter);

}  // namespace skav::main
