// Where the wikilinks of rendered pages lead. Rendering resolves a link by
// its text before any "|" exactly as the link graph did (the vault's one
// target map), so a page and `check` always agree on what is dead; each
// link costs one hash probe.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/string_map.hpp"
#include "scanner/names.hpp"

namespace skav::render {

struct LinkTarget {
  std::string page;  // the page name; empty for a file
  std::string slug;  // for a file (an attachment): its path in the vault
  bool is_file() const { return page.empty(); }
};

// The places of one page a link may land on: its headings' ids and its
// block ids, as the page's own rendering writes them.
class PageAnchors {
 public:
  // A heading's text and id; of headings alike in their base id, the first.
  void add_heading(std::string_view text, std::string_view id);
  // A block id and the element id it is written as; of blocks alike, the first.
  void add_block(std::string_view block_id, std::string_view id);
  // The id a link's place lands on: a heading, compared as ids are made
  // (letters and digits, any case), or the last part of "Setup#Files"; or
  // a block ("^b1"). Empty when the page has none.
  std::string find(std::string_view place) const;

 private:
  StringMap<std::string> headings_;  // base id of the text -> the heading's id
  StringMap<std::string> blocks_;    // block id -> the element's id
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
  // A link text that names a file of the vault (an image, a PDF).
  void add_file(std::string raw, std::string vault_path);
  const LinkTarget* find(std::string_view raw) const;
  // The same for a link on a page in folder `page_dir`: a bare link to a
  // name several files share (pages, or attachments by file name), and a
  // text that names several pages alike by case or path tail, lead to the
  // file nearest the page (scanner::pick_nearest), as the link graph.
  const LinkTarget* find(std::string_view raw, std::string_view page_dir) const;
  bool empty() const { return map_.empty(); }

  // Where the anchors of a linked page come from (the caller keeps them
  // for as long as these links are used); none: links land on the page.
  using AnchorsOf = std::function<const PageAnchors*(const LinkTarget&)>;
  void set_anchors(AnchorsOf anchors_of) { anchors_of_ = std::move(anchors_of); }
  const PageAnchors* anchors(const LinkTarget& target) const { return anchors_of_ ? anchors_of_(target) : nullptr; }

  // The vault's pages: (page name, slug, path) of each file, in scan order.
  struct PageFile {
    std::string name, slug, path;
  };
  void set_pages(const std::vector<PageFile>& pages);

  // The vault's other files, which Markdown links and images may name by
  // a path relative to their page.
  void set_files(const std::vector<std::string>& vault_paths);
  bool has_file(std::string_view vault_path) const { return files_.find(vault_path) != files_.end(); }
  // The file a Markdown link or image address names from a page in folder
  // `page_dir` ("" at the vault root): percent-decoded, without query or
  // fragment, relative to the page, then to the vault root. Nothing for
  // addresses with a scheme, absolute ones, or no such file.
  // A file no path names is then looked up by its file name, as a bare
  // wikilink would be: the one file of that name, or the nearest of several.
  std::optional<std::string> local_file(std::string_view url, std::string_view page_dir) const;
  // A Markdown link to a page file ("Example.md") that names no file by
  // its path: the page of that name a bare wikilink from `page_dir` reaches.
  const LinkTarget* local_page(std::string_view url, std::string_view page_dir) const;

 private:
  // The files that share one name, each as a link to it leads there.
  struct Alternative {
    LinkTarget target;
    std::string path;
  };
  using Alternatives = std::vector<Alternative>;
  const LinkTarget* nearest(const Alternatives& group, std::string_view page_dir) const;

  StringMap<LinkTarget> map_;
  StringSet files_;
  StringMap<Alternatives> files_by_name_;   // lower-cased file name -> the files of that name
  StringMap<Alternatives> pages_by_name_;   // page name -> its files (names several files share only)
  StringMap<Alternatives> pages_by_lower_;  // lower-cased page name -> its files
  StringMap<LinkTarget> pages_by_path_;     // vault path -> the page there
  // The pages in scan order, and the resolver over them for texts the
  // target map leaves out because they name several pages.
  std::vector<LinkTarget> page_targets_;
  std::shared_ptr<const scanner::PageResolver> resolver_;
  AnchorsOf anchors_of_;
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
  // The place in the page: the heading after the first "#", or "^" and the
  // block id when a "^" comes first ("Page^b1"); empty for the page itself.
  std::string_view place;
};
WikiTarget split_wikilink(std::string_view inner);

struct LinkContext {
  const PageLinks& links;
  const DeniedPages* denied = nullptr;  // nothing: the reader may read everything
  std::string_view prefix, suffix;
  LinkStyle style = LinkStyle::Page;
  std::string_view page_dir;  // the page's folder in the vault, for relative file addresses
  // The page's own anchors, for links to a place on it ("[[#Heading]]");
  // with `self_slug` (an excerpt shown on another page) they lead to its
  // address, else to the place alone.
  const PageAnchors* own = nullptr;
  std::string_view self_slug = {};
};

// Whether a vault path names an image a browser shows (by its extension,
// any case).
bool is_image_path(std::string_view path);

// Appends "#" and the id that `place` ("Files and links", "^b1") has on
// `page`, when the page has it. False: the page's places are not known.
bool append_place_fragment(std::string& out, const PageLinks& links, const LinkTarget& page, std::string_view place);

// Appends the anchor for a link with bracket text `inner`. `raw` is the
// text the target map is keyed by (a table cell's "\|" already undone).
// A link to a place on a page carries the place's id as its fragment; a
// target with an empty page part ("[[#Heading]]") is a place on the page
// itself, a missing-page link when the page has no such place.
// With `embed` (the link was written "![[...]]"): an image file becomes an
// <img> with its alt text and size ("![[x.png|300]]"); anything else is
// the "!" and the link, as the page wrote it.
void append_wikilink(std::string& out, const LinkContext& ctx, const WikiTarget& target, bool embed = false);

}  // namespace skav::render
