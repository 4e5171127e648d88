#include "reason/theory_build.hpp"

#include <algorithm>
#include <chrono>
#include <functional>

#include "base/fs/fs.hpp"
#include "base/heap.hpp"
#include "reason/conflicts.hpp"
#include "reason/status_store.hpp"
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

namespace {

std::uint64_t count_files_with_blocks(const std::vector<types::ParsedFile>& files) {
  return static_cast<std::uint64_t>(
      std::count_if(files.begin(), files.end(), [](const auto& f) { return !f.tvl_blocks.empty(); }));
}

std::uint64_t count_blocks(const std::vector<types::ParsedFile>& files) {
  std::uint64_t n = 0;
  for (const auto& f : files) n += f.tvl_blocks.size();
  return n;
}

// The theory cache while it still holds the blocks of the scan. Only what
// a hit needs is read; any fault counts as no cache.
std::optional<types::TheoryCache> reusable_cache(const std::string& root, const std::vector<types::ParsedFile>& files) {
  auto cache = load_theory_cache_for_reuse(root);
  if (cache && types::TheoryCache::blocks_unchanged(block_hashes(files), *cache)) return cache;
  return std::nullopt;
}

// What a caller takes from a reasoning before its theory cache is stored
// (it may take conclusions, rules and facts away; the cache needs only the
// theory with its sources, the diagnostics and the groundings).
using TakeReasoning = std::function<void(VaultReasoning&)>;

// The build, from `hit` (the reusable cache) when there is one, else
// afresh, storing the new theory cache when the options allow.
Result<TheoryBuild> build_from(const std::string& root, const std::vector<types::ParsedFile>& files,
                               const TheoryBuildOptions& options, std::optional<types::TheoryCache> hit,
                               Clock::time_point start, TheoryBuildFigures& fig, const TakeReasoning& take = {},
                               const BeforeConclusions& before = {}) {
  const BlockRefs blocks = block_refs(files);
  const auto files_with_blocks = count_files_with_blocks(files);
  if (hit) {
    fig.cache_hit = true;
    const auto t0 = Clock::now();
    auto r = reason_from_cache(*hit, blocks, before);
    if (!r) return tl::unexpected(std::move(r.error()));
    fig.reasoning_ms = whole_ms(Clock::now() - t0);
    fig.total_ms = whole_ms(Clock::now() - start);
    fig.blocks = blocks.size();
    fig.files_with_blocks = files_with_blocks;
    if (take) take(*r);
    return TheoryBuild{std::move(*r), true};
  }

  ReasoningSteps steps;
  auto r = reason_over_blocks(blocks, &steps, before);
  if (!r) return tl::unexpected(std::move(r.error()));
  if (take) take(*r);
  if (options.use_cache) {
    const VaultReasoning& done = *r;
    auto saved = save_theory_cache(root, theory_cache_shell(done, files, root),
                                   [&](const auto& put) { cached_rules(done, put); });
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

}  // namespace

Result<TheoryBuild> build_vault_theory(const std::string& root, const std::vector<types::ParsedFile>& files,
                                       const TheoryBuildOptions& options, TheoryBuildFigures* figures) {
  TheoryBuildFigures local;
  TheoryBuildFigures& fig = figures ? *figures : local;
  fig = {};
  const auto start = Clock::now();
  std::optional<types::TheoryCache> hit;
  if (options.use_cache) hit = reusable_cache(root, files);
  return build_from(root, files, options, std::move(hit), start, fig);
}

Result<StatusBuild> build_vault_status(const std::string& root, const std::vector<types::ParsedFile>& files,
                                       const TheoryBuildOptions& options, const ConclusionFilter& filter,
                                       TheoryBuildFigures* figures) {
  TheoryBuildFigures local;
  TheoryBuildFigures& fig = figures ? *figures : local;
  fig = {};
  const auto start = Clock::now();
  std::optional<types::TheoryCache> hit;
  std::optional<types::Hash32> digest;
  if (options.use_cache) {
    hit = reusable_cache(root, files);
    // The status stored for these very blocks, beside this theory.json,
    // is what reasoning from the cache would give again.
    if (hit) {
      const auto t0 = Clock::now();
      digest = rule_blocks_digest(files);
      const auto id = fs::file_identity(types::TheoryCache::file_path(root));
      if (id) {
        if (auto stored = load_stored_status(root, {*digest, *id})) {
          narrow_sorted(stored->conclusions, filter);
          fig.cache_hit = true;
          fig.reasoning_ms = whole_ms(Clock::now() - t0);
          fig.total_ms = whole_ms(Clock::now() - start);
          fig.blocks = count_blocks(files);
          fig.files_with_blocks = count_files_with_blocks(files);
          return StatusBuild{std::move(*stored), true};
        }
      }
    }
  }
  // The conflicts are counted before the conclusions are made and the rule
  // lists dropped then; the status is taken before the theory cache is
  // written. No two of these large parts are held at once.
  StatusBuild out;
  std::uint64_t conflicts = 0;
  auto build = build_from(
      root, files, options, std::move(hit), start, fig,
      [&](VaultReasoning& r) { out.status = reasoning_status(std::move(r), ConclusionFilter{}, conflicts); },
      [&](VaultReasoning& r) {
        conflicts = unresolved_conflicts(r).size();
        std::vector<SourcedRule>().swap(r.rules);
        std::vector<SourcedFact>().swap(r.facts);
        // With the blocks' own theories gone too, a large theory's parse
        // leaves most of the heap free just before the reasoner's index
        // and the conclusions are made.
        return_free_heap();
      });
  if (!build) return tl::unexpected(std::move(build.error()));
  out.from_cache = build->from_cache;
  if (options.use_cache && !fig.cache_save_error) {
    if (const auto id = fs::file_identity(types::TheoryCache::file_path(root))) {
      if (!digest) digest = rule_blocks_digest(files);
      save_stored_status(root, {*digest, *id}, out.status);
    }
  }
  narrow_sorted(out.status.conclusions, filter);
  return out;
}

}  // namespace skav::reason
