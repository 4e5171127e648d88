// `skav invite`, `agent-token`, `derive-ssh-key` and `delegate`: each maps
// its arguments onto the user library and prints what it answers. Phrases
// and keys stay in wiped buffers and are never part of a message.
#include "main/commands/credentials.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "base/crypto/crypto.hpp"
#include "base/fs/fs.hpp"
#include "base/output.hpp"
#include "base/proc/proc.hpp"
#include "base/time/time.hpp"
#include "main/cli/builders.hpp"
#include "main/commands/common.hpp"
#include "user/agent_token.hpp"
#include "user/delegate.hpp"
#include "user/identity.hpp"
#include "user/invite.hpp"
#include "user/profile.hpp"
#include "user/recovery.hpp"
#include "vault/vault.hpp"

namespace skav::main {

namespace cmd {

using namespace build;

// The first string of each option is the id that invite_from_matches reads back; the second is
// what the user types, so `--as` arrives as "as_user".
Command invite_command() {
  Command c("invite");
  c.arg(option("as_user", "as", "AS_USER", "Your username (inviter)").required());
  c.arg(option("role", "role", "ROLE", "Role for the invitee (reader, editor, admin)").required());
  c.arg(option("pages", "pages", "PAGES", "Optional page scope glob pattern"));
  // No default: the invite command applies 72h when absent.
  c.arg(option("expires", "expires", "EXPIRES", "Expiry duration (e.g. \"72h\", \"24h\", \"7d\"; default: 72h)"));
  // The range matches the std::uint16_t that invite_from_matches reads it into, so a larger number
  // is refused while parsing.
  c.arg(option("port", "port", "PORT", "Port the server is running on (for URL generation)")
            .value_parser(ValueParser::unsigned_int(16, 0, 65535))
            .default_value("3000"));
  c.arg(option("host", "host", "HOST", "Host for the invitation URL")
            .value_parser(ValueParser::string().with_hint(Hint::Hostname))
            .default_value("localhost"));
  c.about("Generate an invitation token for a new collaborator")
      .after_help(
          "Examples:\n"
          "  skav invite --as alice --role editor\n"
          "  skav invite --as alice --role reader --pages \"projects/*\"\n"
          "  skav invite --as alice --role editor --expires 24h");
  return c;
}

// The role and the expiry stay plain text here; run_invite parses both. Absent --pages and
// --expires stay empty optionals rather than becoming empty strings, which lets run_invite tell
// "not given" from a value.
mapping::Mapped<Invite> invite_from_matches(const cli::ArgMatches& m) {
  SKAV_MAP_TRY(as_user, mapping::required_string(m, "as_user"));
  SKAV_MAP_TRY(role, mapping::required_string(m, "role"));
  auto pages = mapping::optional_string(m, "pages");
  auto expires = mapping::optional_string(m, "expires");
  SKAV_MAP_TRY(port, mapping::required_unsigned<std::uint16_t>(m, "port"));
  SKAV_MAP_TRY(host, mapping::required_string(m, "host"));
  return Invite{.as_user = std::move(as_user),
                .role = std::move(role),
                .pages = std::move(pages),
                .expires = std::move(expires),
                .port = port,
                .host = std::move(host)};
}

Command agent_token_command() {
  Command c("agent-token");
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

Command derive_ssh_key_command() {
  Command c("derive-ssh-key");
  // The phrase may come from the environment instead of the command line, which also satisfies
  // `required`. Hiding the value keeps the secret itself out of the help text.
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

// Where the phrase came from is recorded now because the matches are gone once the command runs;
// run_derive_ssh_key needs it to decide on the warning.
mapping::Mapped<DeriveSshKey> derive_ssh_key_from_matches(const cli::ArgMatches& m) {
  SKAV_MAP_TRY(mnemonic, mapping::required_string(m, "mnemonic"));
  return DeriveSshKey{.mnemonic = std::move(mnemonic),
                      .out = mapping::optional_string(m, "out"),
                      .mnemonic_from_env = m.value_source("mnemonic") == cli::ValueSource::EnvVariable};
}

// No option is required: whether a phrase is needed depends on a stored identity key, which
// signing_key looks for at run time.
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

// The longest phrase line read from standard input: 24 words of at most
// eight letters with their blanks fit many times over.
constexpr std::size_t kMaxPhraseLine = 4096;
// How long a clipboard program may take before the copy counts as failed.
constexpr std::chrono::milliseconds kClipboardWait{2000};

// Every failure of these commands ends with status 1.
Status failure(Error e) { return fail(std::move(e).with_kind(ErrorKind::Failure)); }

// A phrase typed on the command line is visible to other local users
// (in the process list): said once, with the safer ways to pass it.
void warn_if_typed(const std::string& given, bool from_env, std::string_view env_name) {
  // "-" is not the phrase itself, and a value from the environment does not stand in the argument
  // list, so neither calls for the warning.
  if (given == "-" || from_env) return;
  // An empty `env_name` means the command has no variable for its phrase, so the advice names
  // standard input alone.
  const std::string advice =
      env_name.empty() ? std::string("pass `--mnemonic -` to read it from standard input")
                       : fmt::format("set {} or pass `--mnemonic -` to read it from standard input", env_name);
  write_stderr(fmt::format(
      "warning: a recovery phrase given on the command line can be seen by other local users; {}\n", advice));
}

// The phrase of `--mnemonic`: "-" reads one line from standard input.
Result<crypto::SecretBytes> read_phrase(const std::string& given) {
  // Any value but "-" is taken as the phrase itself. Its words are not checked here; a bad phrase
  // shows up when the caller derives a key from it.
  if (given != "-") return crypto::SecretBytes(given);
  crypto::SecretBytes line;
  // One byte per read is slow but takes nothing beyond the line break, and leaves no copy of the
  // phrase in a stdio buffer.
  for (;;) {
    std::uint8_t c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    // A read interrupted by a signal is tried again; other read errors end the command.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::from_errno(errno).context("failed to read the phrase from standard input"));
    // End of input closes the line just as a line break does, so a phrase piped without a final
    // break works. The break itself is not stored.
    if (n == 0 || c == '\n') break;
    // Tested before appending: a phrase of exactly 4096 bytes passes if a line break or the end of
    // input follows, and a 4097th byte fails.
    if (line.size() == kMaxPhraseLine)
      return fail(fmt::format("the phrase read from standard input is longer than {} bytes", kMaxPhraseLine));
    line.append(&c, 1);
  }
  return line;
}

// ---------------------------------------------------------------- invite

bool copy_with(const char* program, const std::vector<std::string>& args, const std::string& text) {
  // The text goes in by standard input, not as an argument, because the invitation URL holds a
  // token and arguments show in the process list. The program's own output is dropped so that it
  // cannot mix with the URL on standard output.
  proc::Command c(program);
  c.args(args).stdin_data(text).stdout_mode(proc::Stdio::Null).stderr_mode(proc::Stdio::Null).timeout(kClipboardWait);
  auto r = c.run();
  return r && !r->timed_out;
}

// pbcopy, else xclip; silent when neither works.
bool copy_to_clipboard(const std::string& text) {
  // xclip is tried only after pbcopy has failed. If both hang, the two waits of 2000 ms add up to
  // about four seconds.
  return copy_with("pbcopy", {}, text) || copy_with("xclip", {"-selection", "clipboard"}, text);
}

// Role, inviter and expiry are all settled before create_invite_token is called, so a mistake in
// one of these arguments ends the command with no token made.
Status run_invite(const GlobalOptions& cli, OutputMode mode, const cmd::Invite& a) {
  auto root = vault::resolve_vault_root(cli.dir);
  if (!root) return fail(std::move(root.error()));
  auto role = user::Role::parse(a.role);
  if (!role) return fail(std::move(role.error()).context("invalid --role value"));
  // --as is tried as a name first and as an id second, so where one user's name equals another's
  // id, the name wins. An error in the name search ends the command.
  auto by_name = user::find_profile_by_name(*root, a.as_user);
  if (!by_name) return fail(std::move(by_name.error()));
  std::optional<user::UserProfile> inviter = std::move(*by_name);
  if (!inviter) {
    // An error in the id lookup is treated like no match and ends in the "not found" message
    // below.
    auto by_id = user::load_profile(*root, a.as_user);
    if (by_id && *by_id) inviter = std::move(**by_id);
  }
  if (!inviter) return fail(fmt::format("user '{}' not found in this vault", a.as_user));
  // Stays empty without --expires, which leaves the default lifetime to the callee.
  std::optional<std::uint64_t> lifetime;
  if (a.expires) {
    auto seconds = user::invite::parse_duration(*a.expires);
    if (!seconds) return fail(std::move(seconds.error()));
    lifetime = *seconds;
  }
  // The grant writer compares the role exactly: pass its canonical text.
  const std::string role_text(role->as_str());
  auto made = user::invite::create_invite_token(*root, inviter->id, role_text, a.pages, lifetime);
  if (!made) return fail(std::move(made.error()));
  const std::string url = user::invite::invite_url(a.host, a.port, made->token);
  // JSON mode returns here, so it neither writes the status lines nor touches the clipboard.
  if (mode == OutputMode::Json)
    return print_json_result(user::invite::InviteOutput{inviter->id, a.pages, role_text, made->token, url});
  // The status lines go to standard error so that standard output holds the URL alone and can be
  // piped. The name and the page pattern pass through shown() because they are free text.
  write_stderr(fmt::format("Invitation created by {} ({})\n", shown(inviter->name), inviter->id));
  write_stderr(fmt::format("  role: {}  pages: {}\n\n", role_text, a.pages ? shown(*a.pages) : "(vault-wide)"));
  write_stdout(url + "\n");
  // The URL is already printed, so a failed copy costs only this line and does not change the
  // result.
  if (copy_to_clipboard(url)) write_stderr("  (copied to clipboard)\n");
  return {};
}

// ---------------------------------------------------------------- agent-token

Status run_agent_token(const GlobalOptions& cli, OutputMode mode, const cmd::AgentToken& a) {
  auto root = vault::resolve_vault_root(cli.dir);
  if (!root) return fail(std::move(root.error()));
  // This command has no environment variable for the phrase, hence `false` and the empty name.
  warn_if_typed(a.mnemonic, false, "");
  auto phrase = read_phrase(a.mnemonic);
  if (!phrase) return fail(std::move(phrase.error()));
  // Derived once: the key both finds the user and signs.
  auto key = user::recovery::recovery_keypair(phrase->text());
  if (!key) return fail(std::move(key.error()).context("invalid BIP39 mnemonic"));
  // Profiles hold the public key as text, so the derived key is brought into the same form once,
  // before the loop compares it.
  const std::string pub = user::recovery::public_key_text(key->public_key);
  auto profiles = user::list_profiles(*root);
  if (!profiles) return fail(std::move(profiles.error()));
  // Points into `profiles`, which must therefore stay alive and unchanged until the token is
  // printed. The first profile with the key is taken.
  const user::UserProfile* match = nullptr;
  for (const user::UserProfile& p : *profiles)
    if (p.recovery_pubkey == pub) {
      match = &p;
      break;
    }
  if (match == nullptr) return fail("no user in this vault matches the provided mnemonic's public key");
  // The generation comes from the matched profile and is reported beside the token in JSON, so
  // both must be read from the same profile.
  auto token = user::agent_token::mint_with(*key, match->id, match->agent_token_generation);
  if (!token) return fail(std::move(token.error()));
  if (mode == OutputMode::Json)
    return print_json_result(user::agent_token::AgentTokenOutput{match->agent_token_generation, *token, match->id});
  write_stdout(*token + "\n");
  return {};
}

// ---------------------------------------------------------------- derive-ssh-key

Status run_derive_ssh_key(const cmd::DeriveSshKey& a) {
  // Needs no vault: the key depends on the phrase alone, which is why no global options are passed
  // in.
  warn_if_typed(a.mnemonic, a.mnemonic_from_env, "SKAV_SERVER_KEY_SEED");
  auto phrase = read_phrase(a.mnemonic);
  if (!phrase) return fail(std::move(phrase.error()));
  // The index picks which key is derived from the phrase. Changing it would give existing users a
  // different SSH key for the same words.
  auto key = user::recovery::derive_keypair(phrase->text(), user::recovery::ssh_index);
  if (!key) return fail(std::move(key.error()).context("failed to derive SSH key from mnemonic"));
  const crypto::SecretBytes private_text = user::recovery::openssh_private_key(key->seed(), key->public_key);
  const std::string public_line = user::recovery::openssh_public_line(key->public_key);
  // Without --out the private key goes to standard output and the public line to standard error,
  // so redirecting standard output saves just the private key.
  if (!a.out) {
    write_stdout(private_text.text());
    write_stderr("Public key: " + public_line);
    return {};
  }
  const std::string& out = *a.out;
  fs::WriteOptions secret;
  // Mode 0600 lets only the owner read and write the file; OpenSSH refuses a private key that
  // others can read. The parent directories are created on request, so a fresh container needs no
  // prepared .ssh directory.
  secret.secret = true;
  secret.mode = 0600;
  secret.create_parents = true;
  // The private key is written first. If the public file then fails, the command fails but the
  // private key stays on disk.
  if (auto s = fs::write_file_atomic(out, private_text.text(), secret); !s)
    return fail(std::move(s.error()).context(fmt::format("failed to write SSH key to {}", out)));
  write_stderr(fmt::format("SSH key written to {}\n", out));
  // The public half can be read by everyone and lands beside the private one: `--out id_ed25519`
  // also writes id_ed25519.pub. Parents are not asked for again, as the first write has already
  // made them.
  fs::WriteOptions pub;
  pub.mode = 0644;
  if (auto s = fs::write_file_atomic(out + ".pub", public_line, pub); !s)
    return fail(std::move(s.error()).context(fmt::format("failed to write public key to {}.pub", out)));
  write_stderr(fmt::format("Public key written to {}.pub\n", out));
  write_stderr("Public key: " + public_line);
  return {};
}

// ---------------------------------------------------------------- delegate

Result<crypto::Ed25519Keypair> signing_key(const cmd::Delegate& a) {
  // A stored identity key takes precedence. When its file is there, --mnemonic is not read and
  // --save-key does nothing; a bad stored file is an error, not a reason to fall back on the
  // phrase.
  auto path = user::identity::identity_key_path();
  if (!path) return fail(std::move(path.error()));
  struct ::stat st {};
  if (::stat(path->c_str(), &st) == 0) {
    auto bytes = fs::read_file(*path);
    if (!bytes) return fail(std::move(bytes.error()).context(fmt::format("reading identity key from {}", *path)));
    const crypto::SecretBytes secret(*bytes);
    // The plain read buffer is zeroed right after the copy and before the size test, so the error
    // return below does not leave the key in it either.
    crypto::memzero(bytes->data(), bytes->size());
    // The file holds the raw seed, so its length must match exactly; a 64-character hex form of
    // the key, for example, is refused.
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
  auto key = user::recovery::derive_keypair(phrase->text(), user::recovery::recovery_index);
  if (!key) return fail(std::move(key.error()).context("deriving signing key from mnemonic"));
  // Saves the seed of the derived key, the form the branch above reads back, so the next run needs
  // no phrase. The directory comes first, open to its owner only. A failed save fails the whole
  // command although the key itself is usable.
  if (a.save_key) {
    const std::string dir = fs::parent_dir(*path);
    if (auto s = fs::create_dirs(dir, 0700); !s)
      return fail(std::move(s.error()).context(fmt::format("creating config dir {}", dir)));
    if (auto s = user::identity::save_identity_key(*path, key->seed()); !s)
      return fail(std::move(s.error()).context(fmt::format("saving identity key to {}", *path)));
    write_stderr(fmt::format("Saved identity key to {}\n", *path));
  }
  return key;
}

// What `delegate --json` prints: the token and the claims it carries.
struct DelegateOutput {
  user::delegate::DelegateClaims claims;
  std::string token;
};
// Gives the JSON writer the field names and their order. A member added to DelegateOutput needs an
// entry here to be printed.
constexpr auto json_shape(json::Of<DelegateOutput>) {
  return json::record<DelegateOutput>("DelegateOutput", json::field("claims", &DelegateOutput::claims),
                                      json::field("token", &DelegateOutput::token));
}

Status run_delegate(OutputMode mode, const cmd::Delegate& a) {
  // Said even when a stored key leaves the phrase unused: it was seen.
  if (a.mnemonic) warn_if_typed(*a.mnemonic, false, "");
  auto key = signing_key(a);
  if (!key) return fail(std::move(key.error()));
  user::delegate::DelegateClaims claims;
  // The issuer is the public half of the key that signs below, so the two must come from the same
  // keypair.
  claims.iss = crypto::base64url_encode(key->public_key);
  claims.sub = std::string(user::delegate::mcp_subject);
  // The clock is read once: the same second is the issue time and the base handed to
  // parse_expires, so the two claims cannot drift apart.
  claims.iat = time::unix_seconds_now();
  if (a.expiry) {
    auto exp = user::delegate::parse_expires(*a.expiry, claims.iat);
    if (!exp) return fail(std::move(exp.error()).context("parsing --expiry"));
    claims.exp = *exp;
  }
  // Absent limits leave the claims at their defaults. The tools text is split into a list, while
  // the scope is taken whole as one pattern, commas included.
  if (a.tools) claims.tools = user::delegate::split_tools(*a.tools);
  if (a.scope) claims.scope = {*a.scope};
  auto token = user::delegate::sign_jwt(*key, claims);
  if (!token) return fail(std::move(token.error()).context("signing delegate JWT"));
  // The claims are moved into the output only now, because sign_jwt above still had to read them.
  if (mode == OutputMode::Json) return print_json_result(DelegateOutput{std::move(claims), std::move(*token)});
  write_stdout(*token + "\n");
  return {};
}

}  // namespace

// The run_ functions pass on errors of whatever kind the libraries gave them. This wrapper and the
// three below send each one through failure(), so a new early return inside them needs no care
// about its kind.
Status cmd_invite(const GlobalOptions& cli, OutputMode mode, const cmd::Invite& args) {
  if (auto s = run_invite(cli, mode, args); !s) return failure(std::move(s.error()));
  return {};
}

Status cmd_agent_token(const GlobalOptions& cli, OutputMode mode, const cmd::AgentToken& args) {
  if (auto s = run_agent_token(cli, mode, args); !s) return failure(std::move(s.error()));
  return {};
}

// The output mode is ignored: the key is printed or written as text even when JSON is asked for.
Status cmd_derive_ssh_key(const GlobalOptions&, OutputMode, const cmd::DeriveSshKey& args) {
  if (auto s = run_derive_ssh_key(args); !s) return failure(std::move(s.error()));
  return {};
}

Status cmd_delegate(const GlobalOptions& cli, OutputMode, const cmd::Delegate& args) {
  // The mode is rebuilt from the flag alone, since the one passed in may be Json without --json.
  if (auto s = run_delegate(cli.json ? OutputMode::Json : OutputMode::Table, args); !s)
    return failure(std::move(s.error()));
  return {};
}

}  // namespace skav::main
