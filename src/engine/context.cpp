/*
 * Fills the records the templates render by copying out of a VaultIndex. A page's links come from
 * walking the link graph's edges, while the site, folder and tag listings come from the index's
 * files or names and are put in lower-cased order. That ordering is stable throughout, and several
 * steps rely on ties keeping their earlier order. The folder and tag builders apply the denial map
 * as they go; page and site records are built whole and narrowed afterwards by mark_denied.
 */
#include "engine/context.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <unordered_map>

#include "base/fs/confined.hpp"
#include "base/text/text.hpp"
#include "base/time/time.hpp"
#include "scanner/frontmatter.hpp"
#include "scanner/names.hpp"

namespace skav::engine::context {

namespace {

// Stable sort by the full lower-case form of a key, each key lowered once.
template <class T, class Key>
void sort_by_lower(std::vector<T>& items, Key key) {
  // Sorts pairs of lowered key and old position, then moves each item out once in that order. The
  // comparison looks at the key alone, so items with equal keys keep their input order.
  std::vector<std::pair<std::string, std::size_t>> keyed;
  keyed.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) keyed.emplace_back(text::to_lower(key(items[i])), i);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<T> out;
  out.reserve(items.size());
  for (auto& [lower, i] : keyed) out.push_back(std::move(items[i]));
  items = std::move(out);
}

PageLink page_link(const VaultIndex& index, std::string title, std::string slug, std::string_view path) {
  PageLink p;
  // The counts are looked up before the title is moved from; later they would be asked for an
  // emptied name. They go by name, so files sharing one get equal counts.
  p.outlink_count = index.outlink_count(title);
  p.backlink_count = index.backlink_count(title);
  p.title = std::move(title);
  p.slug = std::move(slug);
  p.extension = page_extension(path);
  return p;
}

// "Big Plan" gives "tag-big-plan", and so does "big-plan"; build_tag_index sorts out such clashes.
std::string tag_anchor(std::string_view tag) {
  std::string id = "tag-" + text::to_lower(tag);
  std::replace(id.begin(), id.end(), ' ', '-');
  return id;
}

// The listed pages less those whose address opens another file: a name
// spelt in two Unicode forms ("café" composed and decomposed) is one
// address, which reaches the first of its files.
const std::vector<PageLink>& one_entry_per_address(const VaultIndex& index, const std::vector<PageLink>& pages,
                                                   std::vector<PageLink>& kept) {
  // The result refers either to `pages` or to `kept`, so both must outlive it, and `kept` must
  // come in empty. An ASCII slug has one Unicode form, so lookups are made just for slugs holding
  // a byte of 0x80 or more, up to the first that opens another file.
  const auto& slugs = index.file_slugs();
  bool any = false;
  for (std::size_t i = 0; i < slugs.size() && !any; ++i)
    any = std::any_of(slugs[i].begin(), slugs[i].end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }) &&
          index.file_of_slug(slugs[i]) != i;
  if (!any) return pages;
  for (const PageLink& p : pages) {
    // A page is dropped only when its slug opens a file whose slug has other bytes but the same
    // NFC form. A slug that finds no file, or its own, stays.
    const auto file = index.file_of_slug(p.slug);
    if (!file || slugs[*file] == p.slug || text::nfc(slugs[*file]) != text::nfc(p.slug)) kept.push_back(p);
  }
  return kept;
}

// Without a map nothing is hidden. Grayed and locked pages count as visible here.
bool hidden(const DenialMap* denied, std::string_view slug) {
  if (!denied) return false;
  auto it = denied->find(slug);
  return it != denied->end() && it->second == DenialKind::Hidden;
}

}  // namespace

std::vector<Breadcrumb> breadcrumbs(std::string_view slug) {
  std::vector<Breadcrumb> out;
  std::string running;
  std::size_t start = 0;
  // An entry is made at each slash, so the last segment, the page or folder itself, gets none, and
  // a slug without a slash gives an empty list.
  for (std::size_t slash = slug.find('/'); slash != std::string_view::npos; slash = slug.find('/', start)) {
    std::string_view piece = slug.substr(start, slash - start);
    if (!running.empty()) running += '/';
    running += piece;
    out.push_back({std::string(piece), running});
    start = slash + 1;
  }
  return out;
}

std::vector<Breadcrumb> breadcrumbs(std::string_view slug, const VaultIndex& index) {
  std::vector<Breadcrumb> out = breadcrumbs(slug);
  // The lookup takes the whole slug path, not the segment, so folders of the same name at
  // different depths stay apart. A folder the index has no name for keeps its segment.
  for (Breadcrumb& b : out)
    if (const std::string* name = index.folder_name(b.slug)) b.title = *name;
  return out;
}

// Changes names only: siblings are not sorted again, and slugs stay as they were, which
// SiteContext::mark_denied needs to find the names later.
void name_folders(std::vector<FolderNode>& tree, const VaultIndex& index) {
  for (FolderNode& n : tree) {
    if (!n.is_folder) continue;
    if (const std::string* name = index.folder_name(n.slug)) n.name = *name;
    name_folders(n.children, index);
  }
}

std::string page_extension(std::string_view path) {
  // Only dots after the last slash count: "v1.2/readme" gives "md", "a/b.tar.gz" gives "gz". A
  // leading dot starts a name, not an extension, so "a/.draft" gives "md".
  std::size_t slash = path.find_last_of('/');
  std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (file.empty() || file == "..") return "md";
  std::size_t dot = file.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return "md";
  std::string_view ext = file.substr(dot + 1);
  if (!text::is_valid_utf8(ext)) return "md";
  return std::string(ext);
}

void sort_pages(std::vector<PageLink>& pages) {
  sort_by_lower(pages, [](const PageLink& p) -> const std::string& { return p.title; });
}

namespace {

// Reads `c.frontmatter` through a view, so the frontmatter must be set before the call.
void set_language(PageContext& c, const VaultIndex& index, std::string_view slug) {
  std::optional<std::string_view> own;
  if (const json::Value* l = c.frontmatter.is_object() ? c.frontmatter.find("lang") : nullptr; l && l->is_string())
    own = l->as_string();
  // A slug with no file behind it stands in for the path, so that a page not yet written can still
  // take its folder's language.
  std::string path(slug);
  if (const auto file = index.file_of_slug(slug)) path = index.files()[*file].path;
  if (auto lang = config::page_language(own, path, index.folder_languages())) {
    // The direction is worked out before the tag is moved away.
    c.dir = std::string(config::language_direction(*lang));
    c.lang = std::move(*lang);
  }
}

}  // namespace

PageContext build_page_context(const VaultIndex& index, const PageSource& page) {
  PageContext c;
  // The page's edges straight from the graph, newest first as its link
  // lists give them, without building those lists.
  using Index = graph::LinkGraph::Index;
  const graph::LinkGraph& g = index.graph();
  // The graph finds the page by name, not slug; a name it lacks leaves both link lists empty.
  if (const auto node = g.find(page.title)) {
    const auto& nodes = g.nodes();
    const auto& edges = g.edges();
    std::unordered_map<Index, std::size_t> seen;  // source node -> its entry
    for (Index e = nodes[*node].first_in; e != graph::LinkGraph::kNone; e = edges[e].next_in) {
      const graph::LinkGraph::Edge& edge = edges[e];
      // "[[#Heading]]" and other links of the page to itself link no other page.
      if (edge.source == *node) continue;
      auto [it, fresh] = seen.try_emplace(edge.source, c.backlinks.size());
      if (!fresh) {
        BacklinkEntry& entry = c.backlinks[it->second];
        ++entry.count;
        entry.line = std::min<std::uint64_t>(entry.line, edge.line);
        continue;
      }
      const std::string* slug = index.node_slug(edge.source);
      c.backlinks.push_back({nodes[edge.source].name, slug ? *slug : std::string(), edge.line, 1, std::nullopt});
    }
    // Unlike backlinks, outlinks are not merged: a page linked twice is listed twice.
    for (Index e = nodes[*node].first_out; e != graph::LinkGraph::kNone; e = edges[e].next_out) {
      const Index target = edges[e].target;
      if (target == *node) continue;
      const std::string* slug = index.node_slug(target);
      const bool exists = index.node_is_page(target);
      c.outlinks.push_back({nodes[target].name, slug ? *slug : std::string(), !exists, exists ? "blue" : "red"});
    }
  }
  c.breadcrumbs = breadcrumbs(page.slug, index);
  c.is_new = !index.is_page(page.title);
  // Comes before the description and the language, which both read it.
  c.frontmatter = page.frontmatter ? *page.frontmatter : scanner::parse_frontmatter(page.content_raw);
  if (page.description) c.description = *page.description;
  else if (page.describe) c.description = page.describe(page.content_raw, c.frontmatter);
  set_language(c, index, page.slug);
  c.title = page.title;
  c.slug = page.slug;
  c.content_html = page.content_html;
  c.content_raw = page.content_raw;
  return c;
}

SiteContext build_site_context(const VaultIndex& index, std::string name) {
  SiteContext s;
  const types::GraphStats& g = index.stats();
  s.stats = {g.pages, g.links, g.dead_links, g.orphans};
  // The index keeps its files in listing order already: the lower-cased
  // names, stably.
  s.pages.reserve(index.files().size());
  for (std::size_t i : index.listing_order()) {
    const types::ParsedFile& f = index.files()[i];
    s.pages.push_back(page_link(index, f.page_name, index.file_slugs()[i], f.path));
  }
  // Declared out here because the list handed to the tree builder may be this one. The filter
  // affects the tree alone; `s.pages` keeps each file.
  std::vector<PageLink> kept;
  s.sidebar_tree = build_sidebar_tree(one_entry_per_address(index, s.pages, kept));
  name_folders(s.sidebar_tree, index);
  s.name = std::move(name);
  return s;
}

void PageContext::mark_denied(const DenialMap& denied) {
  std::erase_if(backlinks, [&](const BacklinkEntry& b) { return hidden(&denied, b.slug); });
  std::erase_if(outlinks, [&](const ColoredPageLink& l) { return hidden(&denied, l.slug); });
}

void SiteContext::mark_denied(const DenialMap& denied) {
  // A hidden page is not counted either: the reader's vault is one
  // without it.
  const std::size_t removed = std::erase_if(pages, [&](const PageLink& p) { return hidden(&denied, p.slug); });
  // The total comes from the index's statistics, not from the list, so the two may differ. The
  // minimum stops at zero where an unsigned subtraction would wrap: 3 less 5 gives 0.
  stats.total_pages -= std::min<std::uint64_t>(stats.total_pages, removed);
  // The folders keep the names they were given.
  StringMap<std::string> names;
  // Saves the folder names by slug before the tree is replaced, as there is no index here to ask
  // again. The lambda takes itself as an argument in order to recurse.
  const auto keep = [&](const auto& self, const std::vector<FolderNode>& nodes) -> void {
    for (const FolderNode& n : nodes)
      if (n.is_folder) names.try_emplace(n.slug, n.name), self(self, n.children);
  };
  keep(keep, sidebar_tree);
  sidebar_tree = build_sidebar_tree(pages);
  const auto rename = [&](const auto& self, std::vector<FolderNode>& nodes) -> void {
    for (FolderNode& n : nodes)
      if (n.is_folder) {
        if (const auto it = names.find(n.slug); it != names.end()) n.name = it->second;
        self(self, n.children);
      }
  };
  rename(rename, sidebar_tree);
  // Has to follow the rebuild, since styles set on the old tree are gone with it.
  mark_denied_entries(sidebar_tree, denied);
}

// Styles pages only, at whatever depth; a folder is just walked through. Hidden entries get no
// style, so they must have been removed beforehand.
void mark_denied_entries(std::vector<FolderNode>& nodes, const DenialMap& denied) {
  for (FolderNode& n : nodes) {
    if (n.is_folder) {
      mark_denied_entries(n.children, denied);
      continue;
    }
    auto it = denied.find(n.slug);
    if (it == denied.end()) continue;
    if (it->second == DenialKind::Grayed) n.denied_style = "grayed";
    if (it->second == DenialKind::Locked) n.denied_style = "locked";
  }
}

FolderContext build_folder_context(const VaultIndex& index, std::string_view slug, std::string name,
                                   const DenialMap* denied) {
  FolderContext f;
  // The trailing slash keeps neighbours out: "notes/" does not match "notes2/x". For the root the
  // prefix is empty and matches every slug.
  const std::string prefix = slug.empty() ? std::string() : std::string(slug) + "/";
  std::map<std::string, std::uint64_t> counts;
  for (const auto& [page, page_slug] : index.slug_by_name()) {
    if (page_slug.compare(0, prefix.size(), prefix) != 0) continue;
    if (hidden(denied, page_slug)) continue;
    std::string_view rest = std::string_view(page_slug).substr(prefix.size());
    if (std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
      // Counts pages at whatever depth below: for folder "a", both "a/b/c" and "a/b/d/e" add to
      // "b".
      ++counts[std::string(rest.substr(0, slash))];
      continue;
    }
    const types::ParsedFile* file = index.first_file_named(page);
    f.pages.push_back(page_link(index, page, page_slug, file ? std::string_view(file->path) : std::string_view()));
    if (!file) f.pages.back().extension = "md";
  }
  sort_pages(f.pages);
  for (auto& [sub, n] : counts) f.subfolders.push_back({sub, prefix + sub, n});
  sort_by_lower(f.subfolders, [](const SubfolderEntry& e) -> const std::string& { return e.name; });
  f.breadcrumbs = breadcrumbs(slug, index);
  f.name = std::move(name);
  f.slug = std::string(slug);
  // Pages directly in the folder; those in subfolders are in the subfolders' own counts.
  f.total_pages = f.pages.size();
  return f;
}

TagIndex build_tag_index(const VaultIndex& index, const std::string& root, const DenialMap* denied,
                         const std::function<const json::Value*(std::size_t)>& frontmatter_of) {
  std::map<std::string, std::vector<PageRef>> by_tag;
  StringSet tagged;
  const fs::ConfinedRoot dir(root);
  for (std::size_t i = 0; i < index.files().size(); ++i) {
    const types::ParsedFile& f = index.files()[i];
    const std::string& slug = index.file_slugs()[i];
    if (hidden(denied, slug)) continue;
    const json::Value* known = frontmatter_of ? frontmatter_of(i) : nullptr;
    // Declared outside the branch because `known` may point to it until the tags are read.
    json::Value read;
    if (!known) {
      auto body = dir.read_text(f.path);
      // A file that can't be read is left out of the index without stopping the build.
      if (!body) continue;
      read = scanner::parse_frontmatter(*body, f.path);
      known = &read;
    }
    const json::Value* tags = known->find("tags");
    if (!tags || !tags->is_array()) continue;
    bool any = false;
    for (const json::Value& t : tags->as_array()) {
      if (!t.is_string()) continue;
      std::string_view tag = text::trim_white_space(t.as_string());
      if (tag.empty()) continue;
      by_tag[std::string(tag)].push_back({f.page_name, slug});
      any = true;
    }
    // Collected by page name, so files sharing a name add one to the total.
    if (any) tagged.insert(f.page_name);
  }
  TagIndex out;
  StringSet bases, anchors;
  // Gathers the plain ids before numbering starts, so that a numbered id can avoid those of tags
  // still to come.
  for (const auto& [tag, refs] : by_tag) bases.insert(tag_anchor(tag));
  for (auto& [tag, refs] : by_tag) {
    sort_by_lower(refs, [](const PageRef& r) -> const std::string& { return r.title; });
    std::vector<PageRef> kept;
    // A page repeating a tag was added several times in a row, and the stable sort leaves those
    // entries adjacent, so comparing with the last kept one is enough.
    for (PageRef& r : refs)
      if (kept.empty() || kept.back().slug != r.slug) kept.push_back(std::move(r));
    // In byte order, so the first of tags alike but for case keeps the
    // plain id; a numbered one never takes another tag's.
    const std::string base = tag_anchor(tag);
    std::string anchor = base;
    for (int n = 2; anchors.contains(anchor) || (anchor != base && bases.contains(anchor)); ++n)
      anchor = base + "-" + std::to_string(n);
    anchors.insert(anchor);
    // Braced initializers run left to right, so the size is read before the list is moved.
    out.tags.push_back({tag, kept.size(), std::move(kept), std::move(anchor)});
  }
  // Entries are in byte order of their tags here, so the stable sorts keep
  // that order among equals.
  sort_by_lower(out.tags, [](const TagEntry& e) -> const std::string& { return e.tag; });
  // Most used tags first; those with equal counts stay alphabetical from the sort before.
  std::stable_sort(out.tags.begin(), out.tags.end(),
                   [](const TagEntry& a, const TagEntry& b) { return a.count > b.count; });
  out.total_tags = out.tags.size();
  out.total_tagged_pages = tagged.size();
  return out;
}

std::string utc_now_string() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Parts of a second are cut off, not rounded.
  return time::utc_timestamp(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

}  // namespace skav::engine::context
