/*
 * Covers the helpers behind hook fixtures: the line diff shown on a mismatch, the lookup of a hook
 * by name, the page lookup for fixtures and the run itself. find_hook yields the stage, path and
 * manifest that fixture_paths and run_fixture then work from. Each test builds its vault in a
 * temporary folder, and the last one starts a real Python hook to measure the deadline.
 */
#include "hooks/authoring/fixtures.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/temp_dir.hpp"

namespace {

using namespace skav::hooks::authoring;
using skav::config::HookStage;
using skav::config::testing::TempDir;

TEST(HookFixtures, DiffLines) {
  struct Case {
    std::string expected, actual, want;
  };
  // Lines are paired by index after splitting on newlines, and a final newline leaves an empty
  // last line. So "a\n" against "a\nb\n" pairs the empty line with b, then adds an empty line that
  // has no partner.
  const std::vector<Case> cases = {
      {"a\nb\n", "a\nc\n", "--- expected\n+++ actual\n  a\n- b\n+ c\n"},
      // Equal lines after the first difference are not shown.
      {"a\nb\nc\n", "x\nb\nc\n", "--- expected\n+++ actual\n- a\n+ x\n"},
      {"a\n", "a\nb\n", "--- expected\n+++ actual\n  a\n- \n+ b\n+ \n"},
      {"a\nb", "a", "--- expected\n+++ actual\n  a\n- b\n"},
      {"", "", "--- expected\n+++ actual\n  \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(diff_lines(c.expected, c.actual), c.want) << c.expected << "|" << c.actual;
}

TEST(HookFixtures, FindHookByStemInStageOrderAndSortedEntries) {
  TempDir v;
  v.write(".skav/hooks/transform.d/callouts", "x");  // no extension: never a hook
  auto none = find_hook(v.path(), "callouts");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "no hook named 'callouts' under .skav/hooks/{pre-parse,transform,post-render}.d/");

  v.write(".skav/hooks/transform.d/callouts.sh", "x");
  v.write(".skav/hooks/transform.d/callouts.py", "x");
  v.write(".skav/hooks/transform.d/callouts.py.toml", "");
  v.write(".skav/hooks/transform.d/callouts.toml", "");
  // The same name in a later stage must lose to the transform hook.
  v.write(".skav/hooks/post-render.d/callouts.py", "x");
  auto found = find_hook(v.path(), "callouts");
  ASSERT_TRUE(found.has_value()) << found.error().report();
  EXPECT_EQ(found->stage, HookStage::Transform);
  EXPECT_EQ(found->path, v.file(".skav/hooks/transform.d/callouts.py"));  // "py" sorts before "sh"
  EXPECT_EQ(found->manifest, v.file(".skav/hooks/transform.d/callouts.py.toml"));
  // The manifest named after the full file name wins; the one named after the stem is used once
  // that is gone.
  std::filesystem::remove(v.file(".skav/hooks/transform.d/callouts.py.toml"));
  EXPECT_EQ(find_hook(v.path(), "callouts")->manifest, v.file(".skav/hooks/transform.d/callouts.toml"));

  v.write(".skav/hooks/pre-parse.d/callouts.js", "x");
  EXPECT_EQ(find_hook(v.path(), "callouts")->stage, HookStage::PreParse);
  // The lookup now returns the pre-parse hook, so the expected output is markdown; `hook new`
  // gives a transform hook expected.json.
  const auto paths = fixture_paths(v.path(), *find_hook(v.path(), "callouts"));
  EXPECT_EQ(paths.input, v.file("tests/hook-fixtures/callouts/input.md"));
  EXPECT_EQ(paths.expected, v.file("tests/hook-fixtures/callouts/expected.md"));
}

TEST(HookFixtures, FixturePagesComeOnlyFromTheVault) {
  TempDir outside;
  outside.write("secret.md", "key");
  TempDir v;
  v.write("notes/q2.md", "# Q2\n");
  std::filesystem::create_symlink(outside.file("secret.md"), v.file("link.md"));
  // Results are compared as resolved paths, so the root must be resolved as well, or a temporary
  // folder reached through a symlink would not match.
  const std::string root = std::filesystem::canonical(v.path()).string();
  EXPECT_EQ(fixture_page_path(root, "notes/q2").value(), root + "/notes/q2.md");
  EXPECT_EQ(fixture_page_path(root, "notes/q2.md").value(), root + "/notes/q2.md");
  // Three ways out of the vault: an absolute path, a climb through `..` into the sibling folder,
  // and a symlink inside the vault whose target lies outside.
  for (const std::string& page :
       {outside.file("secret.md"),
        std::string("../") + std::filesystem::path(outside.path()).filename().string() + "/secret",
        std::string("link")}) {
    auto r = fixture_page_path(root, page);
    EXPECT_FALSE(r.has_value()) << page;
  }
  EXPECT_EQ(fixture_page_path(root, "missing").error().message(), "page 'missing' not found under " + root);
}

// A slow hook gets the run time its manifest declares; without one, the
// default 100 ms.
TEST(HookFixtures, TheRunDeadlineIsTheManifestTimeout) {
  // The hook announces itself, then answers one JSON line per message and sleeps 400 ms on `run`:
  // over the default 100 ms, well under the declared 5000. Each print is flushed because Python
  // buffers output to a pipe, and the reply would otherwise arrive late or not at all.
  const std::string slow =
      "#!/usr/bin/python3\nimport json, sys, time\n"
      "print(json.dumps({'skav_ast': 1, 'hook': 'slow', 'version': '1', 'ready': True}), flush=True)\n"
      "for line in sys.stdin:\n    m = json.loads(line)\n    if m['type'] == 'shutdown': break\n"
      "    if m['type'] == 'run': time.sleep(0.4)\n"
      "    print(json.dumps({'type': 'result', 'payload': m.get('payload')}), flush=True)\n";
  struct Case {
    std::string manifest;  // empty: none
    bool passes;
  };
  for (const Case& c : {Case{"", false}, Case{"timeout_ms = 5000\n", true}}) {
    TempDir v;
    v.write(".skav/hooks/pre-parse.d/slow.py", slow, 0755);
    if (!c.manifest.empty()) v.write(".skav/hooks/pre-parse.d/slow.py.toml", c.manifest);
    const auto hook = find_hook(v.path(), "slow");
    ASSERT_TRUE(hook.has_value());
    auto out = run_fixture(*hook, "# Hi\n", {});
    EXPECT_EQ(out.has_value(), c.passes) << c.manifest;
    if (c.passes) EXPECT_EQ(out.value_or(""), "# Hi\n");
    else
      EXPECT_EQ(out.error().chain(),
                (std::vector<std::string>{"run exchange with hook", "persistent hook exceeded deadline of 100ms"}));
  }
}

}  // namespace
