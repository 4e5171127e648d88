/*
 * Builds a vault's theory or its status from the loaded files, and reasons over a plain list of
 * blocks with an optional query added. vault_theory and vault_status each pass a figures record to
 * the builder and then to log_build, so a failed build can still log what it did. The
 * reason_status overloads start from a theory built earlier and pair its status with the vault's
 * snapshot. reason_with_query needs no loaded vault, only blocks.
 */
#include "query/reason.hpp"

#include <fmt/format.h>

#include "base/text/text.hpp"
#include "reason/vault_reasoning.hpp"
#include "torvane/parser/parse.hpp"

namespace skav::query {

namespace {

// The seven verbose statistics lines.
void log_theory_stats(const vault::LogSink& log, std::uint64_t blocks, std::uint64_t files_with_blocks,
                      const reason::ReasoningSummary& s, std::uint64_t parse_ms, std::uint64_t construction_ms,
                      std::uint64_t reasoning_ms, std::uint64_t total_ms) {
  vault::log_line(log, fmt::format("TVL blocks extracted: {}", blocks));
  vault::log_line(log, fmt::format("Source files with TVL: {}", files_with_blocks));
  vault::log_line(log, fmt::format("Theory: {} facts, {} rules, {} defeaters, {} superiority relations", s.fact_count,
                                   s.rule_count, s.defeater_count, s.superiority_count));
  vault::log_line(log, fmt::format("TVL parse time: {}ms", parse_ms));
  vault::log_line(log, fmt::format("Theory construction time: {}ms", construction_ms));
  vault::log_line(log, fmt::format("Reasoning time: {}ms", reasoning_ms));
  vault::log_line(log, fmt::format("Total elapsed: {}ms", total_ms));
}

// What a build did, under verbose; `summary` once it succeeded.
void log_build(const TheoryRequest& request, const reason::TheoryBuildFigures& figures,
               const reason::ReasoningSummary* summary) {
  if (!request.verbose) return;
  if (figures.cache_hit) vault::log_line(request.log, "Theory cache hit — re-reasoning from cached theory");
  // A cache that could not be saved is only logged here; the result of the build does not change.
  if (figures.cache_save_error)
    vault::log_line(request.log, fmt::format("Warning: failed to save theory cache: {}", *figures.cache_save_error));
  // A null summary means the build failed, so the statistics are left out and only the cache lines
  // above can appear.
  if (summary)
    log_theory_stats(request.log, figures.blocks, figures.files_with_blocks, *summary, figures.parse_ms,
                     figures.construction_ms, figures.reasoning_ms, figures.total_ms);
}

}  // namespace

Result<reason::TheoryBuild> vault_theory(const vault::LoadedVault& v, const TheoryRequest& request) {
  reason::TheoryBuildFigures figures;
  auto build = reason::build_vault_theory(v.root, v.files, {.use_cache = request.use_cache}, &figures);
  // The pointer leads into build itself, so the logging has to come before build is returned. A
  // failed build has no summary to point at, hence the test.
  log_build(request, figures, build ? &build->reasoning.summary : nullptr);
  return build;
}

Result<VaultStatus> vault_status(const vault::LoadedVault& v, const TheoryRequest& theory,
                                 const StatusRequest& request) {
  reason::TheoryBuildFigures figures;
  auto build = reason::build_vault_status(v.root, v.files, {.use_cache = theory.use_cache}, request, &figures);
  if (!build) {
    log_build(theory, figures, nullptr);
    return tl::unexpected(std::move(build.error()));
  }
  // The status carries bare counts and no summary, so the four that the statistics print are
  // copied into one. t refers into build->status and must be read before the move below.
  const reason::StatusTheoryCounts& t = build->status.theory;
  reason::ReasoningSummary summary;
  summary.fact_count = t.facts;
  summary.rule_count = t.rules;
  summary.defeater_count = t.defeaters;
  summary.superiority_count = t.superiority_relations;
  log_build(theory, figures, &summary);
  VaultStatus out;
  // The cast assigns only the ReasoningStatus part of the report; the snapshot is not in it and is
  // set on its own next.
  static_cast<reason::ReasoningStatus&>(out.report) = std::move(build->status);
  out.report.snapshot = v.snapshot;
  out.from_cache = build->from_cache;
  return out;
}

bool has_rule_blocks(const vault::LoadedVault& v) { return reason::has_rule_blocks(v.files); }

Error no_tvl_blocks() {
  return Error::problem(ErrorKind::NotFound, "No TVL blocks found in vault").tagged(std::string(kNoRuleBlocksTag));
}

Result<StatusReport> reason_status(const vault::LoadedVault& v, const reason::TheoryBuild& theory,
                                   const StatusRequest& request) {
  return StatusReport{reason::reasoning_status(theory.reasoning, request), v.snapshot};
}

Result<StatusReport> reason_status(const vault::LoadedVault& v, reason::TheoryBuild&& theory,
                                   const StatusRequest& request) {
  // Moves the reasoning out instead of copying it, so the caller must not read theory.reasoning
  // afterwards.
  return StatusReport{reason::reasoning_status(std::move(theory.reasoning), request), v.snapshot};
}

Result<BlocksReasoning> reason_with_query(std::vector<types::TvlBlock> blocks, const std::optional<std::string>& query,
                                          std::string_view source) {
  // A query that is absent, empty or only white space adds no block, and the given blocks are
  // reasoned over alone.
  if (query && !text::trim_white_space(*query).empty()) {
    // The vault's own blocks that do not parse are diagnostics; the
    // caller's text that does not parse is the caller's mistake, and
    // reasoning without it would answer as if it had been heard.
    if (auto parsed = torvane::parser::parse(*query); !parsed)
      return fail(Error::problem(ErrorKind::Usage,
                                 "query does not parse: " + parsed.error().display() + "\n" + std::string(kQueryTakes))
                      .tagged(std::string(kQueryParseTag)));
    types::TvlBlock own;
    // The query comes from no page, so the caller's label fills both the file and the page of its
    // block.
    own.source_file = std::string(source);
    own.source_page = std::string(source);
    own.content = *query;
    blocks.push_back(std::move(own));
  }
  auto reasoning = reason::reason_over_blocks(blocks);
  if (!reasoning) return fail(std::move(reasoning.error()));
  return BlocksReasoning{std::move(reasoning->conclusions), std::move(reasoning->diagnostics), reasoning->summary};
}

}  // namespace skav::query
