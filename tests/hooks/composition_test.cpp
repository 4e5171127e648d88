/*
 * Builds throwaway vaults of hook files and TOML manifests, then checks how hooks are found and
 * put into a run order. The tests climb through the layers: an id derived from a file name, the
 * runnability of one file, discovery within one hooks directory, and finally planning, which
 * merges theme and vault hooks and applies before/after constraints. Failures come back as error
 * values, so the tests pin both the successful plan and the message, kind and manifest path of an
 * error. Tests with several vault layouts use tables whose rows get a fresh vault, so no files
 * carry over between rows.
 */
#include "hooks/composition.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hooks/hook_vault.hpp"

namespace skav::hooks::composition {
namespace {

using testing::HookVault;

// Keeps the order of the input, so comparing the result with a literal list checks the sequence as
// well as the membership.
std::vector<std::string> names(const std::vector<PlannedHook>& hooks) {
  std::vector<std::string> out;
  for (const PlannedHook& h : hooks) out.push_back(h.file_name);
  return out;
}

// Returns the fixed word "planned" on success, so a test expecting an error text fails with a
// readable mismatch and never reads the error of a good result. Leaving out the theme plans from
// the vault alone.
std::string plan_error(const HookVault& v, HookStage stage, const std::optional<std::string>& theme = {}) {
  auto p = plan_stage(v.root(), theme, stage);
  return p ? "planned" : p.error().display();
}

// An id loses a leading run of digits plus dash, and everything from the first dot that is not the
// leading character. Digits without a dash stay, as in "2024.py" and "10callouts", and a dash
// without digits stays, as in "-x". For "12-.sh" the empty result fits cutting at the dot first:
// stripping "12-" first would leave ".sh", which the rule seen in ".rc" would keep whole.
TEST(HookIds, FromFileNames) {
  for (auto [file, id] : std::vector<std::pair<const char*, const char*>>{{"10-callouts.py", "callouts"},
                                                                          {"callouts.min.py", "callouts"},
                                                                          {"007", "007"},
                                                                          {"-x", "-x"},
                                                                          {".rc", ".rc"},
                                                                          {"12-.sh", ""},
                                                                          {"", ""},
                                                                          {"2024.py", "2024"},
                                                                          {"10callouts", "10callouts"}}) {
    EXPECT_EQ(hook_id_from_file_name(file), id) << file;
  }
}

// The extension plays no part in the answer. A missing path and a directory both report
// NotExecutable, so callers get a status to act on and not a failure.
TEST(HookDiscovery, RunnabilityIsAnExecuteBitOnANonEmptyRegularFile) {
  HookVault v;
  v.write("a", "#!/bin/sh\n", 0755);
  v.write("b.py", "print(1)\n", 0644);
  // Has the execute bit but no content, so Empty takes precedence over Executable.
  v.write("c.exe", "", 0755);
  // Mode 0744 grants execute to the owner alone, and that is enough.
  v.write("d.sh", "echo\n", 0744);
  // Directories normally carry execute bits too, meaning search permission, so the check has to
  // look at the file type as well as the mode.
  std::filesystem::create_directories(v.file("dir"));
  EXPECT_EQ(runnability(v.file("a")), ExecutableStatus::Executable);
  EXPECT_EQ(runnability(v.file("b.py")), ExecutableStatus::NotExecutable);
  EXPECT_EQ(runnability(v.file("c.exe")), ExecutableStatus::Empty);
  EXPECT_EQ(runnability(v.file("d.sh")), ExecutableStatus::Executable);
  EXPECT_EQ(runnability(v.file("missing")), ExecutableStatus::NotExecutable);
  EXPECT_EQ(runnability(v.file("dir")), ExecutableStatus::NotExecutable);
}

// Covers which directory entries become hooks and how a neighbouring TOML file attaches to the
// hook whose full name it extends.
TEST(HookDiscovery, StageDirectoryThenTheSingleStageFile) {
  HookVault v;
  // Created in the reverse of the expected order, so the sorted result does not merely echo the
  // order of creation.
  v.hook("transform.d/20-b.sh");
  v.hook("transform.d/10-a.sh");
  v.hook("transform.d/.hidden");
  // This file must not turn up as a hook itself; it supplies the id for the hook "notes" beside
  // it.
  v.write(".skav/hooks/transform.d/notes.toml", "extension_id = 'n'\n");
  v.hook("transform.d/notes");
  // Sits one level too deep: the stage directory is not searched recursively, so this hook is
  // absent from the expected names.
  v.hook("transform.d/sub/30-c.sh");
  v.hook("transform");
  v.write(".skav/hooks/transform.toml", "extension_id = 'whole'\n");
  auto hooks = discover_stage_hooks(v.file(".skav/hooks"), HookStage::Transform, HookSource::Vault);
  ASSERT_TRUE(hooks) << hooks.error().display();
  EXPECT_EQ(names(*hooks), (std::vector<std::string>{"10-a.sh", "20-b.sh", "notes", "transform"}));
  EXPECT_EQ((*hooks)[0].id, "a");
  EXPECT_FALSE((*hooks)[0].manifest_path);
  // The manifest's extension_id replaces the id that the file name would have given, here "notes".
  EXPECT_EQ((*hooks)[2].id, "n");
  EXPECT_EQ((*hooks)[2].manifest_path, v.file(".skav/hooks/transform.d/notes.toml"));
  EXPECT_EQ((*hooks)[3].id, "whole");
  EXPECT_EQ((*hooks)[3].path, v.file(".skav/hooks/transform"));
  EXPECT_EQ((*hooks)[3].source, HookSource::Vault);
  EXPECT_EQ((*hooks)[3].stage, HookStage::Transform);
  // Nothing was created for this stage. That is a successful, empty result, so callers need no
  // special case for an unused stage.
  auto none = discover_stage_hooks(v.file(".skav/hooks"), HookStage::PreParse, HookSource::Vault);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Runs one hook, 10-callouts.py, against different manifests to show the defaults and how
// alternative spellings of the same setting combine.
TEST(HookDiscovery, ManifestValues) {
  // An empty manifest string means that no TOML file is written, which is also why manifest_path
  // is expected to be absent for that row.
  struct Row {
    const char* manifest;
    std::string id;
    std::vector<std::string> before, after, preserves;
  };
  // Default for preserves once ast_type is set and the contract gives no list. An explicit empty
  // list switches the default off, and without ast_type the field stays empty.
  const std::vector<std::string> kept{"Wikilink", "Embed", "TvlBlock"};
  // An extension_id of '' is taken literally and does not fall back to the file name. When both
  // spellings of before are present, the [ordering] values come first and duplicates survive:
  // ['b'] followed by ['c', 'b'] gives b, c, b. An ordering array is positional, with the before
  // list first and the after list second.
  for (const Row& r : std::vector<Row>{
           {"", "callouts", {}, {}, {}},
           {"extension_id = 'callouts-next'", "callouts-next", {}, {}, {}},
           {"extension_id = ''", "", {}, {}, {}},
           {"before = ['c', 'b']\n[ordering]\nbefore = ['b']", "callouts", {"b", "c", "b"}, {}, {}},
           {"ordering = [['a'], ['z']]", "callouts", {"a"}, {"z"}, {}},
           {"ast_type = 'pandoc-types'", "callouts", {}, {}, kept},
           {"ast_type = 'mdast'\n[contract]\nidempotent = true", "callouts", {}, {}, kept},
           {"ast_type = 'mdast'\n[contract]\npreserves = []", "callouts", {}, {}, {}},
           {"mode = 'persistent'\ntimeout_ms = 5\n[select]\ninclude = ['x']", "callouts", {}, {}, {}},
       }) {
    HookVault v;
    v.hook("transform.d/10-callouts.py");
    if (*r.manifest) v.write(".skav/hooks/transform.d/10-callouts.py.toml", std::string(r.manifest) + "\n");
    auto hooks = discover_stage_hooks(v.file(".skav/hooks"), HookStage::Transform, HookSource::Vault);
    ASSERT_TRUE(hooks) << r.manifest << ": " << hooks.error().display();
    ASSERT_EQ(hooks->size(), 1u);
    const PlannedHook& h = hooks->front();
    EXPECT_EQ(h.id, r.id) << r.manifest;
    EXPECT_EQ(h.before, r.before) << r.manifest;
    EXPECT_EQ(h.after, r.after) << r.manifest;
    EXPECT_EQ(h.preserves, r.preserves) << r.manifest;
    EXPECT_EQ(h.manifest_path.has_value(), *r.manifest != '\0') << r.manifest;
  }
}

// One bad manifest fails discovery of the entire directory; the hook is not skipped or run with
// defaults. Here optional is a string where a boolean is needed.
TEST(HookDiscovery, ABrokenManifestFailsTheRoot) {
  HookVault v;
  v.hook("transform.d/10-a.sh");
  v.write(".skav/hooks/transform.d/10-a.sh.toml", "optional = 'yes'\n");
  auto hooks = discover_stage_hooks(v.file(".skav/hooks"), HookStage::Transform, HookSource::Vault);
  ASSERT_FALSE(hooks);
  EXPECT_EQ(hooks.error().kind, CompositionError::Kind::ManifestParse);
  EXPECT_EQ(hooks.error().manifest, v.file(".skav/hooks/transform.d/10-a.sh.toml"));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // rest of the parser's wording is left unpinned.
  EXPECT_EQ(hooks.error().display().rfind(
                "failed to parse hook manifest " + hooks.error().manifest + ": TOML parse error at line 1", 0),
            0u)
      << hooks.error().display();
}

// Missing vault and theme directories still produce one plan per stage, in kStages order, so
// callers can index the plans by stage position.
TEST(StagePlanning, NoHookDirectoriesGiveThreeEmptyPlans) {
  HookVault v;
  auto plans = plan_all_stages(v.root(), v.file("no-theme"));
  ASSERT_TRUE(plans);
  ASSERT_EQ(plans->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*plans)[i].stage, kStages[i]);
    EXPECT_TRUE((*plans)[i].hooks.empty());
  }
}

// Name order across both roots is the starting point, and before/after constraints override it
// where they apply.
TEST(StagePlanning, OrderShadowingAndRunnability) {
  // An empty manifest string in the vault list means the hook gets no TOML file. Theme hooks in
  // this table have none at all.
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> vault;  // file, manifest
    std::vector<std::string> theme;
    std::vector<std::string> order, shadowed, not_runnable;
  };
  // Shadowing compares file names, not ids: a.exe and a.cmd share the id "a", yet both are kept. A
  // reference to an id covers each hook that has it, so 0-x waits for both 1-y and 2-y despite
  // sorting first. A hook naming its own id is not treated as a cycle.
  for (const Row& r : std::vector<Row>{
           {"by file name", {{"20-b.cmd", ""}, {"10-a.cmd", ""}}, {}, {"10-a.cmd", "20-b.cmd"}, {}, {}},
           {"theme and vault merged", {{"10-a.cmd", ""}}, {"05-z.cmd"}, {"05-z.cmd", "10-a.cmd"}, {}, {}},
           {"vault shadows theme", {{"10-a.cmd", ""}}, {"10-a.cmd"}, {"10-a.cmd"}, {"10-a.cmd"}, {}},
           {"different names both kept", {{"a.exe", ""}}, {"a.cmd"}, {"a.cmd", "a.exe"}, {}, {}},
           {"after a later name", {{"x", "after = ['y']"}, {"y", ""}}, {}, {"y", "x"}, {}, {}},
           {"before an earlier name", {{"a", ""}, {"b", "before = ['a']"}}, {}, {"b", "a"}, {}, {}},
           {"own id", {{"x", "before = ['x']"}}, {}, {"x"}, {}, {}},
           {"shared id", {{"1-y", ""}, {"2-y", ""}, {"0-x", "after = ['y']"}}, {}, {"1-y", "2-y", "0-x"}, {}, {}},
           {"chain", {{"a", "after = ['b']"}, {"b", "after = ['c']"}, {"c", ""}}, {}, {"c", "b", "a"}, {}, {}},
       }) {
    HookVault v;
    for (const auto& [file, manifest] : r.vault) {
      v.hook("transform.d/" + file);
      if (!manifest.empty()) v.write(".skav/hooks/transform.d/" + file + ".toml", manifest + "\n");
    }
    for (const std::string& file : r.theme) v.hook("transform.d/" + file, "theme");
    auto p = plan_stage(v.root(), v.file("theme"), HookStage::Transform);
    ASSERT_TRUE(p) << r.name << ": " << p.error().display();
    EXPECT_EQ(names(p->hooks), r.order) << r.name;
    EXPECT_EQ(names(p->shadowed), r.shadowed) << r.name;
    EXPECT_EQ(names(p->not_runnable), r.not_runnable) << r.name;
  }
}

// Shadowing is settled before runnability. An unusable vault hook therefore still displaces the
// theme hook of the same name, and neither one runs.
TEST(StagePlanning, AHookThatCannotRunStillShadowsAndCountsAsAbsent) {
  HookVault v;
  v.write(".skav/hooks/transform.d/10-a.cmd", "", 0755);  // empty
  v.write(".skav/hooks/transform.d/run.py", "print()\n", 0644);
  v.hook("transform.d/10-a.cmd", "theme");
  auto p = plan_stage(v.root(), v.file("theme"), HookStage::Transform);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->hooks.empty());
  EXPECT_EQ(names(p->shadowed), std::vector<std::string>{"10-a.cmd"});
  EXPECT_EQ(names(p->not_runnable), (std::vector<std::string>{"10-a.cmd", "run.py"}));
  EXPECT_EQ(p->not_runnable[0].executable, ExecutableStatus::Empty);

  // The id "run" belongs to run.py, which is on disk but lacks the execute bit. References resolve
  // against runnable hooks, so this one counts as missing.
  v.hook("transform.d/x");
  v.write(".skav/hooks/transform.d/x.toml", "after = ['run']\n");
  EXPECT_EQ(plan_error(v, HookStage::Transform), "hook 'x' (transform) declares after = [run] but no such hook exists");
}

// The same dangling reference is tried twice: with optional = true the hook stays in the plan and
// a warning replaces the constraint, and without it the whole stage fails.
TEST(StagePlanning, MissingReferences) {
  HookVault v;
  v.hook("transform.d/x");
  v.write(".skav/hooks/transform.d/x.toml", "optional = true\nbefore = ['ghost']\n");
  auto p = plan_stage(v.root(), {}, HookStage::Transform);
  ASSERT_TRUE(p);
  EXPECT_EQ(names(p->hooks), std::vector<std::string>{"x"});
  EXPECT_EQ(p->warnings, std::vector<std::string>{"hook 'x' (transform) declares before = [ghost] but no such hook "
                                                  "is present (optional; constraint dropped)"});

  // Rewrites the manifest without the optional flag, which shows that a missing reference is an
  // error by default.
  v.write(".skav/hooks/transform.d/x.toml", "before = ['ghost']\n");
  auto e = plan_stage(v.root(), {}, HookStage::Transform);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, CompositionError::Kind::MissingRequiredRef);
  EXPECT_EQ(e.error().referring_manifest, v.file(".skav/hooks/transform.d/x.toml"));
  EXPECT_EQ(e.error().display(), "hook 'x' (transform) declares before = [ghost] but no such hook exists");
}

// Two hooks that each demand to go first cannot be ordered. The reported path repeats its first
// member at the end to show the loop closing, and files lists the manifests in that same sequence,
// repeat included.
TEST(StagePlanning, Cycles) {
  HookVault v;
  v.hook("pre-parse.d/x");
  v.hook("pre-parse.d/y");
  v.write(".skav/hooks/pre-parse.d/x.toml", "before = ['y']\n");
  v.write(".skav/hooks/pre-parse.d/y.toml", "before = ['x']\n");
  auto e = plan_stage(v.root(), {}, HookStage::PreParse);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display(), "cycle in pre-parse hook ordering: x \u2192 y \u2192 x");
  EXPECT_EQ(e.error().to_error().message(), e.error().display());
  EXPECT_EQ(e.error().to_error().kind(), ErrorKind::Invalid);
  EXPECT_EQ(e.error().files, (std::vector<std::string>{v.file(".skav/hooks/pre-parse.d/x.toml"),
                                                       v.file(".skav/hooks/pre-parse.d/y.toml"),
                                                       v.file(".skav/hooks/pre-parse.d/x.toml")}));

  // Three around, with a hook hanging off the cycle that has no manifest.
  HookVault w;
  for (const char* h : {"a", "b", "c", "d"}) w.hook(std::string("transform.d/") + h);
  w.write(".skav/hooks/transform.d/a.toml", "before = ['b']\n");
  // The edge to d leads out of the loop. Since d can never be scheduled either, the report has to
  // tell hooks on the cycle from those merely stuck behind it.
  w.write(".skav/hooks/transform.d/b.toml", "before = ['c', 'd']\n");
  w.write(".skav/hooks/transform.d/c.toml", "before = ['a']\n");
  auto c = plan_stage(w.root(), {}, HookStage::Transform);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().display(), "cycle in transform hook ordering: a \u2192 b \u2192 c \u2192 a");
}

// Uses a cycle long enough to exercise the search for one at a depth of 400 hooks.
TEST(StagePlanning, ALongChainPlansWithoutDeepRecursion) {
  HookVault v;
  const int n = 400;
  for (int i = 0; i < n; ++i) {
    std::string name = fmt::format("h{:04}", i);
    v.hook("transform.d/" + name);
    // Each runs after the next one, and the last after the first: a cycle
    // through every hook.
    v.write(".skav/hooks/transform.d/" + name + ".toml", fmt::format("after = ['h{:04}']\n", (i + 1) % n));
  }
  auto c = plan_stage(v.root(), {}, HookStage::Transform);
  ASSERT_FALSE(c);
  // The 400 distinct hooks plus the repeated first one make 401 entries.
  EXPECT_EQ(c.error().cycle.size(), static_cast<std::size_t>(n + 1));
}

// A failure in one stage fails the combined call, even though the pre-parse stage holds a valid
// hook.
TEST(StagePlanning, TheEarliestFailingStageWins) {
  HookVault v;
  v.hook("pre-parse.d/a");
  v.hook("post-render.d/b");
  // A bare number is not a valid value for before, so the manifest fails to parse.
  v.write(".skav/hooks/post-render.d/b.toml", "before = 1\n");
  auto plans = plan_all_stages(v.root(), {});
  ASSERT_FALSE(plans);
  EXPECT_EQ(plans.error().manifest, v.file(".skav/hooks/post-render.d/b.toml"));
  // A broken theme manifest is reported before the vault's.
  v.hook("post-render.d/t", "theme");
  v.write("theme/post-render.d/t.toml", "after = 2\n");
  // The vault's b.toml is still broken here, so the manifest named in the error reveals which root
  // was read first.
  auto theme_first = plan_stage(v.root(), v.file("theme"), HookStage::PostRender);
  ASSERT_FALSE(theme_first);
  EXPECT_EQ(theme_first.error().manifest, v.file("theme/post-render.d/t.toml"));
}

}  // namespace
}  // namespace skav::hooks::composition
