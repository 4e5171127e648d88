/*
 * Turns the parsed arguments of the hook commands and of `agent run` into calls on the hook
 * libraries, prints what comes back and folds it into one Status. Two of the commands inspect: one
 * lists the discovered hooks, the other probes the composed ones for what they support. The other
 * two run a lifecycle point by handing a ManualPoint to run_manual_point, which goes through
 * loading, discovery, context and execution. There report_runs turns the outcomes into the exit
 * status.
 */
#include "main/commands/hook_run.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "base/output.hpp"
#include "base/table.hpp"
#include "config/common.hpp"
#include "hooks/audit.hpp"
#include "hooks/composition.hpp"
#include "hooks/lifecycle/context.hpp"
#include "hooks/lifecycle/lifecycle.hpp"
#include "hooks/lifecycle/listing.hpp"
#include "hooks/persistent/probe.hpp"
#include "main/commands/common.hpp"
#include "main/commands/vault_front.hpp"
#include "theme/themes.hpp"

namespace skav::main {

namespace lc = hooks::lifecycle;
namespace hp = hooks::persistent;

namespace {

constexpr std::chrono::milliseconds kProbeDeadline{5000};

// Takes lines without their end and adds it here. The lambda captures nothing, so the sink may
// outlive this call.
lc::LogSink stderr_sink() {
  return [](std::string_view line) { write_stderr(std::string(line) + "\n"); };
}

void print_warnings(const lc::LifecycleHookSet& set) {
  for (const std::string& w : set.warnings) write_stderr("warning: " + w + "\n");
}

// Writes each run's output and picks the command's status: the first
// failing hook's. `label` names the point in the messages, `path_names`
// names hooks by path instead of by name.
struct RunReport {
  // Stands directly before the word `hook`, so a non-empty label brings its own trailing space:
  // "on-agent " gives `error: on-agent hook ...`, an empty one `error: hook ...`. It is a view,
  // and the text behind it must outlive the report.
  std::string_view label;
  bool path_names = false;
  // Has an effect only in a verbose run; report_runs asks for both before it adds the rejection
  // warning.
  bool verbose_rejections = false;
};

// Goes through every outcome even after a failure, so the output of later hooks is still written.
// Codes 0, 3, 1 give 3, since the first non-zero code stays; an empty list gives 0.
int report_runs(const std::vector<lc::LifecycleOutcome>& outcomes, const RunReport& how, bool verbose) {
  int chosen = 0;
  for (const lc::LifecycleOutcome& o : outcomes) {
    int code = 0;
    // Without a value there is no output and no hook name to show, so the message rests on the
    // label and the error alone.
    if (!o) {
      write_stderr(fmt::format("error: {}hook failed to execute: {}\n", how.label, o.error().one_line()));
      code = 1;
    } else {
      if (!o->stdout_text.empty()) write_stdout(o->stdout_text);
      if (!o->stderr_text.empty()) write_stderr(o->stderr_text);
      const std::string& who = how.path_names ? o->path : o->hook;
      // Tested before the exit code, so a hook that timed out reports 124, as the `timeout`
      // utility does, whatever exit_code holds.
      if (o->timed_out) {
        write_stderr(fmt::format("error: {}hook '{}' timed out\n", how.label, who));
        code = 124;
      } else if (!o->exit_code) {
        // Neither a timeout nor an exit code: a plain 1 keeps the run from counting as a success.
        code = 1;
      } else {
        code = *o->exit_code;
      }
      if (code != 0 && how.verbose_rejections && verbose)
        write_stderr(fmt::format("warning: agent action rejected by hook '{}' (exit {})\n", who, code));
    }
    if (chosen == 0) chosen = code;
  }
  return chosen;
}

std::string joined_points() {
  std::string out;
  for (std::string_view p : lc::kPoints) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

std::string joined(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (const std::string& s : v) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

}  // namespace

Status cmd_hook_list(const GlobalOptions& cli, OutputMode mode, const cmd::hook::List& args) {
  auto root = resolve_vault_root(cli.dir);
  if (!root) return fail(std::move(root.error()));
  const lc::LifecycleHookSet set = lc::discover_for_theme(*root, args.theme, cli.verbose > 0, stderr_sink());
  const lc::HookList list = lc::list_hooks(set);
  // Comes before the empty test, so JSON readers get JSON even when there are no hooks.
  if (mode == OutputMode::Json) return print_json_result(list);
  if (list.hooks.empty()) {
    write_stdout("No hooks found.\n");
    return {};
  }
  Table t({"Name", "Source", "Path", "Executable"});
  for (const lc::HookListRow& r : list.hooks) t.add_row({r.name, r.source, r.path, r.executable ? "yes" : "no"});
  write_stdout(t.render() + "\n");
  return {};
}

namespace {

// What `hook run` and `agent run` share: load the vault, discover the hooks
// (warnings printed), refuse a point without hooks, build the context with
// the point's fields and the extra JSON, run the point and report.
struct ManualPoint {
  // This view and the theme's point into the caller's arguments or at literals, which last until
  // run_manual_point returns.
  std::string_view point;
  std::string_view theme;
  std::string missing;  // the error when no hook would run
  RunReport report;
  // May be empty, and then the run gets a default ExtraEnv. When set, it can change the context it
  // is given besides returning the ExtraEnv.
  std::function<lc::ExtraEnv(config::HookContext&)> fill;
  // Must point to a vector, if only an empty one: run_manual_point dereferences it once it has
  // found a hook.
  const std::vector<std::string>* extra = nullptr;
};

// Each failure up to the merged JSON returns before run_point is reached, so no hook of the point
// has run by then.
Status run_manual_point(const GlobalOptions& cli, const ManualPoint& p) {
  auto loaded = vault::load(open_options(cli));
  if (!loaded) return fail(std::move(loaded.error()));
  const LoadedVault& v = *loaded;
  const bool verbose = cli.verbose > 0;
  const lc::LifecycleHookSet set = lc::discover_for_theme(v.root, p.theme, verbose, stderr_sink());
  print_warnings(set);
  // Comes before the extra JSON is parsed: with no hook and malformed extra text, the user hears
  // of the missing hook.
  if (set.for_point(p.point).empty()) return fail(p.missing);

  config::HookContext ctx = lc::build_context(p.point, v.root, p.theme, config::kSkavVersion, v.files, v.graph);
  // Has to precede to_merged_json, which makes the text for run_point out of ctx; a field set
  // later would not be in it.
  lc::ExtraEnv env = p.fill ? p.fill(ctx) : lc::ExtraEnv{};
  auto extra = lc::parse_extra_json(*p.extra);
  if (!extra) return fail(std::move(extra.error()));
  auto text = ctx.to_merged_json(*extra);
  if (!text) return fail(std::move(text.error()));
  const auto outcomes = lc::run_point(set, p.point, *text,
                                      {v.root, std::string(p.theme), std::string(config::kSkavVersion), std::move(env)},
                                      {.verbose = verbose, .log = stderr_sink()});
  // The hooks' output and the messages are written by now, so the error carries just the status,
  // such as 3 when the first failing hook exited with 3.
  if (const int status = report_runs(outcomes, p.report, verbose); status != 0)
    return fail(Error::reported_status(status));
  return {};
}

}  // namespace

// The name is checked before the vault is loaded, so a misspelled point fails early and the
// message lists the known ones.
Status cmd_hook_run(const GlobalOptions& cli, OutputMode /*mode*/, const cmd::hook::Run& args) {
  if (!lc::is_point(args.name))
    return fail(fmt::format("unknown hook name '{}'. Valid names: {}", args.name, joined_points()));
  return run_manual_point(cli, {.point = args.name,
                                .theme = args.theme,
                                .missing = fmt::format("no executable hook found for '{}'", args.name),
                                .report = {.label = ""},
                                .fill = {},
                                .extra = &args.extra});
}

Status cmd_agent_run(const GlobalOptions& cli, OutputMode /*mode*/, const cmd::agent::Run& args) {
  return run_manual_point(cli, {.point = "on-agent",
                                .theme = args.theme,
                                .missing = "no executable on-agent hook found",
                                .report = {.label = "on-agent ", .path_names = true, .verbose_rejections = true},
                                .fill =
                                    [&](config::HookContext& ctx) {
                                      // args is captured by reference, which holds because fill is
                                      // called before run_manual_point returns to this function.
                                      return lc::set_on_agent(ctx, {args.name, args.target_pages, args.budget});
                                    },
                                .extra = &args.extra});
}

Status cmd_hook_capabilities(const GlobalOptions& cli, OutputMode mode, const cmd::hook::Capabilities& args) {
  auto root = resolve_vault_root(cli.dir);
  if (!root) return fail(std::move(root.error()));
  std::vector<config::HookStage> stages;
  // The cast checks nothing, so the parsed stage must carry the same numbers as HookStage.
  if (args.stage) stages.push_back(static_cast<config::HookStage>(*args.stage));
  else stages = {config::HookStage::PreParse, config::HookStage::Transform, config::HookStage::PostRender};

  // The theme's hooks composed with the vault's, as a build would run them.
  const auto theme_dir = hooks::theme_hooks_dir(*root, args.theme);
  const std::optional<std::string> theme_path = theme_dir ? std::optional(theme_dir->path) : std::nullopt;
  // Probing starts the theme's hooks: the audit says first which of them
  // the theme does not declare, as the build does before it runs them.
  const auto manifest = theme::load_theme(*root, args.theme);
  // A theme that cannot be loaded does not end the command; the audit gets a null manifest
  // instead.
  const auto audit =
      hooks::composition::plans_to_run(args.theme, *root, theme_path, manifest ? &*manifest : nullptr, false);
  if (!audit.planning_error)
    for (const std::string& line : audit.messages) write_stderr(line + "\n");
  // Targets of all chosen stages are gathered before probe_hooks is called: if the last stage
  // cannot be composed, none of them has been probed.
  std::vector<hp::ProbeTarget> targets;
  for (config::HookStage s : stages) {
    auto plan = hooks::composition::plan_stage(*root, theme_path, s);
    if (!plan)
      return fail(plan.error().to_error().context(fmt::format("failed to compose {} hooks", config::to_string(s))));
    for (const auto& h : plan->hooks) targets.push_back({h.id, s, h.path, h.manifest_path});
  }
  const std::vector<hp::ProbeReport> rows = hp::probe_hooks(targets, std::nullopt, kProbeDeadline);
  // Kept for the end, so that both modes print their rows before the command fails. With no rows
  // any_of gives false and the command succeeds.
  const bool any_failed =
      std::any_of(rows.begin(), rows.end(), [](const hp::ProbeReport& r) { return r.outcome.failed(); });

  if (mode == OutputMode::Json) {
    if (Status s = print_json_result(rows); !s) return s;
  } else if (rows.empty()) {
    write_stdout("No hooks configured.\n");
  } else {
    Table t({"HOOK", "STAGE", "STATUS", "VERSION", "AST", "STAGES", "READY"});
    bool any_not_ok = false;
    for (const hp::ProbeReport& r : rows) {
      // Null when the probe gave no result; the columns from VERSION on then show `-`.
      const hp::ProbeResult* res = r.outcome.result();
      if (!std::holds_alternative<hp::outcome::Ok>(r.outcome)) any_not_ok = true;
      t.add_row({r.extension_id, r.stage, std::string(r.outcome.table_status()), res ? res->version : "-",
                 res ? res->skav_ast : "-", res ? joined(res->stages, ",") : "-",
                 res ? (res->ready ? "yes" : "no") : "-"});
    }
    write_stdout(t.render() + "\n");
    // The table is on standard output and the summaries go to standard error; the empty line parts
    // them on a terminal.
    if (any_not_ok) {
      write_stdout("\n");
      for (const hp::ProbeReport& r : rows)
        if (!std::holds_alternative<hp::outcome::Ok>(r.outcome)) write_stderr(r.summary_line() + "\n");
    }
  }
  if (any_failed) return fail(Error::reported(ErrorKind::Failure));
  return {};
}

}  // namespace skav::main
