// The whole hook manifest as `hook dry-run`, `hook coverage` and the
// mixed-parser check read it: the file is parsed into a free-form TOML table
// (keys visited in byte order, datetimes as their text, no positions), split
// in two when it names an ecosystem, and mapped onto ManifestWire and the
// adapter's EcosystemSpecific. Keys the manifest does not declare are left
// out and named (the ecosystem records and [ordering] reject them).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "base/toml/record.hpp"
#include "config/composition.hpp"

namespace skav::config {

enum class ProbeMatch { Any, All };
enum class MdbookScope { Page, Vault };

// A number read into a 32-bit float: an integer goes to the nearest float;
// a float is narrowed with its sign kept, beyond the range to infinity.
struct F32Codec {
  static bool read(toml::Mapper& m, const toml::Value& v, std::optional<float>& out);
};
// `scope`: a string, or a one-entry table naming the value.
struct MdbookScopeCodec {
  static bool read(toml::Mapper& m, const toml::Value& v, std::optional<MdbookScope>& out);
};

struct OrderingWire {
  std::vector<std::string> before;
  std::vector<std::string> after;
  friend bool operator==(const OrderingWire&, const OrderingWire&) = default;
};

struct SelectWire {
  std::optional<std::vector<std::string>> include;  // none differs from empty
  std::vector<std::string> exclude;
  std::optional<std::string> frontmatter_where;
  std::vector<std::string> content_probe;
  std::optional<ProbeMatch> require_probe_match;
  friend bool operator==(const SelectWire&, const SelectWire&) = default;
};

struct ContractWire {
  std::vector<std::string> preserves;
  bool idempotent = false;
  bool may_restructure = false;
  bool pure = false;
  std::optional<float> expansion_bound;
  friend bool operator==(const ContractWire&, const ContractWire&) = default;
};

struct ManifestWire {
  std::optional<HookStage> stage;
  std::optional<HookMode> mode;
  std::optional<std::uint32_t> timeout_ms;
  std::optional<std::uint32_t> memory_mib;
  std::optional<AstType> ast_type;
  std::optional<std::string> ast_version;
  std::optional<std::string> extension_id;
  std::optional<bool> optional;
  std::vector<std::string> before;
  std::vector<std::string> after;
  std::optional<OrderingWire> ordering;
  std::optional<SelectWire> select;
  std::optional<ContractWire> contract;

  static toml::Result<ManifestWire> from_toml_value(const toml::Value& v);
  friend bool operator==(const ManifestWire&, const ManifestWire&) = default;
};

struct PandocManifestFields {
  std::optional<std::string> exec;
  std::vector<std::string> args;
  std::optional<std::string> lua_filter;
  friend bool operator==(const PandocManifestFields&, const PandocManifestFields&) = default;
};
struct MdbookManifestFields {
  std::string exec;
  std::optional<MdbookScope> scope;
  friend bool operator==(const MdbookManifestFields&, const MdbookManifestFields&) = default;
};
struct RemarkManifestFields {
  std::string package;
  std::optional<std::string> version;
  std::optional<toml::Value> options;  // tables in byte order, datetimes as text
};
struct SkavNativeManifestFields {
  friend bool operator==(const SkavNativeManifestFields&, const SkavNativeManifestFields&) = default;
};

struct EcosystemSpecific {
  std::variant<PandocManifestFields, MdbookManifestFields, RemarkManifestFields, SkavNativeManifestFields> fields;

  // "pandoc", "mdbook", "remark" or "skav-native".
  std::string_view tag() const;
  // Reads the split-off table: the tag under `ecosystem`, the variant's
  // fields from the other entries. Errors of the fields carry no key path.
  static toml::Result<EcosystemSpecific> from_toml_value(const toml::Table& table);
};

// The failure of loading one manifest.
struct ManifestError {
  enum class Kind { Read, Parse };
  Kind kind = Kind::Parse;
  std::string path;
  // The system's reason, a reading error's display text (ending in a line
  // feed) or one of the two Pandoc texts.
  std::string message;
  // "cannot read hook manifest <path>: <message>" or
  // "failed to parse hook manifest <path>: <message>".
  std::string display() const;
  // A manifest that does not parse is the vault's content the loader cannot
  // take; one it cannot read is a failure of the work.
  Error to_error() const {
    return Error(display()).with_kind(kind == Kind::Parse ? ErrorKind::Invalid : ErrorKind::Failure);
  }
};

// A loaded manifest with the loader's defaults filled in.
struct LoadedManifest {
  std::optional<HookStage> stage;
  HookMode mode = HookMode::OneShot;
  std::uint32_t timeout_ms = 100;
  std::uint32_t memory_mib = 64;
  bool optional = false;
  AstType ast_type = AstType::SkavExt;
  std::optional<std::string> ast_version;
  std::optional<std::string> extension_id;
  std::vector<std::string> before;  // ordering.before, then before
  std::vector<std::string> after;   // ordering.after, then after
  std::vector<std::string> include{"**/*.md"};
  std::vector<std::string> exclude;
  std::optional<std::string> frontmatter_where;
  std::vector<std::string> content_probe;
  bool require_all_probes = false;
  ContractWire contract;
  std::optional<EcosystemSpecific> ecosystem;
  // The keys read past, in file order: top-level ones (only without an
  // ecosystem) and those of [select] and [contract] as "select.<key>".
  std::vector<std::string> ignored_keys;
};

// Reads the free-form table of a manifest text (not from a file).
tl::expected<LoadedManifest, std::string> load_hook_manifest_text(std::string_view text);
// Reads the manifest at `path`: none when the file does not exist. Ignored
// keys are logged as one warning naming the file and the keys.
tl::expected<std::optional<LoadedManifest>, ManifestError> load_hook_manifest(const std::string& path);

// A free-form value with every table in byte order of its keys and every
// datetime turned into its text.
toml::Value normalise_free_form(const toml::Value& v);

// --- shapes --------------------------------------------------------------------------------

inline auto toml_shape(toml::Of<ProbeMatch>) {
  return toml::enumeration(toml::named(ProbeMatch::Any, "any"), toml::named(ProbeMatch::All, "all"));
}
inline auto toml_shape(toml::Of<OrderingWire>) {
  return toml::record<OrderingWire>("OrderingWire", toml::field("before", &OrderingWire::before).defaulted(),
                                    toml::field("after", &OrderingWire::after).defaulted())
      .deny_unknown_fields();
}
inline auto toml_shape(toml::Of<SelectWire>) {
  using S = SelectWire;
  return toml::record<S>("SelectWire", toml::field("include", &S::include),
                         toml::field("exclude", &S::exclude).defaulted(),
                         toml::field("frontmatter_where", &S::frontmatter_where),
                         toml::field("content_probe", &S::content_probe).defaulted(),
                         toml::field("require_probe_match", &S::require_probe_match));
}
inline auto toml_shape(toml::Of<ContractWire>) {
  using C = ContractWire;
  return toml::record<C>("ContractWire", toml::field("preserves", &C::preserves).defaulted(),
                         toml::field("idempotent", &C::idempotent).defaulted(),
                         toml::field("may_restructure", &C::may_restructure).defaulted(),
                         toml::field("pure", &C::pure).defaulted(),
                         toml::field("expansion_bound", &C::expansion_bound).as<F32Codec>());
}
inline auto toml_shape(toml::Of<ManifestWire>) {
  using M = ManifestWire;
  return toml::record<M>("ManifestWire", toml::field("stage", &M::stage), toml::field("mode", &M::mode),
                         toml::field("timeout_ms", &M::timeout_ms), toml::field("memory_mib", &M::memory_mib),
                         toml::field("ast_type", &M::ast_type), toml::field("ast_version", &M::ast_version),
                         toml::field("extension_id", &M::extension_id), toml::field("optional", &M::optional),
                         toml::field("before", &M::before).defaulted(), toml::field("after", &M::after).defaulted(),
                         toml::field("ordering", &M::ordering), toml::field("select", &M::select),
                         toml::field("contract", &M::contract))
      .deny_unknown_fields();
}
inline auto toml_shape(toml::Of<PandocManifestFields>) {
  using P = PandocManifestFields;
  return toml::record<P>("PandocManifestFields", toml::field("exec", &P::exec),
                         toml::field("args", &P::args).defaulted(), toml::field("lua_filter", &P::lua_filter))
      .deny_unknown_fields();
}
inline auto toml_shape(toml::Of<MdbookManifestFields>) {
  using M = MdbookManifestFields;
  return toml::record<M>("MdbookManifestFields", toml::field("exec", &M::exec),
                         toml::field("scope", &M::scope).as<MdbookScopeCodec>())
      .deny_unknown_fields();
}
inline auto toml_shape(toml::Of<RemarkManifestFields>) {
  using R = RemarkManifestFields;
  return toml::record<R>("RemarkManifestFields", toml::field("package", &R::package),
                         toml::field("version", &R::version), toml::field("options", &R::options))
      .deny_unknown_fields();
}
inline auto toml_shape(toml::Of<SkavNativeManifestFields>) {
  return toml::record<SkavNativeManifestFields>("SkavNativeManifestFields").deny_unknown_fields();
}

}  // namespace skav::config
