#include "render/places.hpp"

#include <algorithm>
#include <span>
#include <vector>

#include "markdown/events.hpp"
#include "render/frontmatter.hpp"
#include "render/render.hpp"
#include "render/writer.hpp"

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

bool blank(const Line& l) { return trimmed(l.text).empty(); }

bool list_item(std::string_view t) {
  t = trimmed(t);
  if (t.size() >= 2 && (t[0] == '-' || t[0] == '*' || t[0] == '+') && t[1] == ' ') return true;
  std::size_t d = 0;
  while (d < t.size() && t[d] >= '0' && t[d] <= '9') ++d;
  return d > 0 && d + 1 < t.size() && (t[d] == '.' || t[d] == ')') && t[d + 1] == ' ';
}

// The page offset of `at` in the body its links were taken out of: the
// text between two links is the page's own.
std::size_t page_offset(const Substituted& sub, std::string_view page, std::size_t body, std::size_t at) {
  std::size_t in_body = 0, in_page = body;
  for (const Substituted::Link& link : sub.links) {
    const auto link_at = static_cast<std::size_t>(link.written.data() - page.data());
    const std::size_t held = in_body + (link_at - in_page);  // where its placeholder starts
    if (at <= held) break;
    in_body = sub.body.find(sub.close, held) + sub.close.size();
    in_page = link_at + link.written.size();
    if (at < in_body) return in_page;
  }
  return in_page + (at - in_body);
}

// Headings as the parse finds them, setext ones too; not those inside code,
// HTML or containers.
std::optional<std::string> section(std::string_view md, std::string_view heading) {
  using skav::markdown::EventKind;
  using skav::markdown::Tag;
  if (const std::size_t hash = heading.rfind('#'); hash != std::string_view::npos) heading = heading.substr(hash + 1);
  const std::string wanted = heading_base_id(trimmed(heading));
  if (wanted.empty()) return std::nullopt;
  const std::size_t body = body_offset(md);
  const Substituted sub = substitute_wikilinks(md, body);
  const skav::markdown::Document doc = skav::markdown::parse(sub.body, render_options());
  const std::span<const skav::markdown::Event> events = doc.events();
  std::size_t depth = 0, from = 0, to = sub.body.size();
  int level = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const skav::markdown::Event& e = events[i];
    if (e.kind == EventKind::End) --depth;
    if (e.kind != EventKind::Start) continue;
    if (depth++ != 0 || e.tag != Tag::Heading) continue;
    if (level > 0 && e.level <= level) {
      to = e.start;
      break;
    }
    if (level == 0 && heading_base_id(heading_text(sub, events, i)) == wanted) {
      from = e.start;
      level = std::max<int>(e.level, 1);
    }
  }
  if (level == 0) return std::nullopt;
  const std::size_t begin = page_offset(sub, md, body, from), end = page_offset(sub, md, body, to);
  return std::string(md.substr(begin, end - begin));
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
  if (block_id.empty()) return section(markdown, heading);
  return block(markdown, lines_of(markdown), block_id);
}

}  // namespace skav::render
