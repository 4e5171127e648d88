// The capability-mode state as the verbs load and write it: both files
// of the canonical vault directory, read under the capability-state lock
// by every verb that writes, edited in memory, validated, then replaced
// atomically (recipients.toml before grants.toml).
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fs/fs.hpp"
#include "config/caps.hpp"

namespace skav::cap {

struct CapState {
  std::string root;
  std::string recipients_path;
  std::string grants_path;
  config::RecipientsFile recipients;
  config::GrantsFile grants;
};

// The directory made absolute with links resolved; "Cannot resolve vault
// directory: <dir>" over the system's reason.
Result<std::string> resolve_vault_dir(const std::string& dir);

// Both files of a resolved vault directory. recipients.toml must exist and
// be valid; a missing or blank grants.toml is version 1 without grants.
Result<CapState> load_cap_state(const std::string& root);

// Checks before a write: `failure_message` over the validation error.
Status validate_recipients(const config::RecipientsFile& recipients, std::string_view failure_message);
Status validate_grants(const config::GrantsFile& grants, const config::RecipientsFile& recipients,
                       std::string_view failure_message);

// Replace one file atomically; "writing <path>" over the reason. The
// caller has validated and holds the lock.
Status write_recipients(const CapState& state, const fs::FileLock& held);
Status write_grants(const CapState& state, const fs::FileLock& held);

// The ids of the cohorts in file order joined by ", ".
std::string cohort_list(const config::RecipientsFile& recipients);

// The cohort with exactly this id, or nullptr.
config::Cohort* find_cohort(config::RecipientsFile& recipients, std::string_view id);

}  // namespace skav::cap
