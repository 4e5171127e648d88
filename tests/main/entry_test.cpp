// The program entry end to end: streams, exit statuses, output mode and the
// error roads.
#include <gtest/gtest.h>

#include "main/entry.hpp"
#include "main/report.hpp"
#include "support/run_skav.hpp"

namespace skav::main {
namespace {

using skav::testing::run_skav;

TEST(Entry, NoArgumentsPrintsHelpOnStderrWithStatus2) {
  auto r = run_skav({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Usage: skav [OPTIONS] <COMMAND>"), std::string::npos);
  EXPECT_NE(r.err.find("  skav serve --collab          Start with multi-user auth"),
            std::string::npos);
}

TEST(Entry, HelpAndVersionGoToStdoutWithStatus0) {
  struct Case {
    std::vector<std::string> args;
    std::string needle;
  };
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

TEST(Entry, ParseFailuresGoToStderrWithStatus2) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"ind"}, {"Index"}, {"list", "extra"}, {"--format", "JSON", "list"},
           {"stats", "--top", "-1"}, {"list", "--version"}, {"theme"}, {"serve", "--init-owner"}}) {
    auto r = run_skav(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_FALSE(r.err.empty()) << args[0];
  }
}

TEST(Entry, UnbuiltCommandSaysSoAndFails) {
  auto r = run_skav({"serve"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: the `serve` command is not available yet in this build of skav\n");
  // The same human text in JSON mode: a returned error is never an envelope.
  auto j = run_skav({"--json", "serve"});
  EXPECT_EQ(j.status, 1);
  EXPECT_EQ(j.err, r.err);
}

TEST(Entry, CompletionsAndManPrintOnStdout) {
  for (const auto& shell : {"bash", "elvish", "fish", "powershell", "zsh"}) {
    auto r = run_skav({"completions", shell});
    EXPECT_EQ(r.status, 0) << shell;
    EXPECT_NE(r.out.find("skav"), std::string::npos) << shell;
  }
  auto m = run_skav({"man"});
  EXPECT_EQ(m.status, 0);
  EXPECT_EQ(m.out.rfind(".TH", 0) == 0 || m.out.find("\n.TH") != std::string::npos, true);
}

TEST(Entry, ClosedPipeEndsQuietly) {
  proc::Command sh("sh");
  sh.arg("-c").arg(std::string("'") + SKAV_BINARY + "' man | head -c 1 >/dev/null; "
                   "echo \"${PIPESTATUS:-}\"");
  sh.env("SHELL", "sh");
  auto r = sh.run();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->err, "");
  EXPECT_TRUE(r->status.success());
}

TEST(OutputMode, DecisionTable) {
  struct Case {
    bool json;
    OutputFormat format;
    bool tty;
    OutputMode want;
  };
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
  auto r = run_skav({"serve"}, {{"SKAV_FORMAT", "table"}});
  EXPECT_EQ(r.status, 1);
  auto bad = run_skav({"serve"}, {{"SKAV_FORMAT", "yaml"}});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("[possible values: json, table, auto]"), std::string::npos);
}

TEST(ErrorRoads, JsonEnvelopeIsPrettyOnStderr) {
  EXPECT_EXIT(print_json_error("Page not found: 'X \"q\"'", 1), ::testing::ExitedWithCode(1),
              "^\\{\n  \"error\": \"Page not found: 'X \\\\\"q\\\\\"'\",\n  \"code\": 1\n\\}\n$");
  EXPECT_EXIT(exit_with(OutputMode::Json, "--depth must be >= 1", 2),
              ::testing::ExitedWithCode(2), "\"code\": 2");
}

TEST(ErrorRoads, TableModeFrontPattern) {
  EXPECT_EXIT(exit_with(OutputMode::Table, "--depth must be >= 1", 2),
              ::testing::ExitedWithCode(2), "^Error: --depth must be >= 1\n$");
}

TEST(ErrorRoads, PageNotFoundHintOnlyInTableMode) {
  EXPECT_EXIT(exit_page_not_found(OutputMode::Table, "Page not found: 'Nope'"),
              ::testing::ExitedWithCode(1),
              "^Page not found: 'Nope'\n\nHint: run `skav list` to see all pages, or use "
              "--fuzzy for approximate matching.\n$");
  EXPECT_EXIT(exit_page_not_found(OutputMode::Json, "Page not found: 'Nope'"),
              ::testing::ExitedWithCode(1),
              "^\\{\n  \"error\": \"Page not found: 'Nope'\",\n  \"code\": 1\n\\}\n$");
}

}  // namespace
}  // namespace skav::main
