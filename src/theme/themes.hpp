// The services behind the `theme` commands and the theme check of `build`
// and `serve`: listing the built-in and installed themes, installing one
// from git, removing one, exporting a built-in theme for editing, and
// whether a theme name can be used. Nothing here prints: warnings and
// verbose lines go to the caller's Reporter, results come back as records.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/json.hpp"
#include "config/theme.hpp"
#include "template/builtin_themes.hpp"
#include "theme/git.hpp"
#include "theme/tree.hpp"

namespace skav::theme {

// Where the services' side lines go; an unset function drops them.
struct Reporter {
  std::function<void(std::string_view)> warning;  // a whole "warning: …" line, without the line break
  std::function<void(std::string_view)> verbose;  // a whole "theme: …" line
};

// The directory installed themes live in: <vault root>/.skav/themes.
std::string themes_dir(std::string_view vault_root);

// The --dir text as a canonical absolute path; "<prefix> <dir>" over the
// system's reason when it cannot be resolved.
Result<std::string> resolve_vault_root(std::string_view dir,
                                       std::string_view prefix = "Cannot resolve vault directory:");

// The lifecycle points a theme's hooks/ may hold a program for, in order.
inline constexpr std::string_view kLifecycleHookNames[] = {"pre-build",  "post-build",        "post-index",
                                                           "post-check", "on-save",           "pre-serve",
                                                           "on-agent",   "on-access-request", "on-acl-violation"};

// --- list -----------------------------------------------------------------------

struct ThemeListRow {
  std::string name;
  std::string source;  // "bundled", "installed" or "installed (shadows bundled)"
  std::optional<std::string> version;
  std::optional<std::string> description;
  std::optional<std::string> origin_url;
  friend bool operator==(const ThemeListRow&, const ThemeListRow&) = default;
};
constexpr auto json_shape(json::Of<ThemeListRow>) {
  using R = ThemeListRow;
  return json::record<R>("ThemeListRow", json::field("name", &R::name), json::field("source", &R::source),
                         json::field("version", &R::version), json::field("description", &R::description),
                         json::field("origin_url", &R::origin_url).omit_if_none());
}

struct ThemeList {
  std::vector<ThemeListRow> themes;
  std::size_t total = 0;
};
constexpr auto json_shape(json::Of<ThemeList>) {
  return json::record<ThemeList>("ThemeList", json::field("themes", &ThemeList::themes),
                                 json::field("total", &ThemeList::total));
}

// Installed themes (every directory under the themes directory) and the
// built-in themes they do not shadow, sorted by name.
Result<ThemeList> list_themes(const std::string& vault_root, const Reporter& report = {});

// --- install --------------------------------------------------------------------

struct InstallRequest {
  std::string source;
  std::optional<std::string> path;
  std::optional<std::string> name;
  bool force = false;
};

struct InstallSettings {
  GitSettings git;
  CopyLimits limits;
};

struct InstalledTheme {
  std::string name;
  std::optional<std::string> version;
  std::string source;  // the clone url
  std::optional<std::string> ref;
  std::optional<std::string> path;
  std::vector<std::string> hooks;         // lifecycle hook programs, by point name
  std::vector<std::string> render_hooks;  // render-pipeline hook programs, relative to hooks/
  friend bool operator==(const InstalledTheme&, const InstalledTheme&) = default;
};
constexpr auto json_shape(json::Of<InstalledTheme>) {
  using T = InstalledTheme;
  return json::record<T>("InstalledTheme", json::field("name", &T::name),
                         json::field("version", &T::version).omit_if_none(), json::field("source", &T::source),
                         json::field("ref", &T::ref).omit_if_none(), json::field("path", &T::path).omit_if_none(),
                         json::field("hooks", &T::hooks).omit_if_empty(),
                         json::field("render_hooks", &T::render_hooks).omit_if_empty());
}

// Fetches the theme into a staging directory under the themes directory
// and moves it into place. With `force` an installed theme of that name is
// replaced atomically: renamed aside, the new one moved in, the old one
// removed; on any failure the old one is moved back. A failure never
// leaves a staging directory behind.
Result<InstalledTheme> install_theme(std::string_view dir, const InstallRequest& request, const Reporter& report = {},
                                     const InstallSettings& settings = {});

// The hook programs under <theme dir>/hooks: lifecycle programs by point
// name in byte order, and render-pipeline programs (<stage>.d/<file> and
// a file named like the stage) relative to hooks/.
struct ThemeHooks {
  std::vector<std::string> lifecycle;
  std::vector<std::string> render;
};
Result<ThemeHooks> theme_hooks(const std::string& theme_dir);

// --- remove and export -----------------------------------------------------------

struct RemovedTheme {
  std::string name;
  bool was_shadowing = false;
};
constexpr auto json_shape(json::Of<RemovedTheme>) {
  return json::record<RemovedTheme>("RemovedTheme", json::field("name", &RemovedTheme::name),
                                    json::field("was_shadowing", &RemovedTheme::was_shadowing));
}
Result<RemovedTheme> remove_theme(std::string_view dir, std::string_view name, const Reporter& report = {});

struct ExportedTheme {
  std::string name;
  std::string path;
  std::uint64_t files_written = 0;
};
constexpr auto json_shape(json::Of<ExportedTheme>) {
  return json::record<ExportedTheme>("ExportedTheme", json::field("name", &ExportedTheme::name),
                                     json::field("path", &ExportedTheme::path),
                                     json::field("files_written", &ExportedTheme::files_written));
}
// The files of a built-in theme, relative to its directory, in tree order.
std::vector<templating::ThemeFileRecord> bundled_theme_files(std::string_view name);
Result<ExportedTheme> export_theme(std::string_view dir, std::string_view name, bool force);

// --- use ------------------------------------------------------------------------

bool is_builtin_theme(std::string_view name);

// Whether `build` and `serve` can use the theme: "default", a built-in
// theme, or a directory under the themes directory, for a name that passes
// the theme-name rule (so "", ".", ".." and staging names are refused).
Result<config::ResolvedTheme> resolve_theme(std::string_view name, const std::string& vault_root);

// The installed theme's manifest when it reads, else the built-in one's;
// none when neither is there or reads.
std::optional<config::ThemeManifest> load_theme(const std::string& vault_root, std::string_view name);

}  // namespace skav::theme
