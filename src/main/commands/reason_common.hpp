// What every `reason` subcommand shares: the theory build through the
// theory cache, the refusal of a vault without rule blocks, the verbose
// statistics, literal suggestions and the one-line text of a rule.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "main/cli/global_options.hpp"
#include "main/commands/vault_front.hpp"
#include "main/report.hpp"
#include "reason/vault_reasoning.hpp"

namespace skav::main {

struct TheoryBuild {
  reason::VaultReasoning reasoning;
  bool from_cache = false;  // true when served by .skav/theory.json
};

// Reasons over every rule block of the loaded vault. Reuses the theory
// cache when no block changed (unless `no_cache`); otherwise reasons
// afresh and rewrites the cache (unless `no_cache`). With `verbose` it
// reports what it did and the timings on standard error.
Result<TheoryBuild> build_vault_theory(const LoadedVault& loaded, bool no_cache, bool verbose);

// The seven verbose statistics lines on standard error.
void print_theory_stats(std::uint64_t blocks, std::uint64_t files_with_blocks, const reason::ReasoningSummary& summary,
                        std::uint64_t parse_ms, std::uint64_t construction_ms, std::uint64_t reasoning_ms,
                        std::uint64_t total_ms);

// True when some loaded file holds at least one rule block.
bool has_tvl_blocks(const LoadedVault& loaded);

// "No TVL blocks found in vault": the JSON error envelope with code 1 in
// JSON mode, the message with a full stop on standard error in table mode.
Error no_tvl_blocks();

// Loads nothing: refuses a vault without rule blocks by no_tvl_blocks.
inline Status require_tvl_blocks(const LoadedVault& loaded) {
  if (!has_tvl_blocks(loaded)) return fail(no_tvl_blocks());
  return {};
}

// What every reason subcommand but export starts from: the loaded vault,
// refused by no_tvl_blocks when it holds no rule block, and its
// theory build.
struct ReasonedVault {
  LoadedVault loaded;
  TheoryBuild build;
};
Result<ReasonedVault> load_and_reason(const GlobalOptions& cli);

// Up to 5 candidates whose text signature is within 16 bits of the
// query's, closest first, ties in candidate order.
std::vector<std::string> suggest_similar(std::string_view query, const std::vector<std::string>& candidates);

// "label: b1, b2 => head" ("->" strict, "=>" defeasible, "~>" defeater);
// "label: => head" without body literals.
std::string rule_text(const reason::SourcedRule& rule);

// A literal in rule-language form: "~x" becomes "(not x)", others unchanged.
std::string literal_as_tvl(std::string_view display_text);

}  // namespace skav::main
