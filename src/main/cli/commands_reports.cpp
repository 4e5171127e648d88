/*
 * Builds the command definitions and turns parsed matches into typed records. The two halves are
 * joined by argument ids: a definition registers an id, and its mapping looks up the same string,
 * so a renamed id has to change in both places. Ranges and durations are checked by value parsers
 * while words are parsed, which lets the mappings convert numbers without checking them again. A
 * mapping stops at its first failed lookup and returns that error, so no partly filled record gets
 * out.
 */
#include "main/cli/commands_reports.hpp"

#include <limits>
#include <utility>

#include "base/text/text.hpp"
#include "base/text/utf8.hpp"
#include "main/cli/builders.hpp"

namespace skav::main::cmd {

namespace {

using namespace build;

// Removes Unicode white space from both ends.
// An optional "+" and one or more ASCII digits, fitting 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  // Drops one plus sign at most: "+5" reads as 5, a lone "+" becomes empty and is refused, and
  // "++5" fails on the second sign in the digit loop.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. The largest value
    // ends in 5: with n at 1844674407370955161 a next digit of 5 is accepted, but for 6 the bound
    // drops to 1844674407370955160 and the number is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// Stores the parsed duration as a bare count of seconds, so "1m" becomes 60 and the unit letter is
// gone. serve_from_matches reads that count back as an unsigned number; changing the stored type
// here would break that lookup.
cli::ValueParser duration_parser() {
  return ValueParser::custom_fn([](const std::string& word) -> tl::expected<cli::Value, std::string> {
    auto seconds = parse_duration(word);
    if (!seconds) return tl::unexpected(seconds.error());
    return cli::Value(seconds->count());
  });
}

// Shared opening of the --safe-mode help in serve and build. It ends without a space, so the text
// each command appends starts with one.
constexpr const char* kSafeModeHelp =
    "Skip every hook except theme hooks declared in `theme.toml`'s `[[theme.hooks]]` array.";

}  // namespace

// Trims the text, takes off at most one unit letter, trims again and scales the number to seconds.
// The second trim allows a gap before the unit: " 5 m " becomes "5 m", then "5", and yields 300.
tl::expected<Seconds, std::string> parse_duration(std::string_view text) {
  const std::string_view trimmed = text::trim_white_space(text);
  // Quotes the trimmed text, not the raw input, so " 5x " is reported as "5x".
  auto fail = [&] {
    return tl::unexpected("invalid duration: " + text::decode_lossy(trimmed));
  };
  // Other spellings of zero, such as "0s" or "0h", reach the same result through the general path
  // below.
  if (trimmed == "0") return Seconds{0};
  std::string_view rest = trimmed;
  std::uint64_t unit = 1;
  // Calling back() on an empty view is undefined, hence the guard. Empty input then falls through
  // to parse_unsigned, which refuses it.
  if (!rest.empty()) {
    // Looks at the last character alone and is case-sensitive. Compound forms fail later: "1h30m"
    // loses its m, and "1h30" is not all digits. Likewise "5ms" loses its s and leaves "5m".
    switch (rest.back()) {
      case 's': unit = 1; rest.remove_suffix(1); break;
      case 'm': unit = 60; rest.remove_suffix(1); break;
      case 'h': unit = 3600; rest.remove_suffix(1); break;
      default: break;
    }
  }
  auto n = parse_unsigned(text::trim_white_space(rest));
  if (!n) return fail();
  // A product beyond 64 bits of seconds is refused rather than wrapped.
  if (*n > std::numeric_limits<std::uint64_t>::max() / unit) return fail();
  // Cannot wrap after the check above. For hours the largest accepted number is 5124095576030431,
  // which gives 18446744073709551600 seconds.
  return Seconds{*n * unit};
}

// The defaults on port, theme, owner name and poll interval matter to serve_from_matches, which
// reads these as required values and reports a missing argument when a lookup finds nothing.
Command serve_command() {
  Command c("serve");
  c.arg(option("port", "port", "PORT", "Port to listen on")
            .short_name('p')
            .value_parser(ValueParser::unsigned_int(16, 0, 65535))
            .default_value("3000"));
  c.arg(option("theme", "theme", "THEME", "Theme name (looks in .skav/themes/<name>/)")
            .default_value("default"));
  c.arg(option("public", "public", "PUBLIC",
               "Public directory whose files override generated pages (served first)")
            .value_parser(build::path_value(Hint::DirPath)));
  c.arg(flag("collab", "collab", "Enable multi-user collaborative editing mode"));
  c.arg(flag("init_owner", "init-owner",
             "Bootstrap the vault owner (first-time setup, requires --collab)")
            .requires_arg("collab"));
  // requires_arg takes the id of the other argument, init_owner, and not its flag spelling,
  // init-owner.
  c.arg(option("owner_name", "owner-name", "OWNER_NAME",
               "Display name for the vault owner (used with --init-owner)")
            .default_value("Owner")
            .requires_arg("init_owner"));
  c.arg(option("hostname", "hostname", "HOSTNAME",
               "Public hostname for WebAuthn relying party (e.g. \"wiki.example.org\"). Defaults "
               "to \"localhost\". Can also be set via SKAV_HOSTNAME env var. Requires --collab")
            .value_parser(ValueParser::string().with_hint(Hint::Hostname))
            .env("SKAV_HOSTNAME")
            .requires_arg("collab"));
  // The seed is a secret, so hide_env_values keeps the value of the variable out of the help
  // output.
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
             std::string(kSafeModeHelp) +
                 " Intended as an audit / hostile-theme-inspection surface"));
  // Adds the shared scan options, which scan_args_from_matches reads back in the mapping. The two
  // calls belong together.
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

// Reads the matches in a fixed order, which decides which error is reported when several values
// are missing. Optional strings cannot fail and are assigned directly.
mapping::Mapped<Serve> serve_from_matches(const cli::ArgMatches& m) {
  Serve s;
  // SKAV_MAP_TRY expands to several statements: it declares port_mapped, returns its error if
  // there is one, then declares port. A name can therefore be used once per scope, and the macro
  // cannot be the body of an if without braces.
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
  // True for the command line alone; a seed taken from the environment variable leaves it false.
  s.server_key_seed_on_command_line = m.value_source("server_key_seed") == cli::ValueSource::CommandLine;
  SKAV_MAP_TRY(interval, mapping::required_unsigned<std::uint64_t>(m, "git_poll_interval"));
  SKAV_MAP_TRY(safe_mode, mapping::required_flag(m, "safe_mode"));
  SKAV_MAP_TRY(scan, scan_args_from_matches(m));
  // The count is already in seconds, so it is wrapped without scaling: the default "30s" arrives
  // as 30.
  s.git_poll_interval = Seconds{interval};
  s.safe_mode = safe_mode;
  s.scan = std::move(scan);
  return s;
}

// The inviter and the role have no default and must be given, while port and host fall back to
// values that suit a local server.
Command invite_command() {
  Command c("invite");
  c.arg(option("as_user", "as", "AS_USER", "Your username (inviter)").required());
  c.arg(option("role", "role", "ROLE", "Role for the invitee (reader, editor, admin)").required());
  c.arg(option("pages", "pages", "PAGES", "Optional page scope glob pattern"));
  // No default: the invite command applies 72h when absent.
  c.arg(option("expires", "expires", "EXPIRES",
               "Expiry duration (e.g. \"72h\", \"24h\", \"7d\"; default: 72h)"));
  // The upper bound equals the largest 16-bit value, so the cast to uint16_t in
  // invite_from_matches loses nothing.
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

// Passes expires on as raw text. parse_duration is not applied and would refuse the "7d" from the
// help, as it knows no day unit. The designated initialisers must keep the order in which Invite
// declares its fields.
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
  // No environment variable is attached here, unlike the mnemonic of derive-ssh-key.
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
  // Reads the same variable as the server key seed of serve, so one setting can feed both
  // commands. A value found there also satisfies required().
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

// Records the source of the phrase in the opposite sense to serve: the flag is true for the
// environment variable, not for the command line. An absent output path stays empty, which the
// help describes as standard output.
mapping::Mapped<DeriveSshKey> derive_ssh_key_from_matches(const cli::ArgMatches& m) {
  SKAV_MAP_TRY(mnemonic, mapping::required_string(m, "mnemonic"));
  return DeriveSshKey{.mnemonic = std::move(mnemonic),
                      .out = mapping::optional_string(m, "out"),
                      .mnemonic_from_env = m.value_source("mnemonic") == cli::ValueSource::EnvVariable};
}

Command build_command() {
  Command c("build");
  // The alias accepts --out as a second spelling, but matches are still stored under out_dir, so
  // the mapping needs one lookup.
  c.arg(option("out_dir", "out-dir", "OUT_DIR", "Output directory")
            .short_name('o')
            .alias("out")
            .value_parser(build::path_value(Hint::DirPath))
            .default_value("dist"));
  c.arg(option("theme", "theme", "THEME", "Theme name (looks in .skav/themes/<name>/)")
            .default_value("default"));
  c.arg(option("public", "public", "PUBLIC",
               "Public directory whose contents are copied over the output root (overrides "
               "generated pages)")
            .value_parser(build::path_value(Hint::DirPath)));
  // Has no default on purpose of the mapping: an absent URL stays empty in the record, which is
  // the root-relative case the help describes.
  c.arg(option("site_url", "site-url", "SITE_URL",
               "Canonical site URL (e.g. `https://notes.example.org`). Used to emit absolute "
               "og:image / twitter:image URLs so social-card scrapers can resolve them. Without "
               "this flag, image URLs are root-relative (`/slug/og.png`) which only works when "
               "the vault is served from the domain root")
            .value_parser(ValueParser::string().with_hint(Hint::Url)));
  c.arg(flag("safe_mode", "safe-mode",
             std::string(kSafeModeHelp) +
                 " Vault hooks and undeclared theme hooks are skipped with a stderr line per skip"));
  c.arg(flag("strict_parsers", "strict-parsers",
             "Make mixed-parser configurations fatal. By default, pages whose resolved parser "
             "doesn't match a matched ecosystem hook's expected parser produce a warning; under "
             "`--strict-parsers` the warning is promoted to an error"));
  augment_scan_args(c);
  c.about("Generate a static HTML site from the vault")
      .after_long_help(
          "Output:\n"
          "  The site goes to -o/--out-dir (dist/ in the current folder by default).\n"
          "  The summary line goes to standard error. With --json, or when standard\n"
          "  output is a pipe or a file, standard output holds one JSON object:\n"
          "  {\"pages\", \"folder_indexes\", \"out_dir\"}.");
  return c;
}

// Follows the same pattern as serve_from_matches. Required values go through a checked local
// before they are moved into the record, and an early return simply drops the partly filled Build.
mapping::Mapped<Build> build_from_matches(const cli::ArgMatches& m) {
  Build b;
  SKAV_MAP_TRY(out_dir, mapping::required_string(m, "out_dir"));
  SKAV_MAP_TRY(theme, mapping::required_string(m, "theme"));
  b.out_dir = std::move(out_dir);
  b.theme = std::move(theme);
  b.public_ = mapping::optional_string(m, "public");
  b.site_url = mapping::optional_string(m, "site_url");
  SKAV_MAP_TRY(safe_mode, mapping::required_flag(m, "safe_mode"));
  SKAV_MAP_TRY(strict_parsers, mapping::required_flag(m, "strict_parsers"));
  SKAV_MAP_TRY(scan, scan_args_from_matches(m));
  b.safe_mode = safe_mode;
  b.strict_parsers = strict_parsers;
  b.scan = std::move(scan);
  return b;
}

Command view_command() {
  Command c("view");
  c.arg(positional("page", "PAGE", "Page title to open (launches a page picker when omitted)").value_parser(cli::ValueParser::string().with_hint(cli::ValueParser::Hint::PageName)));
  // The parser's range, 1 to 20, is what keeps the later cast to uint8_t lossless. The default of
  // 5 is repeated in the View struct, so change both together.
  c.arg(option("context_lines", "context-lines", "N",
               "Lines shown per context card in non-focused mode (1\u201320)")
            .value_parser(ValueParser::unsigned_int(8, 1, 20))
            .default_value("5"));
  // The bounds leave between 20 and 70 percent of the columns outside the main pane; the default
  // of 58 leaves 42.
  c.arg(option("main_width", "main-width", "pct",
               "Percentage of terminal columns allocated to the main pane (30\u201380)")
            .value_parser(ValueParser::unsigned_int(8, 30, 80))
            .default_value("58"));
  c.about("Launch a two-pane Xanadu-style view of a note");
  return c;
}

// An omitted page is no error: it stays empty in the record, the case in which the help promises a
// page picker. The two numbers come from options with defaults and are read as required.
mapping::Mapped<View> view_from_matches(const cli::ArgMatches& m) {
  auto page = mapping::optional_string(m, "page");
  SKAV_MAP_TRY(context_lines, mapping::required_unsigned<std::uint8_t>(m, "context_lines"));
  SKAV_MAP_TRY(main_width, mapping::required_unsigned<std::uint8_t>(m, "main_width"));
  return View{.page = std::move(page), .context_lines = context_lines, .main_width = main_width};
}

}  // namespace skav::main::cmd
