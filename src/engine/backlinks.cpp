#include "engine/backlinks.hpp"

#include <unordered_map>

#include "base/text/text.hpp"

namespace skav::engine {

SharedNameBacklinks::SharedNameBacklinks(const VaultIndex& index, const render::PageLinks& links) : index_(&index) {
  const auto& files = index.files();
  std::unordered_map<std::string, std::size_t> named;
  std::vector<std::string> lower(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) ++named[lower[i] = text::to_lower(files[i].page_name)];
  shared_.assign(files.size(), 0);
  bool any = false;
  for (std::size_t i = 0; i < files.size(); ++i) any |= (shared_[i] = named[lower[i]] > 1) != 0;
  if (!any) return;
  for (std::size_t j = 0; j < files.size(); ++j)
    for (const types::WikiLink& l : files[j].links)
      if (const render::LinkTarget* t = links.find(l.raw_target); t && !t->is_file())
        if (auto it = named.find(text::to_lower(t->page)); it != named.end() && it->second > 1)
          linked_from_[t->slug].try_emplace(lower[j], index.file_slugs()[j]);
}

void SharedNameBacklinks::narrow(std::size_t file, std::vector<context::BacklinkEntry>& backlinks) const {
  if (!shared(file)) return;
  const auto from = linked_from_.find(index_->file_slugs()[file]);
  std::vector<context::BacklinkEntry> kept;
  if (from != linked_from_.end())
    for (context::BacklinkEntry& b : backlinks) {
      const auto source = from->second.find(text::to_lower(b.title));
      if (source == from->second.end()) continue;
      b.slug = source->second;
      kept.push_back(std::move(b));
    }
  backlinks = std::move(kept);
}

}  // namespace skav::engine
