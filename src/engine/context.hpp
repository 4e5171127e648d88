// The records templates render, built from a VaultIndex: one page with its
// links and breadcrumbs, the whole site (page list, folder tree, link
// counts), one folder, and the tag index. Builders never fail and keep no
// state; a caller may fill the fields left empty before rendering.
//
// Readers who may not open some pages get a denial map keyed by slug: a
// hidden page leaves every listing (pages, sidebar, folder and tag
// listings), a grayed or locked one stays listed with its style.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/html/html.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "engine/vault_index.hpp"

namespace skav::engine::context {

enum class DenialKind { Grayed, Locked, Hidden };
using DenialMap = std::map<std::string, DenialKind, std::less<>>;  // by slug

struct Breadcrumb {
  std::string title;  // the folder's slug segment
  std::string slug;   // the slug path up to it
  friend bool operator==(const Breadcrumb&, const Breadcrumb&) = default;
};
constexpr auto json_shape(json::Of<Breadcrumb>) {
  using R = Breadcrumb;
  return json::record<R>("Breadcrumb", json::field("title", &R::title), json::field("slug", &R::slug));
}

struct BacklinkEntry {
  std::string title;
  std::string slug;         // empty when the index has no slug for the name
  std::uint64_t line = 0;   // the smallest line of its links here
  std::uint64_t count = 0;  // its links here
  std::optional<std::string> since;
};
constexpr auto json_shape(json::Of<BacklinkEntry>) {
  using R = BacklinkEntry;
  return json::record<R>("BacklinkEntry", json::field("title", &R::title), json::field("slug", &R::slug),
                         json::field("line", &R::line), json::field("count", &R::count),
                         json::field("since", &R::since));
}

struct ColoredPageLink {
  std::string title;
  std::string slug;
  bool is_dead = false;
  std::string color;  // "blue" for a page, "red" for a missing one
};
constexpr auto json_shape(json::Of<ColoredPageLink>) {
  using R = ColoredPageLink;
  return json::record<R>("ColoredPageLink", json::field("title", &R::title), json::field("slug", &R::slug),
                         json::field("is_dead", &R::is_dead), json::field("color", &R::color));
}

// The static build keys a kept page by these fields one by one
// (site/build.cpp, page_key): a field added here goes there too.
struct PageContext {
  std::string title;
  std::string slug;
  std::string content_html;
  std::string content_raw;
  json::Value frontmatter = json::Value::Object{};
  std::string description;
  std::vector<BacklinkEntry> backlinks;
  std::vector<ColoredPageLink> outlinks;
  std::vector<Breadcrumb> breadcrumbs;
  std::string transclusion_cards;
  bool is_new = false;
  // The reader may not write the page: no edit or save is offered.
  bool read_only = false;
  std::optional<std::string> raw_escaped;
  json::Value history;
  // Whether the page's history view exists: always under the server; a
  // static build writes it only for a page whose history shows more than
  // its first sighting.
  bool history_page = true;
  // The page whose og.png is this page's social card, when that is another
  // page's: pages of the same card share one image.
  std::optional<std::string> card_slug;
  // The page's language tag and its writing direction ("rtl" or "ltr");
  // empty when neither its frontmatter nor its folder gives one.
  std::string lang;
  std::string dir;

  // Backlinks from and outgoing links to hidden pages leave the lists, so
  // that a page shown to a reader names no page kept from them.
  void mark_denied(const DenialMap& denied);
};
constexpr auto json_shape(json::Of<PageContext>) {
  using R = PageContext;
  return json::record<R>("PageContext", json::field("title", &R::title), json::field("slug", &R::slug),
                         json::field("content_html", &R::content_html), json::field("content_raw", &R::content_raw),
                         json::field("frontmatter", &R::frontmatter), json::field("description", &R::description),
                         json::field("backlinks", &R::backlinks), json::field("outlinks", &R::outlinks),
                         json::field("breadcrumbs", &R::breadcrumbs),
                         json::field("transclusion_cards", &R::transclusion_cards), json::field("is_new", &R::is_new),
                         json::field("read_only", &R::read_only), json::field("raw_escaped", &R::raw_escaped),
                         json::field("history", &R::history), json::field("history_page", &R::history_page),
                         json::field("card_slug", &R::card_slug), json::field("lang", &R::lang).defaulted(),
                         json::field("dir", &R::dir).defaulted());
}

// Keyed field by field by the static build (site/build.cpp) too.
struct PageLink {
  std::string title;
  std::string slug;
  std::uint64_t outlink_count = 0;
  std::uint64_t backlink_count = 0;
  std::string extension{};
};
constexpr auto json_shape(json::Of<PageLink>) {
  using R = PageLink;
  return json::record<R>("PageLink", json::field("title", &R::title), json::field("slug", &R::slug),
                         json::field("outlink_count", &R::outlink_count),
                         json::field("backlink_count", &R::backlink_count), json::field("extension", &R::extension));
}

// Keyed field by field by the static build (site/build.cpp) too.
struct FolderNode {
  std::string name;
  bool is_folder = false;
  std::string slug;
  std::string extension;
  std::vector<FolderNode> children;
  std::optional<std::string> denied_style;  // "grayed" or "locked"
};
constexpr auto json_shape(json::Of<FolderNode>) {
  using R = FolderNode;
  return json::record<R>("FolderNode", json::field("name", &R::name), json::field("is_folder", &R::is_folder),
                         json::field("slug", &R::slug), json::field("extension", &R::extension),
                         json::field("children", &R::children),
                         json::field("denied_style", &R::denied_style).omit_if_none());
}

struct SiteStats {
  std::uint64_t total_pages = 0, total_links = 0, dead_links = 0, orphans = 0;
};
constexpr auto json_shape(json::Of<SiteStats>) {
  using R = SiteStats;
  return json::record<R>("SiteStats", json::field("total_pages", &R::total_pages),
                         json::field("total_links", &R::total_links), json::field("dead_links", &R::dead_links),
                         json::field("orphans", &R::orphans));
}

// Keyed field by field by the static build (site/build.cpp) too.
struct SiteContext {
  std::string name;
  std::vector<PageLink> pages;
  std::vector<FolderNode> sidebar_tree;
  SiteStats stats;
  json::Value history;
  bool semantic_available = false;
  std::string site_url;

  // Hidden pages leave `pages`, the tree and the page count; grayed and
  // locked pages get their style in the tree. The link counts stay.
  void mark_denied(const DenialMap& denied);
};
constexpr auto json_shape(json::Of<SiteContext>) {
  using R = SiteContext;
  return json::record<R>("SiteContext", json::field("name", &R::name), json::field("pages", &R::pages),
                         json::field("sidebar_tree", &R::sidebar_tree), json::field("stats", &R::stats),
                         json::field("history", &R::history), json::field("semantic_available", &R::semantic_available),
                         json::field("site_url", &R::site_url));
}

struct SubfolderEntry {
  std::string name;
  std::string slug;
  std::uint64_t page_count = 0;
};
constexpr auto json_shape(json::Of<SubfolderEntry>) {
  using R = SubfolderEntry;
  return json::record<R>("SubfolderEntry", json::field("name", &R::name), json::field("slug", &R::slug),
                         json::field("page_count", &R::page_count));
}

struct FolderContext {
  std::string name;
  std::string slug;
  std::vector<Breadcrumb> breadcrumbs;
  std::vector<SubfolderEntry> subfolders;
  std::vector<PageLink> pages;
  std::uint64_t total_pages = 0;
};
constexpr auto json_shape(json::Of<FolderContext>) {
  using R = FolderContext;
  return json::record<R>("FolderContext", json::field("name", &R::name), json::field("slug", &R::slug),
                         json::field("breadcrumbs", &R::breadcrumbs), json::field("subfolders", &R::subfolders),
                         json::field("pages", &R::pages), json::field("total_pages", &R::total_pages));
}

struct PageRef {
  std::string title;
  std::string slug;
};
constexpr auto json_shape(json::Of<PageRef>) {
  using R = PageRef;
  return json::record<R>("PageRef", json::field("title", &R::title), json::field("slug", &R::slug));
}

struct TagEntry {
  std::string tag;
  std::uint64_t count = 0;
  std::vector<PageRef> pages;
  // Its element's id on the tag cloud: "tag-" and the tag lower-cased with
  // "-" for spaces; tags alike but for case take "-2", "-3", ... in byte
  // order after the first, so that each link lands on its own tag.
  std::string anchor;
};
constexpr auto json_shape(json::Of<TagEntry>) {
  using R = TagEntry;
  return json::record<R>("TagEntry", json::field("tag", &R::tag), json::field("count", &R::count),
                         json::field("pages", &R::pages), json::field("anchor", &R::anchor));
}

struct TagIndex {
  std::vector<TagEntry> tags;
  std::uint64_t total_tags = 0;
  std::uint64_t total_tagged_pages = 0;
};
constexpr auto json_shape(json::Of<TagIndex>) {
  using R = TagIndex;
  return json::record<R>("TagIndex", json::field("tags", &R::tags), json::field("total_tags", &R::total_tags),
                         json::field("total_tagged_pages", &R::total_tagged_pages));
}

// The short description of a page from its Markdown and frontmatter (the
// Markdown layer's rule); left empty when not given.
using DescribeFn = std::function<std::string(std::string_view markdown, const json::Value& frontmatter)>;

struct PageSource {
  std::string title;
  std::string slug;
  std::string content_html{};  // the rendered body
  std::string content_raw{};   // the Markdown text
  DescribeFn describe{};
  // Given, they stand for what the text would give (a caller that read the
  // text's frontmatter and description already, or kept them).
  const json::Value* frontmatter = nullptr;
  const std::string* description = nullptr;
};

// One entry per leading folder of a slug: a/b/c gives (a, a) and (b, a/b).
std::vector<Breadcrumb> breadcrumbs(std::string_view slug);
// The same, each folder titled by its name as the vault spells it.
std::vector<Breadcrumb> breadcrumbs(std::string_view slug, const VaultIndex& index);
// Titles the tree's folders by their names as the vault spells them.
void name_folders(std::vector<FolderNode>& tree, const VaultIndex& index);

PageContext build_page_context(const VaultIndex& index, const PageSource& page);
SiteContext build_site_context(const VaultIndex& index, std::string name);
// The folder directly under a slug path ("" for the vault root). With a
// denial map, hidden pages are neither listed nor counted, and subfolders
// holding only hidden pages are left out.
FolderContext build_folder_context(const VaultIndex& index, std::string_view slug, std::string name,
                                   const DenialMap* denied = nullptr);
// The tags of the pages' frontmatter, read again from disk under `root`
// unless `frontmatter_of` gives a file's frontmatter by index position;
// hidden pages of the denial map are left out.
TagIndex build_tag_index(const VaultIndex& index, const std::string& root, const DenialMap* denied = nullptr,
                         const std::function<const json::Value*(std::size_t)>& frontmatter_of = {});

// The extension of a page path: "md" when the file name has none.
std::string page_extension(std::string_view path);
// Full Unicode lower-casing, compared byte by byte: the listing order.
void sort_pages(std::vector<PageLink>& pages);

// The folder tree of a sorted page list; folders first, then pages, each
// by lower-cased name.
std::vector<FolderNode> build_sidebar_tree(const std::vector<PageLink>& pages);
void mark_denied_entries(std::vector<FolderNode>& nodes, const DenialMap& denied);

// "YYYY-MM-DDTHH:MM:SSZ" of the system clock; the epoch for a clock before it.
std::string utc_now_string();

// Template values: a record as a mapping of its fields (an absent
// `denied_style` leaves its key out, other absent texts are null).
json::Value to_value(const Breadcrumb& b);
json::Value to_value(const std::vector<Breadcrumb>& list);
json::Value to_value(const PageContext& p);
json::Value to_value(const PageLink& p);
json::Value to_value(const FolderNode& n);
json::Value to_value(const std::vector<FolderNode>& nodes);
json::Value to_value(const SiteContext& s);
json::Value to_value(const FolderContext& f);
json::Value to_value(const TagIndex& t);

}  // namespace skav::engine::context
