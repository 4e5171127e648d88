// What the page text of one wikilink names, by the rules the link graph
// builds its edges with: a page (case, folding, path and path tail, as
// scanner::PageResolver tries them), else an attachment named by its whole
// file name ("image-6.png", "img/plot.png"), else nothing. The graph and
// every reader that must agree with `check` ask here.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/names.hpp"
#include "types/page.hpp"

namespace skav::graph {

class LinkResolver {
 public:
  explicit LinkResolver(const std::vector<scanner::PageEntry>& pages, const types::AttachmentList& attachments = {});

  // The entry of `pages` the text names; nothing when it names none or
  // several alike.
  std::optional<std::size_t> page_entry(std::string_view text) const { return pages_.resolve_entry(text); }
  const std::string& name_of(std::size_t entry) const { return pages_.name_of(entry); }
  // The entry a link written `text` on a page in folder `from_dir` means:
  // of several alike, the nearest (scanner::pick_nearest).
  std::optional<std::size_t> page_entry_near(std::string_view text, std::string_view from_dir,
                                             bool* tied = nullptr) const {
    return pages_.resolve_entry_near(text, from_dir, tied);
  }
  // Whether the text names several pages alike.
  bool names_several(std::string_view text) const { return pages_.candidates(text).size() > 1; }
  // Whether the text names an attachment (several files alike still name
  // one that exists).
  bool names_attachment(std::string_view text) const { return attachments_ && attachments_->names_any(text); }

  struct Target {
    enum class Kind { Page, Attachment, None };
    Kind kind = Kind::None;
    std::string page;  // the page's name, for Kind::Page
  };
  // A page first, then an attachment. A text that names several pages
  // alike resolves to none here; the graph keeps such a text as its own
  // node, live when it is exactly a page's name.
  Target resolve(std::string_view text) const;

 private:
  scanner::PageResolver pages_;
  std::optional<scanner::PageResolver> attachments_;
};

}  // namespace skav::graph
