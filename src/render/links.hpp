// Where the wikilinks of rendered pages lead. Rendering resolves a link by
// its text before any "|" exactly as the link graph did (the vault's one
// target map), so a page and `check` always agree on what is dead; each
// link costs one hash probe.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "base/string_map.hpp"

namespace skav::render {

struct LinkTarget {
  std::string page;  // the page name
  std::string slug;
};

class PageLinks {
 public:
  // No known pages: every link renders as a link to a missing page.
  PageLinks() = default;
  // From the vault's target map (link text -> page name) and the page
  // slugs (page name -> slug); a page without a slug gets none of its links.
  static PageLinks from(const std::unordered_map<std::string, std::string>& targets,
                        const std::unordered_map<std::string, std::string>& slugs);
  // `raw` is a link's text before any "|", as the scanner records it.
  void add(std::string raw, std::string page, std::string slug);
  const LinkTarget* find(std::string_view raw) const;
  bool empty() const { return map_.empty(); }

 private:
  StringMap<LinkTarget> map_;
};

// How a link to a page the reader may not read is drawn.
enum class Visibility { Transparent, Mixed, Hidden };

// The pages a reader may not read, by page name compared with A-Z folded.
class DeniedPages {
 public:
  void add(std::string_view page, Visibility mode);
  const Visibility* find(std::string_view page) const;
  bool empty() const { return map_.empty(); }

 private:
  StringMap<Visibility> map_;
};

// Which link markup a rendering writes.
enum class LinkStyle { Page, Transclusion };

// What a link points at, cut from its bracket text.
struct WikiTarget {
  std::string_view raw;        // before the first "|"
  std::string_view page_part;  // before the first "#", trimmed
  std::string_view heading;    // after "#" (block refs keep their "^"), trimmed
  std::string_view display;    // the alias, else the whole bracket text; trimmed
};
WikiTarget split_wikilink(std::string_view inner);

struct LinkContext {
  const PageLinks& links;
  const DeniedPages* denied = nullptr;  // nothing: the reader may read everything
  std::string_view prefix, suffix;
  LinkStyle style = LinkStyle::Page;
};

// Appends the anchor for a link with bracket text `inner`. `raw` is the
// text the target map is keyed by (a table cell's "\|" already undone).
// `self_id` is the heading id a link to a heading of its own page goes to.
void append_wikilink(std::string& out, const LinkContext& ctx, const WikiTarget& target, std::string_view self_id);

}  // namespace skav::render
