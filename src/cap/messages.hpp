// Texts several cap verbs print.
#pragma once

#include <string>
#include <string_view>

namespace skav::cap {

// Printed before a capability URL on standard output: six lines and an
// empty one.
inline constexpr std::string_view kSecurityWarning =
    "\u26a0  SECURITY WARNING\n"
    "   Invite URLs contain decryption material in the fragment.\n"
    "   Do NOT pass through URL shorteners, link previewers, or bots\n"
    "   (Slack unfurl, Microsoft SafeLinks, Google unfurl, etc.).\n"
    "   Send via channels that do not rewrite URLs:\n"
    "     direct messages, email without link rewriting, in-person.\n"
    "\n";

// skav builds no capability-mode site: the verbs whose follow-up is a
// build and a deployment say so after their next steps, so that nobody
// hands the plain public site to capability-URL readers. `prefix` is the
// verb's bracketed prefix, "[skav cap revoke]".
inline std::string no_capability_site_warning(std::string_view prefix) {
  std::string out(prefix);
  out +=
      " warning: this skav does not build the capability-mode site: `skav build` writes the plain public site "
      "(no /c/ pages, no encryption, no signatures); do not deploy it to capability-URL readers.\n";
  return out;
}

}  // namespace skav::cap
