// What every `reason` subcommand shares: the theory build with its verbose
// report, the refusal of a vault without rule blocks, and the vault load
// with its theory that all but export start from.
#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "main/cli/global_options.hpp"
#include "main/commands/vault_front.hpp"
#include "main/report.hpp"
#include "reason/theory_build.hpp"
#include "reason/vault_reasoning.hpp"

namespace skav::main {

using reason::TheoryBuild;

// Reasons over every rule block of the loaded vault through the theory
// cache (neither read nor written with `no_cache`). With `verbose` it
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

// A field of an analysis record in the JSON shape of a front record that
// extends it, for instance with the snapshot the vault was loaded at.
template <class Out, class Base, class M>
constexpr json::Field<Out, M> inherited_field(std::string_view key, M Base::*member) {
  static_assert(std::is_base_of_v<Base, Out>);
  return json::field<Out, M>(key, static_cast<M Out::*>(member));
}

}  // namespace skav::main
