// `cap rotate-signing-key`: the new signing key printed once, never stored,
// and its public half written to recipients.toml.
#include <fmt/format.h>

#include "base/crypto/crypto.hpp"
#include "base/output.hpp"
#include "cap/maintenance.hpp"
#include "cap/messages.hpp"
#include "main/commands/cap/verbs.hpp"

namespace skav::main {

// By the time this call returns a key, recipients.toml already names the new public half. The text
// printed below is then the one place the private half is shown, so nothing that can fail should
// come between the two.
Status cmd_cap_rotate_signing_key(const GlobalOptions& cli) {
  auto key = cap::rotate_signing_key(cli.dir);
  if (!key) return tl::unexpected(std::move(key.error()));
  const std::string& public_key = key->public_key;
  // Collected in a secret buffer because the private key is part of the text.
  crypto::SecretBytes out;
  // The explanations start with `#` and the key line is an `export`, so the whole output can be
  // saved and sourced by a shell.
  out.append("# skav cap rotate-signing-key — new Ed25519 vault-signing key\n");
  out.append("#\n");
  out.append("# Store the new signing-key in your password manager BEFORE rebuilding.\n");
  out.append("# This key is printed to this terminal exactly once; skav does not\n");
  out.append("# persist or log it.\n");
  out.append("#\n");
  out.append("# recipients.toml[vault].signing_pubkey has been updated in-place:\n");
  out.append("#   " + public_key + "\n");
  out.append("#\n");
  out.append("export SKAV_CAP_SIGNING_KEY='");
  out.append(key->signing_key.text());
  out.append("'\n");
  write_stdout(out.text());

  // Status lines go to standard error, which keeps redirected standard output to the shell text
  // alone.
  constexpr std::string_view kPrefix = "[skav cap rotate-signing-key]";
  write_stderr(fmt::format("{} new public key written to {}.\n", kPrefix, key->recipients_path));
  write_stderr(
      "Next: (1) rebuild the vault with the new `SKAV_CAP_SIGNING_KEY` exported so every page is re-signed; (2) "
      "deploy the rebuilt dist + new shim bundle; (3) cache-invalidate `/assets/shim.js` (and any versioned shim URL) "
      "at the CDN so readers with a cached OLD shim pick up the new embedded pubkey.\n");
  write_stderr(cap::no_capability_site_warning(kPrefix));
  return {};
}

}  // namespace skav::main
