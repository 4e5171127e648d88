// Records as template values: a mapping per record, keys in byte order as
// every generic JSON object holds them.
#include "engine/context.hpp"

namespace skav::engine::context {

namespace {

json::Value opt(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

json::Value to_value(const BacklinkEntry& b);
json::Value to_value(const ColoredPageLink& l);
json::Value to_value(const SubfolderEntry& e);
json::Value to_value(const PageRef& r);
json::Value to_value(const TagEntry& e);
json::Value to_value(const SiteStats& s);

}  // namespace

template <class T>
json::Value list(const std::vector<T>& items) {
  json::Value::Array a;
  a.reserve(items.size());
  for (const T& i : items) a.push_back(to_value(i));
  return a;
}

namespace {

json::Value to_value(const BacklinkEntry& b) {
  json::Value::Object o;
  o["title"] = b.title;
  o["slug"] = b.slug;
  o["line"] = b.line;
  o["count"] = b.count;
  o["since"] = opt(b.since);
  return o;
}

json::Value to_value(const ColoredPageLink& l) {
  json::Value::Object o;
  o["title"] = l.title;
  o["slug"] = l.slug;
  o["is_dead"] = l.is_dead;
  o["color"] = l.color;
  return o;
}

json::Value to_value(const SubfolderEntry& e) {
  json::Value::Object o;
  o["name"] = e.name;
  o["slug"] = e.slug;
  o["page_count"] = e.page_count;
  return o;
}

json::Value to_value(const PageRef& r) {
  json::Value::Object o;
  o["title"] = r.title;
  o["slug"] = r.slug;
  return o;
}

json::Value to_value(const TagEntry& e) {
  json::Value::Object o;
  o["tag"] = e.tag;
  o["count"] = e.count;
  o["pages"] = list(e.pages);
  return o;
}

json::Value to_value(const SiteStats& s) {
  json::Value::Object o;
  o["total_pages"] = s.total_pages;
  o["total_links"] = s.total_links;
  o["dead_links"] = s.dead_links;
  o["orphans"] = s.orphans;
  return o;
}

}  // namespace

json::Value to_value(const Breadcrumb& b) {
  json::Value::Object o;
  o["title"] = b.title;
  o["slug"] = b.slug;
  return o;
}

json::Value to_value(const std::vector<Breadcrumb>& l) { return list(l); }

json::Value to_value(const PageContext& p) {
  json::Value::Object o;
  o["title"] = p.title;
  o["slug"] = p.slug;
  o["content_html"] = p.content_html;
  o["content_raw"] = p.content_raw;
  o["frontmatter"] = p.frontmatter;
  o["description"] = p.description;
  o["backlinks"] = list(p.backlinks);
  o["outlinks"] = list(p.outlinks);
  o["breadcrumbs"] = list(p.breadcrumbs);
  o["transclusion_cards"] = p.transclusion_cards;
  o["is_new"] = p.is_new;
  o["raw_escaped"] = opt(p.raw_escaped);
  o["history"] = p.history;
  return o;
}

json::Value to_value(const PageLink& p) {
  json::Value::Object o;
  o["title"] = p.title;
  o["slug"] = p.slug;
  o["outlink_count"] = p.outlink_count;
  o["backlink_count"] = p.backlink_count;
  o["extension"] = p.extension;
  return o;
}

json::Value to_value(const FolderNode& n) {
  json::Value::Object o;
  o["name"] = n.name;
  o["is_folder"] = n.is_folder;
  o["slug"] = n.slug;
  o["extension"] = n.extension;
  o["children"] = list(n.children);
  if (n.denied_style) o["denied_style"] = *n.denied_style;
  return o;
}

json::Value to_value(const std::vector<FolderNode>& nodes) { return list(nodes); }

json::Value to_value(const SiteContext& s) {
  json::Value::Object o;
  o["name"] = s.name;
  o["pages"] = list(s.pages);
  o["sidebar_tree"] = list(s.sidebar_tree);
  o["stats"] = to_value(s.stats);
  o["history"] = s.history;
  o["semantic_available"] = s.semantic_available;
  o["site_url"] = s.site_url;
  return o;
}

json::Value to_value(const FolderContext& f) {
  json::Value::Object o;
  o["name"] = f.name;
  o["slug"] = f.slug;
  o["breadcrumbs"] = list(f.breadcrumbs);
  o["subfolders"] = list(f.subfolders);
  o["pages"] = list(f.pages);
  o["total_pages"] = f.total_pages;
  return o;
}

json::Value to_value(const TagIndex& t) {
  json::Value::Object o;
  o["tags"] = list(t.tags);
  o["total_tags"] = t.total_tags;
  o["total_tagged_pages"] = t.total_tagged_pages;
  return o;
}

}  // namespace skav::engine::context
