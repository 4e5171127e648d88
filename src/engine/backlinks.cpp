#include "engine/backlinks.hpp"

#include <algorithm>
#include <unordered_map>

#include "base/text/text.hpp"
#include "scanner/names.hpp"

namespace skav::engine {

namespace {

// The outlinks of file `file` as the page context lists a page's (newest
// link first, none to the page itself), from that file's links alone, each
// leading where `links` says.
std::vector<context::ColoredPageLink> own_outlinks(const VaultIndex& index, const render::PageLinks& links,
                                                   std::size_t file) {
  const graph::LinkGraph& g = index.graph();
  const types::ParsedFile& f = index.files()[file];
  const auto self = g.find(f.page_name);
  std::vector<context::ColoredPageLink> out;
  const std::string_view dir = scanner::folder_of(f.path);
  for (auto l = f.links.rbegin(); l != f.links.rend(); ++l) {
    if (l->target_page.empty() && (l->heading || l->block_ref)) continue;  // a place on the page itself
    const render::LinkTarget* t = links.find(l->raw_target, dir);
    if (t && t->is_file()) continue;  // an attachment
    const auto node = g.find(t ? std::string_view(t->page) : std::string_view(l->target_page));
    if (!node) continue;
    // A link to another file of the page's own name is a link to another page.
    if (node == self && (!t || t->slug == index.file_slugs()[file] || l->target_page.find('/') == std::string::npos))
      continue;
    const std::string* slug = t ? &t->slug : index.node_slug(*node);
    const bool exists = index.node_is_page(*node);
    out.push_back({g.nodes()[*node].name, slug ? *slug : std::string(), !exists, exists ? "blue" : "red"});
  }
  return out;
}

}  // namespace

SharedNameBacklinks::SharedNameBacklinks(const VaultIndex& index, const render::PageLinks& links) : index_(&index) {
  const auto& files = index.files();
  std::unordered_map<std::string, std::size_t> named;
  std::vector<std::string> lower(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) ++named[lower[i] = text::to_lower(files[i].page_name)];
  shared_.assign(files.size(), 0);
  bool any = false;
  for (std::size_t i = 0; i < files.size(); ++i) any |= (shared_[i] = named[lower[i]] > 1) != 0;
  if (!any) return;
  for (std::size_t j = 0; j < files.size(); ++j) {
    bool into_shared = false;
    const std::string_view dir = scanner::folder_of(files[j].path);
    for (const types::WikiLink& l : files[j].links)
      if (const render::LinkTarget* t = links.find(l.raw_target, dir); t && !t->is_file())
        if (auto it = named.find(text::to_lower(t->page)); it != named.end() && it->second > 1) {
          std::vector<Source>& sources = linked_from_[t->slug][lower[j]];
          if (sources.empty() || sources.back().slug != index.file_slugs()[j])
            sources.push_back({index.file_slugs()[j], l.line, 0});
          sources.back().line = std::min<std::uint64_t>(sources.back().line, l.line);
          ++sources.back().count;
          into_shared = true;
        }
    if (into_shared || shared_[j]) outlinks_.emplace(j, own_outlinks(index, links, j));
  }
}

void SharedNameBacklinks::narrow_outlinks(std::size_t file, std::vector<context::ColoredPageLink>& outlinks) const {
  if (const auto it = outlinks_.find(file); it != outlinks_.end()) outlinks = it->second;
}

void SharedNameBacklinks::narrow(std::size_t file, std::vector<context::BacklinkEntry>& backlinks) const {
  if (!shared(file)) return;
  const auto from = linked_from_.find(index_->file_slugs()[file]);
  std::vector<context::BacklinkEntry> kept;
  if (from != linked_from_.end())
    for (context::BacklinkEntry& b : backlinks) {
      const auto source = from->second.find(text::to_lower(b.title));
      if (source == from->second.end()) continue;
      // One entry per linking file: several files may share the name.
      for (const Source& s : source->second) {
        context::BacklinkEntry one = b;
        one.slug = s.slug;
        one.line = s.line;
        one.count = s.count;
        kept.push_back(std::move(one));
      }
    }
  backlinks = std::move(kept);
}

}  // namespace skav::engine
