// The program entry end to end: streams, exit statuses, output mode and the
// error roads.
#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "main/entry.hpp"
#include "main/report.hpp"
#include "query/path.hpp"
#include "query/reason.hpp"
#include "reason/analysis.hpp"
#include "support/files.hpp"
#include "support/run_skav.hpp"
#include "support/temp_dir.hpp"

namespace skav::main {
namespace {

using skav::testing::run_skav;

// Help shown because a command is lacking counts as a usage error, so it takes stderr and 2; help
// that was asked for takes stdout and 0, as the next test checks.
TEST(Entry, NoArgumentsPrintsHelpOnStderrWithStatus2) {
  auto r = run_skav({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Usage: skav [OPTIONS] <COMMAND>"), std::string::npos);
  EXPECT_NE(r.err.find("  skav serve --collab          Start with multi-user auth"), std::string::npos);
}

TEST(Entry, HelpAndVersionGoToStdoutWithStatus0) {
  struct Case {
    std::vector<std::string> args;
    std::string needle;
  };
  // Help is reached by flag, short flag and subcommand, for the whole program and for one command.
  // The version needles end in a line feed, so text straight after the number would fail the
  // match.
  for (const auto& c : std::vector<Case>{{{"--help"}, "Commands:"},
                                         {{"-h"}, "Commands:"},
                                         {{"help"}, "Commands:"},
                                         {{"help", "theme"}, "Theme management"},
                                         {{"list", "--help"}, "List all pages in the vault"},
                                         {{"--version"}, "skav 0.6.1\n"},
                                         {{"-V"}, "skav 0.6.1\n"}}) {
    auto r = run_skav(c.args);
    EXPECT_EQ(r.status, 0) << c.args[0];
    EXPECT_EQ(r.err, "") << c.args[0];
    EXPECT_NE(r.out.find(c.needle), std::string::npos) << c.args[0] << ": " << r.out;
  }
}

// Standard output must stay empty on a parse failure, so that whatever reads a pipe gets no error
// text as data.
TEST(Entry, ParseFailuresGoToStderrWithStatus2) {
  // "ind" shows that a prefix of index is not taken as an abbreviation, and "Index" and "JSON"
  // that commands and format values are case-sensitive. "--version" is accepted at the top level
  // but not after a command.
  for (const auto& args : std::vector<std::vector<std::string>>{{"ind"},
                                                                {"Index"},
                                                                {"list", "extra"},
                                                                {"--format", "JSON", "list"},
                                                                {"stats", "--top", "-1"},
                                                                {"list", "--version"},
                                                                {"theme"},
                                                                {"serve", "--init-owner"}}) {
    auto r = run_skav(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_FALSE(r.err.empty()) << args[0];
  }
}

TEST(Entry, CompletionsAndManPrintOnStdout) {
  for (const auto& shell : {"bash", "elvish", "fish", "powershell", "zsh"}) {
    auto r = run_skav({"completions", shell});
    EXPECT_EQ(r.status, 0) << shell;
    EXPECT_NE(r.out.find("skav"), std::string::npos) << shell;
  }
  auto m = run_skav({"man"});
  EXPECT_EQ(m.status, 0);
  // The .TH title macro has to start a line: either the first one (rfind at position 0) or a later
  // one, after a line feed.
  EXPECT_EQ(m.out.rfind(".TH", 0) == 0 || m.out.find("\n.TH") != std::string::npos, true);
}

// head leaves after one byte, so the program may find its pipe closed while it is still writing
// the man page. A complaint about that would reach the shell's stderr, which has to be empty.
TEST(Entry, ClosedPipeEndsQuietly) {
  proc::Command sh("sh");
  // The single quotes keep a binary path with spaces as one word for the shell.
  sh.arg("-c").arg(std::string("'") + SKAV_BINARY +
                   "' man | head -c 1 >/dev/null; "
                   "echo \"${PIPESTATUS:-}\"");
  sh.env("SHELL", "sh");
  auto r = sh.run();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->err, "");
  EXPECT_TRUE(r->status.success());
}

// Every start maps what the program needs: libgit2's archive takes its
// GSSAPI calls from no_gssapi.c, so no Kerberos library is among them, and
// fmt's compiled part is built in (the dynamic loader lists them when
// asked instead of running skav).
TEST(Entry, StartsWithoutTheKerberosLibrariesOrFmt) {
  auto r = run_skav({"--version"}, {{"LD_TRACE_LOADED_OBJECTS", "1"}});
  ASSERT_EQ(r.status, 0) << r.err;
  // Proves that the loader printed its list. Without this, an empty output would let each of the
  // absence checks below pass.
  ASSERT_NE(r.out.find("libc.so"), std::string::npos) << r.out;
  // A shared libgit2 brings in its own dependencies, which may include the libraries named below,
  // so the list would say nothing about this program's linking.
  if (r.out.find("libgit2") != std::string::npos) GTEST_SKIP() << "linked against the shared libgit2";
  for (const char* library : {"libgssapi_krb5", "libkrb5", "libk5crypto", "libcom_err", "libsodium", "libfmt"})
    EXPECT_EQ(r.out.find(library), std::string::npos) << library << " in\n" << r.out;
}

// What the program runs (a hook here) sees GLIBC_TUNABLES as the caller
// left it.
TEST(Entry, ProgramsItRunsSeeTheCallersMallocTunables) {
  // Read from the test's own environment, since the first case adds no variable and the hook
  // should then see what the test itself was started with.
  const char* callers = std::getenv("GLIBC_TUNABLES");
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string seen;
  };
  // With the variable unset, grep prints nothing and the expected text is empty. In the second
  // case the value set for the run must arrive unchanged, with nothing added to it.
  const std::vector<Case> cases = {
      {{}, callers ? std::string("GLIBC_TUNABLES=") + callers + "\n" : std::string()},
      {{{"GLIBC_TUNABLES", "glibc.malloc.tcache_count=5"}}, "GLIBC_TUNABLES=glibc.malloc.tcache_count=5\n"},
  };
  for (const Case& c : cases) {
    skav::testing::TempDir tmp;
    // The hook's output goes beside the vault, not in it, so it is no part of what is being
    // indexed.
    const std::string vault = tmp / "vault", seen = tmp / "seen";
    skav::testing::write(vault + "/A.md", "# A\n");
    // The script goes on when grep finds no match, and the appended "ran" tells a hook that saw no
    // variable from a hook that did not run at all.
    skav::testing::write(vault + "/.skav/hooks/post-index",
                         "#!/bin/sh\nenv | grep -E 'TUNABLES' > '" + seen + "'\necho ran >> '" + seen + "'\n");
    // The hook is started as a program, so it needs its execute bit.
    ASSERT_EQ(::chmod((vault + "/.skav/hooks/post-index").c_str(), 0755), 0);
    auto r = run_skav({"-d", vault, "index"}, c.env);
    ASSERT_EQ(r.status, 0) << r.err;
    // For the second case the file must read "GLIBC_TUNABLES=glibc.malloc.tcache_count=5", then
    // "ran". Comparing the whole file also catches a second variable with TUNABLES in its name or
    // value.
    EXPECT_EQ(skav::testing::read(seen), c.seen + "ran\n");
  }
}

TEST(OutputMode, DecisionTable) {
  struct Case {
    bool json;
    OutputFormat format;
    bool tty;
    OutputMode want;
  };
  // The json flag beats even an explicit Table. Without it an explicit format wins whatever the
  // output is, so Table stays Table on a pipe. The terminal decides for Auto alone: a table on
  // one, JSON elsewhere.
  for (const auto& c : std::vector<Case>{
           {true, OutputFormat::Table, true, OutputMode::Json},
           {true, OutputFormat::Auto, true, OutputMode::Json},
           {false, OutputFormat::Json, true, OutputMode::Json},
           {false, OutputFormat::Table, false, OutputMode::Table},
           {false, OutputFormat::Auto, true, OutputMode::Table},
           {false, OutputFormat::Auto, false, OutputMode::Json},
       }) {
    EXPECT_EQ(decide_output_mode(c.json, c.format, c.tty), c.want);
  }
}

TEST(OutputMode, FormatTableOnAPipeStillFailsInHumanForm) {
  // SKAV_FORMAT reaches the parser; the unbuilt command fails the same way.
  auto r = run_skav({"mcp"}, {{"SKAV_FORMAT", "table"}});
  // Status 1 shows that "table" was accepted and the command itself failed; a refused value ends
  // with 2, as "yaml" does below.
  EXPECT_EQ(r.status, 1);
  auto bad = run_skav({"mcp"}, {{"SKAV_FORMAT", "yaml"}});
  EXPECT_EQ(bad.status, 2);
  // A bad value from the environment gets the parser's list of possible values, as a bad option
  // would.
  EXPECT_NE(bad.err.find("[possible values: json, table, auto]"), std::string::npos);
}

// What the entry shows for each form of error, and the status of its kind.
TEST(ErrorRoads, FormAndModeDecideWhatIsShown) {
  // Expected for the unknown page 'Nope' in table mode. The JSON row for an unknown page has no
  // hint field, unlike the rows for a name that several pages share.
  const std::string hint =
      "\n\nHint: run `skav list` to see all pages, or `skav similar 'Nope'` for the names close to it.\n";
  const std::string several_hint = "'Index' names 2 pages: a/Index.md, b/Index.md \u2014 give the path";
  // Two paths with the same page name make the lookup by name ambiguous, so it fails although both
  // pages exist.
  const std::vector<scanner::PageEntry> pages = {{.page_name = "Index", .path = "a/Index.md"},
                                                 {.page_name = "Index", .path = "b/Index.md"}};
  auto resolved = graph::find_page("Index", pages);
  ASSERT_FALSE(resolved);
  // The lookup's error is moved in whole, not rebuilt from its text. The result must carry the
  // hint that lists both paths, which the rows using it rely on.
  const Error several = page_not_found(std::move(resolved.error()), "Index");
  ASSERT_EQ(several.hint(), several_hint);
  const Error no_path = Error::problem(ErrorKind::NotFound, "No path found from 'A\x1b' to 'B' within 2 hops")
                            .with_hint("try increasing --max-depth (currently 2) to search further.")
                            .tagged(std::string(query::kNoPathTag));
  struct Case {
    Error error;
    OutputMode mode;
    std::string shown;
    int status;
  };
  // The mode matters for single problems; an error with a context prints its chain of causes as
  // plain text even in Json mode. The "code" field in JSON equals the status in the same row. An
  // error marked as reported prints nothing in either mode, because its status is all that is left
  // to pass on.
  const Case cases[] = {
      {Error("loading").context("outer"), OutputMode::Json, "Error: outer\n\nCaused by:\n    loading\n", 1},
      {Error::problem(ErrorKind::Usage, "--depth must be >= 1"), OutputMode::Table, "Error: --depth must be >= 1\n", 2},
      {Error::problem(ErrorKind::Usage, "--depth must be >= 1"), OutputMode::Json,
       "{\n  \"error\": \"--depth must be >= 1\",\n  \"code\": 2\n}\n", 2},
      {page_not_found("Page not found: 'X \"q\"'", "X \"q\""), OutputMode::Json,
       "{\n  \"error\": \"Page not found: 'X \\\"q\\\"'\",\n  \"code\": 1\n}\n", 1},
      {page_not_found("Page not found: 'Nope'", "Nope"), OutputMode::Table, "Page not found: 'Nope'" + hint, 1},
      // A name several pages share: the hint lists them, in JSON too.
      {several, OutputMode::Table, "Page not found: 'Index'\n\nHint: " + several_hint + "\n", 1},
      {several, OutputMode::Json,
       "{\n  \"error\": \"Page not found: 'Index'\",\n  \"hint\": \"'Index' names 2 pages: a/Index.md, "
       "b/Index.md \u2014 give the path\",\n  \"code\": 1\n}\n",
       1},
      // A plain problem with a hint shows it below; JSON leaves it out.
      {Error::problem(ErrorKind::Usage, "Page not found: 'Index'").with_hint(several_hint), OutputMode::Table,
       "Error: Page not found: 'Index'\n\nHint: " + several_hint + "\n", 2},
      {Error::problem(ErrorKind::Usage, "Page not found: 'Index'").with_hint(several_hint), OutputMode::Json,
       "{\n  \"error\": \"Page not found: 'Index'\",\n  \"code\": 2\n}\n", 2},
      // A message ending with its hint: the table puts the hint on its own line.
      {Error::problem(ErrorKind::Failure, "opening search index at /v. Run it again.").with_hint("Run it again."),
       OutputMode::Table, "Error: opening search index at /v\n\nHint: Run it again.\n", 1},
      {Error::problem(ErrorKind::Failure, "opening search index at /v. Run it again.").with_hint("Run it again."),
       OutputMode::Json, "{\n  \"error\": \"opening search index at /v. Run it again.\",\n  \"code\": 1\n}\n", 1},
      // Sentences: visible control characters and a full stop.
      {no_path, OutputMode::Table,
       "No path found from 'A\u241b' to 'B' within 2 hops.\n\nHint: try increasing --max-depth (currently 2) to "
       "search further.\n",
       1},
      {no_path, OutputMode::Json,
       "{\n  \"error\": \"No path found from 'A\\u001b' to 'B' within 2 hops\",\n  \"code\": 1\n}\n", 1},
      {query::no_tvl_blocks(), OutputMode::Table, "No TVL blocks found in vault.\n", 1},
      // A request text that does not parse, and an unknown literal: the message alone.
      {reason::input_error("--assume TVL parse error: x"), OutputMode::Table, "--assume TVL parse error: x\n", 1},
      {Error::problem(ErrorKind::NotFound, "Literal 'a\x07' not found").tagged(std::string(kMessageOnlyTag)),
       OutputMode::Table, "Literal 'a\u2407' not found\n", 1},
      {Error::reported(ErrorKind::Invalid), OutputMode::Table, "", 2},
      {Error::reported(ErrorKind::Conflict), OutputMode::Json, "", 1},
      // Wrapping a problem makes it a chain and keeps its kind.
      {Error::problem(ErrorKind::Usage, "inner").context("outer"), OutputMode::Json,
       "Error: outer\n\nCaused by:\n    inner\n", 2},
  };
  // Each case needs its own capture, ended by the matching GetCapturedStderr: googletest allows
  // one stderr capture at a time, and a shared one would run the outputs together.
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    report_error(c.error, c.mode);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.shown);
    // This call looks at the kind alone, so the wrapped Usage problem in the last row gives 2. The
    // next test passes the whole error, and there the same value gives 1.
    EXPECT_EQ(exit_status(c.error.kind()), c.status) << c.shown;
  }
}

// A failure returned with its causes ends with 1, whatever its kind says
// of it; the kind sets the status of a problem the command found itself.
TEST(ErrorRoads, AFailureShownWithItsCausesEndsWithOne) {
  struct Case {
    Error error;
    int status;
  };
  // The Invalid and Usage kinds give 2 when the problem stands by itself, but 1 once a context
  // wraps it, whether the kind was set by with_kind or by problem. A reported error has no causes
  // to show, so its kind still counts: Invalid gives 2, Conflict 1. reported_status carries its
  // number straight through, here 3.
  const Case cases[] = {
      {Error("plain"), 1},
      {Error("roster").with_kind(ErrorKind::Invalid).context("recipients.toml is invalid"), 1},
      {Error("bad --expires").with_kind(ErrorKind::Usage).context("invalid --expires value"), 1},
      {Error::problem(ErrorKind::Usage, "inner").context("outer"), 1},
      {Error::problem(ErrorKind::Usage, "--depth must be >= 1"), 2},
      {Error::problem(ErrorKind::Invalid, "rules"), 2},
      {Error::reported(ErrorKind::Invalid), 2},
      {Error::reported(ErrorKind::Conflict), 1},
      {Error::reported_status(3), 3},
  };
  // The one-line form of the error names the failing row, as the cases have no label.
  for (const Case& c : cases) EXPECT_EQ(exit_status(c.error), c.status) << c.error.one_line();
}

}  // namespace
}  // namespace skav::main
