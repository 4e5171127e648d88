// The `serve` front: maps its arguments onto the server's start
// (web/setup.hpp: the vault, collaborative mode, the port, the owner, the
// theme, the index and the hooks, in that order), then serves on loopback
// (every interface only with --collab and SKAV_INSECURE_COLLAB=1) until
// SIGINT or SIGTERM. Every message goes to standard error.
#include "main/commands/serve.hpp"

#include <chrono>
#include <limits>
#include <optional>
#include <string>

#include "base/output.hpp"
#include "base/text/text.hpp"
#include "base/text/utf8.hpp"
#include "main/cli/builders.hpp"
#include "main/commands/stop_signals.hpp"
#include "main/commands/vault_front.hpp"
#include "web/setup.hpp"

namespace skav::main {

namespace cmd {

using namespace build;

namespace {

// An optional "+" and one or more ASCII digits, fitting 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  // At most one sign is dropped: "+30" reads as 30, "+" alone leaves nothing and fails, and "++3"
  // fails in the loop on its second sign.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The test comes before the multiplication because unsigned arithmetic would wrap silently.
    // The largest value, 18446744073709551615, still passes: before its last digit n is
    // 1844674407370955161, which equals (max - 5) / 10. A final 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// Adapts parse_duration to the argument parser. The stored value is the bare count of seconds in
// 64 bits, so "1m" is kept as 60 and serve_from_matches reads it back as a plain unsigned number;
// the error text is passed on unchanged.
cli::ValueParser duration_parser() {
  return ValueParser::custom_fn([](const std::string& word) -> tl::expected<cli::Value, std::string> {
    auto seconds = parse_duration(word);
    if (!seconds) return tl::unexpected(seconds.error());
    return cli::Value(seconds->count());
  });
}

}  // namespace

// Splits at most one unit letter off the end and leaves the rest to parse_unsigned. Blanks are
// trimmed around the whole and again between number and unit, so " 2 h " gives 2 * 3600 = 7200
// seconds. An empty text or a lone "m" fails, as no digits remain.
tl::expected<Seconds, std::string> parse_duration(std::string_view text) {
  const std::string_view trimmed = text::trim_white_space(text);
  auto fail = [&] { return tl::unexpected("invalid duration: " + text::decode_lossy(trimmed)); };
  if (trimmed == "0") return Seconds{0};
  std::string_view rest = trimmed;
  std::uint64_t unit = 1;
  if (!rest.empty()) {
    switch (rest.back()) {
      case 's':
        unit = 1;
        rest.remove_suffix(1);
        break;
      case 'm':
        unit = 60;
        rest.remove_suffix(1);
        break;
      case 'h':
        unit = 3600;
        rest.remove_suffix(1);
        break;
      // Without a unit letter the text stays whole: "45" counts as seconds, while "5d" keeps its
      // letter and is refused by parse_unsigned.
      default: break;
    }
  }
  auto n = parse_unsigned(text::trim_white_space(rest));
  if (!n) return fail();
  // A product beyond 64 bits of seconds is refused rather than wrapped.
  if (*n > std::numeric_limits<std::uint64_t>::max() / unit) return fail();
  return Seconds{*n * unit};
}

// The first name given to an option or flag is its id, the one that requires_arg and
// serve_from_matches use; the second is the spelling after the dashes. Renaming an id means
// changing it in each of these places.
Command serve_command() {
  Command c("serve");
  c.arg(option("port", "port", "PORT", "Port to listen on")
            .short_name('p')
            .value_parser(ValueParser::unsigned_int(16, 0, 65535))
            .default_value("3000"));
  c.arg(option("theme", "theme", "THEME", "Theme name (looks in .skav/themes/<name>/)").default_value("default"));
  c.arg(option("public", "public", "PUBLIC", "Public directory whose files override generated pages (served first)")
            .value_parser(build::path_value(Hint::DirPath)));
  c.arg(flag("collab", "collab", "Enable multi-user collaborative editing mode"));
  c.arg(flag("init_owner", "init-owner", "Bootstrap the vault owner (first-time setup, requires --collab)")
            .requires_arg("collab"));
  c.arg(option("owner_name", "owner-name", "OWNER_NAME", "Display name for the vault owner (used with --init-owner)")
            .default_value("Owner")
            .requires_arg("init_owner"));
  c.arg(option("hostname", "hostname", "HOSTNAME",
               "Public hostname for WebAuthn relying party (e.g. \"wiki.example.org\"). Defaults "
               "to \"localhost\". Can also be set via SKAV_HOSTNAME env var. Requires --collab")
            .value_parser(ValueParser::string().with_hint(Hint::Hostname))
            .env("SKAV_HOSTNAME")
            .requires_arg("collab"));
  c.arg(option("server_key_seed", "server-key-seed", "SERVER_KEY_SEED",
               "BIP39 mnemonic (12 words) to deterministically derive the server key. Useful for "
               "containerised deployments where the filesystem is ephemeral. Can also be set via "
               "SKAV_SERVER_KEY_SEED env var. Requires --collab")
            .env("SKAV_SERVER_KEY_SEED")
            .hide_env_values()
            .requires_arg("collab"));
  c.arg(option("git_poll_interval", "git-poll-interval", "GIT_POLL_INTERVAL",
               "Git HEAD poll interval for detecting external commits (e.g. \"30s\", \"1m\"). Set "
               "to \"0\" to disable. Requires --collab")
            .value_parser(duration_parser())
            .default_value("30s")
            .requires_arg("collab"));
  c.arg(flag("safe_mode", "safe-mode",
             std::string(kSafeModeHelp) + " Intended as an audit / hostile-theme-inspection surface"));
  augment_scan_args(c);
  c.about("Start local web server to browse the vault")
      .after_help(
          "Examples:\n"
          "  skav serve                                        Single-user web UI\n"
          "  skav serve --collab --init-owner --owner-name Jo   First-time collab setup\n"
          "  skav serve --collab                                Multi-user mode\n"
          "  skav serve --port 8080 --theme dark                Custom port and theme");
  return c;
}

// SKAV_MAP_TRY declares its first argument as a local holding the value, or leaves the function
// with the error, so the first failing lookup decides the result. The public directory, hostname
// and seed stay empty when they are not given.
mapping::Mapped<Serve> serve_from_matches(const cli::ArgMatches& m) {
  Serve s;
  SKAV_MAP_TRY(port, mapping::required_unsigned<std::uint16_t>(m, "port"));
  SKAV_MAP_TRY(theme, mapping::required_string(m, "theme"));
  s.port = port;
  s.theme = std::move(theme);
  s.public_ = mapping::optional_string(m, "public");
  SKAV_MAP_TRY(collab, mapping::required_flag(m, "collab"));
  SKAV_MAP_TRY(init_owner, mapping::required_flag(m, "init_owner"));
  SKAV_MAP_TRY(owner_name, mapping::required_string(m, "owner_name"));
  s.collab = collab;
  s.init_owner = init_owner;
  s.owner_name = std::move(owner_name);
  s.hostname = mapping::optional_string(m, "hostname");
  s.server_key_seed = mapping::optional_string(m, "server_key_seed");
  // The optional alone can't tell a seed typed as an argument from one taken from the environment,
  // so the source is kept beside it for the server's set-up.
  s.server_key_seed_on_command_line = m.value_source("server_key_seed") == cli::ValueSource::CommandLine;
  SKAV_MAP_TRY(interval, mapping::required_unsigned<std::uint64_t>(m, "git_poll_interval"));
  SKAV_MAP_TRY(safe_mode, mapping::required_flag(m, "safe_mode"));
  SKAV_MAP_TRY(scan, scan_args_from_matches(m));
  s.git_poll_interval = Seconds{interval};
  s.safe_mode = safe_mode;
  s.scan = std::move(scan);
  return s;
}

}  // namespace cmd

namespace {

void stderr_line(std::string_view line) { write_stderr(std::string(line) + "\n"); }

}  // namespace

Status cmd_serve(const GlobalOptions& cli, OutputMode, const cmd::Serve& args) {
  // Set-up finishes before the signals are touched, so until StopOnSignals is built below an
  // interrupt does not become a stop request. The poll interval changes from seconds to
  // milliseconds on the way, 30 becoming 30000.
  auto serving =
      web::set_up({.opening = open_options(cli, args.scan),
                   .port = args.port,
                   .theme = args.theme,
                   .public_dir = args.public_,
                   .collab = args.collab,
                   .init_owner = args.init_owner,
                   .owner_name = args.owner_name,
                   .hostname = args.hostname,
                   .server_key_seed = args.server_key_seed,
                   .seed_on_command_line = args.server_key_seed_on_command_line,
                   .safe_mode = args.safe_mode,
                   .git_poll_interval = std::chrono::duration_cast<std::chrono::milliseconds>(args.git_poll_interval),
                   .log = stderr_line});
  if (!serving) return fail(std::move(serving.error()));
  // The server's threads start after the signal mask is set, so that none
  // of them takes SIGINT or SIGTERM.
  http::StopSignal stop;
  // This object needs a name: a temporary would be destroyed at the end of the statement and undo
  // its own work before the server runs. Declared last, it is destroyed first once run returns;
  // its destructor joins the waiting thread, which may take one 100 ms tick, then restores the
  // former dispositions and mask.
  StopOnSignals signals(stop);
  return web::run(serving->state, std::move(serving->target), stop, serving->run);
}

}  // namespace skav::main
