/*
 * Defines the two scan options on a subcommand and later reads them back from its matches. The two
 * functions meet only through the ids `exclude` and `include_hidden`, so an id changed in one must
 * change in the other.
 */
#include "main/cli/scan_args.hpp"

namespace skav::main::cmd {

cli::Command& augment_scan_args(cli::Command& cmd) {
  // Patterns are kept verbatim: no delimiter splitting, no validation here;
  // only the scanner interprets them.
  cmd.arg(cli::Arg("exclude")
              .long_name("exclude")
              .value_name("PATTERN")
              .action(cli::ArgAction::Append)
              .help("Gitignore-syntax pattern to exclude from the vault scan. Repeatable. "
                    "Combines with `.skavignore` and the default dotdir exclusion"));
  // The id has an underscore where the typed option has a hyphen; the reader below looks the
  // switch up by id.
  cmd.arg(cli::Arg("include_hidden")
              .long_name("include-hidden")
              .action(cli::ArgAction::SetTrue)
              .help("Disable the default exclusion of dotdirs (`.claude/`, `.obsidian/`, "
                    "etc.). `.git/`, `.skav/`, and `node_modules/` are still excluded"));
  return cmd;
}

mapping::Mapped<ScanArgs> scan_args_from_matches(const cli::ArgMatches& m) {
  ScanArgs out;
  out.exclude = mapping::string_list(m, "exclude");
  SKAV_MAP_TRY(include_hidden, mapping::required_flag(m, "include_hidden"));
  out.include_hidden = include_hidden;
  return out;
}

}  // namespace skav::main::cmd
