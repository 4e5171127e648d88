/*
 * Runs the hooks of two points, post-index and post-check, for a loaded vault. Both go through
 * run_reporting_point, which discovers the hooks, builds a context, lets a callback add the
 * point's own data and passes the result on as JSON.
 */
#include "vault/lifecycle.hpp"

#include <functional>

#include <fmt/format.h>

#include "config/common.hpp"
#include "hooks/lifecycle/context.hpp"
#include "hooks/lifecycle/lifecycle.hpp"

namespace skav::vault {

namespace lc = hooks::lifecycle;

namespace {

// Discovers, builds the context only when a hook will run, runs the point
// and reports each failing hook as a warning: hooks never fail the command.
Status run_reporting_point(const LoadedVault& v, std::string_view point, const std::string& theme, bool verbose,
                           const LogSink& log, const std::function<lc::ExtraEnv(config::HookContext&)>& fill,
                           const std::function<const graph::LinkGraph&()>& graph = {}) {
  const lc::LifecycleHookSet set = lc::discover_for_theme(v.root, theme, verbose, log);
  for (const std::string& w : set.warnings) log_line(log, "warning: " + w);
  // Discovery warnings are logged by now, even when this point has no hook.
  if (set.for_point(point).empty()) return {};

  config::HookContext ctx =
      lc::build_context(point, v.root, theme, config::kSkavVersion, v.files, graph ? graph() : v.graph);
  // Must come before to_json: fill changes ctx, and anything added later would be absent from the
  // text. The environment it returns reaches the hooks separately.
  lc::ExtraEnv env = fill(ctx);
  auto text = ctx.to_json();
  if (!text) return fail(std::move(text.error()));

  const auto outcomes =
      lc::run_point(set, point, *text, {v.root, ctx.theme, std::string(config::kSkavVersion), std::move(env)},
                    {.verbose = verbose, .log = log});
  lc::report_outcomes(point, outcomes, log);
  return {};
}

}  // namespace

// Without `graph` the context is built from vault.graph, so a vault loaded without its graph needs
// the function.
Status run_post_index_hooks(const LoadedVault& vault, bool verbose, const LogSink& log,
                            const std::function<const graph::LinkGraph&()>& graph) {
  return run_reporting_point(
      vault, "post-index", "", verbose, log, [](config::HookContext& ctx) { return lc::set_post_index(ctx); }, graph);
}

Status run_post_check_hooks(const LoadedVault& vault, const std::string& theme, bool verbose, const LogSink& log) {
  return run_reporting_point(vault, "post-check", theme, verbose, log, [&](config::HookContext& ctx) {
    // Computed inside the callback, so the findings cost nothing when no hook will run. They read
    // vault.graph directly, which must therefore be loaded.
    return lc::set_post_check(ctx, lc::check_findings(vault.files, vault.graph));
  });
}

}  // namespace skav::vault
