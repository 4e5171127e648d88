/*
 * Turns the program's arguments into a Cli record: the global options plus one alternative of the
 * Commands variant. The subcommands come from kCommandTable, which is unrolled at compile time
 * into an array of name, definition builder and record mapper, so help order, parsing and mapping
 * share one source. Parsing first tries a tree in which just the subcommand named by the arguments
 * is built in full, and falls back to the whole tree whenever that attempt does not end in a
 * matching record. Errors returned to the caller therefore come from the whole tree.
 */
#include "main/cli/cli.hpp"

#include <array>
#include <cstddef>
#include <tuple>
#include <utility>

#include "main/cli/scan_args.hpp"
#include "main/report.hpp"

namespace skav::main {

namespace {

constexpr const char* kAbout = "Bi-directional wikilink graph CLI for knowledge management, solo or team";

constexpr const char* kAfterHelp =
    "Examples:\n"
    "  skav list                    List all pages\n"
    "  skav links \"My Page\"         Show forward links\n"
    "  skav search \"query\"          Search vault contents\n"
    "  skav check                   Validate vault health\n"
    "  skav serve                   Start local web server\n"
    "  skav serve --collab          Start with multi-user auth\n"
    "\n"
    "Learn more: `man skav`, and the guide in docs/ of the source";

// Every help ends with what its exit statuses mean; the commands whose
// statuses differ say so in their own footer.
constexpr const char* kExitStatus =
    "0 done; 1 a failure, or nothing found (a page that does not exist, no search match, "
    "check findings); 2 a usage error (a bad option or value)";

// The longer form for the manual page, in paragraphs separated by blank lines; it also lists the
// commands whose status departs from the short form in kExitStatus.
constexpr const char* kManExitStatus =
    "0: the command did what was asked; also --help and --version.\n\n"
    "1: a failure (a vault that cannot be read, a file that cannot be written), or nothing found: a page "
    "that does not exist, a search without a match, check findings, path without a path, "
    "hook dry-run matching no page.\n\n"
    "2: a usage error: an unknown option, a value outside its range, a missing argument, an option the "
    "command does not support (such as --at on a command that works on the vault as it is now).\n\n"
    "hook run and agent run end with the status of the first hook that failed; ast diff ends "
    "non-zero when the two documents differ; hook test ends non-zero on a mismatch.";

// The id is the key that from_arg_matches looks up, while long_name is what the user types; they
// differ where the option has a hyphen, as in "no_cache" and "no-cache".
cli::Arg global_flag(const char* id, const char* long_name, const char* help) {
  return cli::Arg(id).long_name(long_name).action(cli::ArgAction::SetTrue).help(help).global();
}

// Adds the options to the given root and returns that same object. Each id here must match the
// string read in from_arg_matches, and options read there as required need a default or an action
// that yields a value.
cli::Command& augment_global_options(cli::Command& root) {
  root.arg(cli::Arg("dir")
               .long_name("dir")
               .short_name('d')
               .value_name("DIR")
               .value_parser(cli::ValueParser::string().with_hint(cli::ValueParser::Hint::DirPath))
               .default_value(".")
               .env("SKAV_DIR")
               .help("Vault root directory")
               .global());
  root.arg(cli::Arg("format")
               .long_name("format")
               .short_name('f')
               .value_name("FORMAT")
               .value_parser(value_set_parser<OutputFormat>())
               .default_value("auto")
               .env("SKAV_FORMAT")
               .help("Output format (auto-detects: table for TTY, JSON for pipes)")
               .global());
  root.arg(global_flag("json", "json", "Force JSON output (shorthand for -f json)"));
  root.arg(global_flag("no_cache", "no-cache", "Force full rescan, ignore cached index").env("SKAV_NO_CACHE"));
  root.arg(
      global_flag("no_color", "no-color", "Disable colored output (of the terminal viewer, `view`)").env("NO_COLOR"));
  root.arg(global_flag("quiet", "quiet", "Suppress non-essential output (the warnings of theme install and remove)")
               .short_name('q'));
  // Counted rather than set, so -vv gives 2.
  root.arg(cli::Arg("verbose")
               .long_name("verbose")
               .short_name('v')
               .action(cli::ArgAction::Count)
               .help("Increase verbosity (repeat for more: -vv)")
               .global());
  root.arg(global_flag("no_input", "no-input", "Disable interactive prompts; fail non-zero if input would be needed"));
  // Has no default, so its absence stays distinguishable and reaches the record as an empty
  // optional.
  root.arg(cli::Arg("at")
               .long_name("at")
               .value_name("TIME-EXPR")
               .help("Query vault state at a historical point in time. Accepts ISO 8601 dates "
                     "(\"2024-01-15\"), relative expressions (\"3 days ago\", \"last monday\"), "
                     "or VCS refs (\"HEAD~1\", change-ID prefix)")
               .global());
  return root;
}

// One row of the table with its types erased: each command has its own record type, but all
// mappers return Commands, so plain function pointers fit into one array.
struct Entry {
  const char* name;
  cli::Command (*build)();
  mapping::Mapped<Commands> (*map)(const cli::ArgMatches&);
};

// The matches of row I's subcommand as that alternative of Commands.
template <std::size_t I>
mapping::Mapped<Commands> map_row(const cli::ArgMatches& sub) {
  // The same index picks the table row and the variant alternative, so the order of kCommandTable
  // must agree with the order of the alternatives in Commands.
  auto record = std::get<I>(kCommandTable).from_matches(sub);
  if (!record) return tl::unexpected(record.error());
  return Commands(std::in_place_index<I>, std::move(*record));
}

// Expands the index pack into one Entry per table row. For indices 0, 1 and 2 it yields three
// entries, each with its own instance of map_row.
template <std::size_t... I>
constexpr std::array<Entry, sizeof...(I)> entries(std::index_sequence<I...>) {
  return {Entry{std::get<I>(kCommandTable).name, std::get<I>(kCommandTable).definition, map_row<I>}...};
}

// The subcommands in help order, as the command table lists them.
constexpr auto kSubcommands = entries(std::make_index_sequence<kCommandCount>());

// The root with every subcommand, each defined in full unless `only` names
// one: then the others are bare names.
cli::Command make_root(const Entry* only) {
  cli::Command root("skav");
  augment_global_options(root);
  // The comparison is by address, so `only` must point into kSubcommands itself; a copy of an
  // entry would match no row and leave every subcommand a bare name. The bare names are still
  // needed for the parser to recognise the other subcommands.
  for (const Entry& e : kSubcommands) root.subcommand(only == nullptr || only == &e ? e.build() : cli::Command(e.name));
  root.subcommand_required()
      .arg_required_else_help()
      .version("0.6.1")
      .about(kAbout)
      .after_help(kAfterHelp)
      .exit_status(kExitStatus)
      .man_section("EXIT STATUS", kManExitStatus);
  return root;
}

// The subcommand the first word equal to a subcommand's name names, if any.
const Entry* first_named_subcommand(const std::vector<std::string>& args) {
  // Starts at 1 to skip the program name. This is only a guess, as an option's value may look like
  // a subcommand: in `skav -d list check` it picks "list". try_parse corrects this by comparing
  // the name with the one the parser found.
  for (std::size_t i = 1; i < args.size(); ++i)
    for (const Entry& e : kSubcommands)
      if (args[i] == e.name) return &e;
  return nullptr;
}

}  // namespace

mapping::Mapped<Commands> commands_from_matches(const cli::ArgMatches& root) {
  const std::string* name = root.subcommand_name();
  const cli::ArgMatches* sub = root.subcommand_matches();
  if (name == nullptr || sub == nullptr) return tl::unexpected(mapping::missing_subcommand());
  // Compares names in table order and hands the nested matches to that row's mapper; a name
  // outside the table becomes an error rather than a default command.
  for (const Entry& e : kSubcommands)
    if (*name == e.name) return e.map(*sub);
  return tl::unexpected(mapping::invalid_subcommand(*name));
}

cli::Command Cli::root_command() { return make_root(nullptr); }

mapping::Mapped<Cli> Cli::from_arg_matches(const cli::ArgMatches& m) {
  // Each SKAV_MAP_TRY leaves the function on the first error, so with several bad fields only the
  // earliest in this order is reported.
  SKAV_MAP_TRY(dir, mapping::required_string(m, "dir"));
  SKAV_MAP_TRY(format, mapping::required_value<OutputFormat>(m, "format"));
  SKAV_MAP_TRY(json, mapping::required_flag(m, "json"));
  SKAV_MAP_TRY(no_cache, mapping::required_flag(m, "no_cache"));
  SKAV_MAP_TRY(no_color, mapping::required_flag(m, "no_color"));
  SKAV_MAP_TRY(quiet, mapping::required_flag(m, "quiet"));
  SKAV_MAP_TRY(verbose, mapping::required_count(m, "verbose"));
  SKAV_MAP_TRY(no_input, mapping::required_flag(m, "no_input"));
  auto at = mapping::optional_string(m, "at");
  SKAV_MAP_TRY(command, commands_from_matches(m));
  // True when the directory came from the command line or from SKAV_DIR, even if the value is "."
  // and so equals the default. A missing source counts as the default.
  const bool dir_given =
      m.value_source("dir").value_or(cli::ValueSource::DefaultValue) != cli::ValueSource::DefaultValue;
  GlobalOptions globals{.dir = std::move(dir),
                        .dir_given = dir_given,
                        .format = format,
                        .json = json,
                        .no_cache = no_cache,
                        .no_color = no_color,
                        .quiet = quiet,
                        .verbose = verbose,
                        .no_input = no_input,
                        .at = std::move(at)};
  return Cli{std::move(globals), std::move(command)};
}

// Rebuilds the root to format against, which costs a full tree but happens only on a mapping
// error.
cli::Error Cli::format_error(const cli::Error& mapping_error) {
  return cli::format_error(root_command(), mapping_error.kind, mapping_error.message);
}

tl::expected<Cli, cli::Error> Cli::try_parse(const std::vector<std::string>& args) {
  // A start builds the one subcommand its words name, not all. Words
  // before the subcommand meet only the root's options, and the words after
  // it only its own definition, so a line that parses and maps into that
  // subcommand parses alike in the whole tree. Anything else (help, an
  // error, another subcommand) is parsed again in the whole tree, which
  // alone shows every subcommand's text.
  if (const Entry* named = first_named_subcommand(args)) {
    // An error from this partial tree is dropped, not returned, because its text would describe
    // subcommands that are only bare names.
    auto matches = cli::try_get_matches(make_root(named), args);
    if (matches) {
      const std::string* name = matches->subcommand_name();
      // A different name means the guess took an option's value for the subcommand, and the one
      // really used was defined here only as a bare name. A mapping failure falls through in the
      // same way.
      if (name != nullptr && *name == named->name)
        if (auto cli = from_arg_matches(*matches)) return std::move(*cli);
    }
  }
  // The authoritative parse. Parser errors pass through unchanged, while mapping errors go through
  // format_error so both look alike to the user.
  auto matches = cli::try_get_matches(root_command(), args);
  if (!matches) return tl::unexpected(matches.error());
  auto cli = from_arg_matches(*matches);
  if (!cli) return tl::unexpected(format_error(cli.error()));
  return std::move(*cli);
}

}  // namespace skav::main
