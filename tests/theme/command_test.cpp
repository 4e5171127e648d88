/*
 * Drives the built skav binary through its theme subcommands and compares exit status, standard
 * output and standard error with the expected text. Each run goes through the fixture's skav(),
 * which aims it at a scratch vault, so the runs within one test see what earlier ones installed,
 * exported or removed, and their order matters. Themes come from files written straight into the
 * vault, from a git repository built on the spot, or from the binary's bundled set.
 */
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "support/run_skav.hpp"

namespace skav::theme {
namespace {

using namespace testing;
using skav::testing::run_skav;

class ThemeCommand : public ::testing::Test {
 protected:
  // Takes the arguments by value because it puts `--dir` and the vault's path in front of them,
  // ahead of the subcommand.
  skav::testing::Run skav(std::vector<std::string> args) {
    args.insert(args.begin(), {"--dir", vault_.path()});
    return run_skav(args);
  }
  TempDir vault_;
};

TEST_F(ThemeCommand, ListTableAndJson) {
  auto table = skav({"--format", "table", "theme", "list"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find("| Name     | Source  | Version | Description"), std::string::npos) << table.out;
  // Offsets in the text stand for row order.
  EXPECT_LT(table.out.find("| default "), table.out.find("| minimal "));

  vault_.write(".skav/themes/bare/page.html", "x");
  vault_.write(".skav/themes/odd/.skav-source.toml", "nonsense");
  vault_.write(".skav/themes/loud/theme.toml", manifest("loud", "1.0.0", "description = \"\\u001b[2Jboo\"\n"));
  auto shown = skav({"--format", "table", "theme", "list"});
  // The table shows the escape as the visible symbol U+241B, so a theme's description cannot send
  // control sequences to the terminal.
  EXPECT_NE(shown.out.find("| \u241b[2Jboo "), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find('\x1b'), std::string::npos);
  auto json = skav({"--json", "theme", "list"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_NE(
      json.out.find("    {\n      \"name\": \"bare\",\n      \"source\": \"installed\",\n      \"version\": null,\n"
                    "      \"description\": null\n    },"),
      std::string::npos)
      << json.out;
  // The total covers the bundled themes as well as those written into the vault.
  EXPECT_NE(json.out.find("\n  \"total\": 7\n}\n"), std::string::npos);
  // The whole of stderr is compared: a source record that does not parse costs one warning and
  // leaves the exit status at 0.
  EXPECT_EQ(json.err, "warning: failed to parse .skav-source.toml for \"odd\": failed to parse .skav-source.toml\n");
}

TEST_F(ThemeCommand, InstallRemoveAndExportForms) {
  Repo repo;
  repo.write("theme.toml", manifest("paper", "1.0.0"));
  repo.write("hooks/pre-build", "#!/bin/sh\n");
  repo.write("hooks/transform.d/smallcaps.sh", "#!/bin/sh\n");
  // The link is skipped with a note, so the install below counts three files and not four.
  repo.symlink("/etc/hostname", "static/host");
  repo.commit();

  auto table = skav({"--format", "table", "-v", "theme", "install", repo.url() + "#main"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.out,
            "Installed theme \"paper\"\nHooks: pre-build\nRender hooks: transform.d/smallcaps.sh\n"
            "These hook programs run on the next build or serve unless --safe-mode is given.\n");
  // rfind() with position 0 is a prefix test. The clone time differs from run to run, so the check
  // stops before it and the next one resumes at its "ms".
  EXPECT_EQ(table.err.rfind("theme: url=" + repo.url() +
                                "\ntheme: ref=main\ntheme: skipped symbolic link static/host\n"
                                "theme: commit=" +
                                repo.head() + "\ntheme: clone=",
                            0),
            0u)
      << table.err;
  EXPECT_NE(table.err.find("ms\ntheme: files=3\ntheme: size="), std::string::npos) << table.err;

  // --name wins over the manifest's "paper", so this install stands beside the first one.
  auto json = skav({"--json", "theme", "install", "--force", "--name", "paper2", repo.url()});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\n  \"installed\": {\n    \"name\": \"paper2\",\n    \"version\": \"1.0.0\",\n    \"source\": \"" +
                repo.url() +
                "\",\n    \"hooks\": [\n      \"pre-build\"\n    ],\n    \"render_hooks\": [\n"
                "      \"transform.d/smallcaps.sh\"\n    ]\n  }\n}\n");

  auto removed = skav({"--json", "theme", "remove", "paper2"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "{\n  \"removed\": {\n    \"name\": \"paper2\",\n    \"was_shadowing\": false\n  }\n}\n");
  auto removed_table = skav({"--format", "table", "theme", "remove", "paper"});
  EXPECT_EQ(removed_table.out, "Removed theme \"paper\"\n");

  auto exported = skav({"--format", "table", "theme", "export", "minimal"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(exported.out, "Exported theme \"minimal\" to " + vault_.path() + "/.skav/themes/minimal (5 files)\n");
  // Works only because the export above put a copy in the vault; removing a theme that is merely
  // bundled is refused, as the next test shows for docs.
  auto shadow = skav({"--format", "table", "theme", "remove", "minimal"});
  EXPECT_EQ(shadow.out, "Removed theme \"minimal\" (was shadowing bundled theme)\n");
  EXPECT_EQ(shadow.err, "warning: removing installed version of \"minimal\"; the bundled theme will be used instead\n");
  auto quiet = skav({"--json", "theme", "export", "minimal"});
  EXPECT_EQ(quiet.out, "{\n  \"exported\": {\n    \"name\": \"minimal\",\n    \"path\": \"" + vault_.path() +
                           "/.skav/themes/minimal\",\n    \"files_written\": 5\n  }\n}\n");
}

TEST_F(ThemeCommand, FailuresExitNonZeroWithTheMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"theme", "install", "paper"}, "unrecognized source \"paper\""},
      {{"theme", "install", "--path", "/abs", "a/b"}, "--path must be a relative path within the repository"},
      {{"theme", "install", "--name", "X Y", "a/b"}, "invalid --name \"X Y\""},
      {{"theme", "remove", "docs"}, "cannot remove bundled theme \"docs\""},
      {{"theme", "export", "paper"}, "only bundled themes can be exported"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--format", "table"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = skav(args);
    EXPECT_NE(r.status, 0) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
  // The cases share one vault, so a single look at the end covers all the refused installs.
  EXPECT_FALSE(std::filesystem::exists(vault_.path() + "/.skav/themes/.install-tmp-0"));
}

}  // namespace
}  // namespace skav::theme
