/*
 * Checks how a list of words is matched against a command tree, by comparing the resulting values
 * and their sources, or the exact error. Most of the fixture's tests go through parse, which puts
 * a program path in front of the words; `ok` and `fails` then unwrap the side a test expects, and
 * `sub` steps down one subcommand level. Values come from the command line, then the environment,
 * then the default, so the fixture clears the variables involved around each test. Later tests use
 * small commands for groups and value shapes, and build ArgMatches and errors by hand.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "cli_engine/tree.hpp"

namespace skav::cli {
namespace {

using testing::tree;

class Matcher : public ::testing::Test {
 protected:
  void SetUp() override {
    // A variable left over from the caller's shell would replace a default or, for the seed, make
    // `serve` demand --collab.
    for (const char* v : {"SKAV_TEST_DIR", "SKAV_TEST_FORMAT", "SKAV_TEST_NO_CACHE", "NO_COLOR", "SKAV_TEST_SEED"})
      unsetenv(v);
  }
  void TearDown() override { SetUp(); }

  static tl::expected<ArgMatches, Error> parse(std::vector<std::string> words) {
    // The directory part is deliberate: usage lines are still expected to say just `skav`.
    words.insert(words.begin(), "/usr/bin/skav");
    return try_get_matches(tree(), words);
  }
  static ArgMatches ok(std::vector<std::string> words) {
    auto r = parse(words);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().rendered);
    // On a failed parse the test is marked failed but goes on with empty matches, so later checks
    // may fail as well.
    return r ? *r : ArgMatches{};
  }
  static Error fails(std::vector<std::string> words) {
    auto r = parse(words);
    EXPECT_FALSE(r.has_value());
    return r ? Error{} : r.error();
  }
  static const ArgMatches& sub(const ArgMatches& m) {
    // The function returns a reference, so the empty fallback has to be static; a local one would
    // be gone when the caller reads it.
    static const ArgMatches none;
    return m.subcommand_matches() ? *m.subcommand_matches() : none;
  }
};

TEST_F(Matcher, DefaultsAndImplicitValues) {
  auto m = ok({"list"});
  EXPECT_EQ(m.get_string("dir"), ".");
  // The source tells a default from the same value typed by the user, which the value alone
  // cannot.
  EXPECT_EQ(m.value_source("dir"), ValueSource::DefaultValue);
  EXPECT_EQ(m.get_string("format"), "auto");
  EXPECT_EQ(m.get_bool("quiet"), false);
  EXPECT_EQ(m.value_source("quiet"), ValueSource::DefaultValue);
  // A counter that was not given still holds a value, zero. An option without a default, such as
  // `at`, holds none.
  EXPECT_TRUE(m.contains("verbose"));
  EXPECT_EQ(m.get_count("verbose"), 0);
  EXPECT_FALSE(m.contains("at"));
  ASSERT_NE(m.subcommand_name(), nullptr);
  EXPECT_EQ(*m.subcommand_name(), "list");
}

TEST_F(Matcher, OptionForms) {
  struct Case {
    std::vector<std::string> words;
    std::string dir;
  };
  // A long option splits at its first equals sign, so `--dir=a=b` gives `a=b`. A short option
  // accepts its value attached, with or without an equals sign. `--dir=` gives an empty value that
  // still counts as typed, and a lone hyphen is a value, not an option.
  for (const auto& c : std::vector<Case>{{{"--dir", "notes", "list"}, "notes"},
                                         {{"--dir=notes", "list"}, "notes"},
                                         {{"-d", "notes", "list"}, "notes"},
                                         {{"-dnotes", "list"}, "notes"},
                                         {{"-d=notes", "list"}, "notes"},
                                         {{"list", "--dir", "notes"}, "notes"},
                                         {{"--dir=", "list"}, ""},
                                         {{"--dir=a=b", "list"}, "a=b"},
                                         {{"-d", "-", "list"}, "-"}}) {
    auto m = ok(c.words);
    EXPECT_EQ(m.get_string("dir"), c.dir) << c.words[0];
    EXPECT_EQ(m.value_source("dir"), ValueSource::CommandLine);
  }
}

TEST_F(Matcher, CombinedShortFlagsAndCounters) {
  auto m = ok({"-vvq", "list", "-v"});
  // Two from the cluster `-vvq` and one after the subcommand: occurrences at different levels add
  // up.
  EXPECT_EQ(m.get_count("verbose"), 3);
  EXPECT_EQ(m.get_bool("quiet"), true);
  std::vector<std::string> many(300, "-v");
  many.push_back("list");
  // The count stops at 255; wrapping at 8 bits would give 300 - 256 = 44.
  EXPECT_EQ(ok(many).get_count("verbose"), 255);
  // A value-taking short option ends the cluster and takes the rest.
  auto n = ok({"-qdnotes", "list"});
  EXPECT_EQ(n.get_bool("quiet"), true);
  EXPECT_EQ(n.get_string("dir"), "notes");
}

TEST_F(Matcher, GlobalsLandInRootFromAnyDepth) {
  auto m = ok({"theme", "install", "-q", "src", "--format", "json"});
  EXPECT_EQ(m.get_bool("quiet"), true);
  EXPECT_EQ(m.get_string("format"), "json");
  const auto& t = sub(m);
  ASSERT_NE(t.subcommand_name(), nullptr);
  EXPECT_EQ(*t.subcommand_name(), "install");
  // `-q` stands between `install` and `src` and takes no value, so `src` is still read as the
  // positional.
  EXPECT_EQ(sub(t).get_string("source"), "src");
  // Also readable below the root.
  EXPECT_EQ(sub(t).get_bool("quiet"), true);
  auto n = ok({"-d", "x", "theme", "-v", "install", "src", "-v"});
  EXPECT_EQ(n.get_string("dir"), "x");
  // One -v was typed at the `theme` level and one at the `install` level, and the root reports the
  // sum.
  EXPECT_EQ(n.get_count("verbose"), 2);
}

TEST_F(Matcher, RepeatedOptionIsRejected) {
  // The second case fails because of the two -d on the `list` level; the --dir before it is on
  // another level and would be allowed. Repeating a flag is refused like repeating an option with
  // a value.
  for (auto words : std::vector<std::vector<std::string>>{{"--dir", "a", "--dir", "b", "list"},
                                                          {"--dir", "a", "list", "-d", "b", "-d", "c"},
                                                          {"-qq", "list"},
                                                          {"list", "--no-cache", "--no-cache"}}) {
    auto e = fails(words);
    EXPECT_EQ(e.kind, ErrorKind::ArgumentConflict);
    EXPECT_NE(e.message.find("cannot be used multiple times"), std::string::npos) << e.message;
  }
  EXPECT_EQ(fails({"--dir", "a", "--dir", "b", "list"}).message,
            "the argument '--dir <DIR>' cannot be used multiple times");
  // An appending option is exempt from the rule and keeps its values in typed order.
  auto m = ok({"serve", "--exclude", "a", "--exclude=*.tmp"});
  EXPECT_EQ(sub(m).get_many_strings("exclude"), (std::vector<std::string>{"a", "*.tmp"}));
  EXPECT_TRUE(ok({"serve"}).subcommand_matches()->get_many_strings("exclude").empty());
}

// Once per command level: a global given again at a deeper level is
// accepted, and the later occurrence wins.
TEST_F(Matcher, GlobalRepeatedAtAnotherLevelTakesTheLaterValue) {
  struct Case {
    std::vector<std::string> words;
    std::string dir;
    bool quiet;
  };
  // The last case sets the directory on three levels, a then b then c, and the deepest one, which
  // is also the last, wins. Giving the same value twice is no error either.
  const std::vector<Case> cases = {
      {{"--dir", "a", "list", "-d", "b"}, "b", false},
      {{"-d", "v", "list", "-d", "v"}, "v", false},
      {{"-q", "list", "-q"}, ".", true},
      {{"-d", "a", "theme", "-d", "b", "install", "src", "--dir=c", "-q"}, "c", true},
  };
  for (const auto& c : cases) {
    auto m = ok(c.words);
    EXPECT_EQ(m.get_string("dir"), c.dir) << ::testing::PrintToString(c.words);
    EXPECT_EQ(m.get_bool("quiet").value_or(false), c.quiet) << ::testing::PrintToString(c.words);
  }
}

TEST_F(Matcher, NonGlobalBeforeSubcommandIsUnexpected) {
  // `--port` belongs to `serve`, so before that word the root does not know it, and neither does
  // `list`.
  auto e = fails({"--port", "1", "serve"});
  EXPECT_EQ(e.kind, ErrorKind::UnknownArgument);
  EXPECT_EQ(e.message, "unexpected argument '--port' found");
  EXPECT_EQ(fails({"list", "--port", "1"}).message, "unexpected argument '--port' found");
  EXPECT_EQ(fails({"list", "extra"}).message, "unexpected argument 'extra' found");
  EXPECT_EQ(fails({"-x", "list"}).message, "unexpected argument '-x' found");
  // The error names the option alone, without the `=1` attached to it.
  EXPECT_EQ(fails({"--foo=1", "list"}).message, "unexpected argument '--foo' found");
}

TEST_F(Matcher, SubcommandNamesMatchExactly) {
  // Neither a shortened name nor a different letter case is accepted: `lis` and `List` both miss
  // `list`.
  for (std::string w : {"ind", "List", "lis"}) {
    auto e = fails({w});
    EXPECT_EQ(e.kind, ErrorKind::InvalidSubcommand);
    EXPECT_EQ(e.message, "unrecognized subcommand '" + w + "'");
  }
  EXPECT_EQ(fails({"theme", "lst"}).message, "unrecognized subcommand 'lst'");
  EXPECT_NE(ok({"secret"}).subcommand_name(), nullptr);  // hidden, still accepted
}

TEST_F(Matcher, EnvironmentFallbacks) {
  setenv("SKAV_TEST_DIR", "/vault", 1);
  setenv("SKAV_TEST_FORMAT", "json", 1);
  auto m = ok({"list"});
  EXPECT_EQ(m.get_string("dir"), "/vault");
  EXPECT_EQ(m.value_source("dir"), ValueSource::EnvVariable);
  EXPECT_EQ(m.get_string("format"), "json");
  // With the variable still set, the typed value wins and the source changes with it.
  auto n = ok({"list", "--dir", "cli"});
  EXPECT_EQ(n.get_string("dir"), "cli");
  EXPECT_EQ(n.value_source("dir"), ValueSource::CommandLine);

  // A value from the environment passes the same check as a typed one, and the error names the
  // option, not the variable.
  setenv("SKAV_TEST_FORMAT", "JSON", 1);
  auto e = fails({"list"});
  EXPECT_EQ(e.kind, ErrorKind::InvalidValue);
  EXPECT_EQ(e.message, "invalid value 'JSON' for '--format <FORMAT>'\n  [possible values: json, table, auto]");

  // An empty variable counts as unset.
  setenv("SKAV_TEST_FORMAT", "", 1);
  EXPECT_EQ(ok({"list"}).get_string("format"), "auto");
}

TEST_F(Matcher, BooleanEnvironmentWords) {
  struct Case {
    const char* value;
    bool expected;
  };
  // The words are matched without regard to case. A word for false leaves the flag off, yet the
  // source still reports the environment.
  for (const auto& c : std::vector<Case>{{"true", true},
                                         {"TRUE", true},
                                         {"1", true},
                                         {"yes", true},
                                         {"On", true},
                                         {"false", false},
                                         {"0", false},
                                         {"no", false},
                                         {"OFF", false}}) {
    setenv("SKAV_TEST_NO_CACHE", c.value, 1);
    auto m = ok({"list"});
    EXPECT_EQ(m.get_bool("no_cache").value_or(false), c.expected) << c.value;
    EXPECT_EQ(m.value_source("no_cache"), ValueSource::EnvVariable);
  }
  // A word outside both lists is an error, not a silent false.
  setenv("SKAV_TEST_NO_CACHE", "maybe", 1);
  auto e = fails({"list"});
  EXPECT_EQ(e.kind, ErrorKind::InvalidValue);
  EXPECT_EQ(e.message, "invalid value 'maybe' for '--no-cache'\n  [possible values: true, false]");
  // The command line wins over a bad variable.
  EXPECT_EQ(ok({"list", "--no-cache"}).get_bool("no_cache"), true);
  // The bad word has to go before the next loop, or the parses of `list` there would fail on it.
  unsetenv("SKAV_TEST_NO_CACHE");

  // `NO_COLOR` follows another rule than the variable above: a non-empty value turns the flag on,
  // even the word `false`.
  for (const char* v : {"1", "false", "anything"}) {
    setenv("NO_COLOR", v, 1);
    EXPECT_EQ(ok({"list"}).get_bool("no_color"), true) << v;
  }
  // Empty counts as unset here too, so the flag falls back to false.
  setenv("NO_COLOR", "", 1);
  EXPECT_EQ(ok({"list"}).get_bool("no_color"), false);
}

TEST_F(Matcher, UnsignedValues) {
  struct Case {
    std::string value;
    std::string message;  // empty: accepted
    std::uint64_t port = 0;
  };
  const std::string pre = "invalid value '";
  // A number above 65535 that still fits 64 bits gets the range message, while twenty nines exceed
  // 64 bits and get the overflow message. Minus one is reported as below the range, not as a bad
  // digit.
  for (const auto& c : std::vector<Case>{{"0", "", 0},
                                         {"65535", "", 65535},
                                         {"+8080", "", 8080},
                                         {"65536", "must be at most 65535"},
                                         {"-1", "must be at least 0"},
                                         {"99999999999999999999", "number too large to fit in target type"},
                                         {"12a", "invalid digit found in string"},
                                         {"+", "invalid digit found in string"},
                                         {"1.5", "invalid digit found in string"},
                                         {"", "cannot parse integer from empty string"}}) {
    // The value is attached with an equals sign, so the empty one and the negative one stay part
    // of the option's own word.
    auto r = parse({"serve", "--port=" + c.value});
    if (c.message.empty()) {
      ASSERT_TRUE(r) << c.value;
      EXPECT_EQ(r->subcommand_matches()->get_unsigned("port"), c.port);
    } else {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error().kind, ErrorKind::ValueValidation);
      EXPECT_EQ(r.error().message, pre + c.value + "' for '--port <PORT>': " + c.message);
    }
  }
  EXPECT_EQ(sub(ok({"serve"})).get_unsigned("port"), 3000);
  EXPECT_EQ(sub(ok({"serve"})).value_source("port"), ValueSource::DefaultValue);
  // Where both ends of a range are set, a value beyond either end gets the same message naming the
  // two.
  EXPECT_EQ(fails({"build", "--width", "95"}).message, "invalid value '95' for '--width <pct>': must be from 10 to 90");
  EXPECT_EQ(fails({"build", "--width", "9"}).message, "invalid value '9' for '--width <pct>': must be from 10 to 90");
}

// A least useful value on the definition is the engine's to check, for
// every option that sets one: zero and negatives meet the same words.
TEST_F(Matcher, AMinimumOnTheDefinitionRefusesWhatIsBelowIt) {
  Command root("tool");
  // The arguments give 64 bits and a least value of 1. The top of the range is the largest 64-bit
  // number, which is among the accepted cases.
  root.arg(Arg("depth").long_name("depth").value_name("DEPTH").value_parser(ValueParser::unsigned_int(64, 1)));
  const struct {
    std::string value;
    std::string message;  // empty: accepted
  } cases[] = {
      {"1", ""},
      {"18446744073709551615", ""},
      {"0", "invalid value '0' for '--depth <DEPTH>': must be at least 1"},
      {"-1", "invalid value '-1' for '--depth <DEPTH>': must be at least 1"},
  };
  for (const auto& c : cases) {
    auto r = try_get_matches(root, {"tool", "--depth", c.value});
    if (c.message.empty()) {
      EXPECT_TRUE(r.has_value()) << c.value;
    } else {
      ASSERT_FALSE(r.has_value()) << c.value;
      EXPECT_EQ(r.error().message, c.message);
      EXPECT_EQ(r.error().exit_code(), 2);
    }
  }
}

TEST_F(Matcher, NegativeNumbersAreValuesOfNumberOptions) {
  // "-1" after a number option is its value, refused by the range.
  auto e = fails({"serve", "--port", "-1"});
  EXPECT_EQ(e.message, "invalid value '-1' for '--port <PORT>': must be at least 0");
}

TEST_F(Matcher, EnumValues) {
  // Case matters and a prefix such as `ta` is not completed. An empty typed value is refused as
  // well, unlike an empty variable, which is ignored.
  for (std::string bad : {"JSON", "Json", "ta", ""}) {
    auto e = fails({"--format", bad, "list"});
    EXPECT_EQ(e.kind, ErrorKind::InvalidValue);
    EXPECT_EQ(e.message, "invalid value '" + bad + "' for '--format <FORMAT>'\n  [possible values: json, table, auto]");
  }
  EXPECT_EQ(ok({"-f", "table", "list"}).get_string("format"), "table");
}

TEST_F(Matcher, CustomParserMessage) {
  auto e = fails({"serve", "--git-poll-interval", "5d"});
  EXPECT_EQ(e.kind, ErrorKind::ValueValidation);
  // The text after the last colon comes from the option's own parser; the part before it has the
  // same form as for the built-in number checks.
  EXPECT_EQ(e.message, "invalid value '5d' for '--git-poll-interval <GIT_POLL_INTERVAL>': invalid duration: 5d");
  // The parser stores a number, not the typed text: the default reads as 30, and `2m` becomes 2 *
  // 60 = 120.
  EXPECT_EQ(sub(ok({"serve"})).get_unsigned("git_poll_interval"), 30u);
  EXPECT_EQ(sub(ok({"serve", "--git-poll-interval", "2m"})).get_unsigned("git_poll_interval"), 120u);
}

TEST_F(Matcher, MissingValues) {
  EXPECT_EQ(fails({"list", "--at"}).message, "a value is required for '--at <TIME-EXPR>' but none was supplied");
  // A following word that looks like an option is not swallowed as the value, so --at stays
  // without one.
  EXPECT_EQ(fails({"--at", "--quiet", "list"}).message,
            "a value is required for '--at <TIME-EXPR>' but none was supplied");
  EXPECT_EQ(fails({"list", "--format"}).message,
            "a value is required for '--format <FORMAT>' but none was supplied\n"
            "  [possible values: json, table, auto]");
  EXPECT_EQ(ok({"--at", "3 days ago", "list"}).get_string("at"), "3 days ago");
  // A flag takes no value, so one attached with an equals sign is one too many.
  EXPECT_EQ(fails({"list", "--quiet=yes"}).kind, ErrorKind::TooManyValues);
}

TEST_F(Matcher, RequiresAndConflicts) {
  auto e = fails({"serve", "--init-owner"});
  EXPECT_EQ(e.kind, ErrorKind::MissingRequiredArgument);
  // The message lists what is missing, not the option that asked for it.
  EXPECT_EQ(e.message, "the following required arguments were not provided:\n  --collab");
  EXPECT_TRUE(parse({"serve", "--init-owner", "--collab"}).has_value());
  // A default never triggers its requirement.
  EXPECT_EQ(sub(ok({"serve"})).get_string("owner_name"), "Owner");
  // An environment value does.
  setenv("SKAV_TEST_SEED", "words", 1);
  // The same line was accepted a moment ago; setting the variable alone now makes --collab
  // necessary.
  EXPECT_EQ(fails({"serve"}).message, "the following required arguments were not provided:\n  --collab");
  EXPECT_EQ(sub(ok({"serve", "--collab"})).get_string("server_key_seed"), "words");
  unsetenv("SKAV_TEST_SEED");

  auto c = fails({"pair", "--grantor", "--grantee"});
  EXPECT_EQ(c.kind, ErrorKind::ArgumentConflict);
  EXPECT_EQ(c.message, "the argument '--grantor' cannot be used with '--grantee'");
}

TEST_F(Matcher, Positionals) {
  auto e = fails({"theme", "install"});
  EXPECT_EQ(e.kind, ErrorKind::MissingRequiredArgument);
  EXPECT_EQ(e.message, "the following required arguments were not provided:\n  <SOURCE>");
  // `auto` makes a copy here. A reference would dangle, because the matches returned by `ok` die
  // at the end of the statement.
  auto p = sub(ok({"pair", "a"}));
  EXPECT_EQ(p.get_string("old_ref"), "a");
  EXPECT_FALSE(p.contains("new_ref"));
  EXPECT_EQ(sub(ok({"pair", "a", "b"})).get_string("new_ref"), "b");
  EXPECT_EQ(fails({"pair", "a", "b", "c"}).message, "unexpected argument 'c' found");
  // A hyphen word is an option unless it follows "--".
  EXPECT_EQ(fails({"pair", "-x"}).message,
            "unexpected argument '-x' found\n\n  tip: to pass '-x' as a value, use '-- -x'");
  // After the separator even a known flag is plain text: `-x` fills the first positional and
  // `--grantor` the second.
  EXPECT_EQ(sub(ok({"pair", "--", "-x", "--grantor"})).get_string("new_ref"), "--grantor");
}

TEST_F(Matcher, LastPositionalOnlyAfterSeparator) {
  // Words after the separator go to `extra` unchanged, including those that look like options.
  auto m = sub(ok({"run", "post-build", "--", "a", "-b", "--c"}));
  EXPECT_EQ(m.get_string("name"), "post-build");
  EXPECT_EQ(m.get_many_strings("extra"), (std::vector<std::string>{"a", "-b", "--c"}));
  EXPECT_FALSE(sub(ok({"run", "x"})).contains("extra"));
  // Without the separator a second word has no place to go, although `extra` is still empty.
  EXPECT_EQ(fails({"run", "x", "y"}).message, "unexpected argument 'y' found");
}

TEST_F(Matcher, HiddenAliasSetsTheSameArgument) {
  auto m = sub(ok({"build", "--out", "site"}));
  EXPECT_EQ(m.get_string("out_dir"), "site");
  // The alias and the real name count as one argument, so using both is a repeat and fails like
  // one.
  EXPECT_EQ(fails({"build", "--out", "a", "--out-dir", "b"}).kind, ErrorKind::ArgumentConflict);
}

TEST_F(Matcher, HelpAndVersionRequests) {
  struct Case {
    std::vector<std::string> words;
    ErrorKind kind;
    int code;
    bool to_stderr;
  };
  // Requested pages end with status 0 on stdout, while a page shown because a subcommand is
  // missing ends with status 2 on stderr. `-q theme` still gets the page: the flag belongs to the
  // root, and `theme` itself received nothing.
  for (const auto& c : std::vector<Case>{
           {{"-h"}, ErrorKind::DisplayHelp, 0, false},
           {{"--help"}, ErrorKind::DisplayHelp, 0, false},
           {{"help"}, ErrorKind::DisplayHelp, 0, false},
           {{"help", "theme", "install"}, ErrorKind::DisplayHelp, 0, false},
           {{"theme", "help", "install"}, ErrorKind::DisplayHelp, 0, false},
           {{"serve", "--port", "1", "-h"}, ErrorKind::DisplayHelp, 0, false},
           {{"--version"}, ErrorKind::DisplayVersion, 0, false},
           {{"-V"}, ErrorKind::DisplayVersion, 0, false},
           {{}, ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand, 2, true},
           {{"theme"}, ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand, 2, true},
           {{"-q", "theme"}, ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand, 2, true},
           {{"list", "--version"}, ErrorKind::UnknownArgument, 2, true},
           {{"help", "nope"}, ErrorKind::InvalidSubcommand, 2, true},
       }) {
    auto e = fails(c.words);
    EXPECT_EQ(e.kind, c.kind) << (c.words.empty() ? "" : c.words[0]);
    EXPECT_EQ(e.exit_code(), c.code);
    EXPECT_EQ(e.use_stderr(), c.to_stderr);
  }
  EXPECT_EQ(fails({"--version"}).rendered, "skav 0.6.1\n");
  // The `help` subcommand prints the long page, whereas -h and a missing subcommand print the
  // short one.
  EXPECT_EQ(fails({"help", "theme", "install"}).rendered, render_help(tree(), {"theme", "install"}, true));
  EXPECT_EQ(fails({"theme"}).rendered, render_help(tree(), {"theme"}, false));
  EXPECT_EQ(fails({"serve", "-h"}).rendered, render_help(tree(), {"serve"}, false));
}

TEST_F(Matcher, MissingSubcommandWithOtherArguments) {
  // An argument on the level that lacks its subcommand changes the outcome from a help page to a
  // short error. That is why `theme -q` fails here while `-q theme` shows help.
  auto e = fails({"-q"});
  EXPECT_EQ(e.kind, ErrorKind::MissingSubcommand);
  EXPECT_EQ(e.exit_code(), 2);
  EXPECT_EQ(fails({"theme", "-q"}).message,
            "'skav theme' requires a subcommand but one was not provided\n"
            "  [subcommands: list, install, help]");
}

TEST_F(Matcher, ErrorRendering) {
  auto e = fails({"--bogus"});
  // An error on the root level shows the root's usage line between the message and the hint.
  EXPECT_EQ(e.rendered,
            "error: unexpected argument '--bogus' found\n\n"
            "Usage: skav [OPTIONS] <COMMAND>\n\n"
            "For more information, try '--help'.\n");
  // The program name is the file name of the first word.
  auto r = try_get_matches(tree(), {"./bin/kb", "theme", "install", "--bogus"});
  ASSERT_FALSE(r);
  // The usage line follows the path of subcommands reached before the error, not the root.
  EXPECT_NE(r.error().rendered.find("Usage: kb theme install [OPTIONS] <SOURCE>\n"), std::string::npos)
      << r.error().rendered;
}

TEST_F(Matcher, InvalidUtf8) {
  // The byte ff does not occur in valid UTF-8. The byte c3 used below opens a two-byte sequence
  // that is never finished.
  const std::string bad = "a\xff";
  auto e = fails({"list", "--dir", bad});
  EXPECT_EQ(e.kind, ErrorKind::InvalidUtf8);
  EXPECT_EQ(e.message, "invalid UTF-8 was detected in one or more arguments");
  EXPECT_EQ(fails({"li\xc3"}).kind, ErrorKind::InvalidUtf8);
  EXPECT_EQ(fails({"--\xff", "list"}).kind, ErrorKind::InvalidUtf8);
  // An option with a fixed list of values reports a wrong value instead of bad encoding, and the
  // broken byte is printed as U+FFFD, the bytes EF BF BD.
  auto v = fails({"--format", bad, "list"});
  EXPECT_EQ(v.kind, ErrorKind::InvalidValue);
  EXPECT_EQ(v.message,
            "invalid value 'a\xEF\xBF\xBD' for '--format <FORMAT>'\n"
            "  [possible values: json, table, auto]");
}

// Relations and value shapes the main tree does not exercise.
Command shapes() {
  // `corpus` and `corpus_root` form the group `source`, which is optional and admits one member at
  // a time. `old_ref` conflicts with the group as a whole. `pages` takes any number of values per
  // use, and `color` takes none or one.
  Command c("shapes");
  c.arg(Arg("corpus").long_name("corpus").value_name("DIR").group("source"))
      .arg(Arg("corpus_root").long_name("corpus-root").value_name("DIR").group("source"))
      .arg(Arg("old_ref").value_name("OLD_REF").conflicts_with("source"))
      .arg(Arg("tags").long_name("tags").value_name("TAG").action(ArgAction::Append))
      .arg(Arg("pages").long_name("pages").value_name("PAGE").action(ArgAction::Append).num_args(0, SIZE_MAX))
      .arg(Arg("color").long_name("color").value_name("WHEN").num_args(0, 1))
      .arg(Arg("strict").long_name("strict").value_name("BOOL").value_parser(ValueParser::boolean()))
      .group(ArgGroup{"source", {"corpus", "corpus_root"}, false, false, {}});
  return c;
}

tl::expected<ArgMatches, Error> shape(std::vector<std::string> words) {
  words.insert(words.begin(), "shapes");
  return try_get_matches(shapes(), words);
}

TEST(Relations, Groups) {
  // No conflict is declared between the two options themselves; sharing the group is what excludes
  // them.
  auto both = shape({"--corpus", "a", "--corpus-root", "b"});
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message, "the argument '--corpus <DIR>' cannot be used with '--corpus-root <DIR>'");
  auto with_ref = shape({"--corpus-root", "b", "HEAD"});
  ASSERT_FALSE(with_ref);
  // A conflict with a group is reported by listing the group's members, even though just one of
  // them was typed.
  EXPECT_EQ(with_ref.error().message,
            "the argument '<OLD_REF>' cannot be used with '<--corpus <DIR>|--corpus-root <DIR>>'");
  EXPECT_TRUE(shape({"--corpus-root", "b"}).has_value());
}

TEST(Relations, RequiredGroup) {
  Command c("g");
  // Neither flag is required alone, but the group needs at least one of them and also allows both.
  c.arg(Arg("a").long_name("a").action(ArgAction::SetTrue))
      .arg(Arg("b").long_name("b").action(ArgAction::SetTrue))
      .group(ArgGroup{"ab", {"a", "b"}, true, true, {}});
  auto r = try_get_matches(c, {"g"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the following required arguments were not provided:\n  <--a|--b>");
  EXPECT_TRUE(try_get_matches(c, {"g", "--a", "--b"}).has_value());
}

TEST(ValueShapes, ListsOptionalValuesAndTypes) {
  // `a,b` stays one value, since commas do not split. --pages collects words until --color, and
  // --color gets no value because the next word is an option.
  auto m = shape({"--tags", "a,b", "--tags=c", "--pages", "P 1", "P 2", "--color", "--strict", "true"});
  ASSERT_TRUE(m) << m.error().rendered;
  EXPECT_EQ(m->get_many_strings("tags"), (std::vector<std::string>{"a,b", "c"}));
  EXPECT_EQ(m->get_many_strings("pages"), (std::vector<std::string>{"P 1", "P 2"}));
  // An option given without its optional value is present but has no text, which differs from not
  // being given at all.
  EXPECT_TRUE(m->contains("color"));
  EXPECT_FALSE(m->get_string("color"));
  EXPECT_EQ(m->get_bool("strict"), true);
  EXPECT_EQ(shape({"--color", "always"})->get_string("color"), "always");
  // On the command line this parser takes just `true` or `false`; the wider set of words was
  // accepted from an environment variable for a flag.
  auto bad = shape({"--strict", "yes"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid value 'yes' for '--strict <BOOL>'\n  [possible values: true, false]");
}

TEST(ErrorPrint, StreamsAndStatus) {
  ::testing::internal::CaptureStderr();
  // print writes the text and returns the exit status, here that of a usage error.
  EXPECT_EQ(format_error(testing::tree(), ErrorKind::Format, "boom").print(), 2);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("error: boom"), std::string::npos);
  auto help = try_get_matches(testing::tree(), {"skav", "--version"});
  ASSERT_FALSE(help);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The same call sends a version text to stdout and returns 0, leaving stderr empty.
  EXPECT_EQ(help.error().print(), 0);
  EXPECT_FALSE(::testing::internal::GetCapturedStdout().empty());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(ArgMatchesDeath, TypeMismatchAborts) {
  ArgMatches m;
  m.set_values("n", {Value{true}}, ValueSource::CommandLine);
  // The statement runs in a child process, and the pattern is matched against what that process
  // writes to stderr. Reading a value as the wrong type is a programming error, so it aborts and
  // returns no empty result.
  EXPECT_DEATH((void)m.get_string("n"), "does not hold a text value");
}

TEST(ArgMatches, HandBuilt) {
  ArgMatches m;
  m.set_values("n", {Value{std::uint64_t{300}}}, ValueSource::CommandLine);
  m.set_values("s", {Value{std::string("a")}, Value{std::string("b")}}, ValueSource::EnvVariable);
  // The limit of 255 is applied on reading, so it holds for a stored 300 as well.
  EXPECT_EQ(m.get_count("n"), 255);
  EXPECT_EQ(m.get_many_strings("s"), (std::vector<std::string>{"a", "b"}));
  // With several values stored, the single-value getter returns the first.
  EXPECT_EQ(m.get_string("s"), "a");
  EXPECT_EQ(m.value_source("s"), ValueSource::EnvVariable);
  // An unknown name gives an empty result and does not abort, unlike a wrong type.
  EXPECT_FALSE(m.get_bool("missing"));
  EXPECT_FALSE(m.subcommand_name());
  ArgMatches top;
  top.set_subcommand("child", m);
  EXPECT_EQ(*top.subcommand_name(), "child");
  EXPECT_EQ(top.subcommand_matches()->get_string("s"), "a");
}

TEST(FormatError, UsesRootUsage) {
  // An error can also be made after parsing, for a rule the tree does not express. It looks like
  // the parser's own, with the root's usage line and status 2.
  auto e = format_error(testing::tree(), ErrorKind::MissingRequiredArgument,
                        "the following required argument was not provided: out_dir");
  EXPECT_EQ(e.kind, ErrorKind::MissingRequiredArgument);
  EXPECT_EQ(e.message, "the following required argument was not provided: out_dir");
  EXPECT_EQ(e.rendered,
            "error: the following required argument was not provided: out_dir\n\n"
            "Usage: skav [OPTIONS] <COMMAND>\n\n"
            "For more information, try '--help'.\n");
  EXPECT_EQ(e.exit_code(), 2);
  EXPECT_TRUE(e.use_stderr());
}

}  // namespace
}  // namespace skav::cli
