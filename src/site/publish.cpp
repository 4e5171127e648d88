/*
 * Publishes a loaded vault as a site with the user's lifecycle hooks run around the build, and
 * does the hook work that comes before serving. A publish settles the theme, indexes the vault,
 * finds the hooks and passes its checks before the pre-build hooks run; the build, the caller's
 * callback and the post-build hooks follow in that order. Both kinds of hook point share one
 * runner and differ in what a failed hook means: a gate point turns it into an error, post-build
 * only logs it. Safe mode still finds the hooks and logs about them, but runs none.
 */
#include "site/publish.hpp"

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text/text.hpp"
#include "config/common.hpp"
#include "engine/vault_index.hpp"
#include "hooks/audit.hpp"
#include "hooks/lifecycle/context.hpp"
#include "hooks/lifecycle/lifecycle.hpp"
#include "hooks/mixed_parser.hpp"
#include "theme/themes.hpp"

namespace skav::site {

namespace {

namespace lc = hooks::lifecycle;

// Drops only trailing line ends, so "done\r\n\n" becomes "done" while trailing spaces stay; text
// made of nothing but line ends becomes empty.
std::string trimmed_end(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Runs `point` over the vault, its context filled in by `env`: nothing
// (no context built) without a hook for it.
Result<std::vector<lc::LifecycleOutcome>> run_point_over(std::string_view point, const lc::LifecycleHookSet& set,
                                                         vault::LoadedVault& v, const std::string& theme,
                                                         const std::function<lc::ExtraEnv(config::HookContext&)>& env,
                                                         bool verbose, const LogSink& log) {
  // The empty list reads as success to both callers, whose loops then have nothing to look at.
  if (lc::hooks_for_point(set, point).empty()) return std::vector<lc::LifecycleOutcome>{};
  // A hook may read the vault's cache files: they are in place first.
  v.finish_cache_write();
  config::HookContext ctx = lc::build_context(point, v.root, theme, config::kSkavVersion, v.files, v.graph);
  // `env` may change the context as well as return variables, so it must run before the context is
  // turned into JSON, or its changes would not reach the hooks.
  lc::ExtraEnv extra = env(ctx);
  auto text = ctx.to_json();
  if (!text) return fail(std::move(text.error()));
  return lc::run_point(set, point, *text, {v.root, theme, std::string(config::kSkavVersion), std::move(extra)},
                       {.verbose = verbose, .log = log});
}

// Runs `post-build`: its failures are warnings.
Status run_post_build(const lc::LifecycleHookSet& set, vault::LoadedVault& v, const PublishOptions& options) {
  const auto outcomes = run_point_over(
      "post-build", set, v, options.theme,
      [&](config::HookContext& ctx) { return lc::set_post_build(ctx, options.out_dir); }, options.verbose, options.log);
  // Only a hook's own failure is softened to a warning. An error in preparing or running the point
  // as a whole is returned, and publish then fails although the site is already built.
  if (!outcomes) return fail(std::move(outcomes.error()));
  const auto line = [&](std::string_view l) { log_line(options.log, l); };
  for (const lc::LifecycleOutcome& o : *outcomes) {
    if (!o) {
      line(fmt::format("warning: post-build hook failed to execute: {}", o.error().one_line()));
      continue;
    }
    // A timeout is tested apart from success, so a hook that timed out is reported whatever its
    // exit status says.
    if (o->success() && !o->timed_out) continue;
    // A hook that left no exit code is shown with -1.
    line(fmt::format("warning: post-build hook '{}' ({}) exited with code {}", text::for_terminal(o->path),
                     lc::to_string(o->source), o->exit_code.value_or(-1)));
    if (!o->stderr_text.empty()) line("  stderr: " + text::for_terminal(trimmed_end(o->stderr_text), true));
  }
  return {};
}

// The mixed-parser check, refusing under `strict_parsers`.
Status check_parsers(const vault::LoadedVault& v, const std::optional<std::string>& theme_dir,
                     const PublishOptions& options) {
  auto conflicts = hooks::composition::mixed_parser_conflicts(v.root, theme_dir, v.files, options.log);
  if (!conflicts) return fail(std::move(conflicts.error()));
  if (conflicts->empty()) return {};
  // Logged before the strict test, so a refused build still shows which conflicts stopped it;
  // without `strict_parsers` the build goes on after the warning.
  log_line(options.log, hooks::composition::render_mixed_parser_warnings(*conflicts));
  if (options.strict_parsers)
    return fail(
        fmt::format("mixed-parser configuration detected on {} page(s); `--strict-parsers` is set — refusing to build",
                    conflicts->size()));
  return {};
}

// What a report holds on to: the build's own memory and the index it read.
struct Held {
  // Members are destroyed in reverse order: the build's memory goes first, then the index it was
  // made from.
  std::unique_ptr<const engine::VaultIndex> index;
  std::shared_ptr<const void> build;
};

}  // namespace

ThemeHooks theme_hooks(const std::string& vault_root, const config::ResolvedTheme& resolved, bool verbose,
                       bool safe_mode, const LogSink& log) {
  const std::string& theme = resolved.name();
  ThemeHooks out{.set = lc::discover_for_theme(vault_root, resolved, verbose, log), .theme_dir = std::nullopt};
  for (const std::string& w : out.set.warnings) log_line(log, "warning: " + w);
  // Kept in a local because the call below takes a pointer into it, null when the theme gives no
  // manifest.
  const std::optional<config::ThemeManifest> manifest = theme::load_theme(vault_root, theme);
  if (auto dir = hooks::theme_hooks_dir(vault_root, resolved)) out.theme_dir = std::move(dir->path);
  // Only the messages of the plans are used here. `theme_dir` must be filled in by now, since it
  // is one of the inputs.
  const auto plans =
      hooks::composition::plans_to_run(theme, vault_root, out.theme_dir, manifest ? &*manifest : nullptr, safe_mode);
  for (const std::string& m : plans.messages) log_line(log, m);
  return out;
}

Status run_gate_point(std::string_view point, std::string_view action, const lc::LifecycleHookSet& set,
                      vault::LoadedVault& v, const std::string& theme,
                      const std::function<lc::ExtraEnv(config::HookContext&)>& env, bool verbose, const LogSink& log) {
  const auto outcomes = run_point_over(point, set, v, theme, env, verbose, log);
  if (!outcomes) return fail(std::move(outcomes.error()));
  // Every outcome is already in when this loop starts, so returning at the first failure settles
  // what is reported, not which hooks ran.
  for (const lc::LifecycleOutcome& o : *outcomes) {
    if (!o) return fail(fmt::format("{} hook failed to execute: {}", point, o.error().one_line()));
    if (o->success() && !o->timed_out) continue;
    if (!o->stderr_text.empty()) {
      log_line(log, fmt::format("error: {} hook '{}' failed:", point, text::for_terminal(o->hook)));
      log_line(log, text::for_terminal(trimmed_end(o->stderr_text), true));
    } else {
      log_line(log, fmt::format("error: {} hook '{}' ({}) exited with code {}", point, text::for_terminal(o->path),
                                lc::to_string(o->source), o->exit_code.value_or(-1)));
    }
    // With point "pre-build" and action "build" this reads "pre-build hook failed, aborting
    // build".
    return fail(fmt::format("{} hook failed, aborting {}", point, action));
  }
  return {};
}

Status start_serving(vault::LoadedVault& v, const ServeStart& start, const std::function<Status()>& ready) {
  const auto resolved = theme::resolve_theme(start.theme, v.root);
  if (!resolved) return fail(std::move(resolved.error()));
  // Comes after the theme is known to resolve and before any hook is looked for, so a failure here
  // means no pre-serve hook runs.
  if (Status s = ready(); !s) return s;
  const ThemeHooks found = theme_hooks(v.root, *resolved, start.verbose, start.safe_mode, start.log);
  if (start.safe_mode) return {};
  return run_gate_point(
      "pre-serve", "serve", found.set, v, start.theme,
      [port = start.port](config::HookContext& ctx) { return lc::set_pre_serve(ctx, port); }, start.verbose, start.log);
}

Result<BuildReport> publish(vault::LoadedVault& v, const PublishOptions& options) {
  const auto resolved = theme::resolve_theme(options.theme, v.root);
  if (!resolved) return fail(std::move(resolved.error()));

  // On the heap so that its address stays the same when ownership later moves into the report.
  auto index = std::make_unique<const engine::VaultIndex>(engine::VaultIndex::borrowing(v));
  // Slug collisions are only logged; they do not stop the publish at this point.
  if (!index->slug_collisions().empty()) log_text(options.log, engine::collision_warnings(index->slug_collisions()));

  const ThemeHooks found = theme_hooks(v.root, *resolved, options.verbose, options.safe_mode, options.log);
  const lc::LifecycleHookSet& set = found.set;
  if (Status s = check_parsers(v, found.theme_dir, options); !s) return fail(std::move(s.error()));

  // One set of options serves both the input check and the build, so what was checked is what gets
  // built.
  const BuildOptions build_options{.vault_root = v.root,
                                   .out_dir = options.out_dir,
                                   .theme = options.theme,
                                   .verbose = options.verbose,
                                   .public_dir = options.public_dir,
                                   .site_url = options.site_url,
                                   .brotli = options.brotli,
                                   .threads = options.threads,
                                   .log = options.log,
                                   .progress = options.progress};
  // Refused slugs and output places stop the build before any hook runs.
  if (Status s = check_build_inputs(*index, build_options); !s) return fail(std::move(s.error()));

  if (!options.safe_mode)
    if (Status s = run_gate_point(
            "pre-build", "build", set, v, options.theme,
            [&](config::HookContext& ctx) { return lc::set_pre_build(ctx, options.out_dir); }, options.verbose,
            options.log);
        !s)
      return fail(std::move(s.error()));

  auto report = build(*index, build_options);
  // Called before the report is looked at, so a failed build finishes the cache write too; with no
  // hook to run, nothing earlier here has done it.
  v.finish_cache_write();
  if (!report) return fail(std::move(report.error()));
  // The build's own holder is moved into the new one before being replaced, so nothing it keeps is
  // lost. `index` is null from here on.
  report->held = std::make_shared<const Held>(Held{std::move(index), std::move(report->held)});

  // Sees the finished report before any post-build hook runs; an error from it skips those hooks
  // and fails the publish.
  if (options.built)
    if (Status s = options.built(*report); !s) return fail(std::move(s.error()));
  if (!options.safe_mode)
    if (Status s = run_post_build(set, v, options); !s) return fail(std::move(s.error()));
  return report;
}

}  // namespace skav::site
