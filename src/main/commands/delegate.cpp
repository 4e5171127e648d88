// `skav delegate`: a delegate JWT signed with the stored identity key, or
// one derived from the phrase (and saved with --save-key).
#include "main/commands/delegate.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/crypto/crypto.hpp"
#include "base/fs/fs.hpp"
#include "base/output.hpp"
#include "base/time/time.hpp"
#include "main/cli/builders.hpp"
#include "main/commands/common.hpp"
#include "main/commands/phrase_input.hpp"
#include "user/delegate.hpp"
#include "user/identity.hpp"
#include "user/recovery.hpp"

namespace skav::main {

namespace cmd {

using namespace build;

// The ids given first ("save_key") are the keys delegate_from_matches looks up, while the second
// word ("save-key") is what the user types. An id changed here must change there too.
cli::Command delegate_command() {
  cli::Command c("delegate");
  c.arg(option("tools", "tools", "TOOLS", "Restrict to specific tools (comma-separated, e.g. \"search,get,links\")"));
  c.arg(option("scope", "scope", "SCOPE", "Restrict to page scope glob (e.g. \"projects/**\")"));
  c.arg(option("expiry", "expiry", "EXPIRY", "Token expiry (e.g. \"1h\", \"7d\", \"30d\"). Default: no expiry"));
  c.arg(option("mnemonic", "mnemonic", "MNEMONIC", "BIP39 mnemonic (fallback if identity key not stored)"));
  c.arg(flag("save_key", "save-key", "Save derived key to ~/.config/skav/identity.key"));
  c.about("Issue a delegate JWT for MCP access");
  return c;
}

// The four text options may be absent and then stay empty; a save_key that cannot be read as a
// bool ends the mapping with its error.
mapping::Mapped<Delegate> delegate_from_matches(const cli::ArgMatches& m) {
  Delegate d;
  d.tools = mapping::optional_string(m, "tools");
  d.scope = mapping::optional_string(m, "scope");
  d.expiry = mapping::optional_string(m, "expiry");
  d.mnemonic = mapping::optional_string(m, "mnemonic");
  SKAV_MAP_TRY(save_key, mapping::required_flag(m, "save_key"));
  d.save_key = save_key;
  return d;
}

}  // namespace cmd

namespace {

// A stored key file wins over the phrase: the mnemonic is read, and --save-key acted on, just when
// stat does not succeed on the identity path.
Result<crypto::Ed25519Keypair> signing_key(const cmd::Delegate& a) {
  auto path = user::identity::identity_key_path();
  if (!path) return fail(std::move(path.error()));
  struct ::stat st {};
  if (::stat(path->c_str(), &st) == 0) {
    auto bytes = fs::read_file(*path);
    if (!bytes) return fail(std::move(bytes.error()).context(fmt::format("reading identity key from {}", *path)));
    // The raw buffer is wiped once SecretBytes has been built from it, so the key does not linger
    // there. The wipe must stay after the construction, which reads those bytes.
    const crypto::SecretBytes secret(*bytes);
    crypto::memzero(bytes->data(), bytes->size());
    // The file must hold the bare seed: 32 bytes pass, while the same seed with a trailing newline
    // makes 33 and is refused before a key is made from it.
    if (secret.size() != crypto::ed25519_seed_size)
      return fail(fmt::format("identity key file has wrong size ({} bytes, expected 32): {}", secret.size(), *path));
    return crypto::ed25519_from_seed(secret);
  }
  if (!a.mnemonic)
    return fail(
        fmt::format("No identity key found at {} and no --mnemonic provided.\n"
                    "Either:\n"
                    "  1. Run with --mnemonic \"word1 word2 ... word12\" to derive a key\n"
                    "  2. Add --save-key to persist the derived key for future use",
                    *path));
  auto phrase = read_phrase(*a.mnemonic);
  if (!phrase) return fail(std::move(phrase.error()));
  auto key = user::recovery::derive_recovery_keypair(phrase->text());
  if (!key) return fail(std::move(key.error()).context("deriving signing key from mnemonic"));
  if (a.save_key) {
    // The directory comes first, open to its owner alone, because the key file is saved into it.
    // What is saved is the seed, the form the stored-key branch above reads back on the next run.
    const std::string dir = fs::parent_dir(*path);
    if (auto s = fs::create_dirs(dir, 0700); !s)
      return fail(std::move(s.error()).context(fmt::format("creating config dir {}", dir)));
    if (auto s = user::identity::save_identity_key(*path, key->seed()); !s)
      return fail(std::move(s.error()).context(fmt::format("saving identity key to {}", *path)));
    // Goes to stderr so that stdout carries nothing but the token or the JSON.
    write_stderr(fmt::format("Saved identity key to {}\n", *path));
  }
  return key;
}

Status run_delegate(OutputMode mode, const cmd::Delegate& a) {
  // Said even when a stored key leaves the phrase unused: it was seen.
  if (a.mnemonic) warn_if_typed(*a.mnemonic, false, "");
  auto key = signing_key(a);
  if (!key) return fail(std::move(key.error()));
  user::delegate::DelegateClaims claims;
  // The issuer is the public half of the key that signs below, so the token names the key its
  // signature is checked with.
  claims.iss = crypto::base64url_encode(key->public_key);
  claims.sub = std::string(user::delegate::mcp_subject);
  // Set before the expiry, because parse_expires is given this same time.
  claims.iat = time::unix_seconds_now();
  if (a.expiry) {
    auto exp = user::delegate::parse_expires(*a.expiry, claims.iat);
    if (!exp) return fail(std::move(exp.error()).context("parsing --expiry"));
    claims.exp = *exp;
  }
  if (a.tools) claims.tools = user::delegate::split_tools(*a.tools);
  if (a.scope) claims.scope = {*a.scope};
  auto token = user::delegate::sign_jwt(*key, claims);
  if (!token) return fail(std::move(token.error()).context("signing delegate JWT"));
  // Claims and token are moved into the output, so this must come after sign_jwt has read the
  // claims.
  if (mode == OutputMode::Json)
    return print_json_result(user::delegate::DelegateOutput{std::move(claims), std::move(*token)});
  write_stdout(*token + "\n");
  return {};
}

}  // namespace

// Table means no more than "not JSON" here: run_delegate prints the bare token for it and no
// table.
Status cmd_delegate(const GlobalOptions& cli, OutputMode, const cmd::Delegate& args) {
  if (auto s = run_delegate(cli.json ? OutputMode::Json : OutputMode::Table, args); !s)
    return failure(std::move(s.error()));
  return {};
}

}  // namespace skav::main
