// Where a literal's conclusions come from: each conclusion with its proof
// sources, every source marked fresh or stale against the prose that
// grounded its rule block, the pages involved, the wikilinks between them,
// and the state of the vault the theory was built from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.hpp"
#include "graph/link_graph.hpp"
#include "reason/analysis.hpp"
#include "reason/rows.hpp"
#include "reason/vault_reasoning.hpp"
#include "types/page.hpp"

namespace skav::reason {

struct CrossReference {
  std::string from_page;
  std::string to_page;
  std::string direction = "forward_link";
  std::uint32_t line = 0;
  friend bool operator==(const CrossReference&, const CrossReference&) = default;
};
constexpr auto json_shape(json::Of<CrossReference>) {
  using C = CrossReference;
  return json::record<C>("CrossReference", json::field("from_page", &C::from_page), json::field("to_page", &C::to_page),
                         json::field("direction", &C::direction), json::field("line", &C::line));
}

struct Provenance {
  std::string literal;
  std::optional<std::string> vault_root_hash;  // as `.skav/index.json` records it
  std::optional<std::string> theory_built_at;  // as `.skav/theory.json` records it
  std::optional<std::string> git_commit;
  std::optional<bool> git_dirty;
  std::vector<ProvenanceRow> conclusions;
  std::vector<std::string> source_pages;  // once each, in order of first source
  std::vector<CrossReference> cross_references;
};

// The provenance of `literal` (trimmed of white space) in the vault at
// `root`, whose scan `files` and link graph `graph` the reasoning was built
// from; reads the caches and the git state of `root` as they are now. A
// literal that no conclusion names is NotFound, "Literal '<l>' not found in
// conclusions. Use `skav reason status` to see all conclusions.", without
// suggestions.
AnalysisResult<Provenance> provenance(const VaultReasoning& reasoning, const std::string& root,
                                      const std::vector<types::ParsedFile>& files, const graph::LinkGraph& graph,
                                      std::string_view literal);

}  // namespace skav::reason
