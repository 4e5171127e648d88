// A render-pipeline hook's composition manifest as the hook planner reads
// it: the keys that order and compose hooks. Every record here skips keys it
// does not declare (the manifest loader of hook_manifest.hpp reads the rest
// of the same file). Also the values the planner derives from it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/error.hpp"
#include "base/toml/record.hpp"

namespace skav::config {

enum class HookStage { PreParse, Transform, PostRender };
enum class HookMode { OneShot, Persistent };
// "mdast-ext" reads as Mdast and "pandoc-types" as PandocExt.
enum class AstType { SkavExt, Mdast, PandocExt };

std::string_view to_string(HookStage s);
std::string_view to_string(HookMode m);
std::string_view to_string(AstType a);
// The stage named exactly "pre-parse", "transform" or "post-render".
std::optional<HookStage> stage_from_name(std::string_view name);

struct OrderingTable {
  std::optional<std::vector<std::string>> before;
  std::optional<std::vector<std::string>> after;
  friend bool operator==(const OrderingTable&, const OrderingTable&) = default;
};

struct ContractTable {
  std::optional<std::vector<std::string>> preserves;
  friend bool operator==(const ContractTable&, const ContractTable&) = default;
};

struct CompositionManifest {
  std::optional<std::string> extension_id;
  std::optional<std::vector<std::string>> before;
  std::optional<std::vector<std::string>> after;
  std::optional<bool> optional;
  std::optional<OrderingTable> ordering;
  std::optional<AstType> ast_type;
  std::optional<std::string> ast_version;
  std::optional<ContractTable> contract;
  std::optional<std::string> ecosystem;  // free text here

  static toml::Result<CompositionManifest> from_toml(std::string_view text);
  friend bool operator==(const CompositionManifest&, const CompositionManifest&) = default;
};

// The manifest beside a hook file: its whole file name with ".toml" added.
std::string manifest_path_for(std::string_view hook_path);

// The identifier of a hook without `extension_id`: the file name cut at its
// first "." (a leading "." cuts nothing), then without a leading
// "<digits>-": 10-callouts.py and callouts.min.py are both "callouts".
std::string derive_extension_id(std::string_view file_name);

// A hook's composition manifest as the planner reads it: no manifest when no
// regular file stands at the manifest path; every key absent (the path still
// kept) when it cannot be read as UTF-8 text; the failure when it does not
// read.
struct FoundComposition {
  CompositionManifest manifest;
  std::optional<std::string> manifest_path;  // none without a manifest file
};
struct CompositionReadFailure {
  std::string manifest;  // the manifest's path
  std::string error;     // the reading error's text
  // "failed to parse hook manifest <manifest>: <error>".
  std::string display() const;
};
tl::expected<FoundComposition, CompositionReadFailure> read_composition_manifest(const std::string& hook_path);

// The values of a planned hook that come from its manifest.
struct PlannedManifestValues {
  std::string identifier;
  std::vector<std::string> before;  // ordering.before, then before
  std::vector<std::string> after;   // ordering.after, then after
  bool optional = false;
  AstType ast_type = AstType::SkavExt;
  std::vector<std::string> preserves;
  std::optional<std::string> ast_version;
  std::optional<std::string> ecosystem;
  std::optional<std::string> manifest_path;
  friend bool operator==(const PlannedManifestValues&, const PlannedManifestValues&) = default;
};
PlannedManifestValues plan_manifest_values(std::string_view hook_file_name, const FoundComposition& found);

// --- shapes ---------------------------------------------------------------------

inline auto toml_shape(toml::Of<AstType>) {
  return toml::enumeration(toml::named(AstType::SkavExt, "skav-ext"), toml::named(AstType::Mdast, "mdast"),
                           toml::named(AstType::Mdast, "mdast-ext"), toml::named(AstType::PandocExt, "pandoc-ext"),
                           toml::named(AstType::PandocExt, "pandoc-types"));
}
inline auto toml_shape(toml::Of<HookStage>) {
  return toml::enumeration(toml::named(HookStage::PreParse, "pre-parse"),
                           toml::named(HookStage::Transform, "transform"),
                           toml::named(HookStage::PostRender, "post-render"));
}
inline auto toml_shape(toml::Of<HookMode>) {
  return toml::enumeration(toml::named(HookMode::OneShot, "one-shot"), toml::named(HookMode::Persistent, "persistent"));
}
inline auto toml_shape(toml::Of<OrderingTable>) {
  return toml::record<OrderingTable>("OrderingTable", toml::field("before", &OrderingTable::before),
                                     toml::field("after", &OrderingTable::after));
}
inline auto toml_shape(toml::Of<ContractTable>) {
  return toml::record<ContractTable>("ContractTable", toml::field("preserves", &ContractTable::preserves));
}
inline auto toml_shape(toml::Of<CompositionManifest>) {
  using C = CompositionManifest;
  return toml::record<C>("CompositionManifest", toml::field("extension_id", &C::extension_id),
                         toml::field("before", &C::before), toml::field("after", &C::after),
                         toml::field("optional", &C::optional), toml::field("ordering", &C::ordering),
                         toml::field("ast_type", &C::ast_type), toml::field("ast_version", &C::ast_version),
                         toml::field("contract", &C::contract), toml::field("ecosystem", &C::ecosystem));
}

}  // namespace skav::config
