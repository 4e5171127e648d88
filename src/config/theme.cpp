/*
 * Reads and checks theme manifests, answers questions about a theme's settings and writes the
 * record of where an installed theme came from. Both manifest loaders go through
 * parse_and_validate, so a manifest they return has a valid name and version. graph_inline and
 * spa_enabled take raw TOML text instead and look up single keys, without the manifest checks;
 * there a missing or wrongly typed key counts as unset, not as an error.
 */
#include "config/theme.hpp"

#include <sys/stat.h>

#include <charconv>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/fs/fs.hpp"
#include "base/text/text.hpp"
#include "base/text/utf8.hpp"
#include "base/toml/reader.hpp"
#include "base/toml/writer.hpp"

namespace skav::config {

namespace {

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_ident(char c) { return ascii_alnum(c) || c == '.' || c == '-'; }

// At least one digit from `i`; moves `i` past them.
bool digits(std::string_view s, std::size_t& i) {
  std::size_t start = i;
  while (i < s.size() && ascii_digit(s[i])) ++i;
  return i > start;
}

// A "-pre" or "+build" part introduced by `lead`, when present.
bool optional_part(std::string_view s, std::size_t& i, char lead) {
  // An absent part succeeds and leaves `i` where it was. A lead with nothing after it fails, as in
  // "1.0.0-".
  if (i >= s.size() || s[i] != lead) return true;
  std::size_t start = ++i;
  while (i < s.size() && is_ident(s[i])) ++i;
  return i > start;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up, so "3a" is refused; a number too large for 64 bits is refused
  // through the error code.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Any failure of stat counts as absence. It follows symbolic links, so a dangling link is absent
// too.
bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

toml::Result<ThemeManifest> ThemeManifest::from_toml(std::string_view text) {
  return toml::from_toml<ThemeManifest>(text);
}

bool is_valid_theme_name(std::string_view name) {
  // The empty test must come first, since name[0] and substr(1) need a character.
  if (name.empty() || !is_lower_alnum(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!is_lower_alnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

// Turns each character that is neither a letter nor a digit into a hyphen, then trims hyphens from
// both ends: "My Theme!" becomes "my-theme-" and then "my-theme". Inner runs of hyphens stay, and
// a name without letters or digits gives an empty text.
std::string suggest_theme_name(std::string_view name) {
  std::string lowered = text::to_lower(name);
  std::string out;
  for (char32_t c : text::code_points(lowered)) {
    if (text::is_alphabetic(c) || text::is_numeric(c)) {
      text::append_utf8(out, c);
    } else {
      out += '-';
    }
  }
  std::size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return {};
  std::size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

bool is_valid_theme_version(std::string_view v) {
  std::size_t i = 0;
  // The order of the tests matters: digits moves `i` first, the bound is checked next, and only
  // then is the dot read and stepped over.
  if (!digits(v, i) || i >= v.size() || v[i++] != '.') return false;
  if (!digits(v, i) || i >= v.size() || v[i++] != '.') return false;
  if (!digits(v, i)) return false;
  // The pre-release part has to be tried before the build part. "1.0.0-rc.1+5" uses both, while in
  // "1.0.0+5-rc" the hyphen is part of the build text.
  if (!optional_part(v, i, '-') || !optional_part(v, i, '+')) return false;
  return i == v.size();
}

Status validate_theme_name(std::string_view name) {
  if (is_valid_theme_name(name)) return {};
  std::string msg = fmt::format(
      "invalid theme name {}: must match ^[a-z0-9][a-z0-9_-]*$ (lowercase letters, digits, hyphens, "
      "underscores; must start with a letter or digit)",
      name);
  std::string hint = suggest_theme_name(name);
  if (!hint.empty()) msg += fmt::format("\nhint: try {} instead", hint);
  return fail(Error(std::move(msg)));
}

Result<ThemeManifest> ThemeManifest::parse_and_validate(std::string_view text) {
  auto m = from_toml(text);
  if (!m) return fail(Error(cause_text(m.error())).context("failed to parse theme.toml"));
  if (Status named = validate_theme_name(m->theme.name); !named)
    return fail(std::move(named.error()).context("theme.toml: invalid name field"));
  const std::string& version = m->theme.version;
  if (!is_valid_theme_version(version)) {
    return fail(
        Error(fmt::format("version {} is not valid SemVer (expected MAJOR.MINOR.PATCH, e.g. \"1.0.0\")", version))
            .context(fmt::format("theme.toml: invalid version {}", version)));
  }
  return std::move(*m);
}

Result<std::optional<ThemeManifest>> ThemeManifest::load_from_dir(const std::string& dir) {
  std::string path = join_path(dir, "theme.toml");
  // A directory without the file is no error and gives an empty optional; a file that is there but
  // cannot be read or validated is a failure.
  if (!path_exists(path)) return std::optional<ThemeManifest>();
  auto text = fs::read_text_file(path);
  if (!text) return fail(text.error());
  auto m = parse_and_validate(*text);
  if (!m) return fail(std::move(m.error()).context("malformed theme manifest: " + path));
  return std::optional<ThemeManifest>(std::move(*m));
}

Result<std::optional<ThemeManifest>> ThemeManifest::load_bundled(std::string_view name,
                                                                 const std::optional<std::string_view>& bytes) {
  // Missing bytes and bytes that are not UTF-8 both count as no manifest. Only text that then
  // fails to parse or validate is an error.
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::optional<ThemeManifest>();
  auto m = parse_and_validate(*bytes);
  if (!m) {
    return fail(std::move(m.error()).context(fmt::format("malformed bundled theme manifest for {}", name)));
  }
  return std::optional<ThemeManifest>(std::move(*m));
}

std::string graph_placement(const ThemeManifest* manifest) {
  if (manifest && manifest->graph && manifest->graph->placement) {
    // Case and surrounding white space do not matter, so " Tabs " selects "tabs". Other values
    // fall through to "docked".
    const std::string p = text::ascii_lower(trim_white_space(*manifest->graph->placement));
    if (p == "tabs" || p == "stacked") return p;
  }
  return "docked";
}

// Gives none for text that does not parse as well as for a missing or non-boolean key. This lets
// graph_inline move on to the bundled text, while an explicit false in the installed text still
// wins over a bundled true.
std::optional<bool> graph_inline_in(std::string_view text) {
  auto t = toml::parse_table(text);
  if (!t) return std::nullopt;
  const toml::Value* v = t->find("graph_inline");
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->as_boolean();
}

bool graph_inline(const std::optional<std::string>& installed_text, const std::optional<std::string>& bundled_text) {
  if (installed_text) {
    if (auto v = graph_inline_in(*installed_text)) return *v;
  }
  if (bundled_text) {
    if (auto v = graph_inline_in(*bundled_text)) return *v;
  }
  return false;
}

bool spa_enabled(const std::optional<std::string>& installed_text, const std::optional<std::string>& bundled_text) {
  // The installed text replaces the bundled one as a whole, unlike in graph_inline: when it lacks
  // the key the answer is false and the bundled text is not consulted.
  const std::optional<std::string>& chosen = installed_text ? installed_text : bundled_text;
  if (!chosen) return false;
  auto t = toml::parse_table(*chosen);
  if (!t) return false;
  const toml::Value* spa = t->find("spa");
  if (!spa || !spa->is_table()) return false;
  const toml::Value* enabled = spa->as_table().find("enabled");
  return enabled && enabled->is_boolean() && enabled->as_boolean();
}

std::optional<std::array<std::uint64_t, 3>> version_triple(std::string_view version) {
  // "2.10.3-rc.1" is cut to "2.10.3"; with neither sign present the position is npos and substr
  // keeps the whole text.
  std::size_t cut = version.find_first_of("+-");
  std::string_view core = version.substr(0, cut);
  std::array<std::uint64_t, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    std::size_t dot = i < 2 ? core.find('.') : std::string_view::npos;
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    auto n = parse_u64(core.substr(0, dot));
    if (!n) return std::nullopt;
    out[i] = *n;
    core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
  }
  return out;
}

std::optional<std::string> min_version_warning(std::string_view min_version, std::string_view current) {
  auto want = version_triple(min_version);
  auto have = version_triple(current);
  // The arrays compare number by number, so 1.9.0 is below 1.10.0. Suffixes are already cut, so
  // 1.2.0-rc.1 satisfies a minimum of 1.2.0. A version that cannot be read gives no warning.
  if (!want || !have || !(*have < *want)) return std::nullopt;
  return fmt::format("warning: theme requires skav >= {} but current version is {}", min_version, current);
}

std::set<std::pair<std::string, std::string>> declared_theme_hooks(const ThemeManifest& manifest) {
  std::set<std::pair<std::string, std::string>> out;
  for (const ThemeHookDecl& h : manifest.theme.hooks) {
    // Declarations with another stage are skipped without an error, and the set merges repeated
    // pairs.
    if (h.stage == "pre-parse" || h.stage == "transform" || h.stage == "post-render") {
      out.emplace(h.stage, h.extension_id);
    }
  }
  return out;
}

// --- source record ----------------------------------------------------------------

toml::Result<ThemeSource> ThemeSource::from_toml(std::string_view text) { return toml::from_toml<ThemeSource>(text); }

Result<ThemeSource> read_provenance(std::string_view text) {
  auto s = ThemeSource::from_toml(text);
  if (!s) return fail(Error(cause_text(s.error())).context("failed to parse .skav-source.toml"));
  return std::move(*s);
}

std::string ThemeSource::to_toml() const {
  toml::Writer w;
  w.table({"source"});
  w.string("url", source.url);
  // An unset ref or path is left out of the record, not written as an empty string.
  if (source.ref) w.string("ref", *source.ref);
  w.string("commit", source.commit);
  if (source.path) w.string("path", *source.path);
  w.string("installed_at", source.installed_at);
  w.string("skav_version", source.skav_version);
  return w.take();
}

Status write_provenance(const std::string& theme_dir, std::string_view url, const std::optional<std::string>& ref,
                        const std::optional<std::string>& path, std::string_view commit) {
  ThemeSource rec;
  rec.source.url = url;
  rec.source.ref = ref;
  rec.source.commit = commit;
  rec.source.path = path;
  // The time and program version are taken here, at the moment of writing; the other values come
  // from the caller.
  rec.source.installed_at = utc_now_text();
  rec.source.skav_version = kSkavVersion;
  // Written once, by the install, into the directory it has just filled: no
  // lock file of its own, which would ship with the theme.
  return fs::write_file_atomic(join_path(theme_dir, kThemeSourceFile), rec.to_toml());
}

}  // namespace skav::config
