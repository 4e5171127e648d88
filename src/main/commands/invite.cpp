// `skav invite`: the invitation signed with the server key, its link
// printed (and copied to the clipboard when a clipboard program answers).
#include "main/commands/invite.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/output.hpp"
#include "base/proc/proc.hpp"
#include "main/cli/builders.hpp"
#include "main/commands/common.hpp"
#include "main/commands/phrase_input.hpp"
#include "user/invite.hpp"
#include "user/profile.hpp"
#include "vault/vault.hpp"

namespace skav::main {

namespace cmd {

using namespace build;

// The ids given here are the keys that invite_from_matches reads, so the two change together. Port
// and host have defaults, which lets that function read them as required although the user may
// leave them out.
Command invite_command() {
  Command c("invite");
  c.arg(option("as_user", "as", "AS_USER", "Your username (inviter)").required());
  c.arg(option("role", "role", "ROLE", "Role for the invitee (reader, editor, admin)").required());
  c.arg(option("pages", "pages", "PAGES", "Optional page scope glob pattern"));
  // No default: the invite command applies 72h when absent.
  c.arg(option("expires", "expires", "EXPIRES", "Expiry duration (e.g. \"72h\", \"24h\", \"7d\"; default: 72h)"));
  // The range is that of the std::uint16_t the value is read into.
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

// An absent page scope or expiry travels on as an empty optional; the other values must be
// present.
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

}  // namespace cmd

namespace {

// How long a clipboard program may take before the copy counts as failed.
constexpr std::chrono::milliseconds kClipboardWait{2000};

// The text goes in over standard input, not as an argument. The program's own output is dropped so
// that it cannot mix with the printed link. True means that run() gave a result without reaching
// the timeout.
bool copy_with(const char* program, const std::vector<std::string>& args, const std::string& text) {
  proc::Command c(program);
  c.args(args).stdin_data(text).stdout_mode(proc::Stdio::Null).stderr_mode(proc::Stdio::Null).timeout(kClipboardWait);
  auto r = c.run();
  return r && !r->timed_out;
}

// pbcopy, else xclip; silent when neither works.
bool copy_to_clipboard(const std::string& text) {
  // xclip is tried only after pbcopy fails, so if both hang the command waits about 4 seconds,
  // twice the 2000 ms.
  return copy_with("pbcopy", {}, text) || copy_with("xclip", {"-selection", "clipboard"}, text);
}

// Root, role, inviter and expiry are settled in this order before create_invite_token is called,
// so a bad argument ends the command without a token.
Status run_invite(const GlobalOptions& cli, OutputMode mode, const cmd::Invite& a) {
  auto root = vault::resolve_vault_root(cli.dir);
  if (!root) return fail(std::move(root.error()));
  auto role = user::Role::parse(a.role);
  if (!role) return fail(std::move(role.error()).context("invalid --role value"));
  // The name goes first: a value that is one user's name and another's id picks the user with that
  // name. An error in this lookup ends the command.
  auto by_name = user::find_profile_by_name(*root, a.as_user);
  if (!by_name) return fail(std::move(by_name.error()));
  std::optional<user::UserProfile> inviter = std::move(*by_name);
  if (!inviter) {
    // An error here counts like an id that is not there: both lead to the `not found` message
    // below.
    auto by_id = user::load_profile(*root, a.as_user);
    if (by_id && *by_id) inviter = std::move(**by_id);
  }
  if (!inviter) return fail(fmt::format("user '{}' not found in this vault", a.as_user));
  // Stays empty without --expires, so create_invite_token can tell that no lifetime was given.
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
  // JSON mode ends here, without the lines on standard error and without touching the clipboard.
  if (mode == OutputMode::Json)
    return print_json_result(user::invite::InviteOutput{inviter->id, a.pages, role_text, made->token, url});
  // The details go to standard error, which leaves the URL alone on standard output, ready for a
  // pipe.
  write_stderr(fmt::format("Invitation created by {} ({})\n", shown(inviter->name), inviter->id));
  write_stderr(fmt::format("  role: {}  pages: {}\n\n", role_text, a.pages ? shown(*a.pages) : "(vault-wide)"));
  write_stdout(url + "\n");
  // A failed copy changes neither the status nor the link, which is already printed.
  if (copy_to_clipboard(url)) write_stderr("  (copied to clipboard)\n");
  return {};
}

}  // namespace

// Errors from run_invite pass through failure() in this one place, so its steps can return with a
// plain fail().
Status cmd_invite(const GlobalOptions& cli, OutputMode mode, const cmd::Invite& args) {
  if (auto s = run_invite(cli, mode, args); !s) return failure(std::move(s.error()));
  return {};
}

}  // namespace skav::main
