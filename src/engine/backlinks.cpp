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
  for (std::size_t i = 0; i < files.size(); ++i)
    if ((shared_[i] = named[lower[i]] > 1) != 0) any = true, shared_names_.insert(lower[i]);
  if (!any) return;
  for (std::size_t j = 0; j < files.size(); ++j) {
    bool into_shared = false;
    const std::string_view dir = scanner::folder_of(files[j].path);
    for (const types::WikiLink& l : files[j].links) {
      const render::LinkTarget* t = links.find(l.raw_target, dir);
      if (!t || t->is_file()) continue;
      const auto it = named.find(text::to_lower(t->page));
      const bool to_shared = it != named.end() && it->second > 1;
      // The graph names a link by its page's name alone: the links of a
      // file that shares its name are kept by file, wherever they lead.
      if (!to_shared && !shared_[j]) continue;
      std::vector<Source>& sources = linked_from_[t->slug][lower[j]];
      if (sources.empty() || sources.back().slug != index.file_slugs()[j])
        sources.push_back({index.file_slugs()[j], files[j].page_name, l.line, 0});
      sources.back().line = std::min<std::uint64_t>(sources.back().line, l.line);
      ++sources.back().count;
      into_shared |= to_shared;
    }
    if (into_shared || shared_[j]) outlinks_.emplace(j, own_outlinks(index, links, j));
  }
}

void SharedNameBacklinks::narrow_outlinks(std::size_t file, std::vector<context::ColoredPageLink>& outlinks) const {
  if (const auto it = outlinks_.find(file); it != outlinks_.end()) outlinks = it->second;
}

void SharedNameBacklinks::narrow(std::size_t file, std::vector<context::BacklinkEntry>& backlinks) const {
  if (!index_ || file >= shared_.size()) return;
  const auto from = linked_from_.find(index_->file_slugs()[file]);
  if (!shared(file) && from == linked_from_.end()) return;
  std::vector<context::BacklinkEntry> kept;
  StringSet given;  // the lower-cased names whose files are listed
  const auto give = [&](const std::string& name, const std::vector<Source>& sources, const context::BacklinkEntry* b) {
    if (!given.emplace(name).second) return;
    // One entry per linking file: several files may share the name.
    for (const Source& s : sources) {
      if (s.slug == index_->file_slugs()[file]) continue;  // a page is no backlink of its own
      context::BacklinkEntry one = b ? *b : context::BacklinkEntry{};
      one.title = s.title;
      one.slug = s.slug;
      one.line = s.line;
      one.count = s.count;
      kept.push_back(std::move(one));
    }
  };
  for (context::BacklinkEntry& b : backlinks) {
    const std::string name = text::to_lower(b.title);
    const std::vector<Source>* source = nullptr;
    if (from != linked_from_.end())
      if (const auto it = from->second.find(name); it != from->second.end()) source = &it->second;
    if (source) {
      give(name, *source, &b);
    } else if (!shared(file) && !shared_names_.contains(name)) {
      kept.push_back(std::move(b));  // a link from a file of a name of its own
    }
  }
  // A file linking another file of its own name is one node to the graph,
  // which leaves that link out of the page's backlinks.
  if (from != linked_from_.end())
    if (const auto own = from->second.find(text::to_lower(index_->files()[file].page_name));
        own != from->second.end() && !given.contains(own->first))
      give(own->first, own->second, nullptr);
  backlinks = std::move(kept);
}

}  // namespace skav::engine
