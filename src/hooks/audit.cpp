/*
 * Locates a theme's hook directory, compares the hooks found there with the theme's manifest, and
 * settles which stage plans a run gets. theme_hooks_dir prefers an installed theme and otherwise
 * unpacks the built-in files into a versioned cache, or a temporary directory if that fails.
 * plans_to_run plans the stages once and gives that one result to the audit and then, under safe
 * mode, to the filter, so the messages and the plans describe the same hooks.
 */
#include "hooks/audit.hpp"

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "base/text/text.hpp"
#include "config/common.hpp"
#include "template/builtin_themes.hpp"
#include "types/state_dir.hpp"

namespace skav::hooks {

namespace {

// Stops at the first failure and leaves the files already written in place, so a caller must treat
// the directory as incomplete on error.
Status write_records(const std::string& dir, const std::vector<templating::ThemeFileRecord>& records) {
  for (const templating::ThemeFileRecord& r : records) {
    // Hook files are programs the runner starts.
    auto w = fs::write_file_atomic(dir + "/" + r.path, r.bytes, {.mode = 0755u, .create_parents = true});
    if (!w) return w;
  }
  return {};
}

// Removes a temporary copy of a theme's hooks when the last holder lets go.
struct TempTree {
  std::string path;
  ~TempTree() {
    // The error_code overload does not report failure by throwing, which matters here because an
    // exception leaving a destructor ends the program.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// The nine lifecycle points, whose files a theme may ship beside its
// render-stage directories.
constexpr std::array<std::string_view, 9> kLifecyclePoints = {"pre-build",  "post-build",        "post-index",
                                                              "post-check", "on-save",           "pre-serve",
                                                              "on-agent",   "on-access-request", "on-acl-violation"};

}  // namespace

std::optional<std::string> installed_theme_hooks_dir(const std::string& vault_root,
                                                     const config::ResolvedTheme& resolved) {
  const std::string& theme = resolved.name();
  if (theme == "default") return std::nullopt;
  std::string dir = fmt::format("{}/.skav/themes/{}/hooks", vault_root, theme);
  if (!fs::is_dir(dir)) return std::nullopt;
  return dir;
}

std::optional<ThemeHooksDir> theme_hooks_dir(const std::string& vault_root, std::string_view theme) {
  const std::optional<config::ResolvedTheme> resolved = config::ResolvedTheme::of(theme);
  // The name becomes part of file paths further on, so one that does not resolve ends here.
  if (!resolved) return std::nullopt;
  return theme_hooks_dir(vault_root, *resolved);
}

std::optional<ThemeHooksDir> theme_hooks_dir(const std::string& vault_root, const config::ResolvedTheme& resolved) {
  const std::string& theme = resolved.name();
  // An installed directory gets no guard, since it belongs to the vault and must not be removed.
  // An installed theme without a hooks directory falls through to the built-in files of the same
  // name.
  if (auto installed = installed_theme_hooks_dir(vault_root, resolved)) return ThemeHooksDir{std::move(*installed), {}};
  const auto records = templating::builtin_dir_file_records(fmt::format("{}/hooks", theme));
  if (records.empty()) return std::nullopt;

  const std::string cache = fmt::format("{}/.skav/cache/hooks/{}", vault_root, theme);
  const std::string stamp = cache + "/.skav_version";
  // A cached copy counts only if its stamp matches the running version. Trimming lets a stamp with
  // a line break at its end still match.
  if (fs::is_dir(cache)) {
    if (auto text = fs::read_file_head(stamp, 256); text && config::trim_white_space(*text) == config::kSkavVersion) {
      return ThemeHooksDir{cache, {}};
    }
  }
  bool refilled = false;
  {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as something being there.
    // Whatever is there and is not a directory is left alone, and the temporary directory is used
    // instead.
    const bool exists = std::filesystem::symlink_status(cache, ec).type() != std::filesystem::file_type::not_found;
    bool cleared = !exists || (fs::is_dir(cache) && fs::remove_tree(cache));
    // The stamp is written last. If an earlier step fails or the program stops midway, no matching
    // stamp exists and the next call fills the cache again.
    if (cleared && types::create_state_dirs(vault_root, cache) && write_records(cache, records) &&
        fs::write_file_atomic(stamp, config::kSkavVersion)) {
      refilled = true;
    }
  }
  if (refilled) return ThemeHooksDir{cache, {}};

  // mkdtemp overwrites the X characters in place, so it needs a writable buffer; afterwards tmpl
  // is the path of the new directory.
  std::string tmpl = (std::filesystem::temp_directory_path() / ".tmpXXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return std::nullopt;
  auto guard = std::make_shared<TempTree>(TempTree{tmpl});
  if (!write_records(tmpl, records)) return std::nullopt;
  return ThemeHooksDir{tmpl, std::move(guard)};
}

namespace composition {

// Without a manifest the set is empty, so each theme hook then counts as undeclared and safe mode
// keeps none.
DeclaredSet declared_theme_hooks(const config::ThemeManifest* manifest) {
  DeclaredSet out;
  if (!manifest) return out;
  for (const auto& [stage, id] : config::declared_theme_hooks(*manifest)) {
    out.emplace(*config::stage_from_name(stage), id);
  }
  return out;
}

namespace {

// Takes finished plans instead of making them, so plans_to_run can audit the very plans it
// returns.
ThemeHookAudit audit_from_plans(std::string theme, const Composed<std::vector<StagePlan>>& plans,
                                const std::optional<std::string>& theme_hooks_dir,
                                const config::ThemeManifest* manifest) {
  ThemeHookAudit audit;
  audit.theme = std::move(theme);
  if (!plans) {
    audit.planning_error = plans.error();
    return audit;
  }
  const DeclaredSet declared = declared_theme_hooks(manifest);
  // Leads from a (stage, id) pair back to its full declaration for the missing list. If a pair is
  // declared twice, the later declaration wins.
  std::map<std::pair<HookStage, std::string>, config::ThemeHookDecl> decls;
  if (manifest) {
    for (const config::ThemeHookDecl& d : manifest->theme.hooks) {
      if (auto stage = config::stage_from_name(d.stage)) decls.insert_or_assign({*stage, d.extension_id}, d);
    }
  }
  DeclaredSet shipped;
  for (const StagePlan& p : *plans) {
    // A theme hook counts as shipped in whichever of the three lists it stands, so one that will
    // not run is not reported as missing.
    for (const auto* list : {&p.hooks, &p.shadowed, &p.not_runnable}) {
      for (const PlannedHook& h : *list) {
        if (h.source == HookSource::Theme) shipped.emplace(h.stage, h.id);
      }
    }
  }
  // The sets order their pairs by enum value; this compares the stage's text, which is the order
  // the audit's lists promise.
  auto by_text = [](const auto& a, const auto& b) {
    return std::make_pair(config::to_string(a.first), std::string_view(a.second)) <
           std::make_pair(config::to_string(b.first), std::string_view(b.second));
  };
  for (const auto& pair : shipped) {
    if (!declared.count(pair)) audit.undeclared.push_back(pair);
  }
  std::sort(audit.undeclared.begin(), audit.undeclared.end(), by_text);
  std::vector<std::pair<HookStage, std::string>> missing;
  for (const auto& pair : declared) {
    if (!shipped.count(pair)) missing.push_back(pair);
  }
  std::sort(missing.begin(), missing.end(), by_text);
  // Relies on each declared pair having an entry in decls, since at() throws for an unknown key.
  for (const auto& pair : missing) audit.missing.push_back(decls.at(pair));

  if (theme_hooks_dir) {
    for (std::string_view point : kLifecyclePoints) {
      if (!fs::is_regular_file(*theme_hooks_dir + "/" + std::string(point))) continue;
      // Compares the stage text alone, so one declaration for a point covers its file whatever
      // extension id it names.
      const bool covered = manifest && std::any_of(manifest->theme.hooks.begin(), manifest->theme.hooks.end(),
                                                   [&](const config::ThemeHookDecl& d) { return d.stage == point; });
      if (!covered) audit.undeclared_lifecycle.emplace_back(point);
    }
  }
  return audit;
}

}  // namespace

// Plans the stages afresh, for callers that want only the report.
ThemeHookAudit audit_theme_hooks(std::string theme, const std::string& vault_root,
                                 const std::optional<std::string>& theme_hooks_dir,
                                 const config::ThemeManifest* manifest) {
  return audit_from_plans(std::move(theme), plan_all_stages(vault_root, theme_hooks_dir), theme_hooks_dir, manifest);
}

std::string format_undeclared_warning(const ThemeHookAudit& audit) {
  const std::string theme = text::for_terminal(audit.theme);
  return fmt::format(
      "[skav] theme {} ships {} undeclared hook(s); run 'skav theme show {}' for details, or --safe-mode to suppress",
      theme, audit.undeclared.size() + audit.undeclared_lifecycle.size(), theme);
}

std::string skipped_line(const SkippedHook& hook) {
  return fmt::format("[skav] --safe-mode: skipped {}/{} from {}", config::to_string(hook.stage),
                     text::for_terminal(hook.name), to_string(hook.source));
}

bool is_declared_theme_hook(const DeclaredSet& declared, const PlannedHook& hook) {
  // Both tests are needed: a vault hook with the same stage and id as a declaration is still not a
  // theme hook.
  return hook.source == HookSource::Theme && declared.count({hook.stage, hook.id}) > 0;
}

// Filters plan.hooks alone and keeps its order; the plan's other lists pass through unchanged.
// With a vault hook a, a declared theme hook b and an undeclared theme hook c, b is kept while a
// and c are returned as skipped.
std::pair<StagePlan, std::vector<SkippedHook>> filter_plan_safe_mode(StagePlan plan, const DeclaredSet& declared) {
  std::vector<SkippedHook> skipped;
  std::vector<PlannedHook> kept;
  for (PlannedHook& h : plan.hooks) {
    if (is_declared_theme_hook(declared, h)) {
      kept.push_back(std::move(h));
    } else {
      skipped.push_back(SkippedHook{h.id, h.source, h.stage});
    }
  }
  plan.hooks = std::move(kept);
  return {std::move(plan), std::move(skipped)};
}

std::pair<std::vector<StagePlan>, std::vector<SkippedHook>> apply_safe_mode(std::vector<StagePlan> plans,
                                                                            const DeclaredSet& declared) {
  std::vector<StagePlan> out;
  std::vector<SkippedHook> skipped;
  for (StagePlan& p : plans) {
    auto [plan, s] = filter_plan_safe_mode(std::move(p), declared);
    // A plan stays in the result even when no hook is left in it, so the number and order of
    // stages do not change.
    out.push_back(std::move(plan));
    skipped.insert(skipped.end(), s.begin(), s.end());
  }
  return {std::move(out), std::move(skipped)};
}

RunPlans plans_to_run(const std::string& theme, const std::string& vault_root,
                      const std::optional<std::string>& theme_hooks_dir, const config::ThemeManifest* manifest,
                      bool safe_mode) {
  RunPlans out;
  auto plans = plan_all_stages(vault_root, theme_hooks_dir);
  // Must come before the plans are moved out below. The audit's missing declarations are not
  // turned into messages here.
  const ThemeHookAudit audit = audit_from_plans(theme, plans, theme_hooks_dir, manifest);
  if (!safe_mode) {
    if (audit.planning_error) {
      out.messages.push_back("warning: theme hook audit failed: " +
                             text::for_terminal(audit.planning_error->display()));
    } else if (!audit.undeclared.empty() || !audit.undeclared_lifecycle.empty()) {
      out.messages.push_back(format_undeclared_warning(audit));
    }
  }
  if (!plans) {
    // Outside safe mode the audit warning above has already reported this failure, so either mode
    // prints it once.
    if (safe_mode) {
      out.messages.push_back("warning: safe-mode hook composition failed: " +
                             text::for_terminal(plans.error().display()));
    }
    out.planning_error = std::move(plans.error());
    return out;
  }
  if (!safe_mode) {
    out.plans = std::move(*plans);
    return out;
  }
  auto [filtered, skipped] = apply_safe_mode(std::move(*plans), declared_theme_hooks(manifest));
  // Under safe mode these lines, one per hook, take the place of the summary warning.
  for (const SkippedHook& s : skipped) out.messages.push_back(skipped_line(s));
  out.plans = std::move(filtered);
  out.skipped = std::move(skipped);
  return out;
}

}  // namespace composition
}  // namespace skav::hooks
