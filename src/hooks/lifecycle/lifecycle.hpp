// Lifecycle hooks: programs named after one of nine points of skav's work
// (`.skav/hooks/<point>` and a theme's `hooks/<point>`), each started with
// the vault context as one JSON line on its standard input and `SKAV_*`
// variables in its environment, given 30 seconds, and leaving one outcome.
// Hooks run in a process group of their own, with skav's secrets removed
// from the environment they inherit; each captured stream is capped; a
// skav raised by a hook at depth 8 runs no further hooks.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "hooks/audit.hpp"
#include "hooks/composition.hpp"

namespace skav::hooks::lifecycle {

inline constexpr std::array<std::string_view, 9> kPoints = {"pre-build",  "post-build",        "post-index",
                                                            "post-check", "on-save",           "pre-serve",
                                                            "on-agent",   "on-access-request", "on-acl-violation"};

bool is_point(std::string_view name);
// A point whose hooks run only until the first failure.
bool is_gate_point(std::string_view name);

using composition::HookSource;
using composition::to_string;

struct LifecycleHook {
  std::string name;  // the point
  std::string path;
  HookSource source = HookSource::Vault;
  bool executable = false;
};

struct LifecycleHookSet {
  std::vector<LifecycleHook> hooks;   // theme hooks first, each directory by name
  std::vector<std::string> warnings;  // "hook '<name>' is not executable: <path>\nhint: chmod +x <path>"

  std::vector<const LifecycleHook*> for_point(std::string_view point) const;

  // Keeps a temporary copy of the theme's hooks while the set can run them.
  std::shared_ptr<void> theme_dir_guard;
};

using skav::LogSink;

// The hook directory of the theme (hooks::theme_hooks_dir). Hold the value
// while its hooks run: a temporary copy of a built-in theme's hooks is
// removed once the last holder lets it go.
std::optional<ThemeHooksDir> resolve_theme_hooks_dir(const std::string& vault_root, std::string_view theme);

// Whether a hook file can be started: a regular, non-empty file with an
// execute bit.
bool is_runnable(const std::string& path);

// Never fails. Verbose lines ("[hooks] ...") go to `log` (base/log.hpp's
// log_line when none).
LifecycleHookSet discover(const std::string& vault_root, const std::optional<ThemeHooksDir>& theme_hooks_dir,
                          bool verbose = false, const LogSink& log = {});
// The theme's hooks (none for an empty name) and the vault's: the set holds
// the theme's hook directory for as long as it lives.
LifecycleHookSet discover_for_theme(const std::string& vault_root, const config::ResolvedTheme& theme,
                                    bool verbose = false, const LogSink& log = {});
LifecycleHookSet discover_for_theme(const std::string& vault_root, std::string_view theme, bool verbose = false,
                                    const LogSink& log = {});
void scan_hook_dir(const std::string& dir, HookSource source, std::vector<LifecycleHook>& hooks,
                   std::vector<std::string>& warnings, bool verbose, const LogSink& log = {});

std::vector<const LifecycleHook*> hooks_for_point(const LifecycleHookSet& set, std::string_view point);

struct LifecycleEnv {
  std::string vault_root;  // the hooks' working directory
  std::string theme;
  std::string version;
  std::vector<std::pair<std::string, std::string>> extra_env;
  // The hooks begin a chain of their own (hooks the web server starts for
  // its requests): skav's own depth is not counted, only extra_env's.
  bool fresh_chain = false;
};

struct LifecycleRun {
  std::string hook;
  std::string path;
  HookSource source = HookSource::Vault;
  std::string stdout_text;  // lossy UTF-8
  std::string stderr_text;
  std::optional<int> exit_code;  // none when it was killed
  std::chrono::nanoseconds duration{0};
  bool timed_out = false;
  bool stdout_truncated = false;  // more than the cap arrived; the rest was dropped
  bool stderr_truncated = false;

  bool success() const { return exit_code && *exit_code == 0; }
};

// A run, or the error of a hook that could not be started or waited for.
using LifecycleOutcome = Result<LifecycleRun>;
inline bool succeeded(const LifecycleOutcome& o) { return o && o->success(); }

struct RunOptions {
  bool verbose = false;
  // Under --safe-mode no lifecycle hook runs.
  bool safe_mode = false;
  LogSink log{};
  std::chrono::milliseconds timeout{30000};
  std::size_t output_cap = std::size_t{128} << 20;  // per captured stream
};

// The depth the hooks of this run are raised at: the larger of an
// extra_env SKAV_HOOK_DEPTH and skav's own (only the former on a fresh
// chain).
std::uint32_t raising_depth(const LifecycleEnv& env);

// Runs the point's executable hooks in order, one outcome per hook started;
// a gate point ("pre-...") stops after the first failure. Runs nothing
// under safe mode, and nothing (with a warning naming the point) when the
// depth has reached its limit.
std::vector<LifecycleOutcome> run_point(const LifecycleHookSet& set, std::string_view point, std::string_view context,
                                        const LifecycleEnv& env, const RunOptions& options = {});
// The warnings of a reporting point's failed runs, one or two lines each:
// "warning: <point> hook failed to execute: <error>", or "warning: <point>
// hook '<name>' (<source>) exited with code <code>" (-1 without one) and
// "  stderr: <text>" when it wrote any. Successful runs say nothing.
void report_outcomes(std::string_view point, const std::vector<LifecycleOutcome>& outcomes, const LogSink& log);

LifecycleOutcome run_hook(const LifecycleHook& hook, std::string_view context, const LifecycleEnv& env,
                          const RunOptions& options = {});

}  // namespace skav::hooks::lifecycle
