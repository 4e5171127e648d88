// The emergency-shutdown runbook: the five steps an operator takes to
// pull a capability-URL deployment offline, filled in with what the vault
// knows. Nothing here changes a file or contacts anything.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"

namespace skav::cap::emergency_shutdown {

struct CohortSummary {
  std::string id;
  std::optional<std::string> name;
};

struct ShutdownRunbook {
  std::string vault_name;
  std::vector<CohortSummary> cohorts;
  std::optional<std::string> deploy_target;  // no source: always absent
  std::optional<std::string> signing_pubkey;
};

struct Gathered {
  ShutdownRunbook runbook;
  // Set when recipients.toml is there but does not parse or validate:
  // the line to show on standard error.
  std::optional<std::string> warning;
};

// From the canonical vault directory: its last component, and the cohorts
// and signing key of recipients.toml when it can be read and is valid.
Gathered gather_runbook(const std::string& canonical_dir);

std::string render_runbook_text(const ShutdownRunbook& runbook);
json::Value runbook_json(const ShutdownRunbook& runbook);

}  // namespace skav::cap::emergency_shutdown
