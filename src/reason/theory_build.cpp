#include "reason/theory_build.hpp"

#include <algorithm>
#include <chrono>

#include "types/cache.hpp"

namespace skav::reason {

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

bool has_rule_blocks(const std::vector<types::ParsedFile>& files) {
  return std::any_of(files.begin(), files.end(), [](const auto& f) { return !f.tvl_blocks.empty(); });
}

Result<TheoryBuild> build_vault_theory(const std::string& root, const std::vector<types::ParsedFile>& files,
                                       const TheoryBuildOptions& options, TheoryBuildFigures* figures) {
  TheoryBuildFigures local;
  TheoryBuildFigures& fig = figures ? *figures : local;
  fig = {};
  const auto start = Clock::now();
  const std::vector<types::TvlBlock> blocks = gather_blocks(files);
  const auto files_with_blocks = static_cast<std::uint64_t>(
      std::count_if(files.begin(), files.end(), [](const auto& f) { return !f.tvl_blocks.empty(); }));

  if (options.use_cache) {
    // Only what a hit needs is read; any fault counts as no cache.
    auto cache = load_theory_cache_for_reuse(root);
    if (cache && types::TheoryCache::blocks_unchanged(block_hashes(files), *cache)) {
      fig.cache_hit = true;
      const auto t0 = Clock::now();
      auto r = reason_from_cache(*cache, blocks);
      if (!r) return tl::unexpected(std::move(r.error()));
      fig.reasoning_ms = whole_ms(Clock::now() - t0);
      fig.total_ms = whole_ms(Clock::now() - start);
      fig.blocks = blocks.size();
      fig.files_with_blocks = files_with_blocks;
      return TheoryBuild{std::move(*r), true};
    }
  }

  ReasoningSteps steps;
  auto r = reason_over_blocks(blocks, &steps);
  if (!r) return tl::unexpected(std::move(r.error()));
  if (options.use_cache) {
    auto saved = save_theory_cache(root, build_theory_cache(*r, files, root));
    if (!saved) fig.cache_save_error = saved.error().message();
  }
  fig.parse_ms = whole_ms(steps.parse);
  fig.construction_ms = whole_ms(steps.construction);
  fig.reasoning_ms = whole_ms(steps.reasoning);
  fig.total_ms = whole_ms(Clock::now() - start);
  fig.blocks = blocks.size();
  fig.files_with_blocks = files_with_blocks;
  return TheoryBuild{std::move(*r), false};
}

}  // namespace skav::reason
