/*
 * Turns the hook files of a theme and a vault into one run order per stage. Discovery loads each
 * candidate file with its manifest; plan_stage then drops shadowed theme hooks, sets aside those
 * that cannot run, and sorts the rest topologically by their before and after references. The
 * graph names hooks by their position in one vector, so that vector must stay unchanged from the
 * building of the graph until the order is known. Failures travel as CompositionError values, and
 * the first one ends the planning.
 */
#include "hooks/composition.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/proc/proc.hpp"

#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "base/text/text.hpp"
#include "base/text/utf8.hpp"

namespace skav::hooks::composition {

std::string_view to_string(HookSource s) { return s == HookSource::Theme ? "theme" : "vault"; }
std::string_view to_string(OrderDirection d) { return d == OrderDirection::Before ? "before" : "after"; }

// stat follows symbolic links, so the target is judged. Size is tested before type and execute
// bit: a zero-length file counts as Empty even when it is also not executable.
ExecutableStatus runnability(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ExecutableStatus::NotExecutable;
  if (st.st_size == 0) return ExecutableStatus::Empty;
  return S_ISREG(st.st_mode) && proc::is_executable(path) ? ExecutableStatus::Executable
                                                          : ExecutableStatus::NotExecutable;
}

// Names and manifest texts come from files anyone may have written; they
// reach terminals with their control characters shown by stand-ins.
std::string CompositionError::display() const {
  auto shown = [](std::string_view s) { return text::for_terminal(s); };
  switch (kind) {
    case Kind::ManifestParse:
      return fmt::format("failed to parse hook manifest {}: {}", shown(manifest), text::for_terminal(error, true));
    case Kind::MissingRequiredRef:
      return fmt::format("hook '{}' ({}) declares {} = [{}] but no such hook exists", shown(hook_id),
                         config::to_string(stage), to_string(direction), shown(ref_id));
    case Kind::Cycle: {
      std::vector<std::string> ids;
      for (const std::string& id : cycle) ids.push_back(shown(id));
      return fmt::format("cycle in {} hook ordering: {}", config::to_string(stage), fmt::join(ids, " \u2192 "));
    }
  }
  // Reached only if kind holds a value outside the enumeration, since each case above returns.
  return {};
}

std::string hook_id_from_file_name(std::string_view file_name) { return config::derive_extension_id(file_name); }

// A manifest that cannot be read fails the load whatever runnability said, so even a hook without
// an execute bit can stop its stage. Both string parameters are moved into the record only after
// their last use as input.
Composed<PlannedHook> load_planned_hook(std::string path, std::string file_name, HookStage stage, HookSource source) {
  PlannedHook h;
  h.executable = runnability(path);
  auto found = config::read_composition_manifest(path);
  if (!found) {
    CompositionError e;
    e.kind = CompositionError::Kind::ManifestParse;
    e.manifest = std::move(found.error().manifest);
    e.error = std::move(found.error().error);
    return tl::unexpected(std::move(e));
  }
  config::PlannedManifestValues v = config::plan_manifest_values(file_name, *found);
  h.file_name = std::move(file_name);
  h.id = std::move(v.identifier);
  h.path = std::move(path);
  h.before = std::move(v.before);
  h.after = std::move(v.after);
  h.preserves = std::move(v.preserves);
  h.manifest_path = std::move(v.manifest_path);
  h.ast_version = std::move(v.ast_version);
  h.ecosystem = std::move(v.ecosystem);
  h.source = source;
  h.optional = v.optional;
  h.stage = stage;
  h.ast_type = v.ast_type;
  return h;
}

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
  // The length test must come first: with a shorter s the unsigned subtraction would wrap and
  // substr would throw.
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

// The first hook that fails to load ends discovery, and the hooks already gathered are discarded.
Composed<std::vector<PlannedHook>> discover_stage_hooks(const std::string& root, HookStage stage, HookSource source) {
  std::vector<PlannedHook> out;
  const std::string stage_name(config::to_string(stage));
  const std::string dir = root + "/" + stage_name + ".d";
  // An unlistable directory yields nothing, as a missing one does.
  if (auto entries = fs::list_dir(dir)) {
    std::vector<std::string> names;
    names.reserve(entries->size());
    for (fs::DirEntry& e : *entries) names.push_back(std::move(e.name));
    // Sorting by bytes makes the result, and which of several broken manifests is reported,
    // independent of the order in which the directory lists its entries.
    std::sort(names.begin(), names.end());
    for (std::string& name : names) {
      // Built before the checks because name is moved from in the load below.
      std::string path = dir + "/" + name;
      if (!text::is_valid_utf8(name) || ends_with(name, ".toml") || name.front() == '.') continue;
      if (!fs::is_regular_file(path)) continue;
      auto h = load_planned_hook(std::move(path), std::move(name), stage, source);
      if (!h) return tl::unexpected(std::move(h.error()));
      out.push_back(std::move(*h));
    }
  }
  // This hook's file name is the stage name itself, for example "transform", and that name is what
  // shadowing and sorting later compare.
  std::string single = root + "/" + stage_name;
  if (fs::is_regular_file(single)) {
    auto h = load_planned_hook(std::move(single), stage_name, stage, source);
    if (!h) return tl::unexpected(std::move(h.error()));
    out.push_back(std::move(*h));
  }
  return out;
}

namespace {

// A cycle among the positions whose in-degree stayed above 0: a depth-first
// search along the edges, on an explicit stack, until an edge reaches a
// position on the current path.
std::vector<std::size_t> find_cycle(const std::vector<std::set<std::size_t>>& succ,
                                    const std::vector<std::size_t>& indegree) {
  const std::size_t n = succ.size();
  std::vector<char> state(n, 0);  // 0 unseen, 1 on the path, 2 done
  for (std::size_t start = 0; start < n; ++start) {
    // A position with in-degree 0 was already placed in the order. The successors of an unplaced
    // position are unplaced too, so a search started here stays among the leftovers. A start that
    // merely lies behind a cycle finds nothing and is marked done.
    if (indegree[start] == 0 || state[start] != 0) continue;
    std::vector<std::pair<std::size_t, std::set<std::size_t>::const_iterator>> stack;
    stack.emplace_back(start, succ[start].begin());
    state[start] = 1;
    while (!stack.empty()) {
      auto& [node, it] = stack.back();
      if (it == succ[node].end()) {
        state[node] = 2;
        stack.pop_back();
        continue;
      }
      // The successor is copied and the iterator advanced before anything is pushed: emplace_back
      // may reallocate the stack, after which node and it would dangle.
      std::size_t next = *it++;
      // State 1 means next is still on the stack, so the path from it to the top closes a cycle.
      // With 0, 1, 2 on the stack and an edge from 2 to 1, the result is 1, 2, 1.
      if (state[next] == 1) {
        std::vector<std::size_t> cycle;
        std::size_t k = 0;
        while (stack[k].first != next) ++k;
        for (; k < stack.size(); ++k) cycle.push_back(stack[k].first);
        cycle.push_back(next);
        return cycle;
      }
      if (state[next] == 0) {
        state[next] = 1;
        stack.emplace_back(next, succ[next].begin());
      }
    }
  }
  return {};
}

}  // namespace

Composed<StagePlan> plan_stage(const std::string& vault_root, const std::optional<std::string>& theme_hooks_dir,
                               HookStage stage) {
  StagePlan plan;
  plan.stage = stage;
  std::vector<PlannedHook> theme;
  if (theme_hooks_dir) {
    auto t = discover_stage_hooks(*theme_hooks_dir, stage, HookSource::Theme);
    if (!t) return tl::unexpected(std::move(t.error()));
    theme = std::move(*t);
  }
  auto vault = discover_stage_hooks(vault_root + "/.skav/hooks", stage, HookSource::Vault);
  if (!vault) return tl::unexpected(std::move(vault.error()));

  // Shadowing goes by file name, not id, and happens before the split by runnability: a vault file
  // that cannot run still hides the theme hook of the same name.
  std::set<std::string, std::less<>> vault_names;
  for (const PlannedHook& h : *vault) vault_names.insert(h.file_name);
  std::vector<PlannedHook> merged;
  for (PlannedHook& h : theme) {
    (vault_names.count(h.file_name) ? plan.shadowed : merged).push_back(std::move(h));
  }
  for (PlannedHook& h : *vault) merged.push_back(std::move(h));
  // After shadowing, equal file names can only come from one root: an entry of the ".d" directory
  // named like the stage, and the single stage file. The stable sort keeps them in discovery
  // order, directory entry first.
  std::stable_sort(merged.begin(), merged.end(),
                   [](const PlannedHook& a, const PlannedHook& b) { return a.file_name < b.file_name; });

  std::vector<PlannedHook> runnable;
  for (PlannedHook& h : merged) {
    (h.executable == ExecutableStatus::Executable ? runnable : plan.not_runnable).push_back(std::move(h));
  }

  // Only runnable hooks enter the graph, so a reference to an empty or non-executable hook counts
  // as a reference to a missing one.
  const std::size_t n = runnable.size();
  // Ids need not be unique, and a reference applies to each hook that carries the id. The keys are
  // views into runnable, which is why its elements may not move yet.
  std::map<std::string_view, std::vector<std::size_t>> by_id;
  for (std::size_t i = 0; i < n; ++i) by_id[runnable[i].id].push_back(i);
  std::vector<std::set<std::size_t>> succ(n);
  std::vector<std::size_t> indegree(n, 0);
  auto edge = [&](std::size_t from, std::size_t to) {
    // Duplicate edges must not be counted. If a says before b and b says after a, the same edge
    // arrives twice; counting it twice would give b an in-degree of 2 with only one decrement to
    // come, and a false cycle would be reported.
    if (succ[from].insert(to).second) ++indegree[to];
  };
  for (std::size_t i = 0; i < n; ++i) {
    const PlannedHook& h = runnable[i];
    for (OrderDirection dir : {OrderDirection::Before, OrderDirection::After}) {
      for (const std::string& r : dir == OrderDirection::Before ? h.before : h.after) {
        auto found = by_id.find(r);
        if (found == by_id.end()) {
          // The flag belongs to the hook that makes the reference, not to the one it names.
          if (h.optional) {
            plan.warnings.push_back(fmt::format(
                "hook '{}' ({}) declares {} = [{}] but no such hook is present (optional; constraint dropped)", h.id,
                config::to_string(stage), to_string(dir), r));
            continue;
          }
          CompositionError e;
          e.kind = CompositionError::Kind::MissingRequiredRef;
          e.hook_id = h.id;
          e.ref_id = r;
          e.referring_manifest = h.manifest_path;
          e.direction = dir;
          e.stage = stage;
          return tl::unexpected(std::move(e));
        }
        for (std::size_t j : found->second) {
          // A hook that names its own id is skipped, as an edge to itself would be a cycle of one.
          // Other hooks sharing that id still get their edge.
          if (j == i) continue;
          if (dir == OrderDirection::Before) {
            edge(i, j);
          } else {
            edge(j, i);
          }
        }
      }
    }
  }

  std::vector<std::size_t> remaining = indegree;
  // Ordered by file name, then position, so the choice among ready hooks is deterministic. With
  // 10-a, 20-b and 30-c, where 10-a must come after c, the set starts as 20-b and 30-c; 10-a joins
  // once 30-c is placed, giving 20-b, 30-c, 10-a.
  std::set<std::pair<std::string_view, std::size_t>> ready;
  for (std::size_t i = 0; i < n; ++i) {
    if (remaining[i] == 0) ready.emplace(runnable[i].file_name, i);
  }
  std::vector<std::size_t> order;
  order.reserve(n);
  while (!ready.empty()) {
    std::size_t i = ready.begin()->second;
    ready.erase(ready.begin());
    order.push_back(i);
    for (std::size_t j : succ[i]) {
      if (--remaining[j] == 0) ready.emplace(runnable[j].file_name, j);
    }
  }
  // Hooks on a cycle, and those behind one, never reach 0 and are missing from the order.
  if (order.size() != n) {
    CompositionError e;
    e.kind = CompositionError::Kind::Cycle;
    e.stage = stage;
    // Takes the decremented counts, not the original in-degrees, because only they tell placed
    // hooks from stuck ones. The two lists are filled in step, so files[k] belongs to cycle[k].
    for (std::size_t i : find_cycle(succ, remaining)) {
      e.cycle.push_back(runnable[i].id);
      e.files.push_back(runnable[i].manifest_path ? *runnable[i].manifest_path : runnable[i].path);
    }
    return tl::unexpected(std::move(e));
  }
  plan.hooks.reserve(n);
  // Moving empties the strings that by_id views, so no lookup may follow.
  for (std::size_t i : order) plan.hooks.push_back(std::move(runnable[i]));
  return plan;
}

Composed<std::vector<StagePlan>> plan_all_stages(const std::string& vault_root,
                                                 const std::optional<std::string>& theme_hooks_dir) {
  std::vector<StagePlan> plans;
  for (HookStage s : kStages) {
    auto p = plan_stage(vault_root, theme_hooks_dir, s);
    // One failing stage discards the plans already made.
    if (!p) return tl::unexpected(std::move(p.error()));
    plans.push_back(std::move(*p));
  }
  return plans;
}

}  // namespace skav::hooks::composition
