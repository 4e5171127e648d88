/*
 * Classifies a wikilink's text by asking two name tables in turn, one of pages and one of
 * attachments, so a page wins over an attachment of the same name.
 */
#include "graph/link_resolver.hpp"

namespace skav::graph {

namespace {

// An attachment is named by its whole file name, or its path.
std::vector<scanner::PageEntry> attachment_entries(const types::AttachmentList& attachments) {
  std::vector<scanner::PageEntry> entries;
  entries.reserve(attachments.size());
  for (const std::string& path : attachments) {
    const std::size_t slash = path.rfind('/');
    // "img/plot.png" gives the name "plot.png" beside its full path; without a slash, both are the
    // same text.
    entries.push_back({slash == std::string::npos ? path : path.substr(slash + 1), path});
  }
  return entries;
}

}  // namespace

LinkResolver::LinkResolver(const std::vector<scanner::PageEntry>& pages, const types::AttachmentList& attachments)
    : pages_(pages) {
  if (!attachments.empty()) attachments_.emplace(attachment_entries(attachments));
}

LinkResolver::Target LinkResolver::resolve(std::string_view text) const {
  if (const auto e = page_entry(text)) return {Target::Kind::Page, name_of(*e)};
  if (names_attachment(text)) return {Target::Kind::Attachment, {}};
  return {};
}

}  // namespace skav::graph
