// A small command tree shaped like the program's own: a root with global
// options, leaf subcommands and a nested group.
#pragma once

#include <string>
#include <vector>

#include "base/cli/command.hpp"

namespace skav::cli::testing {

// Builds a command tree in memory, with one custom value parser, as input for code that works on
// such trees. tree() puts the subcommands together first and hands them to the root by move, so
// the caller gets one value that holds the whole hierarchy. parse_duration turns text into a count
// of seconds or an error message, and reaches the tree as the parser of one option of serve.
// Neither function keeps state between calls.
inline tl::expected<Value, std::string> parse_duration(const std::string& s) {
  // The empty check must come first, since back() on an empty string is undefined. "30s" gives the
  // digits "30" and the value 30; "2m" gives 2 * 60 = 120.
  if (!s.empty() && (s.back() == 's' || s.back() == 'm')) {
    std::string digits = s.substr(0, s.size() - 1);
    // stoull alone would skip leading blanks, take a sign and stop at the first other character,
    // so "3x5s" would read as 3. Hence only plain digits get through, and a lone "s" or "m" falls
    // through to the error.
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos)
      return Value{std::uint64_t(std::stoull(digits) * (s.back() == 'm' ? 60 : 1))};
  }
  // Zero is the one number taken without a unit; "10" is an error.
  if (s == "0") return Value{std::uint64_t{0}};
  return tl::unexpected("invalid duration: " + s);
}

// Each call builds a new tree and returns it by value, so a caller may change its copy without
// touching another's.
inline Command tree() {
  Command install("install");
  install.about("Install a theme")
      .arg(Arg("source").value_name("SOURCE").help("Theme source").required())
      .arg(Arg("force").long_name("force").action(ArgAction::SetTrue).help("Overwrite"));
  Command theme("theme");
  // install must have its arguments before this chain, because the move at its end leaves the
  // local not to be used again.
  theme.about("Theme management")
      .subcommand_required()
      .arg_required_else_help()
      .subcommand(Command("list").about("List themes"))
      .subcommand(std::move(install));

  Command serve("serve");
  // requires_arg names an argument by its id, with underscores, not by its long name:
  // "init_owner", not "init-owner". The requirements form a chain, owner_name needing init_owner
  // and that needing collab, while server_key_seed needs collab directly. The default "30s"
  // carries its unit because parse_duration turns down a bare "30".
  serve.about("Start local web server")
      .arg(Arg("port")
               .long_name("port")
               .short_name('p')
               .value_name("PORT")
               .value_parser(ValueParser::unsigned_int(16))
               .default_value("3000")
               .help("Port to listen on"))
      .arg(Arg("collab").long_name("collab").action(ArgAction::SetTrue).help("Multi-user mode"))
      .arg(Arg("init_owner")
               .long_name("init-owner")
               .action(ArgAction::SetTrue)
               .requires_arg("collab")
               .help("Bootstrap the owner"))
      .arg(Arg("owner_name")
               .long_name("owner-name")
               .value_name("OWNER_NAME")
               .default_value("Owner")
               .requires_arg("init_owner")
               .help("Owner name"))
      .arg(Arg("server_key_seed")
               .long_name("server-key-seed")
               .value_name("SERVER_KEY_SEED")
               .env("SKAV_TEST_SEED")
               .hide_env_values()
               .requires_arg("collab")
               .help("Seed"))
      .arg(Arg("git_poll_interval")
               .long_name("git-poll-interval")
               .value_name("GIT_POLL_INTERVAL")
               .value_parser(ValueParser::custom_fn(parse_duration))
               .default_value("30s")
               .help("Poll interval"))
      .arg(Arg("exclude")
               .long_name("exclude")
               .value_name("PATTERN")
               .action(ArgAction::Append)
               .help("Pattern to exclude"));

  Command run("run");
  // SIZE_MAX leaves extra without a practical upper limit; given at all, it takes at least one
  // value.
  run.about("Run a hook")
      .arg(Arg("name").value_name("NAME").required().help("Hook name"))
      .arg(Arg("extra").value_name("EXTRA").num_args(1, SIZE_MAX).last().help("Extra fields"));

  Command build("build");
  // The option has three spellings, out-dir, out and o, under the single id out_dir.
  build.about("Generate a static site")
      .arg(Arg("out_dir").long_name("out-dir").alias("out").short_name('o').value_name("OUT_DIR").help(
          "Output directory"))
      .arg(Arg("width")
               .long_name("width")
               .value_name("pct")
               .value_parser(ValueParser::unsigned_int(8, 10, 90))
               .help("Width"));

  Command pair("pair");
  // The conflict is declared on both flags, each naming the other's id; keep the two in step when
  // renaming one. The refs have no long or short name, and neither is marked required.
  pair.about("Pair")
      .arg(Arg("grantor").long_name("grantor").action(ArgAction::SetTrue).conflicts_with("grantee"))
      .arg(Arg("grantee").long_name("grantee").action(ArgAction::SetTrue).conflicts_with("grantor"))
      .arg(Arg("old_ref").value_name("OLD_REF"))
      .arg(Arg("new_ref").value_name("NEW_REF"));

  Command root("skav");
  // The subcommands are moved in here, so anything added to those locals later would not reach the
  // tree. "list" exists both here and under theme, with different about texts, so a lookup has to
  // go by the path and not by the name alone.
  root.arg(Arg("dir")
               .long_name("dir")
               .short_name('d')
               .value_name("DIR")
               .default_value(".")
               .env("SKAV_TEST_DIR")
               .global()
               .help("Vault root directory"))
      .arg(Arg("format")
               .long_name("format")
               .short_name('f')
               .value_name("FORMAT")
               .value_parser(ValueParser::one_of({"json", "table", "auto"}))
               .default_value("auto")
               .env("SKAV_TEST_FORMAT")
               .global()
               .help("Output format"))
      .arg(Arg("no_cache")
               .long_name("no-cache")
               .action(ArgAction::SetTrue)
               .env("SKAV_TEST_NO_CACHE")
               .global()
               .help("Force full rescan"))
      .arg(Arg("no_color")
               .long_name("no-color")
               .action(ArgAction::SetTrue)
               .env("NO_COLOR")
               .global()
               .help("Disable colored output"))
      .arg(Arg("quiet")
               .long_name("quiet")
               .short_name('q')
               .action(ArgAction::SetTrue)
               .global()
               .help("Suppress non-essential output"))
      .arg(Arg("verbose")
               .long_name("verbose")
               .short_name('v')
               .action(ArgAction::Count)
               .global()
               .help("Increase verbosity"))
      .arg(Arg("at").long_name("at").value_name("TIME-EXPR").global().help("Point in time"))
      .subcommand(Command("list").about("List all pages"))
      .subcommand(std::move(serve))
      .subcommand(std::move(build))
      .subcommand(std::move(theme))
      .subcommand(std::move(run))
      .subcommand(std::move(pair))
      .subcommand(Command("secret").about("Hidden").hide())
      .subcommand_required()
      .arg_required_else_help()
      .version("0.6.1")
      .about("Knowledge management CLI")
      .after_help("Examples:\n  skav list   List all pages");
  return root;
}

}  // namespace skav::cli::testing
