/*
 * Reads the hook manifest that stands beside a hook file and turns it into the values used for
 * planning. read_composition_manifest finds and parses the file, and plan_manifest_values then
 * fills gaps from the hook's file name and fixed defaults. A missing or unreadable manifest
 * therefore still gives a usable plan, while one that is readable but malformed stops with a
 * failure.
 */
#include "config/composition.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/fs/fs.hpp"
#include "base/fs/state_file.hpp"
#include "base/text/utf8.hpp"
#include "config/common.hpp"

namespace skav::config {

std::string_view to_string(HookStage s) {
  switch (s) {
    case HookStage::PreParse: return "pre-parse";
    case HookStage::Transform: return "transform";
    case HookStage::PostRender: return "post-render";
  }
  return "";
}

std::string_view to_string(HookMode m) { return m == HookMode::Persistent ? "persistent" : "one-shot"; }

std::string_view to_string(AstType a) {
  switch (a) {
    case AstType::SkavExt: return "skav-ext";
    case AstType::Mdast: return "mdast";
    case AstType::PandocExt: return "pandoc-ext";
  }
  return "";
}

std::optional<HookStage> stage_from_name(std::string_view name) {
  if (name == "pre-parse") return HookStage::PreParse;
  if (name == "transform") return HookStage::Transform;
  if (name == "post-render") return HookStage::PostRender;
  return std::nullopt;
}

toml::Result<CompositionManifest> CompositionManifest::from_toml(std::string_view text) {
  return toml::from_toml<CompositionManifest>(text);
}

std::string manifest_path_for(std::string_view hook_path) { return std::string(hook_path) + ".toml"; }

std::string derive_extension_id(std::string_view name) {
  std::size_t dot = name.find('.');
  // Cutting at a leading dot would leave an empty identifier, so ".hook.py" keeps its whole name
  // here.
  if (dot != std::string_view::npos && dot != 0) name = name.substr(0, dot);
  std::size_t i = 0;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
  // For "10-callouts", i stops at 2 on the "-" and "callouts" is left. "2024" has nothing after
  // its digits and "3d-view" has no "-" right after them, so both stay whole.
  if (i > 0 && i < name.size() && name[i] == '-') name = name.substr(i + 1);
  return std::string(name);
}

std::string CompositionReadFailure::display() const {
  return fmt::format("failed to parse hook manifest {}: {}", manifest, error);
}

tl::expected<FoundComposition, CompositionReadFailure> read_composition_manifest(const std::string& hook_path) {
  FoundComposition out;
  std::string path = manifest_path_for(hook_path);
  struct stat st {};
  // Returning here leaves manifest_path empty, which is how callers tell a hook without a manifest
  // from one whose manifest set nothing.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
  // An unreadable manifest plans the hook as if every key were absent.
  auto text = fs::read_existing_state_file(path);
  if (text && text::is_valid_utf8(*text)) {
    auto m = CompositionManifest::from_toml(*text);
    if (!m) return tl::unexpected(CompositionReadFailure{path, cause_text(m.error())});
    out.manifest = std::move(*m);
  }
  out.manifest_path = std::move(path);
  return out;
}

PlannedManifestValues plan_manifest_values(std::string_view hook_file_name, const FoundComposition& found) {
  const CompositionManifest& m = found.manifest;
  PlannedManifestValues v;
  v.identifier = m.extension_id ? *m.extension_id : derive_extension_id(hook_file_name);
  auto append = [](std::vector<std::string>& to, const std::optional<std::vector<std::string>>& from) {
    if (from) to.insert(to.end(), from->begin(), from->end());
  };
  // The [ordering] lists go in first and the top-level ones are added behind them; duplicates are
  // kept.
  if (m.ordering) {
    append(v.before, m.ordering->before);
    append(v.after, m.ordering->after);
  }
  append(v.before, m.before);
  append(v.after, m.after);
  v.optional = m.optional.value_or(false);
  v.ast_type = m.ast_type.value_or(AstType::SkavExt);
  // A written `preserves` wins even when it is an empty list. The built-in names apply only when
  // the key is absent and the AST type is not SkavExt.
  if (m.contract && m.contract->preserves) {
    v.preserves = *m.contract->preserves;
  } else if (v.ast_type != AstType::SkavExt) {
    v.preserves = {"Wikilink", "Embed", "TvlBlock"};
  }
  v.ast_version = m.ast_version;
  v.ecosystem = m.ecosystem;
  v.manifest_path = found.manifest_path;
  return v;
}

}  // namespace skav::config
