// Where the wikilinks of rendered pages lead. Rendering resolves a link by
// its text before any "|" exactly as the link graph did (the vault's one
// target map), so a page and `check` always agree on what is dead; each
// link costs one hash probe.
#pragma once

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
  StringMap<Alternatives> files_by_name_;  // lower-cased file name -> the files of that name
  StringMap<Alternatives> pages_by_name_;  // page name -> its files (names several files share only)
  StringMap<Alternatives> pages_by_lower_;  // lower-cased page name -> its files
  StringMap<LinkTarget> pages_by_path_;     // vault path -> the page there
  // The pages in scan order, and the resolver over them for texts the
  // target map leaves out because they name several pages.
  std::vector<LinkTarget> page_targets_;
  std::shared_ptr<const scanner::PageResolver> resolver_;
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
  std::string_view page_dir;  // the page's folder in the vault, for relative file addresses
};

// Whether a vault path names an image a browser shows (by its extension,
// any case).
bool is_image_path(std::string_view path);

// Appends the anchor for a link with bracket text `inner`. `raw` is the
// text the target map is keyed by (a table cell's "\|" already undone).
// A target with an empty page part ("[[#Heading]]") finds no page and is
// a missing-page link.
// With `embed` (the link was written "![[...]]"): an image file becomes an
// <img> with its alt text and size ("![[x.png|300]]"); anything else is
// the "!" and the link, as the page wrote it.
void append_wikilink(std::string& out, const LinkContext& ctx, const WikiTarget& target, bool embed = false);

}  // namespace skav::render
