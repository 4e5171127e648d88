// `cap genkey` and `cap rotate-signing-key`: secrets printed once, never
// stored, and wiped from memory once written out.
#include <fmt/format.h>

#include "base/crypto/crypto.hpp"
#include "base/json/json.hpp"
#include "base/output.hpp"
#include "cap/genkey.hpp"
#include "cap/maintenance.hpp"
#include "cap/messages.hpp"
#include "main/cap/cap_commands.hpp"
#include "main/process_args.hpp"

namespace skav::main {

namespace {

// Room for the whole JSON text, so the writer never moves it and leaves an
// unwiped copy of the secrets behind.
constexpr std::size_t kSecretJsonRoom = 16384;

// Serialises into a buffer reserved in advance, then wipes both the value tree and the finished
// text. The caller's value is emptied of its secrets, so it cannot be printed twice.
Status print_secret_json(json::Value& value) {
  std::string buffer;
  buffer.reserve(kSecretJsonRoom);
  json::Writer w(json::Layout::Pretty, std::move(buffer));
  json::write_value(w, value);
  // Wiped before the failure check, so the tree's strings are cleared whether or not the writer
  // succeeded.
  cap::genkey::wipe_strings(value);
  if (w.failed()) return fail(w.error_message());
  std::string text = w.take();
  text.push_back('\n');
  write_stdout(text);
  cap::genkey::wipe(text);
  return {};
}

}  // namespace

Status cmd_cap_genkey(bool json) {
  auto keys = cap::genkey::generate();
  if (!keys) return tl::unexpected(std::move(keys.error()));
  // JSON is chosen by the parsed flag or by the raw process arguments, so either one is enough.
  if (json || raw_args_ask_for_json(process_arguments())) {
    json::Value value = cap::genkey::render_json(*keys);
    return print_secret_json(value);
  }
  crypto::SecretBytes text = cap::genkey::render_text(*keys);
  write_stdout(text.text());
  return {};
}

Status cmd_cap_rotate_signing_key(const GlobalOptions& cli) {
  // The rotation comes before any output, so a failed one prints no key.
  auto key = cap::rotate_signing_key(cli.dir);
  if (!key) return tl::unexpected(std::move(key.error()));
  const std::string& public_key = key->public_key;
  crypto::SecretBytes out;
  out.append("# skav cap rotate-signing-key — new Ed25519 vault-signing key\n");
  out.append("#\n");
  out.append("# Store the new signing-key in your password manager BEFORE rebuilding.\n");
  out.append("# This key is printed to this terminal exactly once; skav does not\n");
  out.append("# persist or log it.\n");
  out.append("#\n");
  out.append("# recipients.toml[vault].signing_pubkey has been updated in-place:\n");
  out.append("#   " + public_key + "\n");
  out.append("#\n");
  // This is the one line without a leading "#", so a shell given the whole block runs just the
  // export. The single quotes keep the shell from expanding anything in the key.
  out.append("export SKAV_CAP_SIGNING_KEY='");
  // Appended straight from one SecretBytes to another, so no ordinary string holds the private
  // key. The public key above needs no such care and is joined as plain text.
  out.append(key->signing_key.text());
  out.append("'\n");
  write_stdout(out.text());

  constexpr std::string_view kPrefix = "[skav cap rotate-signing-key]";
  // Progress and next steps go to standard error, which leaves the key block alone on standard
  // output.
  write_stderr(fmt::format("{} new public key written to {}.\n", kPrefix, key->recipients_path));
  write_stderr(
      "Next: (1) rebuild the vault with the new `SKAV_CAP_SIGNING_KEY` exported so every page is re-signed; (2) "
      "deploy the rebuilt dist + new shim bundle; (3) cache-invalidate `/assets/shim.js` (and any versioned shim URL) "
      "at the CDN so readers with a cached OLD shim pick up the new embedded pubkey.\n");
  write_stderr(cap::no_capability_site_warning(kPrefix));
  return {};
}

}  // namespace skav::main
