/*
 * Builds the robots.txt text by scanning the existing one once for each required path and
 * appending the rules not found. The scan reads line by line and carries two flags from line to
 * line. Running it over its own output adds nothing more.
 */
#include "site/robots.hpp"

#include <array>

#include "base/text/text.hpp"
#include "engine/vault_index.hpp"

namespace skav::site {

namespace {

// Compared byte for byte with a rule's value, so "Disallow: /c" does not stand in for "/c/".
constexpr std::array<std::string_view, 2> kRequired = {"/c/", "/_skav/"};

}  // namespace

bool lacks_disallow(std::string_view text, std::string_view path) {
  // Consecutive User-agent lines open one group; the first rule line after
  // them closes its list of agents.
  bool group_for_all = false;
  bool in_agents = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      if (end == text.size()) break;
      continue;
    }
    const std::string_view field = text::trim_white_space(line.substr(0, colon));
    const std::string_view value = text::trim_white_space(line.substr(colon + 1));
    if (engine::ascii_lower(field) == "user-agent") {
      // Only an agent line after a rule starts afresh: "User-agent: a", "User-agent: *",
      // "Disallow: /c/" is one group and counts for "/c/".
      if (!in_agents) group_for_all = false;
      in_agents = true;
      if (value == "*") group_for_all = true;
    } else {
      // Any other field, even an unknown one, ends the agent list; lines without a colon do not.
      in_agents = false;
      if (group_for_all && engine::ascii_lower(field) == "disallow" && value == path) return false;
    }
    if (end == text.size()) break;
  }
  return true;
}

std::string build_robots_txt(const std::optional<std::string>& existing) {
  std::string_view text = existing ? std::string_view(*existing) : std::string_view();
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string out;
  if (text.empty()) {
    out = "User-agent: *\n";
    for (std::string_view p : kRequired) (out += "Disallow: ") += std::string(p) + "\n";
    return out;
  }
  out.assign(text);
  out += '\n';
  bool header = false;
  for (std::string_view p : kRequired) {
    // With only "/c/" present, the added group holds just "Disallow: /_skav/".
    if (!lacks_disallow(text, p)) continue;
    if (!header) out += "\nUser-agent: *\n";
    header = true;
    (out += "Disallow: ") += std::string(p) + "\n";
  }
  return out;
}

}  // namespace skav::site
