#include "check/places.hpp"

#include <memory>
#include <optional>
#include <unordered_map>

#include "base/fs/confined.hpp"
#include "base/string_map.hpp"
#include "graph/shared_files.hpp"
#include "render/render.hpp"

namespace skav::check {

namespace {

// The place a link names: "^" and its block id, else its heading.
std::string place_of(const graph::LinkEdge& l) {
  if (l.block_ref) return "^" + *l.block_ref;
  return l.heading ? *l.heading : std::string();
}

}  // namespace

std::vector<MissingPlace> missing_places(const std::vector<types::ParsedFile>& files,
                                         const std::vector<scanner::PageEntry>& pages, const graph::LinkGraph& graph,
                                         const std::string& root) {
  std::vector<MissingPlace> out;
  // The graph holds every link with its place (a load may leave the
  // records' own links out).
  bool any = false;
  for (const graph::LinkGraph::Edge& e : graph.edges()) any |= e.extras != graph::LinkGraph::kNone;
  if (!any) return out;
  // The page index may be left out of a load: the records give it.
  std::vector<scanner::PageEntry> own;
  if (pages.size() != files.size()) {
    own.reserve(files.size());
    for (const types::ParsedFile& f : files) own.push_back({f.page_name, f.path});
  }
  const graph::SharedFiles shared(own.empty() ? pages : own);
  StringMap<std::size_t> first_named;
  for (std::size_t i = 0; i < files.size(); ++i) first_named.try_emplace(files[i].page_name, i);
  const fs::ConfinedRoot within(root);
  // Each page's places, read when a link first asks; nothing: unreadable.
  std::unordered_map<std::size_t, std::optional<render::PageAnchors>> anchors;
  const auto anchors_of = [&](std::size_t file) -> const render::PageAnchors* {
    auto [it, fresh] = anchors.try_emplace(file);
    if (fresh)
      if (auto text = within.read_text(files[file].path)) it->second = render::page_anchors(*text);
    return it->second ? &*it->second : nullptr;
  };
  for (const graph::LinkGraph::Edge& e : graph.edges()) {
    if (e.extras == graph::LinkGraph::kNone || e.file >= files.size()) continue;
    const graph::LinkEdge link = graph.link(e);
    if (!link.heading && !link.block_ref) continue;
    const std::string& name = graph.nodes()[e.target].name;
    if (!graph.is_page(name)) continue;  // a dead link
    const types::ParsedFile& from = files[e.file];
    // A link of a page to its own name reaches the page itself, as "[[#H]]"
    // does; a name several files share, the file nearest the link.
    std::optional<std::size_t> target;
    if (e.target == e.source && from.page_name == name) target = e.file;
    else if (shared.shared(name)) target = shared.file_reached(name, name, from.path);
    else if (const auto it = first_named.find(name); it != first_named.end()) target = it->second;
    if (!target) continue;
    const std::string place = place_of(link);
    const render::PageAnchors* a = anchors_of(*target);
    if (!a || !a->find(place).empty()) continue;
    out.push_back({.source = shared.shared(from.page_name) ? from.path : from.page_name,
                   .line = e.line,
                   .target = name,
                   .place = place});
  }
  return out;
}

}  // namespace skav::check
