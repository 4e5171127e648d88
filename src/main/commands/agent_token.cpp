// `skav agent-token`: the token of the user whose recovery key the phrase
// derives.
#include "main/commands/agent_token.hpp"

#include "base/output.hpp"
#include "main/cli/builders.hpp"
#include "main/commands/common.hpp"
#include "main/commands/phrase_input.hpp"
#include "user/agent_token.hpp"
#include "user/profile.hpp"
#include "user/recovery.hpp"
#include "vault/vault.hpp"

namespace skav::main {

namespace cmd {

using namespace build;

Command agent_token_command() {
  Command c("agent-token");
  // Required at the parser, which matches the required read in agent_token_from_matches.
  c.arg(option("mnemonic", "mnemonic", "MNEMONIC", "BIP39 mnemonic phrase (12 words)").required());
  c.about("Derive an agent token from a BIP39 mnemonic for headless API authentication")
      .after_help(
          "Examples:\n"
          "  skav agent-token --mnemonic \"word1 word2 ... word12\"");
  return c;
}

mapping::Mapped<AgentToken> agent_token_from_matches(const cli::ArgMatches& m) {
  SKAV_MAP_TRY(mnemonic, mapping::required_string(m, "mnemonic"));
  return AgentToken{std::move(mnemonic)};
}

}  // namespace cmd

namespace {

// Goes from phrase to key pair, from public key to user, and from user to token, stopping at the
// first step that fails. The vault root is resolved before the phrase is read, so a bad directory
// is reported first.
Status run_agent_token(const GlobalOptions& cli, OutputMode mode, const cmd::AgentToken& a) {
  auto root = vault::resolve_vault_root(cli.dir);
  if (!root) return fail(std::move(root.error()));
  warn_if_typed(a.mnemonic, false, "");
  auto phrase = read_phrase(a.mnemonic);
  if (!phrase) return fail(std::move(phrase.error()));
  // Derived once: the key both finds the user and signs.
  auto key = user::recovery::derive_recovery_keypair(phrase->text());
  if (!key) return fail(std::move(key.error()).context("invalid BIP39 mnemonic"));
  // The public key is put in text form because the loop below compares it with the recovery key
  // stored in each profile.
  const std::string pub = user::recovery::public_key_text(key->public_key);
  auto profiles = user::list_profiles(*root);
  if (!profiles) return fail(std::move(profiles.error()));
  // Points into `profiles`, which therefore has to stay alive and unchanged until the output is
  // written.
  const user::UserProfile* match = nullptr;
  for (const user::UserProfile& p : *profiles)
    if (p.recovery_pubkey == pub) {
      // The first match wins: if two profiles held the same key, the one earlier in the list would
      // get the token.
      match = &p;
      break;
    }
  if (match == nullptr) return fail("no user in this vault matches the provided mnemonic's public key");
  // The token is minted for the generation currently in the profile, and JSON output reports that
  // same number beside it.
  auto token = user::agent_token::mint_with(*key, match->id, match->agent_token_generation);
  if (!token) return fail(std::move(token.error()));
  if (mode == OutputMode::Json)
    return print_json_result(user::agent_token::AgentTokenOutput{match->agent_token_generation, *token, match->id});
  // Outside JSON mode the token stands alone on its line, with no label, so a script can capture
  // it directly.
  write_stdout(*token + "\n");
  return {};
}

}  // namespace

// Every early return of run_agent_token passes through this one conversion with failure.
Status cmd_agent_token(const GlobalOptions& cli, OutputMode mode, const cmd::AgentToken& args) {
  if (auto s = run_agent_token(cli, mode, args); !s) return failure(std::move(s.error()));
  return {};
}

}  // namespace skav::main
