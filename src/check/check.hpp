// The checks of a loaded vault: dead links, links to a missing place, orphan pages, the scanner's
// syntax diagnostics, rule-block diagnostics and drift against the last
// theory build, with their counts, and whether they fail a run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "check/places.hpp"
#include "graph/link_graph.hpp"
#include "reason/vault_reasoning.hpp"
#include "scanner/names.hpp"
#include "types/cache.hpp"
#include "types/index_summary.hpp"
#include "types/page.hpp"
#include "types/results.hpp"

namespace skav::check {

// Held for a whole check, from the scan on: the reasoner's warnings (a
// circular superiority pair, said again by every parse and rebuild of a
// theory) are written once each.
using OnceWarnings = reason::UniqueWarnings;

// The kinds of finding looked for; a kind left out stays an empty list.
struct Sections {
  bool dead_links = true;
  // With the dead links, the links to a place a page lacks (each target
  // page is read for its places).
  bool missing_places = true;
  bool orphans = true;
  bool syntax = true;
  bool tvl = true;
  bool drift = true;
};

struct Summary {
  std::uint64_t dead_links = 0;
  std::uint64_t missing_places = 0;
  std::uint64_t orphans = 0;
  std::uint64_t syntax_errors = 0;  // both levels
  std::uint64_t tvl_errors = 0;
  std::uint64_t drift_warnings = 0;
  std::uint64_t drift_info = 0;
  std::uint64_t total_tvl_blocks = 0;  // whatever the sections
  std::uint64_t drifted_blocks_warning = 0;
  std::uint64_t drifted_blocks_info = 0;
  // From the theory cache; 0 without one.
  std::uint64_t explicitly_grounded_facts = 0;
  std::uint64_t broken_groundings = 0;
  friend bool operator==(const Summary&, const Summary&) = default;
};
constexpr auto json_shape(json::Of<Summary>) {
  using S = Summary;
  return json::record<S>("CheckSummary", json::field("dead_links", &S::dead_links), json::field("orphans", &S::orphans),
                         json::field("syntax_errors", &S::syntax_errors), json::field("tvl_errors", &S::tvl_errors),
                         json::field("drift_warnings", &S::drift_warnings), json::field("drift_info", &S::drift_info),
                         json::field("total_tvl_blocks", &S::total_tvl_blocks),
                         json::field("drifted_blocks_warning", &S::drifted_blocks_warning),
                         json::field("drifted_blocks_info", &S::drifted_blocks_info),
                         json::field("explicitly_grounded_facts", &S::explicitly_grounded_facts),
                         json::field("broken_groundings", &S::broken_groundings),
                         json::field("missing_places", &S::missing_places));
}

struct Report {
  std::vector<graph::DeadLink> dead_links;       // in link order
  std::vector<MissingPlace> missing_places;      // in load and link order
  std::vector<graph::OrphanPage> orphans;        // by name
  std::vector<types::Diagnostic> syntax_errors;  // pages in load order
  // Reasoning's diagnostics (or one for a theory that cannot be built),
  // then the explicit groundings that no longer resolve.
  std::vector<types::Diagnostic> tvl_diagnostics;
  std::vector<types::DriftDiagnostic> drift_diagnostics;
  Summary summary;

  // True when none of the lists holds a finding.
  bool clean() const;
};

// What the checks read of a loaded vault; the vault outlives the view.
struct Vault {
  const std::vector<types::ParsedFile>& files;   // in load order
  const std::vector<scanner::PageEntry>& pages;  // the page index
  const graph::LinkGraph& graph;
};

// The report against `theory`, the last theory build (none: no drift and
// no cache-based counts).
Report check_vault(const Vault& vault, const Sections& sections, const types::TheoryCache* theory);

// What the checks read of the cached records of the vault at `dir`:
// everything but the Merkle leaves (Outline, whose load fills them in when a
// grounding names a source), or whole records while a theory cache is there
// to check drift and groundings against.
types::RecordParts record_parts(const std::string& dir);

struct Caching {
  // Reuse and store the rule-block findings under `root`/.skav (off: the
  // reasoner runs and nothing is written).
  bool rule_findings = true;
};

// The same against the theory cache under `root`; a cache that is missing,
// outdated or unreadable counts as none.
Report check_vault(const Vault& vault, const Sections& sections, const std::string& root, const Caching& caching = {});

// Which findings fail a run: errors only, or warnings too. Dead links,
// orphans and diagnostics of level Error are errors; links to a missing
// place, diagnostics of level Warning and drift of severity Warning are
// warnings; drift of severity Info never fails.
enum class FailOn { Error, Warning };
bool fails(const Report& report, FailOn level);

}  // namespace skav::check
