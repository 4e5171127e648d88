/*
 * Compares rendered help pages with exact expected text. Several tests use a small `notes` command
 * tree, either calling render_help, whose last argument picks the short or the long page, or
 * parsing a command line and reading the text out of the returned error. The fixture clears the
 * two environment variables the tree names, because a page can print their values. Smaller
 * commands built on the spot cover line wrapping, usage-line shapes and a global option hidden by
 * a subcommand's own.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "cli_engine/tree.hpp"

namespace skav::cli {
namespace {

// A tree small enough to snapshot whole help pages.
Command notes() {
  // The subcommand is finished first because it is moved into the root below. Its arguments cover
  // separate traits, among them a required option, a concealed environment value, a hidden flag
  // and a long help text that differs from the short one.
  Command add("add");
  add.about("Add a note")
      .arg(Arg("title").value_name("TITLE").required().help("Note title"))
      .arg(Arg("tags").value_name("TAGS").action(ArgAction::Append).help("Tags"))
      .arg(Arg("as").long_name("as").value_name("AS").required().help("Author"))
      .arg(Arg("secret")
               .long_name("secret")
               .value_name("SECRET")
               .env("NOTES_TEST_SECRET")
               .hide_env_values()
               .help("Signing secret"))
      .arg(Arg("debug").long_name("debug").action(ArgAction::SetTrue).hidden())
      .arg(Arg("mode")
               .long_name("mode")
               .value_name("MODE")
               .value_parser(ValueParser::one_of({"fast", "slow"}))
               .default_value("fast")
               .help("Mode")
               .long_help("How hard to try.\n\nSlow mode checks every link."));
  // `dir` and `quiet` are global, so they reappear on the page of `add`. `gc` is hidden and must
  // be missing from the root page, while `help` is listed there without being declared here.
  Command root("notes");
  root.about("A note keeper")
      .arg(Arg("dir")
               .long_name("dir")
               .short_name('d')
               .value_name("DIR")
               .default_value(".")
               .env("NOTES_TEST_DIR")
               .global()
               .help("Vault root directory"))
      .arg(Arg("quiet").short_name('q').long_name("quiet").action(ArgAction::SetTrue).global().help("Less output"))
      .subcommand(std::move(add))
      .subcommand(Command("ls").about("List notes"))
      .subcommand(Command("gc").about("Hidden maintenance").hide())
      .subcommand_required()
      .version("1.2.3")
      .after_help("Examples:\n  notes ls   List notes");
  return root;
}

class Help : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("NOTES_TEST_DIR");
    unsetenv("NOTES_TEST_SECRET");
  }
  // Clearing again afterwards keeps a value set by one test from reaching tests outside this
  // fixture in the same process.
  void TearDown() override { SetUp(); }
};

TEST_F(Help, RootShortHelp) {
  // An unset variable still prints its name, with nothing after the equals sign.
  EXPECT_EQ(render_help(notes(), {}, false),
            "A note keeper\n"
            "\n"
            "Usage: notes [OPTIONS] <COMMAND>\n"
            "\n"
            "Commands:\n"
            "  add   Add a note\n"
            "  ls    List notes\n"
            "  help  Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Options:\n"
            "  -d, --dir <DIR>  Vault root directory [env: NOTES_TEST_DIR=] [default: .]\n"
            "  -q, --quiet      Less output\n"
            "  -h, --help       Print help\n"
            "  -V, --version    Print version\n"
            "\n"
            "Examples:\n"
            "  notes ls   List notes\n");
  // Nothing long exists at the root, so --help shows the same page.
  EXPECT_EQ(render_help(notes(), {}, true), render_help(notes(), {}, false));
}

TEST_F(Help, SubcommandShortHelpWithInheritedGlobals) {
  setenv("NOTES_TEST_DIR", "/v", 1);
  setenv("NOTES_TEST_SECRET", "hunter2", 1);
  const std::string help = render_help(notes(), {"add"}, false);
  // The widest entry, --secret <SECRET> with its indent, is 23 characters, and two more spaces set
  // the column where descriptions start. The required --as is named in the usage line while the
  // other options fold into [OPTIONS]. The -h line points to '--help' because --mode has a longer
  // text to show.
  EXPECT_EQ(help,
            "Add a note\n"
            "\n"
            "Usage: notes add [OPTIONS] --as <AS> <TITLE> [TAGS]...\n"
            "\n"
            "Arguments:\n"
            "  <TITLE>    Note title\n"
            "  [TAGS]...  Tags\n"
            "\n"
            "Options:\n"
            "      --as <AS>          Author\n"
            "      --secret <SECRET>  Signing secret [env: NOTES_TEST_SECRET]\n"
            "      --mode <MODE>      Mode [default: fast] [possible values: fast, slow]\n"
            "  -d, --dir <DIR>        Vault root directory [env: NOTES_TEST_DIR=/v] [default: .]\n"
            "  -q, --quiet            Less output\n"
            "  -h, --help             Print help (see more with '--help')\n");
  // The variable's name may be printed, but its value must not.
  EXPECT_EQ(help.find("hunter2"), std::string::npos);
  EXPECT_EQ(help.find("--debug"), std::string::npos);
}

TEST_F(Help, LongHelpPutsDescriptionsBelow) {
  // Descriptions move to their own lines, indented ten spaces, with environment, default and
  // possible values below them. --mode swaps its short text for the long one, whose blank line
  // survives as a paragraph break.
  EXPECT_EQ(render_help(notes(), {"add"}, true),
            "Add a note\n"
            "\n"
            "Usage: notes add [OPTIONS] --as <AS> <TITLE> [TAGS]...\n"
            "\n"
            "Arguments:\n"
            "  <TITLE>\n"
            "          Note title\n"
            "\n"
            "  [TAGS]...\n"
            "          Tags\n"
            "\n"
            "Options:\n"
            "      --as <AS>\n"
            "          Author\n"
            "\n"
            "      --secret <SECRET>\n"
            "          Signing secret\n"
            "\n"
            "          [env: NOTES_TEST_SECRET]\n"
            "\n"
            "      --mode <MODE>\n"
            "          How hard to try.\n"
            "\n"
            "          Slow mode checks every link.\n"
            "\n"
            "          [default: fast]\n"
            "          [possible values: fast, slow]\n"
            "\n"
            "  -d, --dir <DIR>\n"
            "          Vault root directory\n"
            "\n"
            "          [env: NOTES_TEST_DIR=]\n"
            "          [default: .]\n"
            "\n"
            "  -q, --quiet\n"
            "          Less output\n"
            "\n"
            "  -h, --help\n"
            "          Print help\n");
}

TEST_F(Help, LongTextsWrapAtOneHundredColumns) {
  Command c("w");
  c.about(std::string(60, 'a') + " " + std::string(60, 'b'))
      .arg(Arg("x").long_name("x").help(std::string(50, 'c') + " " + std::string(50, 'd')));
  // 60 + 1 + 60 is 121 characters, so the about text breaks at its space. The option's text starts
  // after 15 characters and would end at 15 + 101 = 116, so it breaks too, and its second half is
  // indented by the same 15.
  EXPECT_EQ(render_help(c, {}, false), std::string(60, 'a') + "\n" + std::string(60, 'b') +
                                           "\n\nUsage: w [OPTIONS]\n\nOptions:\n      --x <X>  " +
                                           std::string(50, 'c') + "\n" + std::string(15, ' ') + std::string(50, 'd') +
                                           "\n  -h, --help   Print help\n");
}

// The usage line of a command's help.
std::string usage_of(const Command& root, const std::vector<std::string>& path) {
  const std::string help = render_help(root, path, false);
  const auto at = help.find("Usage: ");
  if (at == std::string::npos) return help;
  return help.substr(at, help.find('\n', at) - at);
}

TEST(Usage, Shapes) {
  struct Case {
    Command cmd;
    std::string usage;
  };
  std::vector<Case> cases;
  cases.push_back({Command("a"), "Usage: a"});
  cases.push_back({Command("b").arg(Arg("f").long_name("f").action(ArgAction::SetTrue)), "Usage: b [OPTIONS]"});
  cases.push_back({Command("c").arg(Arg("p").required()).arg(Arg("q")), "Usage: c <P> [Q]"});
  // A `last` positional is shown behind `--`, and its open-ended count gives the dots.
  cases.push_back({Command("d").arg(Arg("n").required()).arg(Arg("rest").num_args(1, SIZE_MAX).last()),
                   "Usage: d <N> [-- <REST>...]"});
  cases.push_back({Command("e").subcommand(Command("x")), "Usage: e [COMMAND]"});
  // Hidden subcommands and options leave no placeholder in the usage line, and the built-in -h
  // adds none either.
  cases.push_back({Command("f").subcommand(Command("x").hide()), "Usage: f"});
  cases.push_back({Command("g").arg(Arg("h").long_name("hid").hidden()), "Usage: g"});
  for (const auto& c : cases) EXPECT_EQ(usage_of(c.cmd, {}), c.usage);
  EXPECT_EQ(usage_of(notes(), {"add"}), "Usage: notes add [OPTIONS] --as <AS> <TITLE> [TAGS]...");
}

TEST(Version, Line) {
  // A version request ends the parse, so its text arrives through the error value although nothing
  // went wrong.
  auto shown = try_get_matches(notes(), {"notes", "--version"});
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().kind, ErrorKind::DisplayVersion);
  EXPECT_EQ(shown.error().rendered, "notes 1.2.3\n");
}

TEST(HelpSubcommand, HelpOfHelp) {
  auto r = try_get_matches(notes(), {"notes", "help", "help"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::DisplayHelp);
  EXPECT_EQ(r.error().rendered,
            "Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Usage: notes help [COMMAND]...\n"
            "\n"
            "Arguments:\n"
            "  [COMMAND]...  Print help for the subcommand(s)\n");
}

}  // namespace
}  // namespace skav::cli

namespace skav::cli {
namespace {

TEST(HelpShadowing, SubcommandArgHidesGlobalOfSameId) {
  // Both arguments use the id `json`. On the page of `check` the subcommand's definition replaces
  // the inherited one, so the option is not listed twice.
  Command root("notes");
  root.arg(Arg("json").long_name("json").action(ArgAction::SetTrue).global().help("Global JSON"))
      .subcommand(Command("check").arg(Arg("json").long_name("json").action(ArgAction::SetTrue).help("Own JSON")));
  const std::string help = render_help(root, {"check"}, false);
  EXPECT_NE(help.find("Own JSON"), std::string::npos) << help;
  EXPECT_EQ(help.find("Global JSON"), std::string::npos) << help;
}

}  // namespace
}  // namespace skav::cli
