// A theme's render-pipeline hooks against what its theme.toml declares, and
// `--safe-mode`, which keeps only the declared theme hooks. Also where a
// theme's hooks live on disk.
//
// The build and the server get the plans they run from
// plans_to_run: under safe mode those are the filtered plans, so nothing
// that safe mode reports as skipped can run afterwards.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/theme.hpp"
#include "hooks/composition.hpp"

namespace skav::hooks {

// --- the theme's hook directory ------------------------------------------------

// A theme's hook directory; `guard`, when set, removes a temporary copy
// once the last holder lets go.
struct ThemeHooksDir {
  std::string path;
  std::shared_ptr<void> guard;
};

// The installed theme's `.skav/themes/<theme>/hooks` (never for "default",
// whose installed copy is ignored as for templates); else the built-in
// theme's `hooks/` files, copied once per program version into
// `.skav/cache/hooks/<theme>` (or a temporary directory when that cannot be
// written). None when the theme ships no hooks or its name is not a valid
// theme name; a built-in theme without hooks writes nothing. Never fails.
std::optional<ThemeHooksDir> theme_hooks_dir(const std::string& vault_root, std::string_view theme);
std::optional<ThemeHooksDir> theme_hooks_dir(const std::string& vault_root, const config::ResolvedTheme& theme);
// The installed theme's hook directory alone, without the built-in road.
std::optional<std::string> installed_theme_hooks_dir(const std::string& vault_root, const config::ResolvedTheme& theme);

// --- audit -----------------------------------------------------------------------

namespace composition {

// (stage, extension id) pairs, by stage order and then id bytes.
using DeclaredSet = std::set<std::pair<HookStage, std::string>>;
DeclaredSet declared_theme_hooks(const config::ThemeManifest* manifest);

struct ThemeHookAudit {
  std::string theme;
  std::vector<std::pair<HookStage, std::string>> undeclared;  // by stage text, then id
  std::vector<config::ThemeHookDecl> missing;                 // by stage text, then id
  // Lifecycle hook files of the theme (named after a lifecycle point) that
  // no declaration with that point as its stage covers; in point order.
  std::vector<std::string> undeclared_lifecycle;
  // A planning failure, which leaves both lists empty.
  std::optional<CompositionError> planning_error;
};

ThemeHookAudit audit_theme_hooks(std::string theme, const std::string& vault_root,
                                 const std::optional<std::string>& theme_hooks_dir,
                                 const config::ThemeManifest* manifest);

// "[skav] theme <t> ships <n> undeclared hook(s); run 'skav theme show <t>'
// for details, or --safe-mode to suppress", n counting the render and the
// lifecycle hooks.
std::string format_undeclared_warning(const ThemeHookAudit& audit);

struct SkippedHook {
  std::string name;  // the hook's id
  HookSource source = HookSource::Vault;
  HookStage stage = HookStage::Transform;
};
// "[skav] --safe-mode: skipped <stage>/<name> from <source>".
std::string skipped_line(const SkippedHook& hook);

bool is_declared_theme_hook(const DeclaredSet& declared, const PlannedHook& hook);
std::pair<StagePlan, std::vector<SkippedHook>> filter_plan_safe_mode(StagePlan plan, const DeclaredSet& declared);
std::pair<std::vector<StagePlan>, std::vector<SkippedHook>> apply_safe_mode(std::vector<StagePlan> plans,
                                                                            const DeclaredSet& declared);

// What the build and the server run, and what they print before they start.
struct RunPlans {
  // The three stage plans to run: filtered under safe mode; empty when
  // planning failed.
  std::vector<StagePlan> plans;
  // Lines for standard error, without line ends, in order: the undeclared
  // warning (or "warning: theme hook audit failed: <error>"), then under
  // safe mode each skipped hook or "warning: safe-mode hook composition
  // failed: <error>". Names pass through the control-character stand-ins.
  std::vector<std::string> messages;
  std::vector<SkippedHook> skipped;
  std::optional<CompositionError> planning_error;
};
RunPlans plans_to_run(const std::string& theme, const std::string& vault_root,
                      const std::optional<std::string>& theme_hooks_dir, const config::ThemeManifest* manifest,
                      bool safe_mode);

}  // namespace composition
}  // namespace skav::hooks
