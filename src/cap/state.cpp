/*
 * Loads recipients.toml and grants.toml into one CapState, checks them and writes them back one at
 * a time. A verb resolves the directory, loads, edits in memory, validates and writes. Nothing
 * here takes the lock: a verb that writes must hold it from before the load, and the write
 * functions ask for it as an argument. Grants are checked against the cohort ids of the recipients
 * in memory, so edits to the recipients have to be made first.
 */
#include "cap/state.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "config/common.hpp"

namespace skav::cap {

namespace {

// Keeps only the last entry of the error's chain, so contexts added on the way up do not stand
// between the path and the reason.
Error writing(const std::string& path, const Error& e) { return Error(e.chain().back()).context("writing " + path); }

}  // namespace

Result<std::string> resolve_vault_dir(const std::string& dir) {
  // With a null buffer realpath allocates the result with malloc, hence free as the deleter. It
  // fails on a path that does not exist.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(dir.c_str(), nullptr), &std::free);
  if (!real) return fail(Error::from_errno(errno).context("Cannot resolve vault directory: " + dir));
  return std::string(real.get());
}

Result<CapState> load_cap_state(const std::string& root) {
  CapState s;
  s.root = root;
  s.recipients_path = config::join_path(root, "recipients.toml");
  s.grants_path = config::join_path(root, "grants.toml");
  auto recipients = config::RecipientsFile::load(root);
  if (!recipients) return tl::unexpected(std::move(recipients.error()));
  s.recipients = std::move(*recipients);
  auto grants = config::GrantsFile::load(root);
  if (!grants) return tl::unexpected(std::move(grants.error()));
  s.grants = std::move(*grants);
  return s;
}

Status validate_recipients(const config::RecipientsFile& recipients, std::string_view failure_message) {
  if (auto ok = recipients.validate(); !ok) {
    return fail(ok.error().to_error().context(std::string(failure_message)));
  }
  return {};
}

Status validate_grants(const config::GrantsFile& grants, const config::RecipientsFile& recipients,
                       std::string_view failure_message) {
  if (auto ok = grants.validate(recipients.cohort_ids()); !ok) {
    return fail(ok.error().to_error().context(std::string(failure_message)));
  }
  return {};
}

Status write_recipients(const CapState& state, const fs::FileLock& held) {
  auto ok = state.recipients.save(state.root, "recipients.toml failed validation", held);
  if (!ok) return fail(writing(state.recipients_path, ok.error()));
  return {};
}

Status write_grants(const CapState& state, const fs::FileLock& held) {
  // The cohort ids come from the state, not from the file on disk, so unsaved recipients edits
  // count here.
  auto ok = state.grants.save(state.root, state.recipients.cohort_ids(), "grants.toml failed validation", held);
  if (!ok) return fail(writing(state.grants_path, ok.error()));
  return {};
}

std::string cohort_list(const config::RecipientsFile& recipients) {
  std::string out;
  for (const config::Cohort& c : recipients.cohort) {
    if (!out.empty()) out += ", ";
    out += c.id;
  }
  return out;
}

// Points into the caller's recipients, so edits through it change them. Look it up again after
// adding or removing cohorts.
config::Cohort* find_cohort(config::RecipientsFile& recipients, std::string_view id) {
  for (config::Cohort& c : recipients.cohort) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

}  // namespace skav::cap
