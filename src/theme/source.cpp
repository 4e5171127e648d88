/*
 * Turns what the user typed for an install into an InstallSource and a theme name; the code here
 * works on strings and opens no file itself. parse_source cuts off the ref with split_ref and
 * settles the url, leaving `path` empty for the caller to fill in once check_install_path has
 * accepted it. derive_theme_name comes later in an install, because one of its candidates is read
 * from the manifest inside the fetched theme.
 */
#include "theme/source.hpp"

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/text/utf8.hpp"
#include "config/common.hpp"
#include "config/theme.hpp"

namespace skav::theme {

namespace {

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view p : prefixes) {
    if (s.substr(0, p.size()) == p) return true;
  }
  return false;
}

// "C:" and the like, which name a drive where paths have drives.
bool is_drive_prefix(std::string_view component) {
  return component.size() >= 2 && component[1] == ':' &&
         ((component[0] >= 'A' && component[0] <= 'Z') || (component[0] >= 'a' && component[0] <= 'z'));
}

// The last component of a path that is not empty and not ".".
std::optional<std::string_view> last_component(std::string_view path) {
  // Walks from the end, dropping one component per turn: "skins/dark/./" gives "", then ".", then
  // "dark", which is returned.
  while (!path.empty()) {
    std::size_t slash = path.rfind('/');
    std::string_view tail = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!tail.empty() && tail != "." && tail != "..") return tail;
    // "a/.." does not name "a", so ".." ends the search instead of being stepped over.
    if (!tail.empty() && tail == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    path = path.substr(0, slash);
  }
  return std::nullopt;
}

}  // namespace

std::pair<std::string, std::optional<std::string>> split_ref(std::string_view text) {
  std::size_t hash = text.find('#');
  if (hash == std::string_view::npos) return {std::string(text), std::nullopt};
  std::string_view rest = text.substr(hash + 1);
  return {std::string(text.substr(0, hash)),
          rest.empty() ? std::nullopt : std::optional<std::string>(std::string(rest))};
}

Result<InstallSource> parse_source(std::string_view text) {
  auto [before, ref] = split_ref(text);
  if (starts_with_any(text, {"https://", "http://", "file://", "git@"})) {
    return InstallSource{.url = std::move(before), .ref = std::move(ref), .path = std::nullopt};
  }
  std::size_t slash = before.find('/');
  // Needs exactly one slash with text on both sides: "user/repo" has it at 4 and 5 < 9, while
  // "/repo", "user/" and "a/b/c" fall through to the error.
  if (slash != std::string::npos && slash > 0 && slash + 1 < before.size() &&
      before.find('/', slash + 1) == std::string::npos) {
    return InstallSource{
        .url = fmt::format("{}{}.git", kDefaultHostingBase, before), .ref = std::move(ref), .path = std::nullopt};
  }
  return fail(
      fmt::format("unrecognized source {}: expected 'user/repo', 'https://...', 'file://...', or "
                  "'git@...' (optionally with '#ref')",
                  config::quoted(text)));
}

bool is_commit_like(std::string_view ref) {
  // The test looks at the text alone, so a branch called "deadbee" counts as a commit id too,
  // while "abc123" is one character short.
  if (ref.size() < 7) return false;
  for (char c : ref) {
    if (!ascii_hex_digit(c)) return false;
  }
  return true;
}

Status check_install_path(std::string_view path) {
  if (!path.empty() && path.front() == '/') {
    return fail(fmt::format("--path must be a relative path within the repository, got {}", config::quoted(path)));
  }
  std::string_view rest = path;
  bool first = true;
  while (true) {
    std::size_t slash = rest.find('/');
    std::string_view c = rest.substr(0, slash);
    // A drive is refused only as the first component: "C:/x" fails and "x/C:" passes. An empty
    // path or an empty component passes as well.
    if (c == ".." || (first && is_drive_prefix(c))) {
      return fail(
          fmt::format("--path {} contains a disallowed component; only relative paths without '..' are "
                      "permitted",
                      config::quoted(path)));
    }
    first = false;
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return {};
}

Result<std::string> derive_theme_name(const std::optional<std::string>& name,
                                      const std::optional<std::string>& manifest_name,
                                      const std::optional<std::string>& path, std::string_view url) {
  // The first name given decides: if it breaks the rule the call fails, rather than trying the
  // next candidate.
  for (const auto* given : {&name, &manifest_name}) {
    if (!*given) continue;
    if (Status ok = config::validate_theme_name(**given); !ok) return fail(std::move(ok.error()));
    return **given;
  }
  if (path) {
    // A path such as "." has no usable component, so the name is then taken from the url.
    if (auto component = last_component(*path); component && text::is_valid_utf8(*component)) {
      std::string derived = config::suggest_theme_name(*component);
      if (Status ok = config::validate_theme_name(derived); !ok) {
        return fail(std::move(ok.error())
                        .context(fmt::format("cannot derive a valid theme name from path component {}",
                                             config::quoted(*component))));
      }
      return derived;
    }
  }
  std::string_view segment;
  std::size_t end = url.size();
  while (end > 0) {
    std::size_t cut = url.find_last_of("/:", end - 1);
    std::size_t begin = cut == std::string_view::npos ? 0 : cut + 1;
    if (begin < end) {
      segment = url.substr(begin, end - begin);
      break;
    }
    if (cut == std::string_view::npos) break;
    end = cut;
  }
  if (segment.empty()) return fail(std::string("could not determine a theme name; please specify --name"));
  if (segment.size() >= 4 && segment.substr(segment.size() - 4) == ".git") segment.remove_suffix(4);
  std::string derived = config::suggest_theme_name(segment);
  if (Status ok = config::validate_theme_name(derived); !ok) {
    return fail(std::move(ok.error())
                    .context(fmt::format("cannot derive a valid theme name from URL {}", config::quoted(url))));
  }
  return derived;
}

}  // namespace skav::theme
