// `cap invite` as a transaction: one grant issued under the capability-
// state lock (the cohort's salt and pubkey in recipients.toml, the grant in
// grants.toml), or the enrolment page's address for a reader who brings a
// key of their own. No printing: the verb's front shows what comes back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <tl/expected.hpp>

#include "base/crypto/crypto.hpp"
#include "base/error.hpp"

namespace skav::cap {

inline constexpr std::uint64_t kDefaultExpirySeconds = 259200;  // 72 hours
inline constexpr std::uint64_t kMinExpirySeconds = 60;
inline constexpr std::uint64_t kMaxExpirySeconds = 7776000;  // 90 days

struct DurationError {
  enum class Kind { Invalid, BelowMinimum, AboveMaximum };
  DurationError(Kind k, std::string t, std::string r = {}) : kind(k), text(std::move(t)), reason(std::move(r)) {}
  Kind kind;
  std::string text;    // the option's value as typed
  std::string reason;  // Invalid
  std::string display() const;
  // The option's value is not a lifetime this mode takes.
  Error to_error() const { return Error(display()).with_kind(ErrorKind::Usage); }
};
// `--expires`: "72h", "7d", "30m", "90s", or a bare number of hours; 60
// seconds to 90 days.
tl::expected<std::uint64_t, DurationError> parse_expiry_duration(std::string_view text);

struct InviteRequest {
  std::string dir;
  std::string name;
  std::string cohort;
  std::string slug;
  std::optional<std::string> site_url;
  std::optional<std::string> expires;
  std::optional<std::string> pages;
  std::optional<std::string> recipient;  // the reader's own key: hardened mode
  std::optional<std::string> via;
  bool split_key = false;
};

// `--via enrol-page`: the page the reader enrols on; nothing is written.
struct EnrolmentLink {
  std::string url;
};

// A grant issued and stored. The URL holds the reader's key unless they
// brought their own; with a split key, the lines for the second channel
// hold the other half.
struct IssuedGrant {
  crypto::SecretBytes url;
  crypto::SecretBytes split_key_lines;
  std::string grant_id;
  std::string grants_path;
};

using Invitation = std::variant<EnrolmentLink, IssuedGrant>;

// The SKAV_CAP_SECRET of the environment derives the path-cap.
Result<Invitation> issue_invite(const InviteRequest& request);

}  // namespace skav::cap
