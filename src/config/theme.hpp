// A theme's manifest theme.toml and an installed theme's source record
// .skav-source.toml. Every record here skips keys it does not declare, at
// every level ([spa], [vendor.*] and the like pass unread).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/toml/record.hpp"
#include "config/common.hpp"

namespace skav::config {

struct ThemeTemplates {
  std::vector<std::string> overrides;  // informational
  friend bool operator==(const ThemeTemplates&, const ThemeTemplates&) = default;
};

struct ThemeHookDecl {
  std::string stage;  // free text; only the three stage names declare anything
  std::string extension_id;
  std::optional<std::string> ecosystem;
  std::optional<std::string> summary;
  std::optional<toml::Table> contract;  // held as read
};

struct ThemeInfo {
  std::string name;
  std::string version;
  std::optional<std::string> description;
  std::optional<std::string> author;
  std::optional<std::string> license;
  std::optional<std::string> homepage;
  std::optional<std::string> min_skav_version;
  std::optional<ThemeTemplates> templates;
  std::vector<ThemeHookDecl> hooks;
};

struct ThemeGraph {
  std::optional<std::string> placement;
};

struct ThemeManifest {
  ThemeInfo theme;
  std::optional<bool> graph_inline;
  std::optional<ThemeGraph> graph;

  // The typed reading alone, without the name and version rules.
  static toml::Result<ThemeManifest> from_toml(std::string_view text);
  // Reads the text, then checks the name and the version. Errors:
  // "failed to parse theme.toml" over the reading error;
  // "theme.toml: invalid name field" over the name rule's message;
  // "theme.toml: invalid version <v>" over the SemVer message.
  static Result<ThemeManifest> parse_and_validate(std::string_view text);
  // <dir>/theme.toml: none when it is absent (or cannot be queried);
  // "failed to read <path>" when it cannot be read as UTF-8 text;
  // "malformed theme manifest: <path>" over a parse_and_validate error.
  static Result<std::optional<ThemeManifest>> load_from_dir(const std::string& dir);
  // A built-in theme's manifest bytes: none when there are none or they are
  // not UTF-8; "malformed bundled theme manifest for <name>" over an error.
  static Result<std::optional<ThemeManifest>> load_bundled(std::string_view name,
                                                           const std::optional<std::string_view>& bytes);
};

// "^[a-z0-9][a-z0-9_-]*$".
bool is_valid_theme_name(std::string_view name);
// The name rule as every theme command applies it: "invalid theme name
// <n>: must match ..." with a "hint: try <s> instead" line when a name can
// be suggested.
Status validate_theme_name(std::string_view name);
// A theme name that passed the name rule: `build` resolves its theme once
// (theme::resolve_theme) and hands this down, so that nothing on the way
// checks the name again.
class ResolvedTheme {
 public:
  // The name when it passes the rule.
  static std::optional<ResolvedTheme> of(std::string_view name) {
    if (!is_valid_theme_name(name)) return std::nullopt;
    return ResolvedTheme(std::string(name));
  }
  const std::string& name() const { return name_; }

 private:
  explicit ResolvedTheme(std::string name) : name_(std::move(name)) {}
  std::string name_;
};
// The name lowered, every character that is neither a letter nor numeric
// turned into "-", and "-" trimmed from both ends; may be empty.
std::string suggest_theme_name(std::string_view name);
// MAJOR.MINOR.PATCH with optional "-pre" and "+build" parts.
bool is_valid_theme_version(std::string_view version);

// "docked", "tabs" or "stacked": a placement of "tabs" or "stacked" after
// trimming and lowering ASCII; everything else, and no manifest, "docked".
std::string graph_placement(const ThemeManifest* manifest);

// The top-level boolean `graph_inline` of a manifest text read as free TOML;
// none when the text does not parse or holds no boolean there.
std::optional<bool> graph_inline_in(std::string_view text);
// The installed theme's text first, then the built-in one; false otherwise.
bool graph_inline(const std::optional<std::string>& installed_text, const std::optional<std::string>& bundled_text);
// `enabled` of the top-level table `spa`, when both have those kinds. The
// installed text is used whenever it could be read, without falling back.
bool spa_enabled(const std::optional<std::string>& installed_text, const std::optional<std::string>& bundled_text);

// MAJOR.MINOR.PATCH of a version text: the part before the first "+" or "-"
// split at "." into at most three parts, each an unsigned decimal number.
std::optional<std::array<std::uint64_t, 3>> version_triple(std::string_view version);
// "warning: theme requires skav >= <min> but current version is <current>"
// when both read as triples and the current one is lower; none otherwise.
std::optional<std::string> min_version_warning(std::string_view min_version, std::string_view current = kSkavVersion);

// The (stage, extension id) pairs a manifest declares: entries whose stage
// is exactly "pre-parse", "transform" or "post-render".
std::set<std::pair<std::string, std::string>> declared_theme_hooks(const ThemeManifest& manifest);

// --- the installed-theme source record ------------------------------------------

struct ThemeSourceInfo {
  std::string url;
  std::optional<std::string> ref;
  std::string commit;
  std::optional<std::string> path;
  std::string installed_at;
  std::string skav_version;
  friend bool operator==(const ThemeSourceInfo&, const ThemeSourceInfo&) = default;
};

struct ThemeSource {
  ThemeSourceInfo source;

  static toml::Result<ThemeSource> from_toml(std::string_view text);
  // [source] with url, ref, commit, path, installed_at, skav_version in this
  // order; ref and path only when present.
  std::string to_toml() const;

  friend bool operator==(const ThemeSource&, const ThemeSource&) = default;
};

inline constexpr std::string_view kThemeSourceFile = ".skav-source.toml";

// A source record's text: "failed to parse .skav-source.toml" over the
// reading error.
Result<ThemeSource> read_provenance(std::string_view text);

// Writes <theme_dir>/.skav-source.toml for a theme just installed, with the
// current UTC time and the program's version; replaces an earlier record.
Status write_provenance(const std::string& theme_dir, std::string_view url, const std::optional<std::string>& ref,
                        const std::optional<std::string>& path, std::string_view commit);

// --- shapes ---------------------------------------------------------------------

inline auto toml_shape(toml::Of<ThemeTemplates>) {
  return toml::record<ThemeTemplates>("ThemeTemplates",
                                      toml::field("overrides", &ThemeTemplates::overrides).defaulted());
}
inline auto toml_shape(toml::Of<ThemeHookDecl>) {
  using D = ThemeHookDecl;
  return toml::record<D>("ThemeHookDecl", toml::field("stage", &D::stage),
                         toml::field("extension_id", &D::extension_id), toml::field("ecosystem", &D::ecosystem),
                         toml::field("summary", &D::summary), toml::field("contract", &D::contract));
}
inline auto toml_shape(toml::Of<ThemeInfo>) {
  using I = ThemeInfo;
  return toml::record<I>("ThemeInfo", toml::field("name", &I::name), toml::field("version", &I::version),
                         toml::field("description", &I::description), toml::field("author", &I::author),
                         toml::field("license", &I::license), toml::field("homepage", &I::homepage),
                         toml::field("min_skav_version", &I::min_skav_version), toml::field("templates", &I::templates),
                         toml::field("hooks", &I::hooks).defaulted());
}
inline auto toml_shape(toml::Of<ThemeGraph>) {
  return toml::record<ThemeGraph>("ThemeGraph", toml::field("placement", &ThemeGraph::placement));
}
inline auto toml_shape(toml::Of<ThemeManifest>) {
  using M = ThemeManifest;
  return toml::record<M>("ThemeManifest", toml::field("theme", &M::theme),
                         toml::field("graph_inline", &M::graph_inline), toml::field("graph", &M::graph));
}
inline auto toml_shape(toml::Of<ThemeSourceInfo>) {
  using S = ThemeSourceInfo;
  return toml::record<S>("ThemeSourceInfo", toml::field("url", &S::url), toml::field("ref", &S::ref),
                         toml::field("commit", &S::commit), toml::field("path", &S::path),
                         toml::field("installed_at", &S::installed_at), toml::field("skav_version", &S::skav_version));
}
inline auto toml_shape(toml::Of<ThemeSource>) {
  return toml::record<ThemeSource>("ThemeSource", toml::field("source", &ThemeSource::source));
}

}  // namespace skav::config
