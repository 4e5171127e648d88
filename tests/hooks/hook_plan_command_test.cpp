// `skav hook dry-run` and `skav hook coverage` on a fixture vault with vault
// and theme hooks, run as a user would. Neither may start a hook or write
// a file.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_skav.hpp"

namespace skav::testing {
namespace {

namespace fs = std::filesystem;

// Builds a fresh vault for each test with four hooks, whose selectors differ, and five pages. The
// expected counts in the tests follow from this setup, so a page or hook added here changes most
// of them.
class HookPlanCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // folders.
    dir_ = fs::temp_directory_path() / ("skav-hookplan-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / ".skav");
    // Each hook program would leave a mark if it ever ran.
    const std::string program = "#!/bin/sh\ntouch \"$(dirname \"$0\")/RAN\"\ncat\n";
    // The manifest sets the id `x`, so this hook can be named by that id or as `callouts`, its
    // file name without number and extension.
    hook(".skav/hooks/transform.d/10-callouts.py", program);
    write(".skav/hooks/transform.d/10-callouts.py.toml",
          "extension_id = 'x'\n[select]\ninclude = ['notes/**']\nfrontmatter_where = \"status == 'draft'\"\n");
    // Without a manifest there is no selector, so this hook takes the four markdown pages.
    hook(".skav/hooks/transform.d/20-all", program);
    hook(".skav/hooks/post-render.d/30-none", program);
    // An empty include list matches nothing, which is different from leaving the list out.
    write(".skav/hooks/post-render.d/30-none.toml", "[select]\ninclude = []\n");
    hook(".skav/themes/ink/hooks/pre-parse.d/05-theme", program);
    // The probe looks for a line starting with `# `, which a.md has after its frontmatter and
    // top.md on its first line. The hook belongs to the theme, so it takes part just when --theme
    // ink is given.
    write(".skav/themes/ink/hooks/pre-parse.d/05-theme.toml", "[select]\ncontent_probe = ['re:^# ']\n");
    write("notes/a.md", "---\nstatus: draft\n---\n# A\n");
    write("notes/b.md", "---\nstatus: done\n---\nb\n");
    write("notes/sub/c.md", "---\nstatus: draft\n---\nc\n");
    write("top.md", "# Top\n");
    // Counted among the five pages but matched by none of the hooks, which keeps it in the
    // unmatched list.
    write("rules.tvl", "(given a)\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Opening the stream truncates the file, so a test can call this again to replace a manifest.
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel, std::ios::binary) << text;
  }
  void hook(const std::string& rel, const std::string& text) {
    write(rel, text);
    // Hooks need the owner's execute bit, which a newly written file does not have.
    fs::permissions(dir_ / rel, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }
  skav::testing::Run skav(std::vector<std::string> args) {
    // The vault folder goes in front, so the arguments of a test can begin with global options or
    // with the subcommand.
    args.insert(args.begin(), {"--dir", dir_.string()});
    return run_skav(args);
  }
  // Every file below the vault with its bytes and mode.
  std::map<std::string, std::string> tree() const {
    // Comparing two of these maps shows a file added, removed, rewritten or given another mode,
    // including the RAN mark of a hook that was started.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      const std::string rel = fs::relative(e.path(), dir_).string();
      if (e.is_directory()) {
        // Folders are recorded too, so even a new empty one shows up as a difference.
        out[rel] = "dir";
        continue;
      }
      std::ifstream in(e.path(), std::ios::binary);
      out[rel] = std::to_string(static_cast<unsigned>(e.status().permissions())) + ":" +
                 std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  }
  fs::path dir_;
};

TEST_F(HookPlanCommand, DryRunPrintsTheMatchedPages) {
  const auto before = tree();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  // The note on stderr appears just when the limit cuts the list: 4 matches with --limit 4 print
  // none, and --limit 0 prints the note alone. --json leaves the plain list of paths as it is. A
  // hook that matches no page ends with status 1 and prints nothing.
  for (const Case& c : std::vector<Case>{
           {{"hook", "dry-run", "transform/x"}, 0, "notes/a.md\nnotes/sub/c.md\n", ""},
           {{"hook", "dry-run", "transform/callouts"}, 0, "notes/a.md\nnotes/sub/c.md\n", ""},
           {{"--json", "hook", "dry-run", "transform/x"}, 0, "notes/a.md\nnotes/sub/c.md\n", ""},
           {{"hook", "dry-run", "transform/all", "--limit", "2"},
            0,
            "notes/a.md\nnotes/b.md\n",
            "(matched 4, showing first 2; raise with --limit)\n"},
           {{"hook", "dry-run", "transform/all", "--limit", "0"},
            0,
            "",
            "(matched 4, showing first 0; raise with --limit)\n"},
           {{"hook", "dry-run", "transform/all", "--limit", "4"},
            0,
            "notes/a.md\nnotes/b.md\nnotes/sub/c.md\ntop.md\n",
            ""},
           {{"hook", "dry-run", "post-render/none"}, 1, "", ""},
           {{"hook", "dry-run", "pre-parse/theme", "--theme", "ink"}, 0, "notes/a.md\ntop.md\n", ""},
       }) {
    skav::testing::Run r = skav(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back() << r.err;
    EXPECT_EQ(r.out, c.out) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
  }
  // Had a hook run, its RAN file would make the two snapshots differ.
  EXPECT_EQ(tree(), before);
}

// A manifest key the manifest does not declare is read past with a
// warning naming it; both commands still answer.
TEST_F(HookPlanCommand, UndeclaredManifestKeysAreIgnoredWithAWarning) {
  const std::string manifest = (dir_ / ".skav/hooks/transform.d/10-callouts.py.toml").string();
  // The selector is the same as in the setup, so the matched pages must stay the same and the
  // added `author` key is the one difference.
  write(".skav/hooks/transform.d/10-callouts.py.toml",
        "extension_id = 'x'\nauthor = 'me'\n[select]\ninclude = ['notes/**']\n"
        "frontmatter_where = \"status == 'draft'\"\n");
  const std::string warning = "Warning: ignoring unknown keys in hook manifest " + manifest + ": `author`\n";
  skav::testing::Run dry = skav({"hook", "dry-run", "transform/x"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, "notes/a.md\nnotes/sub/c.md\n");
  EXPECT_EQ(dry.err, warning);
  skav::testing::Run coverage = skav({"--format", "table", "hook", "coverage", "--stage", "transform"});
  EXPECT_EQ(coverage.status, 0) << coverage.err;
  EXPECT_NE(coverage.out.find("| x    | transform | 2/5     |"), std::string::npos) << coverage.out;
  // Looks for the warning anywhere in stderr, while the dry run above must print nothing else.
  EXPECT_NE(coverage.err.find(warning), std::string::npos) << coverage.err;
}

TEST_F(HookPlanCommand, DryRunErrors) {
  struct Case {
    std::string spec;
    std::vector<std::string> extra;
    std::string err;
  };
  // The spec is split at its first slash, so `transform/a/b` asks for a hook called `a/b`. Stage
  // names are case-sensitive. The hint lists the ids in running order, and pre-parse is empty
  // because the theme is not selected.
  for (const Case& c : std::vector<Case>{
           {"transform", {}, "Error: hook spec must be `<stage>/<name>` (e.g. `transform/callouts`); got transform\n"},
           {"Transform/x",
            {},
            "Error: unknown stage \"Transform\"; expected one of `pre-parse`, `transform`, `post-render`\n"},
           {"transform/ghost", {}, "Error: no hook 'ghost' found in stage 'transform'; available: x, all\n"},
           {"transform/a/b", {}, "Error: no hook 'a/b' found in stage 'transform'; available: x, all\n"},
           {"pre-parse/x", {}, "Error: no hook 'x' found in stage 'pre-parse' (stage has no hooks)\n"},
       }) {
    std::vector<std::string> args{"--format", "table", "hook", "dry-run", c.spec};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    skav::testing::Run r = skav(args);
    EXPECT_EQ(r.status, 1) << c.spec;
    EXPECT_EQ(r.out, "") << c.spec;
    EXPECT_EQ(r.err, c.err) << c.spec;
  }
  // The text `((a` is three bytes long, so the error at byte 3 marks the end of the input, where a
  // closing parenthesis was expected.
  write(".skav/hooks/transform.d/20-all.toml", "[select]\nfrontmatter_where = '((a'\n");
  skav::testing::Run bad = skav({"hook", "dry-run", "transform/all"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err,
            "Error: failed to compile selector for hook 'all': invalid frontmatter predicate: frontmatter predicate "
            "parse error at byte 3: expected `)` before end of input\n");
  // Ordering after a hook that does not exist stops the whole stage from being composed, so the
  // dry run has no plan to select from.
  write(".skav/hooks/transform.d/20-all.toml", "after = ['ghost']\n");
  skav::testing::Run missing = skav({"hook", "dry-run", "transform/all"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("failed to compose transform hooks"), std::string::npos) << missing.err;
  // This manifest fails to load outright, whereas the undeclared top-level `author` key in the
  // test above draws just a warning.
  write(".skav/hooks/transform.d/20-all.toml", "[ordering]\nbogus = 1\n");
  skav::testing::Run unloadable = skav({"hook", "dry-run", "transform/all"});
  EXPECT_EQ(unloadable.status, 1);
  EXPECT_NE(unloadable.err.find("failed to load manifest " + (dir_ / ".skav/hooks/transform.d/20-all.toml").string()),
            std::string::npos)
      << unloadable.err;
}

TEST_F(HookPlanCommand, CoverageTableAndJson) {
  const auto before = tree();
  skav::testing::Run table = skav({"--format", "table", "hook", "coverage", "--theme", "ink"});
  EXPECT_EQ(table.status, 0) << table.err;
  // With no build report the figures come from the plan: invoked repeats the matched count and the
  // timings stay blank. Rows follow the stage order, then the number in the file name. A page
  // counts as matched once one hook takes it, so top.md is not listed.
  EXPECT_EQ(table.out,
            "Source: dry-run   Total pages: 5\n"
            "+-------+-------------+---------+---------+--------+-----+-----+\n"
            "| HOOK  | STAGE       | MATCHED | INVOKED | FAILED | P50 | P95 |\n"
            "+=======+=============+=========+=========+========+=====+=====+\n"
            "| theme | pre-parse   | 2/5     | 2       | 0      | -   | -   |\n"
            "|-------+-------------+---------+---------+--------+-----+-----|\n"
            "| x     | transform   | 2/5     | 2       | 0      | -   | -   |\n"
            "|-------+-------------+---------+---------+--------+-----+-----|\n"
            "| all   | transform   | 4/5     | 4       | 0      | -   | -   |\n"
            "|-------+-------------+---------+---------+--------+-----+-----|\n"
            "| none  | post-render | 0/5     | 0       | 0      | -   | -   |\n"
            "+-------+-------------+---------+---------+--------+-----+-----+\n"
            "\n"
            "Unmatched hooks (1):\n"
            "  none (post-render)\n"
            "\n"
            "Unmatched pages (1 of 5):\n"
            "  rules.tvl\n");
  EXPECT_EQ(tree(), before);

  // A report from a build replaces the planned figures for the hooks it names. `other` has no
  // counterpart in the vault and is left out of the output, without spoiling the rest of the file.
  write(".skav/build/hook-coverage.json",
        R"({"hooks": [{"stage": "transform", "id": "all", "invoked": 7, "failed": 2, "p50_ms": 12.5,
            "p95_ms": 30, "last_failure_reason": "boom"}, {"stage": "transform", "id": "other"}]})");
  skav::testing::Run json = skav({"--json", "hook", "coverage", "--stage", "transform"});
  EXPECT_EQ(json.status, 0) << json.err;
  const std::string manifest = (dir_ / ".skav/hooks/transform.d/10-callouts.py.toml").string();
  // `all` takes its counts from the report, 7 invoked and 2 failed, while matched is still worked
  // out from the pages. `x` is not in the report and falls back to its planned count of 2. The
  // fractional p50 of 12.5 comes out as null and the whole 30 is kept. The empty unmatched_hooks
  // follows from --stage, since `none` is a post-render hook.
  EXPECT_EQ(json.out, R"({
  "source": "build",
  "total_pages": 5,
  "hooks": [
    {
      "stage": "transform",
      "id": "x",
      "manifest_path": ")" +
                          manifest + R"(",
      "matched": 2,
      "matched_of": 5,
      "invoked": 2,
      "failed": 0,
      "p50_ms": null,
      "p95_ms": null,
      "last_failure_reason": null
    },
    {
      "stage": "transform",
      "id": "all",
      "manifest_path": null,
      "matched": 4,
      "matched_of": 5,
      "invoked": 7,
      "failed": 2,
      "p50_ms": null,
      "p95_ms": 30,
      "last_failure_reason": "boom"
    }
  ],
  "unmatched_hooks": [],
  "unmatched_pages": [
    "rules.tvl"
  ]
}
)");
  // One element without an id: the whole file is ignored.
  write(".skav/build/hook-coverage.json", R"({"hooks": [{"stage": "transform", "id": "all", "invoked": 7},
      {"stage": "transform"}]})");
  skav::testing::Run ignored = skav({"--format", "table", "hook", "coverage", "--stage", "post-render"});
  // The source has gone back to dry-run, which shows that the valid first element was not used
  // either.
  EXPECT_EQ(ignored.out.substr(0, ignored.out.find('\n')), "Source: dry-run   Total pages: 5");
  // The report file was added since the snapshot, so the mark file itself is checked here.
  EXPECT_FALSE(fs::exists(dir_ / ".skav/hooks/transform.d/RAN"));
}

TEST_F(HookPlanCommand, CoverageWithoutHooks) {
  // Removes the vault's own hooks; the theme folder stays, but without --theme its hook does not
  // count.
  fs::remove_all(dir_ / ".skav/hooks");
  skav::testing::Run r = skav({"--format", "table", "hook", "coverage"});
  EXPECT_EQ(r.status, 0) << r.err;
  // With no hooks a short message takes the place of the table, and all five pages are listed as
  // unmatched in path order.
  EXPECT_EQ(r.out,
            "Source: dry-run   Total pages: 5\nNo hooks configured.\n\nUnmatched pages (5 of 5):\n  notes/a.md\n"
            "  notes/b.md\n  notes/sub/c.md\n  rules.tvl\n  top.md\n");
}

}  // namespace
}  // namespace skav::testing
