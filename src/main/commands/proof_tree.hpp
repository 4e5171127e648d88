// The proof tree of `reason explain` and its text forms, as the fronts
// name them; the tree and its text are the reasoning library's.
#pragma once

#include "reason/proof_text.hpp"

namespace skav::main {

using reason::build_proof_tree;
using reason::cut_marker;
using reason::print_proof_node_natural;
using reason::print_proof_node_text;
using reason::ProofTreeNode;
using reason::ProofTreeRule;
using reason::SourceRef;

}  // namespace skav::main
