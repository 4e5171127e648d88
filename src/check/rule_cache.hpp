// What reasoning over the rule blocks told `check`, kept under .skav/ so a
// warm check does not run the reasoner again while no block changed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "types/page.hpp"

namespace skav::check {

// The rule-block diagnostics (or the one for a theory that cannot be built)
// and every warning line the reasoner offered while it ran, in order.
struct RuleFindings {
  std::vector<types::Diagnostic> diagnostics;
  std::vector<std::string> warnings;
  friend bool operator==(const RuleFindings&, const RuleFindings&) = default;
};

// The findings depend on the blocks alone (texts, files, pages, lines, in
// order) and on the program that reasoned over them; the key covers both.
types::Hash32 rule_findings_key(const std::vector<types::TvlBlock>& blocks);

// <vault root>/.skav/check-rules.json
std::string rule_cache_path(const std::string& vault_root);

// The stored findings when the file holds exactly `key`'s; a missing,
// unreadable, truncated or foreign file gives nothing.
std::optional<RuleFindings> load_rule_findings(const std::string& vault_root, const types::Hash32& key);

// Stores the findings under `key` when the vault has a .skav folder; a
// failure only costs the next run the reasoning.
void save_rule_findings(const std::string& vault_root, const types::Hash32& key, const RuleFindings& findings);

}  // namespace skav::check
