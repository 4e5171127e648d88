// `skav derive-ssh-key`: the OpenSSH key pair of the phrase's SSH index; the
// private key is written with mode 0600.
#include "main/commands/derive_ssh_key.hpp"

#include <fmt/format.h>

#include "base/crypto/crypto.hpp"
#include "base/fs/fs.hpp"
#include "base/output.hpp"
#include "main/cli/builders.hpp"
#include "main/commands/phrase_input.hpp"
#include "user/recovery.hpp"

namespace skav::main {

namespace cmd {

using namespace build;

// The environment variable can supply the required phrase as well as the option can;
// hide_env_values keeps a phrase found there out of the help text.
Command derive_ssh_key_command() {
  Command c("derive-ssh-key");
  c.arg(option("mnemonic", "mnemonic", "MNEMONIC", "BIP39 mnemonic phrase (12 words)")
            .env("SKAV_SERVER_KEY_SEED")
            .hide_env_values()
            .required());
  c.arg(option("out", "out", "OUT", "Output path for the private key (default: stdout)")
            .value_parser(build::path_value(Hint::FilePath)));
  c.about(
       "Derive an SSH ed25519 key from a BIP39 mnemonic and write it to a file. Useful for "
       "containerised deployments where a single seed phrase provides both the server key and "
       "the git SSH key")
      .after_help(
          "Examples:\n"
          "  skav derive-ssh-key --mnemonic \"word1 word2 ... word12\" --out "
          "/root/.ssh/id_ed25519");
  return c;
}

// Records where the phrase came from, because a typed phrase and one from the environment look
// alike once stored as a string, and run_derive_ssh_key passes the difference on to warn_if_typed.
mapping::Mapped<DeriveSshKey> derive_ssh_key_from_matches(const cli::ArgMatches& m) {
  SKAV_MAP_TRY(mnemonic, mapping::required_string(m, "mnemonic"));
  return DeriveSshKey{.mnemonic = std::move(mnemonic),
                      .out = mapping::optional_string(m, "out"),
                      .mnemonic_from_env = m.value_source("mnemonic") == cli::ValueSource::EnvVariable};
}

}  // namespace cmd

namespace {

// Both halves of the key are ready as text before any output starts, so a bad phrase or a failed
// derivation leaves no file behind.
Status run_derive_ssh_key(const cmd::DeriveSshKey& a) {
  warn_if_typed(a.mnemonic, a.mnemonic_from_env, "SKAV_SERVER_KEY_SEED");
  auto phrase = read_phrase(a.mnemonic);
  if (!phrase) return fail(std::move(phrase.error()));
  auto key = user::recovery::derive_ssh_keypair(phrase->text());
  if (!key) return fail(std::move(key.error()).context("failed to derive SSH key from mnemonic"));
  // Held in SecretBytes, while the public line below is no secret and can be a plain string.
  const crypto::SecretBytes private_text = user::recovery::openssh_private_key(key->seed(), key->public_key);
  const std::string public_line = user::recovery::openssh_public_line(key->public_key);
  if (!a.out) {
    // The private key alone goes to stdout, so redirecting stdout to a file gives a key file
    // without the public line in it.
    write_stdout(private_text.text());
    write_stderr("Public key: " + public_line);
    return {};
  }
  const std::string& out = *a.out;
  fs::WriteOptions secret;
  // Mode 0600 leaves the file to its owner; OpenSSH refuses to use a private key that others can
  // read.
  secret.secret = true;
  secret.mode = 0600;
  secret.create_parents = true;
  if (auto s = fs::write_file_atomic(out, private_text.text(), secret); !s)
    return fail(std::move(s.error()).context(fmt::format("failed to write SSH key to {}", out)));
  write_stderr(fmt::format("SSH key written to {}\n", out));
  // No create_parents here, since the write above has already made the directory. If this second
  // write fails, the command fails but the private key stays on disk.
  fs::WriteOptions pub;
  pub.mode = 0644;
  if (auto s = fs::write_file_atomic(out + ".pub", public_line, pub); !s)
    return fail(std::move(s.error()).context(fmt::format("failed to write public key to {}.pub", out)));
  write_stderr(fmt::format("Public key written to {}.pub\n", out));
  write_stderr("Public key: " + public_line);
  return {};
}

}  // namespace

Status cmd_derive_ssh_key(const GlobalOptions&, OutputMode, const cmd::DeriveSshKey& args) {
  if (auto s = run_derive_ssh_key(args); !s) return failure(std::move(s.error()));
  return {};
}

}  // namespace skav::main
