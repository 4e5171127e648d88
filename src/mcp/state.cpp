#include "mcp/state.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/text/text.hpp"
#include "scanner/page.hpp"

namespace skav::mcp {

std::string McpState::joined(std::string_view rel) const {
  std::string out = vault_root;
  if (!out.empty() && out.back() != '/') out += '/';
  out += rel;
  return out;
}

namespace {

// The records, sorted names and resolver of the state's load.
void derive(McpState& s) {
  s.page_records.clear();
  s.page_records.reserve(s.vault->files.size());
  for (const types::ParsedFile& f : s.vault->files) s.page_records.push_back({f.page_name, f.path});
  s.page_names.clear();
  s.page_names.reserve(s.page_records.size());
  for (const PageRecord& r : s.page_records) s.page_names.push_back(r.page_name);
  std::sort(s.page_names.begin(), s.page_names.end());
  s.resolver = std::make_shared<const scanner::PageResolver>(s.vault->page_index);
}

// The links of the visible files as the full graph resolved them, each
// named by the page it reached; a link that reached a page the view lacks
// goes as its file writes it, so that the view resolves it over its own
// pages as a vault without that page would ("[[secret]]" and
// "[[Secret]]" two dead names, or another page of that name).
class VisibleLinks final : public graph::LinkSource {
 public:
  VisibleLinks(const McpState& full, const std::vector<bool>& visible,
               const std::unordered_set<std::string>& visible_names)
      : full_(full) {
    const graph::LinkGraph& g = full.vault->graph;
    std::vector<std::size_t> slot(visible.size(), SIZE_MAX);
    for (std::size_t i = 0; i < visible.size(); ++i)
      if (visible[i]) {
        slot[i] = files_.size();
        files_.push_back(i);
      }
    edges_.resize(files_.size());
    for (const graph::LinkGraph::Edge& e : g.edges())
      if (e.file < slot.size() && slot[e.file] != SIZE_MAX) edges_[slot[e.file]].push_back(&e);
    std::vector<bool> gone(g.nodes().size(), false);
    for (std::size_t n = 0; n < gone.size(); ++n)
      gone[n] = g.is_page(g.nodes()[n].name) && !visible_names.count(g.nodes()[n].name);
    for (std::size_t f = 0; f < files_.size(); ++f) rewrite_gone(f, gone);
  }
  std::size_t size() const override { return files_.size(); }
  std::string_view page_name(std::size_t f) const override { return full_.page_records[files_[f]].page_name; }
  std::string_view path(std::size_t f) const override { return full_.page_records[files_[f]].path; }
  std::size_t link_count(std::size_t f) const override { return edges_[f].size(); }
  void for_each_link(std::size_t f, FunctionRef<void(const types::WikiLinkView&)> fn) const override {
    const graph::LinkGraph& g = full_.vault->graph;
    for (const graph::LinkGraph::Edge* e : edges_[f]) {
      if (!written_.empty())
        if (const auto it = written_.find(e); it != written_.end()) {
          fn(types::WikiLinkView::of(it->second));
          continue;
        }
      const graph::LinkEdge l = g.link(*e);
      const std::string& target = g.nodes()[e->target].name;
      types::WikiLinkView v;
      v.target_page = target;
      v.raw_target = target;
      v.heading = l.heading ? std::optional<std::string_view>(*l.heading) : std::nullopt;
      v.block_ref = l.block_ref ? std::optional<std::string_view>(*l.block_ref) : std::nullopt;
      v.alias = l.alias ? std::optional<std::string_view>(*l.alias) : std::nullopt;
      v.is_embed = e->is_embed;
      v.line = e->line;
      fn(v);
    }
  }

 private:
  // The links of file `f` that reached a page the view lacks, as the file
  // writes them (read again: the full graph kept only the page). A link
  // the file no longer holds stays named by that page, dead in the view.
  void rewrite_gone(std::size_t f, const std::vector<bool>& gone) {
    const graph::LinkGraph& g = full_.vault->graph;
    std::vector<const graph::LinkGraph::Edge*> asked;
    for (const graph::LinkGraph::Edge* e : edges_[f])
      if (gone[e->target]) asked.push_back(e);
    if (asked.empty() || !full_.files) return;
    const PageRecord& rec = full_.page_records[files_[f]];
    auto text = full_.files->read_text(rec.path);
    if (!text) return;
    const types::ParsedFile parsed = scanner::parse_page(rec.path, *text, rec.page_name);
    std::vector<bool> used(parsed.links.size(), false);
    const auto same = [](const Boxed<std::string>& a, const std::optional<std::string>& b) {
      return a ? b && *a == *b : !b;
    };
    // Whether the whole vault took the text to that page (of several
    // alike, the one nearest the linking file).
    const auto dir = scanner::folder_of(rec.path);
    const auto reaches = [&](const types::WikiLink& w, const std::string& page) {
      if (w.target_page == page) return true;
      const std::optional<std::size_t> at = full_.resolver->resolve_entry_near(w.target_page, dir);
      return at && full_.vault->page_index[*at].page_name == page;
    };
    for (const graph::LinkGraph::Edge* e : asked) {
      const graph::LinkEdge l = g.link(*e);
      const std::string& page = g.nodes()[e->target].name;
      for (std::size_t k = 0; k < parsed.links.size(); ++k) {
        const types::WikiLink& w = parsed.links[k];
        if (used[k] || w.line != e->line || w.is_embed != e->is_embed || !same(w.alias, l.alias) ||
            !same(w.heading, l.heading) || !same(w.block_ref, l.block_ref) || !reaches(w, page))
          continue;
        used[k] = true;
        written_.emplace(e, w);
        break;
      }
    }
  }

  const McpState& full_;
  std::vector<std::size_t> files_;
  std::vector<std::vector<const graph::LinkGraph::Edge*>> edges_;
  std::unordered_map<const graph::LinkGraph::Edge*, types::WikiLink> written_;
};

}  // namespace

std::shared_ptr<const McpState> scoped_state(const McpState& full, const std::vector<bool>& visible) {
  auto s = std::make_shared<McpState>();
  s->vault_root = full.vault_root;
  s->search_index = full.search_index;
  s->transport = full.transport;
  s->started = full.started;
  s->files = full.files;
  s->scoped = true;
  const vault::LoadedVault& all = *full.vault;
  auto own = std::make_shared<vault::LoadedVault>();
  own->root = all.root;
  own->attachments = all.attachments;
  own->no_cache = all.no_cache;
  for (std::size_t i = 0; i < all.files.size() && i < visible.size(); ++i)
    if (visible[i]) {
      own->files.push_back(all.files[i]);
      own->page_index.push_back(all.page_index[i]);
      own->page_names.insert(all.files[i].page_name);
      s->visible_names.insert(all.files[i].page_name);
    } else {
      s->unseen_paths.push_back(all.files[i].path);
    }
  // Resolved over the view's own pages: a link that named a page it lacks
  // meets the pages of a vault without it.
  own->graph = graph::LinkGraph::build(VisibleLinks(full, visible, s->visible_names), own->attachments);
  s->vault = std::move(own);
  derive(*s);
  return s;
}

std::shared_ptr<const McpState> make_state(std::shared_ptr<const vault::LoadedVault> vault,
                                           std::shared_ptr<const search_index::SearchIndex> index,
                                           std::string transport) {
  auto s = std::make_shared<McpState>();
  s->vault_root = vault->root;
  s->vault = std::move(vault);
  derive(*s);
  s->files = std::make_shared<const fs::ConfinedRoot>(s->vault_root);
  s->search_index = std::move(index);
  s->transport = std::move(transport);
  s->started = std::chrono::steady_clock::now();
  return s;
}

}  // namespace skav::mcp
