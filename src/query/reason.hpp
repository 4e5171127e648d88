// What the reason reports share (the theory of a loaded vault's rule
// blocks, the refusal of a vault without any) and `reason status`: the
// size of the theory, its conclusions (filtered), the unresolved conflicts
// and the diagnostics.
#pragma once

#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "reason/rows.hpp"
#include "reason/status.hpp"
#include "reason/theory_build.hpp"
#include "reason/vault_reasoning.hpp"
#include "vault/vault.hpp"

namespace skav::query {

struct TheoryRequest {
  bool use_cache = true;  // read and write the theory cache
  // With verbose, what the build did and its timings go to `log`.
  bool verbose = false;
  vault::LogSink log{};
};

// Reasons over every rule block of the loaded vault through the theory
// cache.
Result<reason::TheoryBuild> vault_theory(const vault::LoadedVault& v, const TheoryRequest& request);

// True when some loaded file holds at least one rule block.
bool has_rule_blocks(const vault::LoadedVault& v);

// "No TVL blocks found in vault", NotFound, tagged kNoRuleBlocksTag.
Error no_tvl_blocks();
inline constexpr std::string_view kNoRuleBlocksTag = "no-rule-blocks";

// A field of an analysis record in the JSON shape of a result record that
// extends it, for instance with the snapshot the vault was loaded at.
template <class Out, class Base, class M>
constexpr json::Field<Out, M> inherited_field(std::string_view key, M Base::*member) {
  static_assert(std::is_base_of_v<Base, Out>);
  return json::field<Out, M>(key, static_cast<M Out::*>(member));
}

struct StatusReport : reason::ReasoningStatus {
  std::optional<vault::SnapshotRecord> snapshot;
};
constexpr auto json_shape(json::Of<StatusReport>) {
  using R = StatusReport;
  return json::record<R>("StatusReport", inherited_field<R>("theory", &R::theory),
                         inherited_field<R>("conclusions", &R::conclusions), inherited_field<R>("summary", &R::summary),
                         inherited_field<R>("diagnostics", &R::diagnostics),
                         json::field("snapshot", &R::snapshot).omit_if_none());
}

using StatusRequest = reason::ConclusionFilter;

// How a conclusion's tag and its proof sources read in a table.
using reason::conclusion_code;
using reason::proof_source_label;

// The status of `theory`, the vault's theory build.
Result<StatusReport> reason_status(const vault::LoadedVault& v, const reason::TheoryBuild& theory,
                                   const StatusRequest& request);
// The same, taking the conclusions out of `theory` rather than copying
// them: for a caller done with the build.
Result<StatusReport> reason_status(const vault::LoadedVault& v, reason::TheoryBuild&& theory,
                                   const StatusRequest& request);

// The status of the loaded vault's theory, through the theory cache as
// vault_theory builds it (with the same verbose report), answered from
// the status stored beside the cache while the blocks are unchanged.
struct VaultStatus {
  StatusReport report;
  bool from_cache = false;  // the theory cache served the build
};
Result<VaultStatus> vault_status(const vault::LoadedVault& v, const TheoryRequest& theory,
                                 const StatusRequest& request);

// The reasoning over a list of rule blocks and, when the caller sent a
// text that is not blank, that text as one more block: what POST
// /api/reason answers. The reasoner's default limits (grounding instances,
// iterations and the bindings its joins may try) bound one run.
struct BlocksReasoning {
  std::vector<reason::SourcedConclusion> conclusions;
  std::vector<types::Diagnostic> diagnostics;
  reason::ReasoningSummary summary;
};
constexpr auto json_shape(json::Of<BlocksReasoning>) {
  using R = BlocksReasoning;
  return json::record<R>("BlocksReasoning", json::field("conclusions", &R::conclusions),
                         json::field("diagnostics", &R::diagnostics), json::field("summary", &R::summary));
}
// The source file and page of the caller's block.
inline constexpr std::string_view kQueryBlockSource = "<api-query>";
// A caller's text that does not parse fails (Usage, tagged kQueryParseTag)
// with the parser's message, its line and the line's text, then what the
// field takes (kQueryTakes). `source` names the caller's block.
inline constexpr std::string_view kQueryParseTag = "query-parse";
inline constexpr std::string_view kQueryTakes =
    "The query takes TVL statements, reasoned over together with the vault's rules, for example "
    "(given (needs-water basil)) or (normally r1 (plant ?x) (needs-water ?x)); a literal to look up, such as "
    "needs-water(basil), is not a statement: find it among the answer's conclusions.";
Result<BlocksReasoning> reason_with_query(std::vector<types::TvlBlock> blocks, const std::optional<std::string>& query,
                                          std::string_view source = kQueryBlockSource);

}  // namespace skav::query
