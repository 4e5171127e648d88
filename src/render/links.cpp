#include "render/links.hpp"

#include "base/html/html.hpp"
#include "base/text/text.hpp"

namespace skav::render {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

}  // namespace

PageLinks PageLinks::from(const std::unordered_map<std::string, std::string>& targets,
                          const std::unordered_map<std::string, std::string>& slugs) {
  PageLinks out;
  out.map_.reserve(targets.size());
  for (const auto& [raw, page] : targets) {
    auto slug = slugs.find(page);
    if (slug != slugs.end()) out.map_.emplace(raw, LinkTarget{page, slug->second});
  }
  return out;
}

void PageLinks::add(std::string raw, std::string page, std::string slug) {
  map_.insert_or_assign(std::move(raw), LinkTarget{std::move(page), std::move(slug)});
}

const LinkTarget* PageLinks::find(std::string_view raw) const {
  auto it = map_.find(raw);
  return it == map_.end() ? nullptr : &it->second;
}

void DeniedPages::add(std::string_view page, Visibility mode) { map_.emplace(ascii_lower(page), mode); }

const Visibility* DeniedPages::find(std::string_view page) const {
  if (map_.empty()) return nullptr;
  auto it = map_.find(ascii_lower(page));
  return it == map_.end() ? nullptr : &it->second;
}

WikiTarget split_wikilink(std::string_view inner) {
  WikiTarget t;
  t.raw = inner;
  t.display = inner;
  if (const std::size_t bar = inner.find('|'); bar != std::string_view::npos) {
    t.raw = inner.substr(0, bar);
    t.display = inner.substr(bar + 1);
  }
  t.display = text::trim_white_space(t.display);
  const std::size_t hash = t.raw.find('#');
  t.page_part = text::trim_white_space(t.raw.substr(0, hash));
  if (hash != std::string_view::npos) t.heading = text::trim_white_space(t.raw.substr(hash + 1));
  return t;
}

namespace {

void append_href(std::string& out, const LinkContext& ctx, std::string_view target) {
  out += ctx.prefix;
  out += html::encode_slug(target);
  out += '/';
  out += ctx.suffix;
}

void open_anchor(std::string& out) { out += "<a href=\""; }

}  // namespace

void append_wikilink(std::string& out, const LinkContext& ctx, const WikiTarget& t, std::string_view self_id) {
  const bool page_style = ctx.style == LinkStyle::Page;
  // "[[#Heading]]" and "[[#^block]]" point into the page itself, as the
  // link graph counts them.
  if (t.page_part.empty() && !t.heading.empty()) {
    out += "<a href=\"#";
    out += html::encode_slug(self_id);
    out += page_style ? "\" class=\"link link-primary wikilink\">" : "\" class=\"link link-primary\">";
    html::append_html_escaped(out, t.display);
    out += "</a>";
    return;
  }
  const LinkTarget* found = ctx.links.find(t.raw);
  const Visibility* mode = nullptr;
  if (ctx.denied) mode = ctx.denied->find(found ? std::string_view(found->page) : t.page_part);
  const bool hidden = mode && *mode == Visibility::Hidden;
  const std::string_view target = found && !hidden ? std::string_view(found->slug) : t.page_part;
  open_anchor(out);
  append_href(out, ctx, target);
  out += "\" class=\"";
  if (mode && !hidden) {
    if (*mode == Visibility::Transparent) {
      out += "wikilink wikilink-denied-transparent\" style=\"opacity:0.5;color:gray;\" title=\"Access denied\">";
    } else {
      out += "wikilink wikilink-denied-locked\" title=\"This page is restricted. Click to request access.\">\U0001F512 ";
    }
  } else if (found && !hidden) {
    out += page_style ? "link link-primary wikilink\">" : "link link-primary\">";
  } else {
    out += page_style ? "link-error wikilink wikilink-dead\">" : "link-error\">";
  }
  html::append_html_escaped(out, t.display);
  out += "</a>";
}

}  // namespace skav::render
