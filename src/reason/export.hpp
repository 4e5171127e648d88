// The vault theory written back as TVL: every fact and rule after a
// comment naming the file and line it came from, in a text that the rule
// parser reads back as the same theory.
#pragma once

#include <string>
#include <string_view>

#include "reason/vault_reasoning.hpp"

namespace skav::reason {

// The listing of `reasoning` for the vault at `vault_root`: the two summary
// comment lines, the facts, the rules and the superiority pairs, and with
// `with_conclusions` the conclusions as comments at the end. Facts come
// first unless a rule label has the form of the parser's automatic fact
// labels ("f<n>"), which facts read before it would take. Of rules that
// share a label only the last is in the theory; the earlier ones are listed
// as comments.
std::string theory_as_tvl(const VaultReasoning& reasoning, std::string_view vault_root, bool with_conclusions);

}  // namespace skav::reason
