/*
 * Finds the hook programs in a theme's directory and in the vault's, and runs the ones named after
 * a lifecycle point as child processes. Discovery gathers both directories into one
 * LifecycleHookSet, theme entries first, and keeps files that cannot be executed so that they can
 * be listed and warned about. run_point picks the executable hooks of a point, applies safe mode
 * and the depth limit, and hands each hook to run_hook, which builds the environment, feeds the
 * context and turns the result into an outcome. report_outcomes turns failed outcomes into
 * warnings. The set must outlive a run, since the matched hooks are pointers into it and it holds
 * the guard of the theme's directory.
 */
#include "hooks/lifecycle/lifecycle.hpp"

#include <algorithm>
#include <cerrno>
#include <thread>

#include <dirent.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/fs/fs.hpp"
#include "base/log.hpp"
#include "base/proc/proc.hpp"
#include "base/text/utf8.hpp"
#include "hooks/audit.hpp"
#include "hooks/composition.hpp"
#include "hooks/env.hpp"

namespace skav::hooks::lifecycle {

using Clock = std::chrono::steady_clock;

namespace {

// Twenty retries 10 ms apart make 21 attempts and about 200 ms of waiting before the busy error is
// given back.
constexpr int kBusyRetries = 20;
constexpr std::chrono::milliseconds kBusyPause{10};
// After a hook has ended, how long a program it left in the background may
// keep its output pipes open before skav stops reading them.
constexpr std::chrono::milliseconds kPipeGrace{1000};

void emit(const LogSink& log, std::string_view line) { log_line(log, line); }

// Only the end is cut, so output of several lines keeps its inner line breaks when it is logged.
std::string trim_end(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t' ||
                        s.back() == '\f' || s.back() == '\v'))
    s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

bool is_point(std::string_view name) { return std::find(kPoints.begin(), kPoints.end(), name) != kPoints.end(); }

// The prefix alone decides, so pre-build and pre-serve are the gates in kPoints, and a new point
// named "pre-..." becomes one without further change.
bool is_gate_point(std::string_view name) { return name.starts_with("pre-"); }

// The pointers refer to elements of `hooks`: they dangle once the set is destroyed or its vector
// grows. Order is kept, so a theme's hook comes before the vault's for the same point.
std::vector<const LifecycleHook*> LifecycleHookSet::for_point(std::string_view point) const {
  std::vector<const LifecycleHook*> out;
  for (const LifecycleHook& h : hooks)
    if (h.name == point && h.executable) out.push_back(&h);
  return out;
}

std::vector<const LifecycleHook*> hooks_for_point(const LifecycleHookSet& set, std::string_view point) {
  return set.for_point(point);
}

std::optional<ThemeHooksDir> resolve_theme_hooks_dir(const std::string& vault_root, std::string_view theme) {
  return hooks::theme_hooks_dir(vault_root, theme);
}

bool is_runnable(const std::string& path) {
  return composition::runnability(path) == composition::ExecutableStatus::Executable;
}

// Appends to `hooks` and `warnings`, leaving what an earlier scan put there. A missing or
// unreadable directory adds nothing and shows only in the verbose log, because having no hooks is
// a normal state.
void scan_hook_dir(const std::string& dir, HookSource source, std::vector<LifecycleHook>& hooks,
                   std::vector<std::string>& warnings, bool verbose, const LogSink& log) {
  if (!fs::is_dir(dir)) {
    if (verbose) emit(log, fmt::format("[hooks] directory does not exist: {}", dir));
    return;
  }
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (verbose)
      emit(log, fmt::format("[hooks] cannot read directory {}: {}", dir, Error::from_errno(errno).message()));
    return;
  }
  // Marks where this directory's entries begin, so that the sort at the end does not mix them with
  // those of the directory scanned before.
  const std::size_t first = hooks.size();
  while (const dirent* e = ::readdir(d)) {
    const std::string file(e->d_name);
    if (file == "." || file == "..") continue;
    const std::string path = dir + "/" + file;
    if (!fs::is_regular_file(path) || !text::is_valid_utf8(file)) continue;
    // The whole file name must equal a point: "pre-build" is taken, "pre-build.sh" is skipped.
    if (!is_point(file)) {
      if (verbose) emit(log, fmt::format("[hooks] skipping '{}': not a recognised hook name", file));
      continue;
    }
    const bool runnable = is_runnable(path);
    if (runnable) {
      if (verbose) emit(log, fmt::format("[hooks] found '{}' (source: {}, path: {})", file, to_string(source), path));
    } else {
      if (verbose)
        emit(log, fmt::format("[hooks] found '{}' ({}) but not executable — skipping", file, to_string(source)));
      // Collected whether or not the scan is verbose, so the caller can show it.
      warnings.push_back(fmt::format("hook '{}' is not executable: {}\nhint: chmod +x {}", file, path, path));
    }
    // A hook that is not executable is still recorded; for_point leaves it out of runs, while the
    // listing shows it.
    hooks.push_back({file, path, source, runnable});
  }
  ::closedir(d);
  // readdir gives entries in no fixed order, so sorting by name makes listings and logs
  // repeatable.
  std::stable_sort(hooks.begin() + static_cast<std::ptrdiff_t>(first), hooks.end(),
                   [](const LifecycleHook& a, const LifecycleHook& b) { return a.name < b.name; });
}

// Scans the theme before the vault, and that order carries through for_point to the order in which
// hooks run. A directory holds at most one file per point name, so a point has at most two hooks
// here.
LifecycleHookSet discover(const std::string& vault_root, const std::optional<ThemeHooksDir>& theme_hooks_dir,
                          bool verbose, const LogSink& log) {
  LifecycleHookSet set;
  if (theme_hooks_dir) {
    // The set takes its own share of the guard, so paths into a temporary copy stay usable after
    // the caller's ThemeHooksDir is gone.
    set.theme_dir_guard = theme_hooks_dir->guard;
    if (verbose) emit(log, fmt::format("[hooks] checking theme hooks dir: {}", theme_hooks_dir->path));
    scan_hook_dir(theme_hooks_dir->path, HookSource::Theme, set.hooks, set.warnings, verbose, log);
  } else if (verbose) {
    emit(log, "[hooks] no theme hooks dir configured");
  }
  const std::string vault_dir = vault_root + "/.skav/hooks";
  if (verbose) emit(log, fmt::format("[hooks] checking vault hooks dir: {}", vault_dir));
  scan_hook_dir(vault_dir, HookSource::Vault, set.hooks, set.warnings, verbose, log);
  if (verbose) {
    const auto executable = static_cast<std::size_t>(
        std::count_if(set.hooks.begin(), set.hooks.end(), [](const LifecycleHook& h) { return h.executable; }));
    emit(log, fmt::format("[hooks] discovery complete: {} hook(s) found, {} executable, {} skipped (not executable)",
                          set.hooks.size(), executable, set.hooks.size() - executable));
  }
  return set;
}

LifecycleHookSet discover_for_theme(const std::string& vault_root, const config::ResolvedTheme& theme, bool verbose,
                                    const LogSink& log) {
  return discover(vault_root, hooks::theme_hooks_dir(vault_root, theme), verbose, log);
}

LifecycleHookSet discover_for_theme(const std::string& vault_root, std::string_view theme, bool verbose,
                                    const LogSink& log) {
  // The resolved directory is a temporary that ends with this statement; by then the returned set
  // holds the guard. An empty name skips the lookup and leaves only the vault's hooks.
  return discover(vault_root, theme.empty() ? std::nullopt : resolve_theme_hooks_dir(vault_root, theme), verbose, log);
}

// With an inherited depth of 2, an extra_env value of "0" still gives 2 and "5" gives 5; on a
// fresh chain the same "0" gives 0.
std::uint32_t raising_depth(const LifecycleEnv& env) {
  std::uint32_t depth = env.fresh_chain ? 0 : inherited_depth();
  // A caller's own depth counts only when it is deeper: a server event
  // passing "0" must not reset the count of a skav raised by a hook.
  for (const auto& [name, value] : env.extra_env)
    if (name == kDepthVariable) {
      // A value that does not parse leaves the depth as it was. The search ends at the first entry
      // with this name either way.
      if (auto d = parse_depth(value)) depth = std::max(depth, *d);
      break;
    }
  return depth;
}

// An empty result can mean that no hook matched, that safe mode is on or that the depth limit was
// reached; only the log tells them apart.
std::vector<LifecycleOutcome> run_point(const LifecycleHookSet& set, std::string_view point, std::string_view context,
                                        const LifecycleEnv& env, const RunOptions& options) {
  std::vector<LifecycleOutcome> outcomes;
  const std::vector<const LifecycleHook*> matched = set.for_point(point);
  if (options.verbose)
    emit(options.log, fmt::format("[hooks] running lifecycle point '{}': {} hook(s) matched", point, matched.size()));
  // Tested before the depth, so the depth warning appears only when a hook would otherwise have
  // run.
  if (matched.empty()) return outcomes;
  if (options.safe_mode) {
    if (options.verbose) emit(options.log, fmt::format("[hooks] safe mode: lifecycle point '{}' not run", point));
    return outcomes;
  }
  // The hooks of a skav at depth 7 still run and are passed depth 8; a skav started by one of them
  // stops here.
  if (const std::uint32_t depth = raising_depth(env); depth >= kMaxHookDepth) {
    emit(options.log, fmt::format("warning: lifecycle point '{}' not run: hook depth {} reached the limit of {} "
                                  "(a hook that runs skav again?)",
                                  point, depth, kMaxHookDepth));
    return outcomes;
  }
  for (const LifecycleHook* h : matched) {
    outcomes.push_back(run_hook(*h, context, env, options));
    // A hook that could not be started, a timeout and a nonzero exit code all count as failure.
    // The failed outcome is already stored, so a gate's caller finds it last in the list. At other
    // points the remaining hooks still run.
    if (is_gate_point(point) && !succeeded(outcomes.back())) break;
  }
  return outcomes;
}

void report_outcomes(std::string_view point, const std::vector<LifecycleOutcome>& outcomes, const LogSink& log) {
  for (const LifecycleOutcome& o : outcomes) {
    // An error outcome has no LifecycleRun to read, so it must be handled before the fields below
    // are touched.
    if (!o) {
      emit(log, fmt::format("warning: {} hook failed to execute: {}", point, o.error().one_line()));
      continue;
    }
    if (o->success()) continue;
    emit(log, fmt::format("warning: {} hook '{}' ({}) exited with code {}", point, o->hook, to_string(o->source),
                          o->exit_code.value_or(-1)));
    if (!o->stderr_text.empty()) emit(log, "  stderr: " + trim_end(o->stderr_text));
  }
}

// Gives an error only when the program could not be run. A nonzero exit code or a timeout comes
// back as a LifecycleRun, so callers should test with succeeded() and not merely for a value.
LifecycleOutcome run_hook(const LifecycleHook& hook, std::string_view context, const LifecycleEnv& env,
                          const RunOptions& options) {
  if (options.verbose)
    emit(options.log,
         fmt::format("[hooks] executing '{}' (source: {}, path: {})", hook.name, to_string(hook.source), hook.path));
  // Taken before the first attempt, so the duration includes pauses spent on a busy file.
  const auto start = Clock::now();
  const std::uint32_t depth = raising_depth(env);
  // Stays at the largest value, since adding one would wrap to 0 and restart the count that ends
  // endless recursion.
  const std::uint32_t passed = depth == 0xFFFFFFFFu ? depth : depth + 1;

  proc::Command cmd(hook.path);
  cmd.cwd(env.vault_root);
  drop_secrets(cmd);
  cmd.env("SKAV_HOOK", hook.name);
  cmd.env("SKAV_VAULT_ROOT", env.vault_root);
  cmd.env("SKAV_THEME", env.theme);
  cmd.env("SKAV_VERSION", env.version);
  cmd.env(std::string(kDepthVariable), std::to_string(passed));
  for (const auto& [name, value] : env.extra_env) {
    // The caller's depth is already part of `passed`, and setting it again could lower the count.
    // Secret names are refused here because drop_secrets has already run and would not catch one
    // added now.
    if (name == kDepthVariable || is_secret_variable(name)) continue;
    cmd.env(name, value);
  }
  cmd.stdin_data(std::string(context));
  cmd.timeout(options.timeout);  // also a process group of its own
  cmd.process_group(true);
  cmd.output_limit(options.output_cap);
  cmd.pipe_grace(kPipeGrace);

  // A hook file that was just written may still be open for writing.
  proc::ProcResult<proc::Output> out = cmd.run();
  // Only ETXTBSY is retried; other errors are returned at once. It is reported before the program
  // starts, so another attempt cannot run the hook's work twice.
  for (int i = 0; i < kBusyRetries && !out && out.error().os_error == ETXTBSY; ++i) {
    std::this_thread::sleep_for(kBusyPause);
    out = cmd.run();
  }
  if (!out) return fail(out.error().error());

  LifecycleRun run;
  run.hook = hook.name;
  run.path = hook.path;
  run.source = hook.source;
  run.timed_out = out->timed_out;
  // After a timeout exit_code stays empty, which makes success() false whatever the status holds.
  if (!out->timed_out) run.exit_code = out->status.code;
  run.stdout_text = text::decode_lossy(out->out);
  run.stderr_text = text::decode_lossy(out->err);
  run.stdout_truncated = out->out_truncated;
  run.stderr_truncated = out->err_truncated;
  run.duration = Clock::now() - start;

  // Bytes to whole MiB for the messages: the default cap of 134217728 shows as 128.
  const std::size_t cap_mib = options.output_cap >> 20;
  if (run.stdout_truncated)
    emit(options.log, fmt::format("warning: hook '{}' wrote more than {} MiB to standard output; the rest was dropped "
                                  "(source: {}, path: {})",
                                  hook.name, cap_mib, to_string(hook.source), hook.path));
  if (run.stderr_truncated)
    emit(options.log, fmt::format("warning: hook '{}' wrote more than {} MiB to standard error; the rest was dropped "
                                  "(source: {}, path: {})",
                                  hook.name, cap_mib, to_string(hook.source), hook.path));
  if (run.timed_out)
    emit(options.log, fmt::format("warning: hook '{}' exceeded {}s timeout and was killed (source: {}, path: {})",
                                  hook.name, options.timeout.count() / 1000, to_string(hook.source), hook.path));
  if (options.verbose) {
    const double ms = std::chrono::duration<double, std::milli>(run.duration).count();
    // A timeout is named first, then a real exit code; "-1" stands for a run that ended without
    // either.
    emit(options.log, fmt::format("[hooks] '{}' finished: exit_code={}, duration={:.1f}ms", hook.name,
                                  run.timed_out   ? std::string("timeout")
                                  : run.exit_code ? std::to_string(*run.exit_code)
                                                  : std::string("-1"),
                                  ms));
    if (!run.stdout_text.empty())
      emit(options.log, fmt::format("[hooks] '{}' stdout: {}", hook.name, trim_end(run.stdout_text)));
    if (!run.stderr_text.empty())
      emit(options.log, fmt::format("[hooks] '{}' stderr: {}", hook.name, trim_end(run.stderr_text)));
  }
  return run;
}

}  // namespace skav::hooks::lifecycle
