// What the cap verbs' handlers share: the clock, the cap secret from the
// environment, and the joined cohort ids of messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cap/genkey.hpp"
#include "config/caps.hpp"

namespace skav::main::capfront {

// Whole seconds since 1970; a clock before it is an internal failure.
Result<std::int64_t> unix_now();

// SKAV_CAP_SECRET read and checked; `unset_message` when it is missing or
// not text, "SKAV_CAP_SECRET is invalid" over the check's error when it is
// rejected.
Result<cap::genkey::CapSecret> cap_secret_from_env(std::string_view unset_message);

// The ids of the cohorts in file order joined by ", ".
std::string cohort_list(const config::RecipientsFile& recipients);

// The cohort with exactly this id, or nullptr.
config::Cohort* find_cohort(config::RecipientsFile& recipients, std::string_view id);

}  // namespace skav::main::capfront
