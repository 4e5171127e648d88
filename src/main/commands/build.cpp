// The `build` front: loads the vault, checks the theme, reports the hook
// audit and safe mode, runs the mixed-parser check and the pre-build hooks,
// hands the site build its options and runs the post-build hooks. The site
// itself is the site module's work.
#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/output.hpp"
#include "base/text/text.hpp"
#include "config/common.hpp"
#include "engine/vault_index.hpp"
#include "hooks/audit.hpp"
#include "hooks/lifecycle/context.hpp"
#include "hooks/lifecycle/lifecycle.hpp"
#include "main/commands/commands.hpp"
#include "main/commands/common.hpp"
#include "main/commands/hook_plan.hpp"
#include "main/commands/vault_front.hpp"
#include "site/build.hpp"
#include "theme/themes.hpp"

namespace skav::main {

namespace {

namespace lc = hooks::lifecycle;

void stderr_line(std::string_view line) { write_stderr(std::string(line) + "\n"); }

std::string trimmed_end(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Runs `pre-build` or `post-build`: nothing (no context built) without a
// hook for the point. A failing pre-build hook is the error; post-build
// failures are warnings.
Status run_build_point(std::string_view point, const lc::LifecycleHookSet& set, LoadedVault& v,
                       const cmd::Build& args, bool verbose) {
  if (lc::hooks_for_point(set, point).empty()) return {};
  // A hook may read the vault's cache files: they are in place first.
  v.finish_cache_write();
  config::HookContext ctx = lc::build_context(point, v.root, args.theme, config::kSkavVersion, v.files, v.graph);
  lc::ExtraEnv env = point == "pre-build" ? lc::set_pre_build(ctx, args.out_dir) : lc::set_post_build(ctx, args.out_dir);
  auto text = ctx.to_json();
  if (!text) return fail(std::move(text.error()));
  const auto outcomes = lc::run_point(set, point, *text,
                                      {v.root, args.theme, std::string(config::kSkavVersion), std::move(env)},
                                      {.verbose = verbose, .log = stderr_line});
  const bool gate = point == "pre-build";
  for (const lc::LifecycleOutcome& o : outcomes) {
    if (!o) {
      if (gate) return fail(fmt::format("pre-build hook failed to execute: {}", lc::error_text(o.error())));
      stderr_line(fmt::format("warning: post-build hook failed to execute: {}", lc::error_text(o.error())));
      continue;
    }
    if (o->success() && !o->timed_out) continue;
    const std::string path = text::for_terminal(o->path);
    const int code = o->exit_code.value_or(-1);
    if (gate) {
      if (!o->stderr_text.empty()) {
        stderr_line(fmt::format("error: pre-build hook '{}' failed:", text::for_terminal(o->hook)));
        stderr_line(text::for_terminal(trimmed_end(o->stderr_text), true));
      } else {
        stderr_line(fmt::format("error: pre-build hook '{}' ({}) exited with code {}", path, lc::to_string(o->source),
                                code));
      }
      return fail("pre-build hook failed, aborting build");
    }
    stderr_line(fmt::format("warning: post-build hook '{}' ({}) exited with code {}", path, lc::to_string(o->source),
                            code));
    if (!o->stderr_text.empty())
      stderr_line("  stderr: " + text::for_terminal(trimmed_end(o->stderr_text), true));
  }
  return {};
}

}  // namespace

Status cmd_build(const GlobalOptions& cli, OutputMode mode, const cmd::Build& args) {
  // A snapshot's records with today's page files would give a site that
  // never existed.
  if (cli.at) return fail(ErrorKind::Usage, "`build` writes the vault as it is now; --at is not supported here");
  // The site needs none of the vault's cache files on disk: they are
  // written beside the build.
  vault::OpenOptions open = open_options(cli, args.scan);
  open.defer_cache_write = true;
  auto loaded = vault::load(open);
  if (!loaded) return fail(std::move(loaded.error()));
  LoadedVault& v = *loaded;
  if (Status s = theme::resolve_theme(args.theme, v.root); !s) return s;

  auto kept_index = std::make_unique<const engine::VaultIndex>(engine::VaultIndex::borrowing(v));
  const engine::VaultIndex& index = *kept_index;
  if (!index.slug_collisions().empty()) write_stderr(engine::collision_warnings(index.slug_collisions()));
  const bool verbose = cli.verbose > 0;

  const lc::LifecycleHookSet set = lc::discover(v.root, lc::resolve_theme_hooks_dir(v.root, args.theme), verbose,
                                                stderr_line);
  for (const std::string& w : set.warnings) stderr_line("warning: " + w);

  const std::optional<config::ThemeManifest> manifest = theme::load_theme(v.root, args.theme);
  const auto theme_dir = hooks::theme_hooks_dir(v.root, args.theme);
  const std::optional<std::string> theme_path = theme_dir ? std::optional(theme_dir->path) : std::nullopt;
  const auto plans = hooks::composition::plans_to_run(args.theme, v.root, theme_path,
                                                      manifest ? &*manifest : nullptr, args.safe_mode);
  for (const std::string& m : plans.messages) stderr_line(m);

  auto conflicts = check_mixed_parsers(v.root, args.theme, theme_path, v.files);
  if (!conflicts) return fail(std::move(conflicts.error()));
  if (!conflicts->empty()) {
    stderr_line(hooks::composition::render_mixed_parser_warnings(*conflicts));
    if (args.strict_parsers)
      return fail(fmt::format(
          "mixed-parser configuration detected on {} page(s); `--strict-parsers` is set — refusing to build",
          conflicts->size()));
  }

  const char* no_brotli = std::getenv("SKAV_NO_BROTLI");
  const site::BuildOptions options{.vault_root = v.root,
                                   .out_dir = args.out_dir,
                                   .theme = args.theme,
                                   .verbose = verbose,
                                   .public_dir = args.public_,
                                   .site_url = args.site_url,
                                   .brotli = !(no_brotli && std::string_view(no_brotli) == "1"),
                                   .threads = 0,
                                   .log = stderr_line,
                                   .keep_to_exit = [](std::shared_ptr<const void> kept) { left_to_exit(std::move(kept)); }};
  // Refused slugs and output places stop the command before any hook runs.
  if (Status s = site::check_build_inputs(index, options); !s) return s;

  if (!args.safe_mode)
    if (Status s = run_build_point("pre-build", set, v, args, verbose); !s) return s;

  auto report = site::build(index, options);
  v.finish_cache_write();
  if (!report) return fail(std::move(report.error()));

  if (mode == OutputMode::Json) {
    if (Status s = print_json_result(site::summary_of(*report)); !s) return s;
  }
  Status done = args.safe_mode ? Status{} : run_build_point("post-build", set, v, args, verbose);
  // The process ends right after: the index and the load are left to it
  // too, rather than freed record by record, which at 10,000 pages costs
  // tens of milliseconds after the site is written.
  left_to_exit(std::move(kept_index));
  kept_to_exit(std::move(*loaded));
  return done;
}

}  // namespace skav::main
