// What every `reason` subcommand shares: the theory build with its verbose
// report, the refusal of a vault without rule blocks, and the vault load
// with its theory that all but export start from.
#pragma once

#include "base/error.hpp"
#include "main/cli/global_options.hpp"
#include "main/commands/vault_front.hpp"
#include "main/report.hpp"
#include "query/reason.hpp"
#include "reason/theory_build.hpp"
#include "reason/vault_reasoning.hpp"

namespace skav::main {

using query::inherited_field;
using query::no_tvl_blocks;
using reason::TheoryBuild;

// Reasons over every rule block of the loaded vault through the theory
// cache (neither read nor written with `no_cache`). With `verbose` it
// reports what it did and the timings on standard error.
Result<TheoryBuild> build_vault_theory(const LoadedVault& loaded, bool no_cache, bool verbose);

// True when some loaded file holds at least one rule block.
inline bool has_tvl_blocks(const LoadedVault& loaded) { return query::has_rule_blocks(loaded); }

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

}  // namespace skav::main
