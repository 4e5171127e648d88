#include "site/publish.hpp"

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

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

std::string trimmed_end(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Runs `pre-build` or `post-build`: nothing (no context built) without a
// hook for the point. A failing pre-build hook is the error; post-build
// failures are warnings.
Status run_build_point(std::string_view point, const lc::LifecycleHookSet& set, vault::LoadedVault& v,
                       const PublishOptions& options) {
  if (lc::hooks_for_point(set, point).empty()) return {};
  // A hook may read the vault's cache files: they are in place first.
  v.finish_cache_write();
  config::HookContext ctx =
      lc::build_context(point, v.root, options.theme, config::kSkavVersion, v.files, v.graph);
  lc::ExtraEnv env =
      point == "pre-build" ? lc::set_pre_build(ctx, options.out_dir) : lc::set_post_build(ctx, options.out_dir);
  auto text = ctx.to_json();
  if (!text) return fail(std::move(text.error()));
  const auto outcomes =
      lc::run_point(set, point, *text, {v.root, options.theme, std::string(config::kSkavVersion), std::move(env)},
                    {.verbose = options.verbose, .log = options.log});
  const auto line = [&](std::string_view l) { log_line(options.log, l); };
  const bool gate = point == "pre-build";
  for (const lc::LifecycleOutcome& o : outcomes) {
    if (!o) {
      if (gate) return fail(fmt::format("pre-build hook failed to execute: {}", lc::error_text(o.error())));
      line(fmt::format("warning: post-build hook failed to execute: {}", lc::error_text(o.error())));
      continue;
    }
    if (o->success() && !o->timed_out) continue;
    const std::string path = text::for_terminal(o->path);
    const int code = o->exit_code.value_or(-1);
    if (gate) {
      if (!o->stderr_text.empty()) {
        line(fmt::format("error: pre-build hook '{}' failed:", text::for_terminal(o->hook)));
        line(text::for_terminal(trimmed_end(o->stderr_text), true));
      } else {
        line(fmt::format("error: pre-build hook '{}' ({}) exited with code {}", path, lc::to_string(o->source),
                         code));
      }
      return fail("pre-build hook failed, aborting build");
    }
    line(fmt::format("warning: post-build hook '{}' ({}) exited with code {}", path, lc::to_string(o->source),
                     code));
    if (!o->stderr_text.empty()) line("  stderr: " + text::for_terminal(trimmed_end(o->stderr_text), true));
  }
  return {};
}

// The theme's hooks as the audit lets them run, with its messages, and the
// mixed-parser check, refusing under `strict_parsers`.
Status check_hooks(const vault::LoadedVault& v, const PublishOptions& options) {
  const std::optional<config::ThemeManifest> manifest = theme::load_theme(v.root, options.theme);
  const auto theme_dir = hooks::theme_hooks_dir(v.root, options.theme);
  const std::optional<std::string> theme_path = theme_dir ? std::optional(theme_dir->path) : std::nullopt;
  const auto plans = hooks::composition::plans_to_run(options.theme, v.root, theme_path,
                                                      manifest ? &*manifest : nullptr, options.safe_mode);
  for (const std::string& m : plans.messages) log_line(options.log, m);

  auto conflicts = hooks::composition::mixed_parser_conflicts(v.root, theme_path, v.files, options.log);
  if (!conflicts) return fail(std::move(conflicts.error()));
  if (conflicts->empty()) return {};
  log_line(options.log, hooks::composition::render_mixed_parser_warnings(*conflicts));
  if (options.strict_parsers)
    return fail(fmt::format(
        "mixed-parser configuration detected on {} page(s); `--strict-parsers` is set — refusing to build",
        conflicts->size()));
  return {};
}

// What a report holds on to: the build's own memory and the index it read.
struct Held {
  std::unique_ptr<const engine::VaultIndex> index;
  std::shared_ptr<const void> build;
};

}  // namespace

Result<BuildReport> publish(vault::LoadedVault& v, const PublishOptions& options) {
  if (Status s = theme::resolve_theme(options.theme, v.root); !s) return fail(std::move(s.error()));

  auto index = std::make_unique<const engine::VaultIndex>(engine::VaultIndex::borrowing(v));
  if (!index->slug_collisions().empty()) log_text(options.log, engine::collision_warnings(index->slug_collisions()));

  const lc::LifecycleHookSet set =
      lc::discover(v.root, lc::resolve_theme_hooks_dir(v.root, options.theme), options.verbose, options.log);
  for (const std::string& w : set.warnings) log_line(options.log, "warning: " + w);

  if (Status s = check_hooks(v, options); !s) return fail(std::move(s.error()));

  const BuildOptions build_options{.vault_root = v.root,
                                   .out_dir = options.out_dir,
                                   .theme = options.theme,
                                   .verbose = options.verbose,
                                   .public_dir = options.public_dir,
                                   .site_url = options.site_url,
                                   .brotli = options.brotli,
                                   .threads = options.threads,
                                   .log = options.log};
  // Refused slugs and output places stop the build before any hook runs.
  if (Status s = check_build_inputs(*index, build_options); !s) return fail(std::move(s.error()));

  if (!options.safe_mode)
    if (Status s = run_build_point("pre-build", set, v, options); !s) return fail(std::move(s.error()));

  auto report = build(*index, build_options);
  v.finish_cache_write();
  if (!report) return fail(std::move(report.error()));
  report->held = std::make_shared<const Held>(Held{std::move(index), std::move(report->held)});

  if (options.built)
    if (Status s = options.built(*report); !s) return fail(std::move(s.error()));
  if (!options.safe_mode)
    if (Status s = run_build_point("post-build", set, v, options); !s) return fail(std::move(s.error()));
  return report;
}

}  // namespace skav::site
