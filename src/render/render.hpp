// Page Markdown to HTML: the body fragment of a page (line anchors, heading
// ids, wikilinks), its access-aware variant, the transclusion excerpt and
// the plain-text preview. Every function is a pure text transformation
// that never fails; any number may run at once while the link maps are
// only read.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/string_map.hpp"
#include "render/links.hpp"

namespace skav::render {

// The page's HTML fragment. Wikilinks resolve through `links`; a link to a
// page goes to `link_prefix` + encoded slug + "/" + `link_suffix`, a link
// to a file of the vault to `link_prefix` + its vault path; Markdown
// addresses are taken relative to `page_dir`, the page's folder. With
// `files`, appends what linked_files() gives, from the same parse; with
// `places`, sets what page_anchors() gives, from the same parse (left
// unset when the page's HTML nests too deep and is written again).
std::string render_page_html(std::string_view markdown, const PageLinks& links, std::string_view link_prefix,
                             std::string_view link_suffix, std::string_view page_dir = {},
                             std::vector<std::string>* files = nullptr, std::optional<PageAnchors>* places = nullptr);

// The same fragment for a reader denied the pages of `denied`: links to
// them are greyed, locked or drawn as links to missing pages.
std::string render_page_html_for_viewer(std::string_view markdown, const PageLinks& links, const DeniedPages& denied,
                                        std::string_view link_prefix, std::string_view link_suffix,
                                        std::string_view page_dir = {});

// How much of a linked page its reader may see.
enum class ExcerptAccess { Full, TitleOnly, Hidden };

// The opening of a linked page for a transclusion card: headings two
// levels down, cut after 12 blocks with what was open closed. A Hidden
// target gives "(page does not exist)", a TitleOnly one nothing. Links to
// places on the page itself lead to `self_slug`, the page's address.
std::string render_transclusion_html(std::string_view markdown, const PageLinks& links, std::string_view link_prefix,
                                     std::string_view link_suffix, const DeniedPages* denied = nullptr,
                                     ExcerptAccess access = ExcerptAccess::Full, std::string_view page_dir = {},
                                     std::string_view self_slug = {});

// The same excerpt (every reader may read everything) for each of
// `link_prefixes`, in their order, from one parse of the page.
std::vector<std::string> render_transclusion_htmls(std::string_view markdown, const PageLinks& links,
                                                   std::span<const std::string_view> link_prefixes,
                                                   std::string_view link_suffix, std::string_view page_dir = {},
                                                   std::string_view self_slug = {});

// The ids of a page's headings and blocks, as its rendering gives them:
// where links to its places land.
PageAnchors page_anchors(std::string_view markdown);

// The files of the vault a page's Markdown links and images name
// (`PageLinks::local_file` from `page_dir`), each once, in page order.
std::vector<std::string> linked_files(std::string_view markdown, const PageLinks& links, std::string_view page_dir);

// The text of a page's prose, HTML-escaped, cut near 1000 bytes.
std::string render_preview_html(std::string_view markdown);

// Element ids unique within one page: a heading's explicit id is kept and
// reserved; a generated one is the lower-cased alphanumerics of its text
// with "-" for each run of anything else, numbered "-1", "-2", ... on
// repeats, never one that is already taken. A block id is kept when it is
// free and numbered the same way when not.
class HeadingIds {
 public:
  void reserve(std::string_view id);
  // Empty when the text has no letter or digit.
  std::string next(std::string_view heading_text);
  // The id a block id ("b1", without its caret) is written as.
  std::string claim(std::string_view block_id);

 private:
  std::string numbered(std::string base);
  StringMap<std::size_t> counts_;
  StringSet used_;
};

// The base id of a heading text, before numbering.
std::string heading_base_id(std::string_view heading_text);

}  // namespace skav::render
