// A crawl of a built site: every reference of its pages that stays inside
// the site and leads nowhere.
#pragma once

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace skav::site::crawl {

namespace stdfs = std::filesystem;

// The attribute text as the browser reads it: "&#x2f;" and the like.
inline std::string unescaped(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // For "&#x2f;" at i = 0, semi is 5 and the entity is "#x2f", whose digits "2f" give 47, a
    // slash.
    const std::size_t semi = s[i] == '&' ? s.find(';', i) : std::string_view::npos;
    // An ampersand with no semicolon within eight characters is plain text and is copied as it
    // stands.
    if (semi == std::string_view::npos || semi - i > 8) {
      out += s[i];
      continue;
    }
    const std::string_view entity = s.substr(i + 1, semi - i - 1);
    if (entity == "amp") out += '&';
    else if (entity == "quot") out += '"';
    else if (entity == "lt") out += '<';
    else if (entity == "gt") out += '>';
    else if (entity.starts_with("#x")) out += static_cast<char>(std::stoi(std::string(entity.substr(2)), nullptr, 16));
    else if (entity.starts_with("#")) out += static_cast<char>(std::stoi(std::string(entity.substr(1))));
    else out.append(s.substr(i, semi - i + 1));
    // The loop's own ++i then steps past the semicolon, so decoded text is not decoded again:
    // "&amp;lt;" gives "&lt;".
    i = semi;
  }
  return out;
}

inline std::string percent_decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text: "%20" becomes a space, while a cut-off "%2" at the end
    // is kept literally.
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Every href and src of every page that stays inside the site and leads
// nowhere, as "page -> reference".
inline std::vector<std::string> broken_references(const stdfs::path& site) {
  std::vector<std::string> broken;
  // A missing site directory throws here, so it cannot pass for a site with no broken references.
  for (const auto& e : stdfs::recursive_directory_iterator(site)) {
    if (!e.is_regular_file() || e.path().extension() != ".html") continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::string html{std::istreambuf_iterator<char>(in), {}};
    // An attribute whose name ends in "href" or "src" right before its ="…".
    const auto named = [&](std::size_t at, std::string_view name) {
      // `at` is the index of the equals sign, so the name ends just before it. The character ahead
      // of the name must not be a letter or digit: "data-href" counts, "xhref" does not.
      return at >= name.size() && html.compare(at - name.size(), name.size(), name) == 0 &&
             (at == name.size() || !std::isalnum(static_cast<unsigned char>(html[at - name.size() - 1])));
    };
    // An inline script's text is code, not markup: its "href=" are strings.
    std::vector<std::pair<std::size_t, std::size_t>> scripts;
    for (std::size_t open = 0; (open = html.find("<script", open)) != std::string::npos;) {
      const std::size_t body = html.find('>', open);
      const std::size_t close = body == std::string::npos ? body : html.find("</script>", body);
      if (close == std::string::npos) break;
      // The range starts at the end of the opening tag, so the src of the script tag itself is
      // still checked.
      scripts.emplace_back(body, close);
      open = close;
    }
    const auto in_script = [&](std::size_t at) {
      return std::any_of(scripts.begin(), scripts.end(), [&](const auto& r) { return at > r.first && at < r.second; });
    };
    for (std::size_t at = 0; (at = html.find("=\"", at)) != std::string::npos; ++at) {
      if (!named(at, "href") && !named(at, "src")) continue;
      if (in_script(at)) continue;
      const std::size_t end = html.find('"', at + 2);
      if (end == std::string::npos) break;
      const std::string attribute = html.substr(at + 2, end - at - 2);
      const std::string ref = unescaped(attribute);
      // These tests run on the unescaped text, so a "#" or "://" written with entities is
      // recognised too.
      if (ref.empty() || ref[0] == '#' || ref.find("://") != std::string::npos || ref.starts_with("data:") ||
          ref.starts_with("mailto:") || ref.starts_with("javascript:") || ref.find("{{") != std::string::npos)
        continue;
      std::string path = ref.substr(0, ref.find_first_of("?#"));
      // A reference such as "?q=1" has no path left and points at the page itself.
      if (path.empty()) continue;
      // The leading slash is dropped because joining an absolute path with `/` would discard
      // `site`.
      const stdfs::path target =
          path[0] == '/' ? site / path.substr(1) : e.path().parent_path() / percent_decoded(path);
      // A reference to a folder counts as found when the folder holds an index.html.
      const bool found = stdfs::is_regular_file(target) || stdfs::is_regular_file(target / "index.html");
      if (!found) broken.push_back(stdfs::relative(e.path(), site).string() + " -> " + ref);
    }
  }
  // Directory iteration has no fixed order; sorting makes the result repeatable. A reference
  // broken twice on a page stays listed twice.
  std::sort(broken.begin(), broken.end());
  return broken;
}

}  // namespace skav::site::crawl
