/*
 * Exercises hook discovery and execution with real shell scripts in a scratch vault. A test writes
 * its scripts through Vault, gives the vault root to discover, and passes the resulting set to
 * run_point with a context text and an environment; Captured gathers log lines for matching. Two
 * tests set variables in the test process itself and unset them afterwards, so tests that share a
 * process must run one after another.
 */
#include "hooks/lifecycle/lifecycle.hpp"

#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "hook_scripts.hpp"
#include "hooks/env.hpp"

namespace {

using namespace std::chrono_literals;
using namespace skav::hooks::lifecycle;
using skav::hooks::testing::ScratchDir;
using Clock = std::chrono::steady_clock;

// Ended: no such process, or a zombie nobody has reaped yet.
bool gone(pid_t pid) {
  // The state letter follows the command name, which stands in parentheses and may contain some
  // itself, hence the search from the right. In "42 (sleep) Z 1" the last parenthesis is at 9 and
  // the state at 11.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  // An entry that cannot be opened leaves the text empty, which counts as ended.
  return text.empty() || (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z');
}

struct Vault {
  ScratchDir dir;
  std::string root() const { return dir.path(); }
  std::string hook(const std::string& name, const std::string& body) const {
    return dir.script(".skav/hooks/" + name, "#!/bin/sh\n" + body);
  }
  // The pairs in extra become variables of the hook, except that SKAV_HOOK_DEPTH is weighed
  // against the process's own value and not taken as given.
  LifecycleEnv env(std::vector<std::pair<std::string, std::string>> extra = {}) const {
    return {root(), "default", "0.6.1", std::move(extra)};
  }
};

struct Captured {
  std::vector<std::string> lines;
  // The sink keeps a pointer to this object, so a Captured must stay in place while the sink may
  // be called. Lines are copied because a string_view does not own its text.
  LogSink sink() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
  bool has(std::string_view needle) const {
    for (const auto& l : lines)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
};

// Three files fail the name match: one by its suffix, one by letter case, one by an unrelated
// name. post-build has a valid name but no execute bit, so it stays in the set and is flagged.
TEST(LifecycleDiscovery, FindsRecognisedNamesAndFlagsWhatCannotRun) {
  Vault v;
  v.hook("pre-build", "exit 0\n");
  v.dir.write(".skav/hooks/post-build", "echo not runnable\n");
  v.dir.script(".skav/hooks/pre-build.sh", "#!/bin/sh\n");
  v.dir.script(".skav/hooks/Post-Build", "#!/bin/sh\n");
  v.dir.write(".skav/hooks/README", "docs");
  Captured log;
  const LifecycleHookSet set = discover(v.root(), std::nullopt, true, log.sink());
  ASSERT_EQ(set.hooks.size(), 2u);
  EXPECT_EQ(set.hooks[0].name, "post-build");
  EXPECT_FALSE(set.hooks[0].executable);
  EXPECT_EQ(set.hooks[1].name, "pre-build");
  EXPECT_TRUE(set.hooks[1].executable);
  EXPECT_EQ(set.hooks[1].source, HookSource::Vault);
  const std::string pb = v.root() + "/.skav/hooks/post-build";
  ASSERT_EQ(set.warnings.size(), 1u);
  EXPECT_EQ(set.warnings[0], "hook 'post-build' is not executable: " + pb + "\nhint: chmod +x " + pb);
  EXPECT_TRUE(log.has("[hooks] no theme hooks dir configured"));
  EXPECT_TRUE(log.has("[hooks] skipping 'pre-build.sh': not a recognised hook name"));
  EXPECT_TRUE(log.has("[hooks] skipping 'README': not a recognised hook name"));
  EXPECT_TRUE(log.has("[hooks] discovery complete: 2 hook(s) found, 1 executable, 1 skipped (not executable)"));
  // for_point leaves out hooks that cannot run, so a point can be empty although the set holds a
  // hook of that name.
  EXPECT_TRUE(set.for_point("post-build").empty());
  EXPECT_EQ(set.for_point("pre-build").size(), 1u);
}

TEST(LifecycleDiscovery, ThemeHooksComeFirstAndInstalledThemesHaveAHookDir) {
  Vault v;
  v.hook("post-build", "echo vault\n");
  v.dir.script(".skav/themes/mine/hooks/post-build", "#!/bin/sh\necho theme\n");
  const auto dir = resolve_theme_hooks_dir(v.root(), "mine");
  ASSERT_TRUE(dir);
  EXPECT_FALSE(resolve_theme_hooks_dir(v.root(), "unknown"));
  EXPECT_FALSE(resolve_theme_hooks_dir(v.root(), "../mine"));
  const LifecycleHookSet set = discover(v.root(), dir);
  const auto outcomes = run_point(set, "post-build", "{}", v.env(), {});
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0]->stdout_text, "theme\n");
  EXPECT_EQ(outcomes[0]->source, HookSource::Theme);
  EXPECT_EQ(outcomes[1]->stdout_text, "vault\n");
}

TEST(LifecycleRun, GatePointsStopAtTheFirstFailure) {
  Vault v;
  v.dir.script(".skav/themes/t/hooks/pre-build", "#!/bin/sh\nexit 3\n");
  v.dir.script(".skav/themes/t/hooks/post-build", "#!/bin/sh\nexit 3\n");
  v.hook("pre-build", "exit 0\n");
  v.hook("post-build", "exit 0\n");
  const LifecycleHookSet set = discover(v.root(), resolve_theme_hooks_dir(v.root(), "t"));
  // The theme's hook comes first and exits with 3, so the vault's pre-build gets no outcome at
  // all. The same failure at post-build, which is no gate, still leaves two.
  const auto gate = run_point(set, "pre-build", "{}", v.env());
  ASSERT_EQ(gate.size(), 1u);
  EXPECT_EQ(gate[0]->exit_code, 3);
  EXPECT_EQ(run_point(set, "post-build", "{}", v.env()).size(), 2u);
}

TEST(LifecycleRun, HookReadsTheContextAndSeesItsEnvironment) {
  Vault v;
  v.hook("on-save", "cat > \"$SKAV_VAULT_ROOT/in.json\"\nenv > \"$SKAV_VAULT_ROOT/env.txt\"\npwd\n");
  ::setenv("SKAV_SERVER_KEY_SEED", "seed-secret", 1);
  ::setenv("SKAV_CAP_SIGNING_KEY", "signing-secret", 1);
  ::setenv("SKAV_CAP_PAIR_PHRASE", "phrase-secret", 1);
  ::setenv("SKAV_CAP_SECRET", "cap-secret", 1);
  ::setenv("SKAV_HOOK_DEPTH", "2", 1);
  const LifecycleHookSet set = discover(v.root(), std::nullopt);
  const auto out = run_point(set, "on-save", R"({"hook":"on-save"})",
                             v.env({{"SKAV_SAVED_FILE", "a.md"}, {"SKAV_HOOK_DEPTH", "0"}, {"SKAV_THEME", "over"}}));
  // Unset before the first ASSERT, which returns from the test on failure and would otherwise
  // leave the variables in place for later tests.
  for (const char* n :
       {"SKAV_SERVER_KEY_SEED", "SKAV_CAP_SIGNING_KEY", "SKAV_CAP_PAIR_PHRASE", "SKAV_CAP_SECRET", "SKAV_HOOK_DEPTH"})
    ::unsetenv(n);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_TRUE(out[0]) << out[0].error().report();
  EXPECT_EQ(out[0]->exit_code, 0);
  EXPECT_EQ(out[0]->stdout_text, v.root() + "\n");
  EXPECT_EQ(v.dir.read("in.json"), R"({"hook":"on-save"})");
  const std::string env = v.dir.read("env.txt");
  for (const char* want : {"SKAV_HOOK=on-save\n", "SKAV_THEME=over\n", "SKAV_VERSION=0.6.1\n", "SKAV_SAVED_FILE=a.md\n",
                           "SKAV_HOOK_DEPTH=3\n"})
    EXPECT_NE(env.find(want), std::string::npos) << want;
  EXPECT_NE(env.find("SKAV_VAULT_ROOT=" + v.root() + "\n"), std::string::npos);
  // The four key and phrase values set above all contain this word, so one search covers them.
  EXPECT_EQ(env.find("secret"), std::string::npos) << env;
}

TEST(LifecycleRun, DepthIsPassedOnAndStopsAtTheLimit) {
  Vault v;
  v.hook("post-index", "echo \"$SKAV_HOOK_DEPTH\"\n");
  const LifecycleHookSet set = discover(v.root(), std::nullopt);
  struct Case {
    const char* own;    // skav's own SKAV_HOOK_DEPTH, or null
    const char* extra;  // an extra_env pair, or null
    const char* seen;
  };
  // The hook sees the larger of the two depths plus one, and text that is no number counts as
  // zero. 6 and 0 give 7, so an extra pair cannot lower the depth; x alone gives 1.
  const Case cases[] = {{nullptr, nullptr, "1\n"}, {"2", nullptr, "3\n"}, {nullptr, "5", "6\n"}, {nullptr, "x", "1\n"},
                        {"x", nullptr, "1\n"},     {"6", "0", "7\n"},     {"+4", nullptr, "5\n"}};
  for (const Case& c : cases) {
    if (c.own) ::setenv("SKAV_HOOK_DEPTH", c.own, 1);
    else ::unsetenv("SKAV_HOOK_DEPTH");
    LifecycleEnv env = v.env();
    if (c.extra) env.extra_env.push_back({"SKAV_HOOK_DEPTH", c.extra});
    const auto out = run_point(set, "post-index", "{}", env);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->stdout_text, c.seen) << (c.own ? c.own : "-") << " " << (c.extra ? c.extra : "-");
  }
  ::setenv("SKAV_HOOK_DEPTH", "8", 1);
  Captured log;
  // At depth 8 the point is refused as a whole: no outcomes and a warning, not an error.
  EXPECT_TRUE(run_point(set, "post-index", "{}", v.env(), {.log = log.sink()}).empty());
  ::unsetenv("SKAV_HOOK_DEPTH");
  EXPECT_TRUE(log.has("warning: lifecycle point 'post-index' not run: hook depth 8"));
}

TEST(LifecycleRun, SafeModeRunsNothing) {
  Vault v;
  v.hook("pre-build", "touch ran\n");
  const LifecycleHookSet set = discover(v.root(), std::nullopt);
  EXPECT_TRUE(run_point(set, "pre-build", "{}", v.env(), {.safe_mode = true}).empty());
  EXPECT_EQ(v.dir.read("ran"), "");
}

TEST(LifecycleRun, TimedOutHookIsKilledWithItsGroup) {
  Vault v;
  // The background sleep stays in the script's process group, since sh without job control opens
  // no new one. Its pid is saved so the test can look for it after the kill.
  v.hook("pre-build", "sleep 30 &\necho $! > \"$SKAV_VAULT_ROOT/bg.pid\"\nsleep 30\n");
  const LifecycleHookSet set = discover(v.root(), std::nullopt);
  Captured log;
  const auto t0 = Clock::now();
  const auto out = run_point(set, "pre-build", "{}", v.env(), {.log = log.sink(), .timeout = 1000ms});
  const auto took = Clock::now() - t0;
  ASSERT_EQ(out.size(), 1u);
  ASSERT_TRUE(out[0]);
  EXPECT_TRUE(out[0]->timed_out);
  // A killed hook is still a value, not an error; the absent exit code and timed_out tell it from
  // one that ended by itself.
  EXPECT_FALSE(out[0]->exit_code);
  EXPECT_GE(took, 1000ms);
  EXPECT_LT(took, 3500ms);
  EXPECT_TRUE(log.has("warning: hook 'pre-build' exceeded 1s timeout and was killed (source: vault, path: "));
  const pid_t bg = std::atoi(v.dir.read("bg.pid").c_str());
  ASSERT_GT(bg, 0);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(gone(bg));
}

TEST(LifecycleRun, BackgroundProgramHoldingThePipesDoesNotHangSkav) {
  Vault v;
  // setsid takes the sleep out of the hook's process group while it keeps the inherited output
  // pipe open. Waiting for end of file would take 30 seconds, so the run has to finish on the
  // hook's own exit and still return what was written.
  v.hook("post-build", "setsid sleep 30 &\necho done\nexit 0\n");
  const LifecycleHookSet set = discover(v.root(), std::nullopt);
  const auto t0 = Clock::now();
  const auto out = run_point(set, "post-build", "{}", v.env());
  EXPECT_LT(Clock::now() - t0, 3s);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_TRUE(out[0]);
  EXPECT_EQ(out[0]->exit_code, 0);
  EXPECT_EQ(out[0]->stdout_text, "done\n");
}

TEST(LifecycleRun, LargeOutputComesThroughWholeAndTheCapDropsTheRest) {
  Vault v;
  v.hook("post-build", "head -c 100000000 /dev/zero\n");
  const LifecycleHookSet set = discover(v.root(), std::nullopt);
  const auto out = run_point(set, "post-build", "{}", v.env());
  ASSERT_TRUE(out.at(0));
  EXPECT_EQ(out[0]->stdout_text.size(), 100000000u);
  EXPECT_FALSE(out[0]->stdout_truncated);

  Captured log;
  // 1u << 20 is 1048576 bytes, the 1 MiB named in the warning.
  const auto capped = run_point(set, "post-build", "{}", v.env(), {.log = log.sink(), .output_cap = 1u << 20});
  ASSERT_TRUE(capped.at(0));
  EXPECT_EQ(capped[0]->stdout_text.size(), 1u << 20);
  EXPECT_TRUE(capped[0]->stdout_truncated);
  // head would fail on a pipe closed at the cap; exit code 0 shows that it could write everything.
  EXPECT_EQ(capped[0]->exit_code, 0);
  EXPECT_TRUE(log.has("warning: hook 'post-build' wrote more than 1 MiB to standard output; the rest was dropped"));
}

TEST(LifecycleRun, VerboseLinesAndStartFailures) {
  Vault v;
  v.hook("post-check", "echo 'out  '\necho err >&2\nexit 4\n");
  const LifecycleHookSet set = discover(v.root(), std::nullopt);
  Captured log;
  const auto out = run_point(set, "post-check", "{}", v.env(), {.verbose = true, .log = log.sink()});
  ASSERT_TRUE(out.at(0));
  // A non-zero exit is an ordinary outcome; the error side is for a hook that could not start,
  // such as broken below.
  EXPECT_EQ(out[0]->exit_code, 4);
  EXPECT_TRUE(log.has("[hooks] running lifecycle point 'post-check': 1 hook(s) matched"));
  EXPECT_TRUE(log.has("[hooks] executing 'post-check' (source: vault, path: "));
  EXPECT_TRUE(log.has("[hooks] 'post-check' finished: exit_code=4, duration="));
  EXPECT_TRUE(log.has("[hooks] 'post-check' stdout: out\n") || log.has("[hooks] 'post-check' stdout: out"));
  EXPECT_TRUE(log.has("[hooks] 'post-check' stderr: err"));

  // A hook whose interpreter is missing cannot start: an error outcome.
  LifecycleHook broken{"post-check", v.dir.script("broken", "#!/nonexistent/interpreter\n"), HookSource::Vault, true};
  // run_hook takes the hook directly, without discovery, so the script can lie outside the hooks
  // directory.
  const auto bad = run_hook(broken, "{}", v.env());
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().one_line().find("failed to run"), std::string::npos);
}

TEST(LifecycleEnvRules, SecretNames) {
  using skav::hooks::is_secret_variable;
  // Both the prefix and the telling word match in either letter case.
  for (const char* s :
       {"SKAV_SERVER_KEY_SEED", "SKAV_CAP_SECRET", "SKAV_CAP_SIGNING_KEY", "SKAV_CAP_PAIR_PHRASE", "SKAV_API_TOKEN",
        "SKAV_api_key", "skav_cap_secret", "SKAV_PASS", "SKAV_Db_Password", "Skav_Seed"})
    EXPECT_TRUE(is_secret_variable(s)) << s;
  for (const char* s :
       {"SKAV_DIR", "SKAV_HOOK_DEPTH", "SKAV_PORT", "SKAV_CAP_SITE_URL", "PATH", "HOME", "skav_dir", "API_KEY"})
    EXPECT_FALSE(is_secret_variable(s)) << s;
}

}  // namespace
