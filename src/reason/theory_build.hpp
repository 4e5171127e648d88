// The vault theory of a scan, reused from `.skav/theory.json` when no rule
// block changed since it was stored, else reasoned afresh and stored again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "reason/status.hpp"
#include "reason/vault_reasoning.hpp"
#include "types/page.hpp"

namespace skav::reason {

struct TheoryBuildOptions {
  bool use_cache = true;  // read and rewrite the theory cache
};

// What a build did, for a front that reports it. Filled as far as the
// build got, so a failed reasoning still tells whether the cache was hit.
struct TheoryBuildFigures {
  bool cache_hit = false;
  // Why the fresh theory could not be stored; the build still succeeds.
  std::optional<std::string> cache_save_error;
  // The figures below are set once the reasoning succeeded.
  std::uint64_t blocks = 0;
  std::uint64_t files_with_blocks = 0;
  // A build from the cache neither parses nor constructs: all its time is
  // reasoning. A fresh build measures each step on its own.
  std::uint64_t parse_ms = 0;
  std::uint64_t construction_ms = 0;
  std::uint64_t reasoning_ms = 0;
  std::uint64_t total_ms = 0;
};

struct TheoryBuild {
  VaultReasoning reasoning;
  bool from_cache = false;  // true when served by .skav/theory.json
};

// Reasons over every rule block of `files` (the scan of the vault at
// `root`, in load order). The error is the reasoner's; a cache that is
// missing, unreadable or of another version counts as no cache, and a
// failure to store one only lands in the figures.
Result<TheoryBuild> build_vault_theory(const std::string& root, const std::vector<types::ParsedFile>& files,
                                       const TheoryBuildOptions& options, TheoryBuildFigures* figures = nullptr);

struct StatusBuild {
  ReasoningStatus status;   // conclusions filtered
  bool from_cache = false;  // true when served by the theory cache
};

// The status of the vault theory of `files`, as reasoning_status gives it
// for build_vault_theory's reasoning. While the theory cache serves the
// scan, the status stored beside it for the same blocks is read instead
// of reasoning again; a build that reasons stores its status there.
Result<StatusBuild> build_vault_status(const std::string& root, const std::vector<types::ParsedFile>& files,
                                       const TheoryBuildOptions& options, const ConclusionFilter& filter,
                                       TheoryBuildFigures* figures = nullptr);

// True when some file holds at least one rule block.
bool has_rule_blocks(const std::vector<types::ParsedFile>& files);

}  // namespace skav::reason
