/*
 * Generates man pages from the shared fixture tree and from small trees built on the spot, and
 * checks them in two ways. Some checks search the roff source and need no outside program. Others
 * pipe the page through groff or man with run() and look at the laid-out text and at standard
 * error, and these are skipped where the tools are missing.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/cli/command.hpp"
#include "fixture.hpp"

namespace skav::cli {
namespace {

using testing::fixture;
using ::testing::HasSubstr;
using testing::have_program;
using ::testing::Not;
using testing::run;

// The page as man(1) lays it out for an 80-column terminal; warnings on
// standard error.
testing::RunResult render(const std::string& page) {
  // "-l -" makes man format its standard input as a local file. The empty MAN_KEEP_FORMATTING
  // stops a caller's setting from keeping bold and underline codes in piped output, and col -bx
  // removes overstrikes and turns tabs into spaces, so plain substring searches work.
  return run("MANWIDTH=80 MAN_KEEP_FORMATTING= man --warnings -l - | col -bx", page);
}

TEST(ManPage, HasTheSectionsInOrder) {
  const std::string page = generate_man_page(fixture());
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(page.rfind(".TH \"skav\" 1 ", 0), 0u) << page;
  std::size_t at = 0;
  for (const char* section : {".SH NAME\n", ".SH SYNOPSIS\n", ".SH DESCRIPTION\n", ".SH OPTIONS\n", ".SH SUBCOMMANDS\n",
                              ".SH EXTRA\n", ".SH VERSION\n"}) {
    // The search starts at the previous hit, so a section that exists but comes too early is not
    // found and fails like a missing one.
    const std::size_t next = page.find(section, at);
    ASSERT_NE(next, std::string::npos) << section << " missing or out of order\n" << page;
    at = next;
  }
}

TEST(ManPage, RendersWithoutWarnings) {
  const std::string page = generate_man_page(fixture());
  if (have_program("groff")) {
    // -z discards the output and -ww turns on all warnings, so standard error is what matters
    // here.
    const auto g = run("groff -man -ww -z", page);
    EXPECT_EQ(g.status, 0);
    EXPECT_EQ(g.err, "");
  }
  // The groff half has already run, and a failure there still fails the test despite the skip.
  if (!have_program("man") || !have_program("col")) GTEST_SKIP() << "man is not installed";
  const auto m = render(page);
  // A pipeline reports the status of its last command, here col, so trouble in man shows up in
  // m.err rather than in the status.
  EXPECT_EQ(m.status, 0);
  EXPECT_EQ(m.err, "");
}

TEST(ManPage, ListsOptionsSubcommandsAndTheExtraText) {
  if (!have_program("man") || !have_program("col")) GTEST_SKIP() << "man is not installed";
  ::setenv("SKAV_CAP_PAIR_PHRASE", testing::kSecret, 1);
  // Generated while the variable is set; otherwise the search for the secret below would prove
  // nothing.
  const std::string page = generate_man_page(fixture());
  ::unsetenv("SKAV_CAP_PAIR_PHRASE");
  const std::string text = render(page).out;

  // A match cannot span a line break of the 80-column layout, so an expected string must fit on
  // one output line.
  for (const char* expected :
       {"skav - Bi-directional wikilink graph CLI for knowledge management", "-d, --dir=DIR [default: .]",
        "-f, --format=FORMAT [default: auto]", "[possible values: json, table, auto]", "-v, --verbose", "-h, --help",
        "-V, --version", "Print version", "skav check", "Validate vault health", "skav theme", "skav help",
        "The options of each: skav SUBCOMMAND --help", "Print this message or the help of the given subcommand(s)",
        "SKAV_DIR environment variable", "SKAV_CAP_PAIR_PHRASE", "v0.6.1",
        // Example lines keep their layout.
        "  skav list                    List all pages", "Learn more at https://example.org/skav"})
    EXPECT_THAT(text, HasSubstr(expected)) << text;
  // Only skav.1 is installed: no page of a subcommand is named.
  for (const char* absent : {"trace-internals", "internal-debug", testing::kSecret, "skav-check(1)", "skav-help(1)"})
    EXPECT_THAT(text, Not(HasSubstr(absent))) << text;
}

TEST(ManPage, EscapesRoffSyntaxInTexts) {
  Command root("tool");
  root.about("A tool")
      .long_about(
          ".TH looks like a request\n'so does this\nback\\slash and a-hyphen\n\n"
          "caf\xc3\xa9 ~/path ^caret `tick`")
      .arg(Arg("mode").long_name("mode").value_name("MODE").help(".SH not a section"))
      .after_help("Indented:\n  .starts with a dot\n  'starts with a quote");
  const std::string page = generate_man_page(root);
  // The leading newline ties the match to the start of a line, the place where roff reads a dot or
  // a single quote as a request. The same words behind an escape are fine.
  EXPECT_THAT(page, Not(HasSubstr("\n.TH looks")));
  EXPECT_THAT(page, Not(HasSubstr("\n'so")));
  EXPECT_THAT(page, Not(HasSubstr("\n.SH not")));
  // groff may print a bare hyphen as a typographic one, which the ASCII search below would not
  // match.
  EXPECT_THAT(page, HasSubstr("a\\-hyphen"));
  if (!have_program("groff")) GTEST_SKIP() << "groff is not installed";
  const auto g = run("groff -man -ww -z", page);
  EXPECT_EQ(g.err, "") << page;
  // -P-cbou passes grotty the switches that turn off escape sequences and overstriking, leaving
  // plain UTF-8 text.
  const auto text = run("groff -man -Tutf8 -P-cbou", page).out;
  for (const char* expected :
       {".TH looks like a request", "'so does this", "back\\slash and a-hyphen", "caf\xc3\xa9", "~/path ^caret `tick`",
        ".SH not a section", "  .starts with a dot", "  'starts with a quote"})
    EXPECT_THAT(text, HasSubstr(expected)) << text;
}

TEST(ManPage, OmitsSectionsThatHaveNothingToShow) {
  Command root("tool");
  root.about("A tool");
  // This root has no subcommands, after-help text or version, the things that fill the three
  // sections expected to be absent.
  const std::string page = generate_man_page(root);
  EXPECT_THAT(page, Not(HasSubstr(".SH SUBCOMMANDS")));
  EXPECT_THAT(page, Not(HasSubstr(".SH EXTRA")));
  EXPECT_THAT(page, Not(HasSubstr(".SH VERSION")));
  EXPECT_THAT(page, HasSubstr(".SH OPTIONS"));  // -h/--help is always there
}

}  // namespace
}  // namespace skav::cli
