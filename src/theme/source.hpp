// The SOURCE argument of `theme install` and the name an installed theme
// gets when the user gives none.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace skav::theme {

// Where the short form user/repo points: the prefix it is appended to.
inline constexpr std::string_view kDefaultHostingBase = "https://example.org/";

struct InstallSource {
  std::string url;                  // handed to `git clone`
  std::optional<std::string> ref;   // a branch, a tag or a commit id
  std::optional<std::string> path;  // the repository's subdirectory holding the theme
  friend bool operator==(const InstallSource&, const InstallSource&) = default;
};

// The text before the first "#" and, when something follows it, the rest.
std::pair<std::string, std::optional<std::string>> split_ref(std::string_view text);

// "https://…", "http://…", "file://…", "git@…" or user/repo, each with an
// optional "#ref". Anything else: "unrecognized source <s>: expected …".
Result<InstallSource> parse_source(std::string_view text);

// At least 7 characters, all hexadecimal digits: checked out after a full
// clone rather than asked for with --branch.
bool is_commit_like(std::string_view ref);

// The first that applies: --name, the manifest's name, the last component
// of --path, the last segment of the url (without ".git"); each must pass
// the theme-name rule.
Result<std::string> derive_theme_name(const std::optional<std::string>& name,
                                      const std::optional<std::string>& manifest_name,
                                      const std::optional<std::string>& path, std::string_view url);

// The rule for --path: relative, and made only of "." and plain names.
// "--path must be a relative path …" or "--path <p> contains a disallowed
// component; …".
Status check_install_path(std::string_view path);

}  // namespace skav::theme
