#include "render/places.hpp"

#include <algorithm>
#include <span>
#include <vector>

#include "markdown/events.hpp"
#include "render/frontmatter.hpp"
#include "render/place_ids.hpp"
#include "render/render.hpp"
#include "render/writer.hpp"

namespace skav::render {

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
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

// The element the page gives the block id to, from the parse: a
// paragraph, a list item's own text, a quote, a table, a heading (its
// lines whole, a setext heading's underline too); not an id in code or
// HTML.
std::optional<std::string> block(std::string_view md, std::string_view id) {
  using skav::markdown::EventKind;
  using skav::markdown::Tag;
  if (id.empty()) return std::nullopt;
  const std::size_t body = body_offset(md);
  const Substituted sub = substitute_wikilinks(md, body);
  const skav::markdown::Document doc = skav::markdown::parse(sub.body, render_options());
  const std::span<const skav::markdown::Event> events = doc.events();
  // The ids as the writer gives them, each block id noted under the id
  // written for it as its element's start is met.
  PageAnchors noted;
  PlaceIds ids(sub, true, &noted);
  const std::string place = "^" + std::string(id);
  std::size_t table = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].kind != EventKind::Start) continue;
    if (events[i].tag == Tag::Table) table = i;
    ids.at(events, i);
    if (noted.find(place).empty()) continue;
    // A table's last cell holds the id of the table.
    const skav::markdown::Event& e = events[events[i].tag == Tag::TableCell ? table : i];
    // To the end of its last line.
    const std::size_t nl = sub.body.find('\n', e.end > e.start ? e.end - 1 : e.start);
    const std::size_t to = nl == std::string::npos ? sub.body.size() : nl + 1;
    const std::size_t begin = page_offset(sub, md, body, e.start), end = page_offset(sub, md, body, to);
    return std::string(md.substr(begin, end - begin));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> place_markdown(std::string_view markdown, std::string_view heading,
                                          std::string_view block_id) {
  if (block_id.empty()) return section(markdown, heading);
  return block(markdown, block_id);
}

}  // namespace skav::render
