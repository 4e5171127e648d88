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

struct BacklinkEntry {
  std::string title;
  std::string slug;  // empty when the index has no slug for the name
  std::uint64_t line = 0;   // the smallest line of its links here
  std::uint64_t count = 0;  // its links here
  std::optional<std::string> since;
};

struct ColoredPageLink {
  std::string title;
  std::string slug;
  bool is_dead = false;
  std::string color;  // "blue" for a page, "red" for a missing one
};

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
  std::optional<std::string> raw_escaped;
  json::Value history;

  // Backlinks from and outgoing links to hidden pages leave the lists, so
  // that a page shown to a reader names no page kept from them.
  void mark_denied(const DenialMap& denied);
};

// Keyed field by field by the static build (site/build.cpp) too.
struct PageLink {
  std::string title;
  std::string slug;
  std::uint64_t outlink_count = 0;
  std::uint64_t backlink_count = 0;
  std::string extension;
};

// Keyed field by field by the static build (site/build.cpp) too.
struct FolderNode {
  std::string name;
  bool is_folder = false;
  std::string slug;
  std::string extension;
  std::vector<FolderNode> children;
  std::optional<std::string> denied_style;  // "grayed" or "locked"
};

struct SiteStats {
  std::uint64_t total_pages = 0, total_links = 0, dead_links = 0, orphans = 0;
};

// Keyed field by field by the static build (site/build.cpp) too.
struct SiteContext {
  std::string name;
  std::vector<PageLink> pages;
  std::vector<FolderNode> sidebar_tree;
  SiteStats stats;
  json::Value history;
  bool semantic_available = false;
  std::string site_url;

  // Hidden pages leave `pages` and the tree; grayed and locked pages get
  // their style in the tree. The counts of `stats` stay.
  void mark_denied(const DenialMap& denied);
};

struct SubfolderEntry {
  std::string name;
  std::string slug;
  std::uint64_t page_count = 0;
};

struct FolderContext {
  std::string name;
  std::string slug;
  std::vector<Breadcrumb> breadcrumbs;
  std::vector<SubfolderEntry> subfolders;
  std::vector<PageLink> pages;
  std::uint64_t total_pages = 0;
};

struct PageRef {
  std::string title;
  std::string slug;
};

struct TagEntry {
  std::string tag;
  std::uint64_t count = 0;
  std::vector<PageRef> pages;
};

struct TagIndex {
  std::vector<TagEntry> tags;
  std::uint64_t total_tags = 0;
  std::uint64_t total_tagged_pages = 0;
};

// The short description of a page from its Markdown and frontmatter (the
// Markdown layer's rule); left empty when not given.
using DescribeFn = std::function<std::string(std::string_view markdown, const json::Value& frontmatter)>;

struct PageSource {
  std::string title;
  std::string slug;
  std::string content_html;  // the rendered body
  std::string content_raw;   // the Markdown text
  DescribeFn describe{};
  // Given, they stand for what the text would give (a caller that read the
  // text's frontmatter and description already, or kept them).
  const json::Value* frontmatter = nullptr;
  const std::string* description = nullptr;
};

// One entry per leading folder of a slug: a/b/c gives (a, a) and (b, a/b).
std::vector<Breadcrumb> breadcrumbs(std::string_view slug);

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
