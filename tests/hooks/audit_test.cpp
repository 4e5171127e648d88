/*
 * Builds throwaway vaults holding hook files and checks which hooks would run and what is said
 * about the others. audit_theme_hooks compares what a theme ships with what its manifest declares.
 * plans_to_run takes the same inputs and a safe-mode flag, and returns one plan for each stage
 * along with the messages to print. The files come from disk, so a test writes all of them before
 * it makes the call. The last test covers how a theme's hook directory is found from its name.
 */
#include "hooks/audit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hooks/hook_vault.hpp"

namespace skav::hooks::composition {
namespace {

using testing::HookVault;

// Adds the header that the hook declarations need around them. A parse failure is recorded and an
// empty manifest returned, so the caller never dereferences an error.
config::ThemeManifest manifest(const std::string& hooks_toml) {
  auto m = config::ThemeManifest::from_toml("[theme]\nname = 'ink'\nversion = '1.0.0'\n" + hooks_toml);
  EXPECT_TRUE(m) << (m ? "" : m.error().display());
  return m ? *m : config::ThemeManifest{};
}

// The stage is written out exactly as given, which lets a test declare a misspelled or unsuitable
// one.
std::string decl(const char* stage, const char* id) {
  return fmt::format("[[theme.hooks]]\nstage = '{}'\nextension_id = '{}'\n", stage, id);
}

// Joins each pair as stage/id, so that one vector comparison checks the entries and their order
// together.
std::vector<std::string> pairs(const ThemeHookAudit& a) {
  std::vector<std::string> out;
  for (const auto& [stage, id] : a.undeclared) out.push_back(std::string(config::to_string(stage)) + "/" + id);
  return out;
}

TEST(ThemeHookAudit, EmptyThemeEmptyAudit) {
  HookVault v;
  auto a = audit_theme_hooks("ink", v.root(), std::nullopt, nullptr);
  EXPECT_TRUE(a.undeclared.empty());
  EXPECT_TRUE(a.missing.empty());
  auto run = plans_to_run("ink", v.root(), std::nullopt, nullptr, false);
  EXPECT_TRUE(run.messages.empty());
  // There is a plan for each stage even when no hook exists. Later tests rely on this when they
  // index the plans: 0 is pre-parse, 1 is transform and 2 is post-render.
  EXPECT_EQ(run.plans.size(), 3u);
}

TEST(ThemeHookAudit, UndeclaredAndMissing) {
  HookVault v;
  const std::string theme = v.file("theme");
  v.hook("transform.d/10-callouts.cmd", "theme");
  v.hook("pre-parse.d/a", "theme");
  v.hook("post-render.d/z", "theme");
  v.write("theme/post-render.d/empty", "", 0755);  // not runnable, still shipped
  v.hook("transform.d/20-shadow", "theme");
  v.hook("transform.d/20-shadow");  // the vault's own replaces it
  // Just the last declaration matches a shipped hook. "Transform" differs in case, so callouts
  // stays undeclared, and pre-build does not cover the pre-parse hook "a". Neither of those two
  // counts as missing either, which leaves declared-only alone in that list.
  const config::ThemeManifest m = manifest(decl("transform", "declared-only") + decl("Transform", "callouts") +
                                           decl("pre-build", "a") + decl("post-render", "z"));
  auto a = audit_theme_hooks("ink", v.root(), theme, &m);
  // Ids drop the number in front and the extension, so 10-callouts.cmd becomes callouts. The
  // theme's shadow hook is listed although the vault's own takes its place.
  EXPECT_EQ(pairs(a),
            (std::vector<std::string>{"post-render/empty", "pre-parse/a", "transform/callouts", "transform/shadow"}));
  ASSERT_EQ(a.missing.size(), 1u);
  EXPECT_EQ(a.missing[0].extension_id, "declared-only");
  EXPECT_EQ(format_undeclared_warning(a),
            "[skav] theme ink ships 4 undeclared hook(s); run 'skav theme show ink' for details, or --safe-mode to "
            "suppress");
}

TEST(ThemeHookAudit, LifecycleHooksOfTheThemeCount) {
  HookVault v;
  v.hook("pre-build", "theme");
  v.hook("on-save", "theme");
  const config::ThemeManifest m = manifest(decl("on-save", "save"));
  auto a = audit_theme_hooks("ink", v.root(), v.file("theme"), &m);
  // These hooks are kept in a list of their own, but the warning's count includes them.
  EXPECT_EQ(a.undeclared_lifecycle, std::vector<std::string>{"pre-build"});
  EXPECT_NE(format_undeclared_warning(a).find("ships 1 undeclared"), std::string::npos);
}

// The faulty manifest belongs to the vault, not the theme, yet it stops the planning for both. An
// empty undeclared list therefore means nothing until planning_error has been checked.
TEST(ThemeHookAudit, APlanningFailureIsReportedNotHidden) {
  HookVault v;
  v.hook("transform.d/10-x", "theme");
  v.hook("transform.d/b");
  v.write(".skav/hooks/transform.d/b.toml", "before = 3\n");
  auto a = audit_theme_hooks("ink", v.root(), v.file("theme"), nullptr);
  EXPECT_TRUE(a.undeclared.empty());
  ASSERT_TRUE(a.planning_error);
  auto run = plans_to_run("ink", v.root(), v.file("theme"), nullptr, false);
  ASSERT_EQ(run.messages.size(), 1u);
  // rfind with position 0 tests for a prefix. The rest of the message depends on where the vault
  // was created.
  EXPECT_EQ(run.messages[0].rfind("warning: theme hook audit failed: failed to parse hook manifest ", 0), 0u);
  EXPECT_TRUE(run.plans.empty());

  // Safe mode meets the same failure with its own wording, and again no plan is returned, so no
  // hook runs.
  auto safe = plans_to_run("ink", v.root(), v.file("theme"), nullptr, true);
  ASSERT_EQ(safe.messages.size(), 1u);
  EXPECT_EQ(safe.messages[0].rfind("warning: safe-mode hook composition failed: failed to parse hook manifest ", 0),
            0u);
  EXPECT_TRUE(safe.skipped.empty());
  EXPECT_TRUE(safe.plans.empty());
}

TEST(SafeMode, OnlyDeclaredThemeHooksSurvive) {
  HookVault v;
  v.hook("transform.d/10-callouts", "theme");
  v.hook("transform.d/30-extra", "theme");
  v.hook("transform.d/20-lint.cmd");
  v.hook("pre-parse.d/p");
  v.write(".skav/hooks/post-render.d/broken.sh", "x\n", 0644);  // not runnable: neither run nor listed
  // Of the hooks below, callouts is the only one declared by the theme. Hooks from the vault have
  // no such declaration and are dropped too.
  const config::ThemeManifest m = manifest(decl("transform", "callouts"));
  auto run = plans_to_run("ink", v.root(), v.file("theme"), &m, true);
  // Messages follow the order of execution: pre-parse comes before transform, and within a stage
  // 20-lint precedes 30-extra although they come from different places.
  EXPECT_EQ(run.messages, (std::vector<std::string>{"[skav] --safe-mode: skipped pre-parse/p from vault",
                                                    "[skav] --safe-mode: skipped transform/lint from vault",
                                                    "[skav] --safe-mode: skipped transform/extra from theme"}));
  ASSERT_EQ(run.plans.size(), 3u);
  EXPECT_TRUE(run.plans[0].hooks.empty());
  ASSERT_EQ(run.plans[1].hooks.size(), 1u);
  EXPECT_EQ(run.plans[1].hooks[0].id, "callouts");
  EXPECT_EQ(run.plans[2].not_runnable.size(), 1u);  // carried over, not reported

  // Without safe mode the undeclared warning is printed and nothing removed.
  auto normal = plans_to_run("ink", v.root(), v.file("theme"), &m, false);
  // The single message is about extra, the one undeclared theme hook. All three transform hooks
  // stay in the plan.
  EXPECT_EQ(normal.messages.size(), 1u);
  EXPECT_EQ(normal.plans[1].hooks.size(), 3u);
}

TEST(SafeMode, NamesShownToATerminalCarryNoControls) {
  HookVault v;
  v.hook("transform.d/x");
  // The doubled backslash leaves the escape for the TOML parser to decode, so the id really
  // contains an ESC byte by the time a message is built from it.
  v.write(".skav/hooks/transform.d/x.toml", "extension_id = \"a\\u001b[31mb\"\n");
  auto run = plans_to_run("ink", v.root(), std::nullopt, nullptr, true);
  ASSERT_EQ(run.messages.size(), 1u);
  EXPECT_EQ(run.messages[0].find('\x1b'), std::string::npos) << run.messages[0];
}

TEST(ThemeHookDirectory, InstalledThemesOnlyAndNothingWritten) {
  HookVault v;
  v.write(".skav/themes/ink/hooks/transform.d/a", "#!/bin/sh\n", 0755);
  v.write(".skav/themes/default/hooks/transform.d/a", "#!/bin/sh\n", 0755);
  auto ink = theme_hooks_dir(v.root(), "ink");
  ASSERT_TRUE(ink);
  EXPECT_EQ(ink->path, v.file(".skav/themes/ink/hooks"));
  // The installed copy of "default" is ignored, and the built-in themes
  // ship no hooks: no directory, and no cache written.
  EXPECT_FALSE(theme_hooks_dir(v.root(), "default"));
  EXPECT_FALSE(theme_hooks_dir(v.root(), "docs"));
  EXPECT_FALSE(theme_hooks_dir(v.root(), "../ink"));
  EXPECT_FALSE(std::filesystem::exists(v.file(".skav/cache")));
}

}  // namespace
}  // namespace skav::hooks::composition
