/*
 * Resolves link targets and writes the HTML for wikilinks. split_wikilink breaks the inner text
 * into views, append_wikilink looks the target up in PageLinks, and then writes an image, a file
 * link, a page link or a link to a place on the same page. PageLinks combines a map of exact link
 * texts with indexes of files and pages, which settle names shared by several of them by nearness
 * to the linking page's directory. PageAnchors turns a heading or block reference into the id used
 * in the fragment, and DeniedPages changes how a restricted page's link looks. The lookups that
 * return a LinkTarget pointer point into PageLinks, so filling it again can invalidate them.
 */
#include "render/links.hpp"

#include "base/ascii.hpp"
#include "base/html/html.hpp"
#include "base/text/percent.hpp"
#include "base/text/text.hpp"
#include "render/render.hpp"
#include "scanner/names.hpp"

namespace skav::render {

void PageAnchors::add_heading(std::string_view text, std::string_view id) {
  if (id.empty()) return;
  // The first heading with a given base id wins, so a link to a repeated heading leads to its
  // first occurrence.
  headings_.try_emplace(heading_base_id(text), std::string(id));
}

void PageAnchors::add_block(std::string_view block_id, std::string_view id) {
  // As with headings, the first block registered under an id is kept.
  if (!id.empty() && !blocks_.contains(block_id)) blocks_.emplace(std::string(block_id), std::string(id));
}

std::string PageAnchors::find(std::string_view place) const {
  place = text::trim_white_space(place);
  // "^" selects the block table alone; an unknown block id does not fall back to headings.
  if (place.starts_with('^')) {
    const std::string_view id = text::trim_white_space(place.substr(1));
    const auto it = blocks_.find(id);
    return it == blocks_.end() ? std::string() : it->second;
  }
  // Headings are matched as their ids are made, so "files and links"
  // finds "Files and Links"; "Parent#Child" names a heading under another.
  for (;;) {
    // The whole text is tried before it is split, so a heading that itself contains "#" can be
    // found. The split is at the last "#", so "A#B#C" goes straight to "C" and there are at most
    // two rounds.
    if (const auto it = headings_.find(heading_base_id(place)); it != headings_.end()) return it->second;
    const std::size_t hash = place.rfind('#');
    if (hash == std::string_view::npos) return {};
    place = place.substr(hash + 1);
  }
}

PageLinks PageLinks::from(const std::unordered_map<std::string, std::string>& targets,
                          const std::unordered_map<std::string, std::string>& slugs) {
  PageLinks out;
  out.map_.reserve(targets.size());
  for (const auto& [raw, page] : targets) {
    auto slug = slugs.find(page);
    // A target whose page has no slug is dropped, and its link then has no entry in the map.
    if (slug != slugs.end()) out.map_.emplace(raw, LinkTarget{page, slug->second});
  }
  return out;
}

void PageLinks::add(std::string raw, std::string page, std::string slug) {
  map_.insert_or_assign(std::move(raw), LinkTarget{std::move(page), std::move(slug)});
}

void PageLinks::add_file(std::string raw, std::string vault_path) {
  // A file is stored with an empty page name and its vault path in the slug field; the writers
  // below read the path from there.
  map_.insert_or_assign(std::move(raw), LinkTarget{{}, std::move(vault_path)});
}

namespace {

std::string_view file_name_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool ends_with_md(std::string_view s) {
  // Needs at least one character before the extension, and accepts it in either case.
  return s.size() > 3 && s[s.size() - 3] == '.' && ascii_lower_char(s[s.size() - 2]) == 'm' &&
         ascii_lower_char(s[s.size() - 1]) == 'd';
}

}  // namespace

// Replaces the earlier file list. `files_` answers exact paths, and `files_by_name_` groups paths
// by lower-case file name for links that give just the name.
void PageLinks::set_files(const std::vector<std::string>& vault_paths) {
  files_.clear();
  files_.reserve(vault_paths.size());
  files_by_name_.clear();
  for (const std::string& p : vault_paths) {
    files_.insert(p);
    files_by_name_[text::to_lower(file_name_of(p))].push_back({LinkTarget{{}, p}, p});
  }
}

void PageLinks::set_pages(const std::vector<PageFile>& pages) {
  pages_by_name_.clear();
  pages_by_lower_.clear();
  pages_by_path_.clear();
  StringMap<std::size_t> count;
  // Counted ahead of the main loop, because whether a name is shared must be known when its first
  // page is indexed.
  for (const PageFile& p : pages) ++count[p.name];
  page_targets_.clear();
  std::vector<scanner::PageEntry> entries;
  entries.reserve(pages.size());
  for (const PageFile& p : pages) {
    // `page_targets_` and `entries` are filled in step, since the index the resolver returns for
    // an entry is used on `page_targets_` in find.
    page_targets_.push_back(LinkTarget{p.name, p.slug});
    entries.push_back({p.name, p.path});
  }
  resolver_ = std::make_shared<const scanner::PageResolver>(entries);
  for (const PageFile& p : pages) {
    Alternative a{LinkTarget{p.name, p.slug}, p.path};
    pages_by_path_.insert_or_assign(p.path, a.target);
    pages_by_lower_[text::to_lower(p.name)].push_back(a);
    // Holds shared names alone, so find can return the exact target when a name is missing here.
    // The move must stay the last use of `a`.
    if (count[p.name] > 1) pages_by_name_[p.name].push_back(std::move(a));
  }
}

const LinkTarget* PageLinks::nearest(const Alternatives& group, std::string_view page_dir) const {
  // A single entry is taken without comparing paths. Groups are created by adding an entry, so
  // they are not empty.
  if (group.size() == 1) return &group.front().target;
  std::vector<std::string_view> paths;
  paths.reserve(group.size());
  // Paths keep the order of the group, because the index picked from them is used on the group.
  for (const Alternative& a : group) paths.push_back(a.path);
  return &group[scanner::pick_nearest(paths, {}, {}, page_dir)].target;
}

// Starts from the exact link text and then looks for a better match near the page. An exact file
// target skips the page resolver; a page target, or no target, goes through it, so an ambiguous
// name can resolve even without an entry for its exact text.
const LinkTarget* PageLinks::find(std::string_view raw, std::string_view page_dir) const {
  const LinkTarget* t = find(raw);
  if ((!t || !t->is_file()) && resolver_) {
    const std::string_view page = text::trim_white_space(raw.substr(0, raw.find('#')));
    // The resolver overrides the exact target just when the name has several candidates; with one
    // or none, the result of the exact lookup stands.
    if (!page.empty() && resolver_->candidates(page).size() > 1)
      if (const auto e = resolver_->resolve_entry_near(page, page_dir)) return &page_targets_[*e];
    if (!t) return nullptr;
  }
  // A link that names a path ("[[b/Note]]") already names its file.
  if (!t || raw.substr(0, raw.find('#')).find('/') != std::string_view::npos) return t;
  const StringMap<Alternatives>& by = t->is_file() ? files_by_name_ : pages_by_name_;
  if (by.empty()) return t;
  // Files are grouped by lower-case file name, but pages by their name as written, matching how
  // set_files and set_pages fill the two maps.
  const auto it = t->is_file() ? by.find(text::to_lower(file_name_of(t->slug))) : by.find(t->page);
  if (it == by.end() || it->second.size() < 2) return t;
  const LinkTarget* near = nearest(it->second, page_dir);
  return near ? near : t;
}

namespace {

// `rel` joined to `dir` with "." and ".." worked out; nothing when it
// climbs above the vault root.
std::optional<std::string> joined(std::string_view dir, std::string_view rel) {
  std::vector<std::string_view> parts;
  // Returns false when ".." has nothing left to remove. Empty parts and "." are skipped, so
  // "a//./b" becomes "a/b".
  const auto push = [&](std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
      const std::size_t slash = std::min(path.find('/', start), path.size());
      const std::string_view part = path.substr(start, slash - start);
      start = slash + 1;
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (parts.empty()) return false;
        parts.pop_back();
        continue;
      }
      parts.push_back(part);
    }
    return true;
  };
  // The directory goes first, so that ".." in `rel` can climb out of it: "a/b" with "../c.png"
  // gives "a/c.png", while "a" with "../../c.png" gives nothing.
  if (!push(dir) || !push(rel)) return std::nullopt;
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

}  // namespace

std::optional<std::string> PageLinks::local_file(std::string_view url, std::string_view page_dir) const {
  if (files_.empty() || url.empty() || url.front() == '/' || url.front() == '#' || url.front() == '?')
    return std::nullopt;
  // A scheme ("https:", "mailto:") comes before any "/", "?" or "#".
  const std::size_t colon = url.find(':');
  // When the URL has none of these characters, the search yields npos and a colon anywhere marks a
  // scheme. In "a/b:c.png" the slash comes first, so it stays a local path.
  if (colon != std::string_view::npos && colon < url.find_first_of("/?#")) return std::nullopt;
  // Cut before decoding, so an encoded "%23" remains part of the file name instead of starting a
  // fragment.
  url = url.substr(0, url.find_first_of("?#"));
  const std::string path = text::percent_decode(url);
  // The page's own directory is tried before the vault root: "img/a.png" on a page in "notes"
  // tries "notes/img/a.png", then "img/a.png".
  for (std::string_view dir : {page_dir, std::string_view()}) {
    auto candidate = joined(dir, path);
    if (candidate && !candidate->empty() && has_file(*candidate)) return candidate;
  }
  // Named by a path that leads nowhere: by its file name, as "![[name]]".
  const auto it = files_by_name_.find(text::to_lower(file_name_of(path)));
  if (it == files_by_name_.end()) return std::nullopt;
  const LinkTarget* near = nearest(it->second, page_dir);
  if (!near) return std::nullopt;
  return near->slug;
}

// Follows the same steps as local_file, but for Markdown links to a page's source file; the result
// is the page's target, from which its slug can be read.
const LinkTarget* PageLinks::local_page(std::string_view url, std::string_view page_dir) const {
  if (pages_by_lower_.empty() || url.empty() || url.front() == '/' || url.front() == '#' || url.front() == '?')
    return nullptr;
  const std::size_t colon = url.find(':');
  if (colon != std::string_view::npos && colon < url.find_first_of("/?#")) return nullptr;
  url = url.substr(0, url.find_first_of("?#"));
  const std::string path = text::percent_decode(url);
  if (!ends_with_md(path)) return nullptr;
  for (std::string_view dir : {page_dir, std::string_view()})
    if (auto candidate = joined(dir, path))
      if (const auto it = pages_by_path_.find(*candidate); it != pages_by_path_.end()) return &it->second;
  const std::string_view name = file_name_of(path);
  // Subtracting 3 cannot underflow: the path ends in ".md" and a slash cannot lie within those
  // characters, so the file name has them too.
  const auto it = pages_by_lower_.find(text::to_lower(name.substr(0, name.size() - 3)));
  return it == pages_by_lower_.end() ? nullptr : nearest(it->second, page_dir);
}

bool is_image_path(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  // A dot in a directory name is no extension: "v1.2/readme" is rejected because a slash follows
  // its last dot.
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) return false;
  const std::string ext = text::ascii_lower(path.substr(dot + 1));
  for (std::string_view ok : {"png", "jpg", "jpeg", "gif", "svg", "webp", "avif", "bmp", "ico", "apng"})
    if (ext == ok) return true;
  return false;
}

const LinkTarget* PageLinks::find(std::string_view raw) const {
  auto it = map_.find(raw);
  return it == map_.end() ? nullptr : &it->second;
}

// Page names are folded here and in find by the same function; changing one side alone would make
// restricted pages go unrecognised.
void DeniedPages::add(std::string_view page, Visibility mode) { map_.emplace(text::ascii_lower(page), mode); }

const Visibility* DeniedPages::find(std::string_view page) const {
  if (map_.empty()) return nullptr;
  auto it = map_.find(text::ascii_lower(page));
  return it == map_.end() ? nullptr : &it->second;
}

// The parts are views into `inner`, which must outlive the result. "Page#Sec|Alias" gives
// page_part "Page", place "Sec" and display "Alias".
WikiTarget split_wikilink(std::string_view inner) {
  WikiTarget t;
  t.raw = inner;
  t.display = inner;
  if (const std::size_t bar = inner.find('|'); bar != std::string_view::npos) {
    t.raw = inner.substr(0, bar);
    // Split at the first "|", so any further one stays in the display text, where append_image
    // looks for a size.
    t.display = inner.substr(bar + 1);
  }
  t.display = text::trim_white_space(t.display);
  const std::size_t hash = t.raw.find('#');
  t.page_part = text::trim_white_space(t.raw.substr(0, hash));
  if (hash != std::string_view::npos) t.heading = text::trim_white_space(t.raw.substr(hash + 1));
  const std::size_t caret = t.raw.find('^');
  // A missing character is npos, the largest value, so this holds just for a "^" that comes before
  // any "#". In "Page#^id" the heading is already "^id" and serves as the place.
  if (caret < hash) {
    t.place = text::trim_white_space(t.raw.substr(caret));
  } else {
    t.place = t.heading;
  }
  return t;
}

namespace {

// Leaves the href attribute open, so that a caller can add a fragment before closing the quote.
void append_href(std::string& out, const LinkContext& ctx, std::string_view target) {
  out += ctx.prefix;
  out += html::encode_slug(target);
  out += '/';
  out += ctx.suffix;
}

void open_anchor(std::string& out) { out += "<a href=\""; }

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// "300" or "300x200" as an image's width and height.
// Both stay empty unless the whole text is a size.
bool parse_size(std::string_view s, std::string_view& width, std::string_view& height) {
  const std::size_t x = s.find('x');
  const std::string_view w = s.substr(0, x);
  const std::string_view h = x == std::string_view::npos ? std::string_view() : s.substr(x + 1);
  // An empty part is not a number, so "300x" and "x200" are both refused and remain alternative
  // text.
  if (!all_digits(w) || (x != std::string_view::npos && !all_digits(h))) return false;
  width = w;
  height = h;
  return true;
}

// "![[x.png]]", "![[x.png|300]]", "![[x.png|a plot|300x200]]".
void append_image(std::string& out, const LinkContext& ctx, const WikiTarget& t, std::string_view path) {
  // The alias, when there is one, starts after the target's "|".
  const bool aliased = t.display.data() > t.raw.data() + t.raw.size();
  std::string_view alt = aliased ? t.display : file_name_of(path);
  std::string_view width, height;
  if (aliased) {
    const std::size_t bar = alt.rfind('|');
    const std::string_view last = bar == std::string_view::npos ? alt : text::trim_white_space(alt.substr(bar + 1));
    // For "a plot|300x200" the alternative text becomes "a plot"; for "300" alone it is the file
    // name. When the last part is no size, the whole alias is kept.
    if (parse_size(last, width, height))
      alt = bar == std::string_view::npos ? file_name_of(path) : text::trim_white_space(alt.substr(0, bar));
  }
  out += "<img src=\"";
  out += ctx.prefix;
  out += html::encode_slug(path);
  out += "\" alt=\"";
  html::append_html_escaped(out, alt);
  out += '"';
  // Width and height hold digits alone after parse_size, so they need no escaping.
  if (!width.empty()) out += " width=\"" + std::string(width) + '"';
  if (!height.empty()) out += " height=\"" + std::string(height) + '"';
  out += " loading=\"lazy\">";
}

// A link to a file of the vault, published at its vault path.
void append_file_link(std::string& out, const LinkContext& ctx, const WikiTarget& t, std::string_view path) {
  open_anchor(out);
  out += ctx.prefix;
  // Unlike a page's address, a file's gets neither the trailing slash nor the context's suffix.
  out += html::encode_slug(path);
  out += ctx.style == LinkStyle::Page ? "\" class=\"link link-primary wikilink-file\">"
                                      : "\" class=\"link link-primary\">";
  html::append_html_escaped(out, t.display);
  out += "</a>";
}

// "#" and the id, for an href.
void append_fragment(std::string& out, std::string_view id) {
  out += '#';
  out += html::encode_slug(id);
}

// The fragment of a link to a place on a page the reader may read.
void append_place(std::string& out, const LinkContext& ctx, const WikiTarget& t, const LinkTarget& page) {
  if (!t.place.empty()) append_place_fragment(out, ctx.links, page, t.place);
}

// "[[#Heading]]": the place on the page itself.
void append_own_place(std::string& out, const LinkContext& ctx, const WikiTarget& t, bool embed) {
  const bool page_style = ctx.style == LinkStyle::Page;
  const std::string id = ctx.own ? ctx.own->find(t.place) : std::string();
  if (embed) out += '!';
  open_anchor(out);
  // Without a slug for the page itself, the link is a bare "#id".
  if (!ctx.self_slug.empty()) append_href(out, ctx, ctx.self_slug);
  // An unknown place still gets a fragment made from its text, but the classes below mark the link
  // as dead.
  append_fragment(out, id.empty() ? heading_base_id(t.place) : id);
  out += "\" class=\"";
  if (!id.empty()) {
    out += page_style ? "link link-primary wikilink\">" : "link link-primary\">";
  } else {
    out += page_style ? "link-error wikilink wikilink-dead\">" : "link-error\">";
  }
  html::append_html_escaped(out, t.display);
  out += "</a>";
}

}  // namespace

// The return value tells whether the page's anchors are known, not whether the place was found: a
// known page without that place returns true and adds nothing.
bool append_place_fragment(std::string& out, const PageLinks& links, const LinkTarget& page, std::string_view place) {
  const PageAnchors* anchors = links.anchors(page);
  if (!anchors) return false;
  const std::string id = anchors->find(place);
  if (!id.empty()) append_fragment(out, id);
  return true;
}

void append_wikilink(std::string& out, const LinkContext& ctx, const WikiTarget& t, bool embed) {
  // Tested first, because a link with no page part has no target to look up.
  if (t.page_part.empty() && !t.place.empty()) return append_own_place(out, ctx, t, embed);
  const bool page_style = ctx.style == LinkStyle::Page;
  const LinkTarget* found = t.page_part.empty() ? nullptr : ctx.links.find(t.raw, ctx.page_dir);
  if (const LinkTarget* file = found; file && file->is_file()) {
    if (embed && is_image_path(file->slug)) return append_image(out, ctx, t, file->slug);
    // An embed that cannot be shown as an image keeps its "!" as text in front of an ordinary
    // link.
    if (embed) out += '!';
    return append_file_link(out, ctx, t, file->slug);
  }
  if (embed) out += '!';
  const Visibility* mode = nullptr;
  // A resolved link is checked under the page's real name, so an alternative spelling of the link
  // meets the same restriction.
  if (ctx.denied) mode = ctx.denied->find(found ? std::string_view(found->page) : t.page_part);
  const bool hidden = mode && *mode == Visibility::Hidden;
  // A hidden page is written just as a missing one: the typed name replaces the slug, the fragment
  // is left out and the dead-link classes are used, so the output does not reveal that the page
  // exists.
  const std::string_view target = found && !hidden ? std::string_view(found->slug) : t.page_part;
  open_anchor(out);
  append_href(out, ctx, target);
  // A page the reader may not read shows none of its places.
  if (found && !mode) append_place(out, ctx, t, *found);
  out += "\" class=\"";
  if (mode && !hidden) {
    if (*mode == Visibility::Transparent) {
      out += "wikilink wikilink-denied-transparent\" style=\"opacity:0.5;color:gray;\" title=\"Access denied\">";
    } else {
      out +=
          "wikilink wikilink-denied-locked\" title=\"This page is restricted. Click to request access.\">\U0001F512 ";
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
