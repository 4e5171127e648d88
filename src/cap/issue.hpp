// `cap invite` as a transaction: one grant issued under the capability-
// state lock (the cohort's salt and pubkey in recipients.toml, the grant in
// grants.toml), or the enrolment page's address for a reader who brings a
// key of their own. No printing: the verb's front shows what comes back.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "base/crypto/crypto.hpp"
#include "base/error.hpp"

namespace skav::cap {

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
