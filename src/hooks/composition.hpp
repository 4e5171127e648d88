// Render-pipeline hook discovery and stage planning: the hook files of one
// stage below a hook root (a theme's hook directory or the vault's
// .skav/hooks), their composition manifests, and the order in which the
// runnable ones run. Everything here only reads the file system; no hook
// process is started.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/error.hpp"
#include "config/composition.hpp"

namespace skav::hooks::composition {

using config::AstType;
using config::HookStage;

inline constexpr HookStage kStages[] = {HookStage::PreParse, HookStage::Transform, HookStage::PostRender};

enum class HookSource { Theme, Vault };
std::string_view to_string(HookSource s);

// A runnable hook is a regular, non-empty file with an execute bit.
enum class ExecutableStatus { Empty, NotExecutable, Executable };
ExecutableStatus runnability(const std::string& path);

enum class OrderDirection { Before, After };
std::string_view to_string(OrderDirection d);

struct PlannedHook {
  std::string file_name{};  // as found; the stage's name for the single stage file
  std::string id;           // `extension_id`, else hook_id_from_file_name
  std::string path;
  std::vector<std::string> before{};  // ordering.before, then before
  std::vector<std::string> after{};   // ordering.after, then after
  std::vector<std::string> preserves{};
  std::optional<std::string> manifest_path{};
  std::optional<std::string> ast_version{};
  std::optional<std::string> ecosystem;
  HookSource source = HookSource::Vault;
  bool optional = false;
  HookStage stage = HookStage::Transform;
  AstType ast_type = AstType::SkavExt;
  ExecutableStatus executable = ExecutableStatus::NotExecutable;
};

struct CompositionError {
  enum class Kind { ManifestParse, MissingRequiredRef, Cycle };
  Kind kind = Kind::ManifestParse;
  // ManifestParse: the manifest and the reader's text.
  std::string manifest;
  std::string error;
  // MissingRequiredRef.
  std::string hook_id;
  std::string ref_id;
  std::optional<std::string> referring_manifest;
  OrderDirection direction = OrderDirection::Before;
  // MissingRequiredRef and Cycle.
  HookStage stage = HookStage::Transform;
  // Cycle: the ids around it, the first repeated at the end, and for each
  // its manifest, else its hook file.
  std::vector<std::string> cycle;
  std::vector<std::string> files;

  // "failed to parse hook manifest <manifest>: <error>",
  // "hook '<id>' (<stage>) declares <direction> = [<ref>] but no such hook
  // exists", or "cycle in <stage> hook ordering: a → b → a".
  std::string display() const;
  // Each is the vault's hook set that cannot be put in order.
  Error to_error() const { return Error(display()).with_kind(ErrorKind::Invalid); }
};

template <class T>
using Composed = tl::expected<T, CompositionError>;

// The id of a hook without `extension_id`: the name cut at its first "."
// (unless that is its first character), less a leading "<digits>-".
std::string hook_id_from_file_name(std::string_view file_name);

// One hook file to its record: runnability, then the manifest beside it.
Composed<PlannedHook> load_planned_hook(std::string path, std::string file_name, HookStage stage, HookSource source);

// Every hook of one stage below a hook root: the entries of <root>/<stage>.d
// in path order (regular files, links followed, UTF-8 names, neither hidden
// nor ".toml"), then the single file <root>/<stage>.
Composed<std::vector<PlannedHook>> discover_stage_hooks(const std::string& root, HookStage stage, HookSource source);

struct StagePlan {
  std::vector<PlannedHook> hooks;         // the runnable ones, in run order
  std::vector<PlannedHook> shadowed;      // theme hooks a vault hook of the same file name replaces
  std::vector<PlannedHook> not_runnable;  // empty or without an execute bit
  std::vector<std::string> warnings;      // dropped optional references
  HookStage stage = HookStage::Transform;
};

// The plan of one stage: theme hooks (when a theme hook directory is given)
// merged with the vault's, shadowed by file name, ordered by the before and
// after references (smallest file name first among the ready ones).
Composed<StagePlan> plan_stage(const std::string& vault_root, const std::optional<std::string>& theme_hooks_dir,
                               HookStage stage);
// The three plans in stage order, or the error of the earliest failing stage.
Composed<std::vector<StagePlan>> plan_all_stages(const std::string& vault_root,
                                                 const std::optional<std::string>& theme_hooks_dir);

}  // namespace skav::hooks::composition
