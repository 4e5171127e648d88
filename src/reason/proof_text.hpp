// A proof tree of `reason explain` written as indented lines or as
// sentences, page text shown with control characters made visible.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "reason/proof_tree.hpp"

namespace skav::reason {

// The line that stands for the premises a node's bound left out: only for
// the node and step bounds, a depth cut being what the user asked for.
std::optional<std::string> cut_marker(const ProofTreeNode& node);

// One line per node, "{pad}{literal} ({derivation}) via {label} [{type}]
// [[{page}]]:{line}", children indented two more spaces, and a cut_marker
// line after the children of a node cut short.
void print_proof_node_text(std::string& out, const ProofTreeNode& node, std::uint64_t indent);

// One sentence per node ("'bird' is an established fact (from
// [[Birds]]:3)."), indented two spaces per level.
void print_proof_node_natural(std::string& out, const ProofTreeNode& node, std::uint64_t depth);

}  // namespace skav::reason
