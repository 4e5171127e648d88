/*
 * Runs command lines through the parser and checks the Cli record or the error that comes back.
 * Success cases go through parse_ok and read the fields and the Commands alternative; failing ones
 * read the error's kind, exit code, stream and text. A second group skips the parser and gives
 * hand-built ArgMatches to the mapping, which turns matches into records. Later tests run the
 * entry point in a child process and compare the short parse with a parse over the whole command
 * tree. kHelpOrder is the expected order for both the tree and the printed help.
 */
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "main/cli/cli.hpp"
#include "main/entry.hpp"
#include "support.hpp"

namespace skav::main {
namespace {

using cli::ErrorKind;
using testing::EnvGuard;
using testing::parse;
using testing::parse_error;

// Position matters: entry i is compared with subcommand i of the tree, and the help test looks for
// the names in this sequence. A new subcommand needs its name here at the right place and a new
// count in the static_assert below.
const std::vector<std::string> kHelpOrder = {
    "index",  "links",       "backlinks", "check",  "similar",     "search",         "list",  "stats",   "path",
    "export", "blocks",      "serve",     "invite", "agent-token", "derive-ssh-key", "build", "view",    "theme",
    "hook",   "ecosystem",   "ast",       "agent",  "reason",      "diff",           "watch", "history", "delegate",
    "mcp",    "completions", "man",       "cap"};

// Expectations such as dir being "." hold only while SKAV_DIR, SKAV_FORMAT, SKAV_NO_CACHE and
// NO_COLOR are unset, because each of them is a fallback for an option.
class Root : public testing::CleanEnv {};

// A failed parse is recorded with its rendered text and a default Cli is returned, so the test
// goes on and may report further mismatches; the first message is the real cause. ASSERT macros
// can't be used here because they need a function returning void.
Cli parse_ok(const std::vector<std::string>& words) {
  auto cli = parse(words);
  if (!cli) {
    ADD_FAILURE() << cli.error().rendered;
    return Cli{};
  }
  // The record sits inside the result object, so without the move it would be copied.
  return std::move(*cli);
}

TEST_F(Root, SubcommandsFollowTheHelpOrderOfTheUnion) {
  cli::Command root = Cli::root_command();
  // This has to stop the test on a mismatch, since the loop below indexes the tree's list up to
  // the size of kHelpOrder.
  ASSERT_EQ(root.get_subcommands().size(), kHelpOrder.size());
  // Adding or removing an alternative of Commands stops the build here, before a forgotten name in
  // kHelpOrder can show up as a failing comparison.
  static_assert(std::variant_size_v<Commands> == 31);
  for (std::size_t i = 0; i < kHelpOrder.size(); ++i)
    EXPECT_EQ(root.get_subcommands()[i].get_name(), kHelpOrder[i]) << i;
}

// The parser finds a row's record by the row's name, so it must be the
// name its definition gives the subcommand.
TEST_F(Root, EveryRowOfTheCommandTableNamesItsOwnDefinition) {
  const auto check = [](const auto& row) { EXPECT_EQ(row.definition().get_name(), row.name); };
  // The rows are elements of a tuple and may differ in type, so a fold over the unpacked rows
  // takes the place of a loop and the lambda is generic.
  std::apply([&](const auto&... row) { (check(row), ...); }, kCommandTable);
}

TEST_F(Root, DefaultsWithNothingGiven) {
  // Any subcommand would do as long as it has no required argument; list can stand alone.
  Cli cli = parse_ok({"list"});
  EXPECT_EQ(cli.dir, ".");
  EXPECT_EQ(cli.format, OutputFormat::Auto);
  EXPECT_FALSE(cli.json);
  EXPECT_FALSE(cli.no_cache);
  EXPECT_FALSE(cli.no_color);
  EXPECT_FALSE(cli.quiet);
  EXPECT_EQ(cli.verbose, 0);
  EXPECT_FALSE(cli.no_input);
  EXPECT_FALSE(cli.at.has_value());
  EXPECT_TRUE(std::holds_alternative<cmd::List>(cli.command));
}

TEST_F(Root, GlobalsLandInTheRootRecordBeforeOrAfterTheSubcommand) {
  // The lines mix short, long and equals-sign spellings. In the last one the globals come after
  // the subcommand's own --top 3, so an option of the subcommand must not end the search for
  // globals.
  const std::vector<std::vector<std::string>> lines = {
      {"-q", "-d", "notes", "--no-input", "list"},
      {"list", "--quiet", "--dir", "notes", "--no-input"},
      {"--dir=notes", "list", "-q", "--no-input"},
      {"-q", "stats", "--top", "3", "-d", "notes", "--no-input"},
  };
  for (const auto& words : lines) {
    Cli cli = parse_ok(words);
    EXPECT_TRUE(cli.quiet) << testing::joined(words);
    EXPECT_EQ(cli.dir, "notes") << testing::joined(words);
    EXPECT_TRUE(cli.no_input) << testing::joined(words);
  }
}

TEST_F(Root, GlobalsReachNestedSubcommands) {
  // The first nested subcommand of each group, whatever it is named.
  cli::Command root = Cli::root_command();
  // Counts the groups really tested. Without the final check the test would pass even if every
  // group were skipped.
  int checked = 0;
  for (const cli::Command& group : root.get_subcommands()) {
    if (group.get_subcommands().empty()) continue;
    const cli::Command& nested = group.get_subcommands().front();
    // Only nested commands that need no arguments of their own.
    bool needs_args = !nested.get_subcommands().empty();
    // A missing required argument would make the parse fail for a reason unrelated to globals, so
    // such commands are passed over, as are nested commands that are groups themselves.
    for (const cli::Arg& a : nested.get_args()) needs_args = needs_args || a.is_required();
    if (needs_args) continue;
    const std::string where = group.get_name() + " " + nested.get_name();
    // The globals stand two levels below the root here, yet must end up in the root record.
    auto cli = parse({group.get_name(), nested.get_name(), "-vv", "--no-input", "--dir", "v"});
    ASSERT_TRUE(cli) << where << "\n" << cli.error().rendered;
    EXPECT_EQ(cli->verbose, 2) << where;
    EXPECT_TRUE(cli->no_input) << where;
    EXPECT_EQ(cli->dir, "v") << where;
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

TEST_F(Root, VerboseCountsAndSaturates) {
  // Counts from both sides of the subcommand are added: two from -vv and one from -v give 3. Other
  // globals given on both sides take the later value instead.
  EXPECT_EQ(parse_ok({"-vv", "list", "-v"}).verbose, 3);
  EXPECT_EQ(parse_ok({"--verbose", "-v", "list"}).verbose, 2);
  std::vector<std::string> many(300, "-v");
  many.push_back("list");
  // 300 flags stop at 255; an 8-bit counter that wrapped would give 300 - 256 = 44.
  EXPECT_EQ(parse_ok(many).verbose, 255);
}

TEST_F(Root, JsonAndFormatAreCarriedSeparately) {
  // --json does not overwrite the format: the record keeps both, and code that needs one answer
  // has to look at the two fields.
  Cli cli = parse_ok({"--json", "--format", "table", "list"});
  EXPECT_TRUE(cli.json);
  EXPECT_EQ(cli.format, OutputFormat::Table);
  EXPECT_EQ(parse_ok({"-f", "json", "list"}).format, OutputFormat::Json);
}

TEST_F(Root, FormatRejectsWordsOutsideTheSet) {
  // Matching is case-sensitive and takes whole words, so "ta" is not accepted as a short form of
  // table.
  for (const char* word : {"JSON", "Json", "ta", ""}) {
    cli::Error e = parse_error({"--format", word, "list"});
    EXPECT_EQ(e.kind, ErrorKind::InvalidValue) << word;
    EXPECT_EQ(e.exit_code(), 2);
    EXPECT_TRUE(e.use_stderr());
    EXPECT_NE(e.rendered.find("json, table, auto"), std::string::npos) << e.rendered;
  }
}

TEST_F(Root, AtKeepsTheRawText) {
  // The text is stored as typed, whether it reads as a time or as a revision; the parser does not
  // interpret it. Only a missing value is a usage error.
  EXPECT_EQ(parse_ok({"--at", "3 days ago", "list"}).at, "3 days ago");
  EXPECT_EQ(parse_ok({"list", "--at", "HEAD~1"}).at, "HEAD~1");
  EXPECT_EQ(parse_error({"list", "--at"}).exit_code(), 2);
}

TEST_F(Root, OptionsGivenTwiceAreRejected) {
  // A repeat on one side of the subcommand is an error, even for a plain flag. The last line shows
  // that --format and -f count as the same option. Only --verbose is meant to be repeated.
  const std::vector<std::vector<std::string>> lines = {
      {"--dir", "a", "--dir", "b", "list"},
      {"-q", "-q", "list"},
      {"list", "--json", "--json"},
      {"--format", "json", "-f", "table", "list"},
  };
  for (const auto& words : lines) {
    cli::Error e = parse_error(words);
    EXPECT_EQ(e.exit_code(), 2) << testing::joined(words);
    EXPECT_NE(e.message.find("cannot be used multiple times"), std::string::npos) << e.message;
  }
}

TEST_F(Root, GlobalsBeforeAndAfterTheSubcommandTakeTheLaterOne) {
  // The same option on different sides of the subcommand is no duplicate. The later one wins, so
  // "v" before and "w" after give "w".
  const Cli a = parse_ok({"--json", "list", "--json"});
  EXPECT_TRUE(a.json);
  const Cli b = parse_ok({"-d", "v", "list", "-d", "w"});
  EXPECT_EQ(b.dir, "w");
  const Cli c = parse_ok({"--format", "json", "list", "-f", "table"});
  EXPECT_EQ(c.format, OutputFormat::Table);
}

TEST_F(Root, EnvironmentFallbacks) {
  {
    // Each guard lives in its own block, so that one variable's setting ends before the next case
    // starts.
    EnvGuard dir("SKAV_DIR", "/srv/vault");
    EXPECT_EQ(parse_ok({"list"}).dir, "/srv/vault");
    // A value on the command line wins over the environment.
    EXPECT_EQ(parse_ok({"list", "--dir", "here"}).dir, "here");
  }
  {
    EnvGuard format("SKAV_FORMAT", "json");
    EXPECT_EQ(parse_ok({"list"}).format, OutputFormat::Json);
    EXPECT_EQ(parse_ok({"-f", "table", "list"}).format, OutputFormat::Table);
  }
  {
    // A bad value in the environment is not ignored in favour of the default: the parse fails
    // although no --format was typed, and the text quotes the value.
    EnvGuard format("SKAV_FORMAT", "xml");
    cli::Error e = parse_error({"list"});
    EXPECT_EQ(e.kind, ErrorKind::InvalidValue);
    EXPECT_NE(e.rendered.find("xml"), std::string::npos) << e.rendered;
  }
  {
    EnvGuard no_cache("SKAV_NO_CACHE", "true");
    EXPECT_TRUE(parse_ok({"list"}).no_cache);
  }
  {
    // The variable's text is read as a boolean, so being set is not enough to turn the option on.
    // A word that is neither true nor false, as in the next block, is a usage error.
    EnvGuard no_cache("SKAV_NO_CACHE", "false");
    EXPECT_FALSE(parse_ok({"list"}).no_cache);
  }
  {
    EnvGuard no_cache("SKAV_NO_CACHE", "maybe");
    EXPECT_EQ(parse_error({"list"}).exit_code(), 2);
  }
  {
    EnvGuard no_color("NO_COLOR", "true");
    EXPECT_TRUE(parse_ok({"list"}).no_color);
  }
  {
    // Any non-empty NO_COLOR asks for plain output.
    EnvGuard no_color("NO_COLOR", "1");
    EXPECT_TRUE(parse_ok({"list"}).no_color);
  }
}

TEST_F(Root, BareRootPrintsHelpAsAnError) {
  cli::Error e = parse_error({});
  // The text is help, but the kind differs from a requested help: status 2 on stderr here, against
  // 0 and not stderr for --help.
  EXPECT_EQ(e.kind, ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand);
  EXPECT_EQ(e.exit_code(), 2);
  EXPECT_TRUE(e.use_stderr());
  EXPECT_NE(e.rendered.find("Bi-directional wikilink graph CLI for knowledge management, solo or team"),
            std::string::npos);
  EXPECT_NE(e.rendered.find("  skav serve --collab          Start with multi-user auth"), std::string::npos)
      << e.rendered;
}

TEST_F(Root, VersionOnTheRootOnly) {
  cli::Error e = parse_error({"--version"});
  EXPECT_EQ(e.kind, ErrorKind::DisplayVersion);
  EXPECT_EQ(e.exit_code(), 0);
  EXPECT_FALSE(e.use_stderr());
  EXPECT_NE(e.rendered.find("0.6.1"), std::string::npos);
  EXPECT_EQ(parse_error({"-V"}).kind, ErrorKind::DisplayVersion);

  // --version is not a global option, so a subcommand treats it like any unknown argument.
  cli::Error sub = parse_error({"list", "--version"});
  EXPECT_EQ(sub.kind, ErrorKind::UnknownArgument);
  EXPECT_EQ(sub.exit_code(), 2);
}

TEST_F(Root, HelpListsTheSubcommandsInOrderThenHelp) {
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{{"-h"}, {"--help"}, {"help"}}) {
    cli::Error e = parse_error(words);
    EXPECT_EQ(e.kind, ErrorKind::DisplayHelp) << testing::joined(words);
    EXPECT_EQ(e.exit_code(), 0);
    EXPECT_FALSE(e.use_stderr());
    const std::string& text = e.rendered;
    // Search position that moves past each hit. A name printed before its predecessor is then not
    // found, which turns a wrong order into a failure.
    std::size_t at = 0;
    std::vector<std::string> names = kHelpOrder;
    // help is printed in the list but is not among the subcommands of root_command(), so it is
    // added here and not in kHelpOrder.
    names.push_back("help");
    for (const std::string& name : names) {
      // The newline and indent tie the match to the start of a row, and the trailing space ends
      // the name: "agent" can't match the row of "agent-token".
      std::size_t found = text.find("\n  " + name + " ", at);
      ASSERT_NE(found, std::string::npos) << name << " missing or out of order in:\n" << text;
      at = found + 1;
    }
    EXPECT_NE(text.find("Build or refresh the link index"), std::string::npos);
    EXPECT_NE(text.find("Launch a two-pane Xanadu-style view of a note"), std::string::npos);
    EXPECT_NE(text.find("Examples:\n  skav list                    List all pages\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Learn more: `man skav`, and the guide in docs/ of the source"), std::string::npos) << text;
  }
}

TEST_F(Root, GlobalOptionsAppearInSubcommandHelp) {
  std::string help = testing::help_of({"stats"});
  for (const char* opt : {"--dir <DIR>", "--format <FORMAT>", "--json", "--no-cache", "--no-color", "--quiet",
                          "--verbose", "--no-input", "--at <TIME-EXPR>"})
    EXPECT_NE(help.find(opt), std::string::npos) << opt << " in:\n" << help;
  EXPECT_NE(help.find("SKAV_DIR"), std::string::npos);
  EXPECT_EQ(help.find("--features"), std::string::npos);
}

TEST_F(Root, SubcommandNamesMatchExactly) {
  // Neither case folding nor prefixes are accepted: "ind" does not select index.
  for (const char* name : {"Index", "ind", "LIST", "frobnicate"}) {
    cli::Error e = parse_error({name});
    EXPECT_EQ(e.kind, ErrorKind::InvalidSubcommand) << name;
    EXPECT_EQ(e.exit_code(), 2);
    EXPECT_NE(e.rendered.find(name), std::string::npos) << e.rendered;
  }
}

TEST_F(Root, GroupsWithoutANestedSubcommandPrintTheirHelpAsAnError) {
  // A group alone ends as the bare root does, one level down, with status 2. A new group has to be
  // added by hand.
  for (const char* group : {"theme", "hook", "ecosystem", "ast", "agent", "reason", "history", "cap"}) {
    cli::Error e = parse_error({group});
    EXPECT_EQ(e.kind, ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand) << group;
    EXPECT_EQ(e.exit_code(), 2);
  }
}

TEST_F(Root, SubcommandsWithoutDataMapToTheirVariants) {
  // The check goes by type, so moving an alternative within Commands does not affect it.
  EXPECT_TRUE(std::holds_alternative<cmd::List>(parse_ok({"list"}).command));
  EXPECT_TRUE(std::holds_alternative<cmd::Export>(parse_ok({"export"}).command));
  EXPECT_TRUE(std::holds_alternative<cmd::Man>(parse_ok({"man"}).command));
}

// Matches of another origin than the parser: the mapping's own messages.
TEST_F(Root, MappingErrorsOfHandBuiltMatches) {
  cli::ArgMatches none;
  auto missing = commands_from_matches(none);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::MissingSubcommand);
  EXPECT_EQ(missing.error().message, "a subcommand is required but one was not provided");

  cli::ArgMatches odd;
  odd.set_subcommand("frobnicate", cli::ArgMatches{});
  auto unknown = commands_from_matches(odd);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, ErrorKind::InvalidSubcommand);
  EXPECT_EQ(unknown.error().message, "the subcommand 'frobnicate' wasn't recognized");

  // These matches now have two gaps, no dir and an unknown subcommand, and the message names dir.
  auto no_dir = Cli::from_arg_matches(odd);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().message, "the following required argument was not provided: dir");

  // A known name with no values at all. commands_from_matches does not read the root's fields, so
  // the error comes from the build record and uses the field name out_dir.
  cli::ArgMatches bare_build;
  bare_build.set_subcommand("build", cli::ArgMatches{});
  auto build = commands_from_matches(bare_build);
  ASSERT_FALSE(build);
  EXPECT_EQ(build.error().message, "the following required argument was not provided: out_dir");

  // The root's fields are read before the subcommand: the first gap wins.
  cli::ArgMatches partial;
  // With dir and format filled in, json is the next field read. An absent flag is not taken as
  // false by the mapping; the matches must carry a value for it.
  partial.set_values("dir", {cli::Value(std::string("."))}, cli::ValueSource::DefaultValue);
  partial.set_values("format", {cli::Value(std::string("auto"))}, cli::ValueSource::DefaultValue);
  auto no_json = Cli::from_arg_matches(partial);
  ASSERT_FALSE(no_json);
  EXPECT_EQ(no_json.error().message, "the following required argument was not provided: json");
}

TEST_F(Root, MappingErrorsAreFormattedLikeParserErrors) {
  cli::Error formatted = Cli::format_error(mapping::invalid_subcommand("frobnicate"));
  EXPECT_EQ(formatted.kind, ErrorKind::InvalidSubcommand);
  EXPECT_EQ(formatted.exit_code(), 2);
  EXPECT_TRUE(formatted.use_stderr());
  // rfind with start position 0 can match only at the beginning, so this tests the prefix of the
  // text.
  EXPECT_EQ(formatted.rendered.rfind("error: the subcommand 'frobnicate' wasn't recognized", 0), 0u)
      << formatted.rendered;
  EXPECT_NE(formatted.rendered.find("skav"), std::string::npos);
  EXPECT_NE(formatted.rendered.find("--help"), std::string::npos);
}

// The entry returns the parser's status: 2 with the help on stderr for a
// bare root, 0 for a version request, 2 for a mapping-free parser error.
TEST(RootParse, EntryReturnsTheParserStatus) {
  // The threadsafe style starts the test program anew for each child, instead of continuing in a
  // plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [](std::vector<std::string> words) {
    // The pointers refer to the strings in words, which is a by-value parameter left unchanged
    // afterwards, so they stay valid until the process exits.
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    std::exit(skav::main::run(static_cast<int>(argv.size()), argv.data()));
  };
  // The pattern is matched against the child's stderr, so this also shows where the help is
  // written. The first word is the program name.
  EXPECT_EXIT(run({"skav"}), ::testing::ExitedWithCode(2), "Examples:");
  EXPECT_EXIT(run({"skav", "--version"}), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(run({"skav", "nope"}), ::testing::ExitedWithCode(2), "unrecognized subcommand 'nope'");
  EXPECT_TRUE(Cli::try_parse({"skav", "list"}));
}

TEST_F(Root, BuildingTheTreeTwiceGivesTheSameHelp) {
  // Both trees are built from scratch, so state kept from one build to the next would show as a
  // difference.
  EXPECT_EQ(cli::render_help(Cli::root_command(), {}, true), cli::render_help(Cli::root_command(), {}, true));
}

// A parse builds only the subcommand its words name; each line below must
// end as the whole tree ends it: the same subcommand and values, or the
// same text.
TEST_F(Root, ALineParsesAsInTheWholeTree) {
  struct Case {
    std::vector<std::string> words;
    std::size_t command;  // the alternative of Commands, or SIZE_MAX for a failure
    std::string dir = ".";
  };
  // No alternative can have this index, since Commands has only 31.
  constexpr std::size_t kFails = SIZE_MAX;
  // Taken from the variant itself, so the expected numbers follow a reordering of Commands.
  const std::size_t view = Commands(cmd::View{}).index(), search = Commands(cmd::Search{}).index();
  // Several rows put a subcommand name where it is only a value. In the second, -d takes the first
  // "list", view is the subcommand and the last "list" is its page, so dir must be "list".
  const Case cases[] = {
      {{"view", "Page"}, view},
      {{"-d", "list", "view", "list"}, view, "list"},  // an earlier subcommand name as a value
      {{"--dir=search", "search", "view"}, search, "search"},
      {{"--at", "index", "search", "index"}, search},
      {{"view", "--help"}, kFails},
      {{"help", "view"}, kFails},
      {{"view", "--bogus"}, kFails},
      {{"list", "view"}, kFails},  // a second subcommand name as a stray word
      {{"--format", "view", "list"}, kFails},
      {{"--bogus", "view"}, kFails},
      {{"reason"}, kFails},  // a group without its nested subcommand
      {{"search"}, kFails},  // a required value missing
  };
  for (const Case& c : cases) {
    std::vector<std::string> line = c.words;
    line.insert(line.begin(), "skav");
    // The reference route: the full tree, then the mapping. It needs the program name in front,
    // while parse is given the words without it.
    auto whole = cli::try_get_matches(Cli::root_command(), line);
    auto ours = parse(c.words);
    const std::string shown = testing::joined(c.words);
    if (c.command == kFails) {
      ASSERT_FALSE(ours) << shown;
      ASSERT_FALSE(whole && Cli::from_arg_matches(*whole)) << shown;
      // The whole-tree route can fail in two places. If matches exist, the mapping refused them
      // and its error still needs format_error; otherwise the parser's error is already rendered.
      const std::string want =
          whole ? Cli::format_error(Cli::from_arg_matches(*whole).error()).rendered : whole.error().rendered;
      EXPECT_EQ(ours.error().rendered, want) << shown;
      // Two empty texts would compare equal above and prove nothing.
      EXPECT_FALSE(want.empty()) << shown;
      continue;
    }
    ASSERT_TRUE(ours) << shown << ": " << ours.error().rendered;
    ASSERT_TRUE(whole) << shown;
    auto mapped = Cli::from_arg_matches(*whole);
    ASSERT_TRUE(mapped) << shown;
    EXPECT_EQ(ours->command.index(), c.command) << shown;
    EXPECT_EQ(mapped->command.index(), c.command) << shown;
    EXPECT_EQ(ours->dir, c.dir) << shown;
    EXPECT_EQ(ours->at, mapped->at) << shown;
    // The index alone would not reveal a wrong argument, so the positional value is compared
    // between the two routes as well.
    if (c.command == view) {
      EXPECT_EQ(std::get<cmd::View>(ours->command).page, std::get<cmd::View>(mapped->command).page);
    }
    if (c.command == search) {
      EXPECT_EQ(std::get<cmd::Search>(ours->command).query, std::get<cmd::Search>(mapped->command).query);
    }
  }
}

}  // namespace
}  // namespace skav::main
