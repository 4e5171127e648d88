/*
 * Runs the built command against small vaults to check lifecycle hooks, the `hook` subcommands and
 * `agent run`. Hooks are real scripts that copy their standard input, the JSON context, into
 * ctx.json at the vault root, so a test can read back what the hook was given. Exit status, stdout
 * and stderr are checked apart, because a failing hook is a mere warning for `index` but decides
 * the status of `hook run` and `agent run`.
 */
#include <gtest/gtest.h>

#include "hook_scripts.hpp"
#include "support/run_skav.hpp"

namespace {

using skav::hooks::testing::ScratchDir;
using skav::testing::run_skav;

// Two pages that link to each other, and one link to a page that does not exist, which gives
// `check` a dead link to report.
struct Vault {
  ScratchDir dir;
  Vault() {
    dir.write("a.md", "---\ntitle: A\n---\nSee [[b]].\n");
    dir.write("b.md", "Back to [[a]] and [[nowhere]].\n");
  }
  std::string root() const { return dir.path(); }
  void hook(const std::string& name, const std::string& body) const {
    dir.script(".skav/hooks/" + name, "#!/bin/sh\n" + body);
  }
};

// Substring checks let a test pin one message without fixing everything else printed around it.
bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

TEST(IndexHooks, PostIndexHookRunsAndItsFailureIsOnlyAWarning) {
  Vault v;
  v.hook("post-index", "cat > \"$SKAV_VAULT_ROOT/ctx.json\"\necho 'broken  ' >&2\nexit 3\n");
  // Written without the executable mode. The warning about it appears although `index` never
  // reaches the post-check point.
  v.dir.write(".skav/hooks/post-check", "no shebang\n");
  auto r = run_skav({"--json", "-d", v.root(), "index"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The trailing blanks of the hook's stderr are trimmed before it is shown.
  EXPECT_TRUE(contains(r.err, "warning: post-index hook 'post-index' (vault) exited with code 3\n  stderr: broken\n"))
      << r.err;
  EXPECT_TRUE(contains(r.err, "warning: hook 'post-check' is not executable: ")) << r.err;
  const std::string ctx = v.dir.read("ctx.json");
  // rfind with position 0 can match just at the start, so this is a prefix test.
  EXPECT_EQ(ctx.rfind("{\"hook\":\"post-index\",\"vault_root\":", 0), 0u) << ctx;
  // The version is spelled out here and has to change together with the program's own.
  EXPECT_TRUE(contains(ctx, "\"theme\":\"\",\"skav_version\":\"0.6.1\",\"pages\":[")) << ctx;
  // hook_depth is the depth of the command itself, 0 when no hook started it. The hook's
  // SKAV_HOOK_DEPTH is one higher, as the recursion test shows.
  EXPECT_TRUE(contains(ctx, "\"user\":null,\"hook_depth\":0}")) << ctx;
}

TEST(IndexHooks, VerboseRunShowsTheRunnerLines) {
  Vault v;
  v.hook("post-index", "echo hi\n");
  auto r = run_skav({"--json", "-v", "-d", v.root(), "index"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "[hooks] running lifecycle point 'post-index': 1 hook(s) matched")) << r.err;
  // The hook's stdout is relayed on stderr, which keeps it out of the JSON on stdout.
  EXPECT_TRUE(contains(r.err, "[hooks] 'post-index' stdout: hi")) << r.err;
}

TEST(CheckHooks, PostCheckHookGetsTheFindings) {
  Vault v;
  v.hook("post-check", "cat > \"$SKAV_VAULT_ROOT/ctx.json\"\nprintf 'word\\n' >&2\nexit 3\n");
  auto r = run_skav({"--json", "-d", v.root(), "check", "--theme", "default"});
  EXPECT_TRUE(contains(r.err, "warning: post-check hook 'post-check' (vault) exited with code 3\n  stderr: word\n"))
      << r.err;
  const std::string ctx = v.dir.read("ctx.json");
  EXPECT_TRUE(contains(ctx, "\"diagnostics\":{\"dead_links\":[{\"source\":")) << ctx;
  // The finding comes from the link to `nowhere` in b.md.
  EXPECT_TRUE(contains(ctx, "\"target\":\"nowhere\"")) << ctx;
  EXPECT_TRUE(contains(ctx, "\"theme\":\"default\"")) << ctx;
}

TEST(HookCommands, ListShowsDiscoveredHooks) {
  Vault v;
  auto none = run_skav({"--format", "table", "-d", v.root(), "hook", "list"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "No hooks found.\n");
  auto empty_json = run_skav({"--json", "-d", v.root(), "hook", "list"});
  EXPECT_EQ(empty_json.out, "{\n  \"hooks\": [],\n  \"total\": 0\n}\n");
  v.hook("pre-build", "true\n");
  // A file without the executable mode is still listed, marked as such, and counts in the total of
  // 2.
  v.dir.write(".skav/hooks/on-save", "text\n");
  auto table = run_skav({"--format", "table", "-d", v.root(), "hook", "list"});
  EXPECT_TRUE(contains(table.out, "on-save")) << table.out;
  EXPECT_TRUE(contains(table.out, "Executable")) << table.out;
  auto js = run_skav({"--json", "-d", v.root(), "hook", "list"});
  EXPECT_TRUE(contains(js.out, "\"name\": \"on-save\",\n      \"source\": \"vault\"")) << js.out;
  EXPECT_TRUE(contains(js.out, "\"executable\": false")) << js.out;
  EXPECT_TRUE(contains(js.out, "\"total\": 2")) << js.out;
}

TEST(HookCommands, RunChecksTheNameAndPassesTheFirstFailingStatus) {
  Vault v;
  // The vault does not exist either, yet the error is about the name: the name is checked before
  // the vault is resolved.
  auto unknown = run_skav({"-d", "/nonexistent/vault", "hook", "run", "build"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_TRUE(contains(unknown.err,
                       "unknown hook name 'build'. Valid names: pre-build, post-build, post-index, "
                       "post-check, on-save, pre-serve, on-agent, on-access-request, on-acl-violation"))
      << unknown.err;
  // An explicit run with nothing to run is an error, unlike a lifecycle point of `index` that has
  // no hooks.
  auto missing = run_skav({"-d", v.root(), "hook", "run", "post-build"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(contains(missing.err, "no executable hook found for 'post-build'")) << missing.err;

  // An installed theme's hooks run first; `.skav/themes/default/` is
  // never a hook directory.
  v.dir.script(".skav/themes/default/hooks/post-build", "#!/bin/sh\necho default out\nexit 7\n");
  v.dir.script(".skav/themes/custom/hooks/post-build", "#!/bin/sh\necho theme out\nexit 3\n");
  v.hook("post-build", "cat > \"$SKAV_VAULT_ROOT/ctx.json\"\necho vault err >&2\nexit 5\n");
  // The words after `--` are joined with a space before parsing, so the two halves form one JSON
  // object.
  auto r =
      run_skav({"-d", v.root(), "hook", "run", "post-build", "--theme", "custom", "--", "{\"out_dir\":", "\"site\"}"});
  // The theme hook fails first with 3 and the vault hook still runs and fails with 5; the first
  // failure is the one returned. A 7 would mean that the default theme's folder had been used.
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out, "theme out\n");
  EXPECT_TRUE(contains(r.err, "vault err")) << r.err;
  const std::string ctx = v.dir.read("ctx.json");
  // The extra object is merged into the context, whose keys come out in sorted order: history,
  // hook, hook_depth, out_dir.
  EXPECT_EQ(ctx.rfind("{\"history\":null,\"hook\":\"post-build\",\"hook_depth\":0,\"out_dir\":\"site\"", 0), 0u) << ctx;

  // 42 is valid JSON, so it is refused for its type and not by the parser.
  auto arr = run_skav({"-d", v.root(), "hook", "run", "post-build", "--", "42"});
  EXPECT_EQ(arr.status, 1);
  EXPECT_TRUE(contains(arr.err, "extra JSON after -- must be an object, got: 42")) << arr.err;
}

TEST(HookCommands, SecretsNeverReachAHookAndRecursionStops) {
  Vault v;
  // The hook runs `index` again, which fires the same hook one level deeper. It records how many
  // environment lines hold the secret value, then its depth. `grep -c` prints 0 when nothing
  // matches, so each run leaves one line in both files.
  v.hook("post-index",
         "env | grep -c SECRET_VALUE >> \"$SKAV_VAULT_ROOT/secrets.txt\"\n"
         "echo \"$SKAV_HOOK_DEPTH\" >> \"$SKAV_VAULT_ROOT/depths.txt\"\n"
         "\"$SKAV_BIN\" --json -d \"$SKAV_VAULT_ROOT\" index > /dev/null\n");
  // All four secrets share one value, so a single count covers them. SKAV_BIN must still get
  // through, since the hook uses it to call the program.
  auto r = run_skav({"--json", "-d", v.root(), "index"}, {{"SKAV_BIN", SKAV_BINARY},
                                                          {"SKAV_SERVER_KEY_SEED", "SECRET_VALUE"},
                                                          {"SKAV_CAP_SECRET", "SECRET_VALUE"},
                                                          {"SKAV_CAP_SIGNING_KEY", "SECRET_VALUE"},
                                                          {"SKAV_CAP_PAIR_PHRASE", "SECRET_VALUE"}});
  EXPECT_EQ(r.status, 0) << r.err;
  // Depths 1 to 8 ran; the `index` started by the eighth hook starts no further one, which ends
  // the recursion.
  EXPECT_EQ(v.dir.read("depths.txt"), "1\n2\n3\n4\n5\n6\n7\n8\n");
  EXPECT_EQ(v.dir.read("secrets.txt"), "0\n0\n0\n0\n0\n0\n0\n0\n");
}

TEST(AgentRun, RunsOnAgentHooksWithTheTask) {
  Vault v;
  auto none = run_skav({"-d", v.root(), "agent", "run", "tidy"});
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(contains(none.err, "no executable on-agent hook found")) << none.err;

  // The task reaches the hook twice: in the environment and in the context on standard input.
  v.hook("on-agent", "cat > \"$SKAV_VAULT_ROOT/ctx.json\"\necho \"task=$SKAV_AGENT_TASK\"\nexit 3\n");
  auto r = run_skav(
      {"-v", "-d", v.root(), "agent", "run", "tidy", "--pages", "a", "--budget", "50", "--", "{\"mode\":", "\"dry\"}"});
  // The hook's own status is passed on, and its stdout arrives unchanged even though the action is
  // reported as rejected.
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out, "task=tidy\n");
  EXPECT_TRUE(
      contains(r.err, "warning: agent action rejected by hook '" + v.root() + "/.skav/hooks/on-agent' (exit 3)"))
      << r.err;
  const std::string ctx = v.dir.read("ctx.json");
  // The command line options are gathered under `agent`, with --budget stored as budget_tokens and
  // --pages as a list.
  EXPECT_TRUE(contains(ctx, "\"agent\":{\"budget_tokens\":50,\"target_pages\":[\"a\"],\"task\":\"tidy\"}")) << ctx;
  EXPECT_TRUE(contains(ctx, "\"mode\":\"dry\"")) << ctx;

  // Joined with a space, the words read `a b`, which is not JSON.
  auto bad = run_skav({"-d", v.root(), "agent", "run", "tidy", "--", "a", "b"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(contains(bad.err, "invalid JSON after --: a b")) << bad.err;
}

TEST(HookCommands, CapabilitiesProbesStageHooks) {
  Vault v;
  auto none = run_skav({"--format", "table", "-d", v.root(), "hook", "capabilities"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "No hooks configured.\n");
  auto none_json = run_skav({"--json", "-d", v.root(), "hook", "capabilities"});
  EXPECT_EQ(none_json.out, "[]\n");

  v.dir.script(
      ".skav/hooks/transform.d/10-good.py",
      skav::hooks::testing::python_hook(
          R"({"type":"probe_result","skav_ast":"1.0","hook":"good","version":"2.1","stages":["transform"],"ready":true})"));
  // `ready` is false and no reason is given, so the probe reports a declined hook with a
  // placeholder reason.
  v.dir.script(".skav/hooks/transform.d/20-lazy.py",
               skav::hooks::testing::python_hook(
                   R"({"type":"probe_result","skav_ast":"1.0","hook":"lazy","version":"1","ready":false})"));
  auto ok = run_skav({"--format", "table", "-d", v.root(), "hook", "capabilities", "--stage", "transform"});
  // A declined hook is not a failure; the status stays 0.
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_TRUE(contains(ok.out, "good")) << ok.out;
  EXPECT_TRUE(contains(ok.out, "declined")) << ok.out;
  EXPECT_TRUE(contains(ok.err, "[skav] hook probe: stage=transform id=lazy declined: (no reason given)")) << ok.err;

  // This hook announces AST version 2 where the other two say 1.0, so its handshake fails.
  v.dir.script(".skav/hooks/pre-parse.d/wrong.sh",
               "#!/bin/sh\necho '{\"skav_ast\":2,\"hook\":\"w\",\"version\":\"1\",\"ready\":true}'\n");
  // Without --stage the pre-parse hook is probed as well. Its failure sets status 1, but the
  // working hooks are still listed as ok.
  auto bad = run_skav({"--json", "-d", v.root(), "hook", "capabilities"});
  EXPECT_EQ(bad.status, 1) << bad.err;
  EXPECT_TRUE(contains(bad.out, "\"status\": \"error\"")) << bad.out;
  EXPECT_TRUE(contains(bad.out, "spawn: persistent hook handshake failed: ast_version_mismatch")) << bad.out;
  EXPECT_TRUE(contains(bad.out, "\"status\": \"ok\"")) << bad.out;
  EXPECT_TRUE(contains(bad.out, "\"manifest_path\": null")) << bad.out;
}

TEST(HookCommands, CapabilitiesWarnsOfUndeclaredThemeHooksBeforeProbingThem) {
  Vault v;
  v.dir.script(
      ".skav/themes/ink/hooks/transform.d/10-stamp.py",
      skav::hooks::testing::python_hook(
          R"({"type":"probe_result","skav_ast":"1.0","hook":"stamp","version":"1","stages":["transform"],"ready":true})"));
  const std::string warning =
      "[skav] theme ink ships 1 undeclared hook(s); run 'skav theme show ink' for details, or --safe-mode to "
      "suppress\n";
  auto r = run_skav({"--format", "table", "-d", v.root(), "hook", "capabilities", "--theme", "ink"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The warning has to open stderr, ahead of anything the probes print.
  EXPECT_EQ(r.err.rfind(warning, 0), 0u) << r.err;
  EXPECT_TRUE(contains(r.out, "stamp")) << r.out;

  // Declaring the stage and the id `stamp` in the theme's own file is enough to silence the
  // warning.
  v.dir.write(".skav/themes/ink/theme.toml",
              "[theme]\nname = 'ink'\nversion = '1.0.0'\n"
              "[[theme.hooks]]\nstage = 'transform'\nextension_id = 'stamp'\n");
  r = run_skav({"--json", "-d", v.root(), "hook", "capabilities", "--theme", "ink"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(contains(r.err, "undeclared")) << r.err;
}

}  // namespace
