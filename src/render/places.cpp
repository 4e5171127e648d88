#include "render/places.hpp"

#include <vector>

#include "render/render.hpp"

namespace skav::render {

namespace {

struct Line {
  std::string_view text;  // without its line feed
  std::size_t start = 0, end = 0;
  bool code = false;  // inside a fenced block or the frontmatter, fences included
};

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::size_t run_of(std::string_view t, char c) {
  std::size_t n = 0;
  while (n < t.size() && t[n] == c) ++n;
  return n;
}

std::vector<Line> lines_of(std::string_view md) {
  std::vector<Line> out;
  std::size_t pos = 0;
  bool front = md.starts_with("---"), in_code = false;
  char fence_char = 0;
  std::size_t fence_len = 0;
  for (std::size_t n = 0; pos < md.size(); ++n) {
    std::size_t nl = md.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? md.size() : nl + 1;
    Line l{md.substr(pos, (nl == std::string_view::npos ? md.size() : nl) - pos), pos, end};
    const std::string_view t = trimmed(l.text);
    if (front) {
      l.code = true;
      if (n > 0 && (t == "---" || t == "...")) front = false;
    } else if (in_code) {
      l.code = true;
      if (run_of(t, fence_char) >= fence_len && trimmed(t.substr(run_of(t, fence_char))).empty()) in_code = false;
    } else if (t.starts_with("```") || t.starts_with("~~~")) {
      l.code = in_code = true;
      fence_char = t[0];
      fence_len = run_of(t, fence_char);
    }
    out.push_back(l);
    pos = end;
  }
  return out;
}

// An ATX heading's level and text; 0 when the line is none.
int heading_of(std::string_view line, std::string_view& text) {
  std::string_view t = line;
  std::size_t indent = 0;
  while (indent < t.size() && indent < 4 && t[indent] == ' ') ++indent;
  if (indent > 3) return 0;
  t.remove_prefix(indent);
  int level = 0;
  while (level < static_cast<int>(t.size()) && t[level] == '#') ++level;
  if (level < 1 || level > 6) return 0;
  if (static_cast<std::size_t>(level) < t.size() && t[level] != ' ' && t[level] != '\t') return 0;
  t = trimmed(t.substr(level));
  // The closing hashes and an attribute block are not the heading's text.
  if (!t.empty() && t.back() == '}') {
    if (const std::size_t open = t.rfind('{'); open != std::string_view::npos) t = trimmed(t.substr(0, open));
  }
  std::size_t keep = t.size();
  while (keep > 0 && t[keep - 1] == '#') --keep;
  if (keep < t.size() && (keep == 0 || t[keep - 1] == ' ')) t = trimmed(t.substr(0, keep));
  text = t;
  return level;
}

bool blank(const Line& l) { return trimmed(l.text).empty(); }

bool list_item(std::string_view t) {
  t = trimmed(t);
  if (t.size() >= 2 && (t[0] == '-' || t[0] == '*' || t[0] == '+') && t[1] == ' ') return true;
  std::size_t d = 0;
  while (d < t.size() && t[d] >= '0' && t[d] <= '9') ++d;
  return d > 0 && d + 1 < t.size() && (t[d] == '.' || t[d] == ')') && t[d + 1] == ' ';
}

std::optional<std::string> section(std::string_view md, const std::vector<Line>& lines, std::string_view heading) {
  if (const std::size_t hash = heading.rfind('#'); hash != std::string_view::npos) heading = heading.substr(hash + 1);
  const std::string wanted = heading_base_id(trimmed(heading));
  if (wanted.empty()) return std::nullopt;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view text;
    const int level = lines[i].code ? 0 : heading_of(lines[i].text, text);
    if (!level || heading_base_id(text) != wanted) continue;
    std::size_t end = md.size();
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      std::string_view other;
      const int l = lines[j].code ? 0 : heading_of(lines[j].text, other);
      if (l && l <= level) {
        end = lines[j].start;
        break;
      }
    }
    return std::string(md.substr(lines[i].start, end - lines[i].start));
  }
  return std::nullopt;
}

std::optional<std::string> block(std::string_view md, const std::vector<Line>& lines, std::string_view id) {
  if (id.empty()) return std::nullopt;
  const std::string mark = "^" + std::string(id);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].code) continue;
    const std::string_view t = trimmed(lines[i].text);
    if (!t.ends_with(mark)) continue;
    const bool alone = t == mark;
    if (!alone && t[t.size() - mark.size() - 1] != ' ' && t[t.size() - mark.size() - 1] != '\t') continue;
    // The block ending here; a lone id stands under the block it names.
    std::size_t last = i;
    if (alone) {
      if (i == 0) return std::nullopt;
      last = i - 1;
      while (last > 0 && blank(lines[last])) --last;
      if (blank(lines[last])) return std::nullopt;
    } else if (list_item(t)) {
      return std::string(md.substr(lines[i].start, lines[i].end - lines[i].start));
    }
    std::size_t first = last;
    while (first > 0 && !blank(lines[first - 1]) && !lines[first - 1].code) --first;
    return std::string(md.substr(lines[first].start, lines[i].end - lines[first].start));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> place_markdown(std::string_view markdown, std::string_view heading,
                                          std::string_view block_id) {
  const std::vector<Line> lines = lines_of(markdown);
  return block_id.empty() ? section(markdown, lines, heading) : block(markdown, lines, block_id);
}

}  // namespace skav::render
