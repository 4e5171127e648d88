// The link-graph diff between a loaded vault and a snapshot of its
// history, as `diff` and the web history API report it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "graph/link_graph.hpp"
#include "history/core.hpp"
#include "history/records.hpp"
#include "types/page.hpp"
#include "vault/vault.hpp"

namespace skav::vault {

// What a diff compares of one state: the page names of its records, a
// (page, target) pair for every forward link (links to missing pages
// included; pages sharing a name give their pairs once), its orphans, and
// the (source, target) pair of every dead link.
history::core::DiffSide diff_side(const std::vector<types::ParsedFile>& files, const graph::LinkGraph& graph);

struct DiffRequest {
  std::optional<std::string> from{};   // a time expression naming the baseline
  std::optional<std::string> since{};  // taken when `from` is not given
  std::optional<history::DiffCategory> only{};
};

// The loaded vault, reported as "HEAD", against its baseline snapshot:
// `from`, else `since`, resolved as a time expression, else the snapshot
// before the newest. The baseline's records come from the historical
// index, which is only read. Fails with "opening jj workspace for diff"
// without a history, and with the history's errors for a baseline that
// cannot be chosen or read.
Result<history::DiffReport> diff_against_history(const LoadedVault& current, const DiffRequest& request);

}  // namespace skav::vault
