#include "main/commands/reason_common.hpp"

#include <algorithm>
#include <bit>
#include <chrono>

#include <fmt/format.h>

#include "base/output.hpp"
#include "main/fuzzy.hpp"
#include "types/cache.hpp"

namespace skav::main {

namespace {
using Clock = std::chrono::steady_clock;
}

void print_theory_stats(std::uint64_t blocks, std::uint64_t files_with_blocks, const reason::ReasoningSummary& s,
                        std::uint64_t parse_ms, std::uint64_t construction_ms, std::uint64_t reasoning_ms,
                        std::uint64_t total_ms) {
  write_stderr(fmt::format(
      "TVL blocks extracted: {}\nSource files with TVL: {}\n"
      "Theory: {} facts, {} rules, {} defeaters, {} superiority relations\n"
      "TVL parse time: {}ms\nTheory construction time: {}ms\nReasoning time: {}ms\nTotal elapsed: {}ms\n",
      blocks, files_with_blocks, s.fact_count, s.rule_count, s.defeater_count, s.superiority_count, parse_ms,
      construction_ms, reasoning_ms, total_ms));
}

Result<TheoryBuild> build_vault_theory(const LoadedVault& loaded, bool no_cache, bool verbose) {
  const auto start = Clock::now();
  const std::vector<types::TvlBlock> blocks = reason::gather_blocks(loaded.files);
  const auto files_with_blocks = static_cast<std::uint64_t>(
      std::count_if(loaded.files.begin(), loaded.files.end(), [](const auto& f) { return !f.tvl_blocks.empty(); }));

  if (!no_cache) {
    // Only what a hit needs is read; any fault counts as no cache.
    auto cache = reason::load_theory_cache_for_reuse(loaded.root);
    if (cache && types::TheoryCache::blocks_unchanged(reason::block_hashes(loaded.files), *cache)) {
      if (verbose) write_stderr("Theory cache hit — re-reasoning from cached theory\n");
      const auto t0 = Clock::now();
      auto r = reason::reason_from_cache(*cache, blocks);
      if (!r) return tl::unexpected(std::move(r.error()));
      if (verbose)
        print_theory_stats(blocks.size(), files_with_blocks, r->summary, 0, 0, whole_ms(Clock::now() - t0),
                           whole_ms(Clock::now() - start));
      return TheoryBuild{std::move(*r), true};
    }
  }

  const auto t0 = Clock::now();
  auto r = reason::reason_over_blocks(blocks);
  if (!r) return tl::unexpected(std::move(r.error()));
  const std::uint64_t ms = whole_ms(Clock::now() - t0);
  if (!no_cache) {
    auto saved = types::TheoryCache::save(loaded.root, reason::build_theory_cache(*r, loaded.files, loaded.root));
    if (!saved && verbose)
      write_stderr(fmt::format("Warning: failed to save theory cache: {}\n", saved.error().message()));
  }
  if (verbose) print_theory_stats(blocks.size(), files_with_blocks, r->summary, ms, ms, ms, whole_ms(Clock::now() - start));
  return TheoryBuild{std::move(*r), false};
}

bool has_tvl_blocks(const LoadedVault& loaded) {
  return std::any_of(loaded.files.begin(), loaded.files.end(), [](const auto& f) { return !f.tvl_blocks.empty(); });
}

Error no_tvl_blocks() {
  return Error::problem(ErrorKind::NotFound, "No TVL blocks found in vault", "No TVL blocks found in vault.\n");
}

std::vector<std::string> suggest_similar(std::string_view query, const std::vector<std::string>& candidates) {
  const std::uint64_t q = fuzzy::text_signature(query);
  std::vector<std::pair<int, std::size_t>> close;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const int d = std::popcount(q ^ fuzzy::text_signature(candidates[i]));
    if (d <= 16) close.emplace_back(d, i);
  }
  std::stable_sort(close.begin(), close.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < close.size() && i < 5; ++i) out.push_back(candidates[close[i].second]);
  return out;
}

std::string rule_text(const reason::SourcedRule& rule) {
  const std::string_view arrow = rule.rule_type == reason::RuleStrength::Strict       ? "->"
                                 : rule.rule_type == reason::RuleStrength::Defeasible ? "=>"
                                                                                      : "~>";
  if (rule.body.empty()) return fmt::format("{}: {} {}", rule.label, arrow, rule.head.to_string());
  std::string body;
  for (const auto& b : rule.body) {
    if (!body.empty()) body += ", ";
    body += b.to_string();
  }
  return fmt::format("{}: {} {} {}", rule.label, body, arrow, rule.head.to_string());
}

std::string literal_as_tvl(std::string_view text) {
  if (!text.empty() && text.front() == '~') return fmt::format("(not {})", text.substr(1));
  return std::string(text);
}

Result<ReasonedVault> load_and_reason(const GlobalOptions& cli) {
  auto loaded = vault::load(open_options(cli));
  if (!loaded) return tl::unexpected(std::move(loaded.error()));
  if (Status s = require_tvl_blocks(*loaded); !s) return tl::unexpected(std::move(s.error()));
  auto build = build_vault_theory(*loaded, cli.no_cache, cli.verbose > 0);
  if (!build) return tl::unexpected(std::move(build.error()));
  return ReasonedVault{std::move(*loaded), std::move(*build)};
}

}  // namespace skav::main
