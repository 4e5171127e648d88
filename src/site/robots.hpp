// robots.txt of the static site: crawlers are kept out of "/c/", where
// capability links live, and "/_skav/". A site author's own file (placed
// by the public overlay) keeps its text; only the missing rules are added.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace skav::site {

// True unless a group that applies to every crawler ("User-agent: *")
// holds a Disallow rule for exactly `path`. A rule in a group for one
// named crawler keeps the others out of nothing, so it does not count.
bool lacks_disallow(std::string_view text, std::string_view path);

// The text to write: the existing text (trailing line feeds trimmed) and,
// when a required rule is missing, an empty line and a "User-agent: *"
// group with the missing rules; without existing text, that group alone.
std::string build_robots_txt(const std::optional<std::string>& existing);

}  // namespace skav::site
