/*
 * Returns a bad clock or secret as an error value and finds cohorts by scanning the recipients in
 * file order.
 */
#include "main/cap/common.hpp"

#include <chrono>
#include <cstdlib>

#include "base/fs/fs.hpp"
#include "base/text/utf8.hpp"
#include "config/common.hpp"

namespace skav::main::capfront {

Result<std::int64_t> unix_now() {
  auto since = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  if (since.count() < 0) return fail("system clock is before UNIX epoch");
  return static_cast<std::int64_t>(since.count());
}

Result<cap::genkey::CapSecret> cap_secret_from_env(std::string_view unset_message) {
  const char* raw = std::getenv(cap::genkey::kSecretEnv.data());
  // An unset variable and one that is not UTF-8 get the same message; a variable set to nothing
  // goes on to the parser.
  if (!raw || !text::is_valid_utf8(raw)) return fail(std::string(unset_message));
  auto secret = cap::genkey::parse_cap_secret(raw);
  if (!secret) return fail(Error(secret.error().display()).context("SKAV_CAP_SECRET is invalid"));
  return std::move(*secret);
}

std::string cohort_list(const config::RecipientsFile& recipients) {
  std::string out;
  for (const config::Cohort& c : recipients.cohort) {
    if (!out.empty()) out += ", ";
    out += c.id;
  }
  return out;
}

// The pointer leads into `recipients` itself, so the caller can edit the cohort in place but must
// not keep it beyond that element's life. Of duplicate ids the first wins.
config::Cohort* find_cohort(config::RecipientsFile& recipients, std::string_view id) {
  for (config::Cohort& c : recipients.cohort) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

}  // namespace skav::main::capfront
