#include "check/places.hpp"

#include <memory>
#include <optional>

#include "base/fs/confined.hpp"
#include "base/parallel.hpp"
#include "base/string_map.hpp"
#include "base/text/text.hpp"
#include "graph/shared_files.hpp"
#include "render/render.hpp"
#include "scanner/page.hpp"

namespace skav::check {

namespace {

// The place a link names: "^" and its block id, else its heading.
std::string place_of(const graph::LinkEdge& l) {
  if (l.block_ref) return "^" + *l.block_ref;
  return l.heading ? *l.heading : std::string();
}

// Whether link `l` of the file at `from` may be the graph's edge into the
// shared name `name` on its line: it names the name, or a path to one of
// its files.
bool names_shared(const types::WikiLink& l, const graph::SharedFiles& shared, std::string_view name,
                  std::string_view from) {
  if (l.target_page.find('/') != std::string::npos) return shared.file_reached(name, l.target_page, from).has_value();
  return text::to_lower(l.target_page) == text::to_lower(name);
}

}  // namespace

std::vector<std::optional<std::size_t>> shared_name_targets(const std::vector<types::ParsedFile>& files,
                                                            const graph::SharedFiles& shared,
                                                            const graph::LinkGraph& graph,
                                                            const scanner::PageReader& read_page) {
  const auto& edges = graph.edges();
  std::vector<std::optional<std::size_t>> out(edges.size());
  // The graph's edges come in file and link order: each edge into a shared
  // name is matched with the next link of its file on its line that names
  // the name (links to attachments make no edge).
  std::size_t file = SIZE_MAX, next = 0;
  std::vector<types::WikiLink> read;
  const std::vector<types::WikiLink>* links = nullptr;
  for (std::size_t k = 0; k < edges.size(); ++k) {
    const graph::LinkGraph::Edge& e = edges[k];
    if (e.file >= files.size()) continue;
    const std::string& name = graph.nodes()[e.target].name;
    if (!shared.shared(name)) continue;
    const types::ParsedFile& from = files[e.file];
    if (e.file != file) {
      file = e.file, next = 0, read.clear();
      links = &from.links;
      if (links->empty() && read_page) {
        if (auto text = read_page(from.path)) read = scanner::extract_wikilinks(*text);
        links = &read;
      }
    }
    const bool own = e.target == e.source && from.page_name == name;
    const auto matches = [&](const types::WikiLink& l) {
      if (l.line != e.line) return false;
      if (l.target_page.empty()) return own;  // "[[#Heading]]": the page itself
      return names_shared(l, shared, name, from.path);
    };
    std::size_t at = next;
    while (at < links->size() && !matches((*links)[at])) ++at;
    if (at < links->size()) {
      next = at + 1;
      const std::string& written = (*links)[at].target_page;
      out[k] = written.empty() ? std::optional<std::size_t>(e.file) : shared.file_reached(name, written, from.path);
    } else if (own) {
      out[k] = e.file;
    } else if (links->empty()) {
      out[k] = shared.file_reached(name, name, from.path);  // nothing to read: the link as written bare
    }
  }
  return out;
}

std::vector<MissingPlace> missing_places(const std::vector<types::ParsedFile>& files, const graph::SharedFiles& shared,
                                         const std::vector<std::optional<std::size_t>>& reached,
                                         const graph::LinkGraph& graph, const std::string& root) {
  std::vector<MissingPlace> out;
  // The graph holds every link with its place (a load may leave the
  // records' own links out).
  bool any = false;
  for (const graph::LinkGraph::Edge& e : graph.edges()) any |= e.extras != graph::LinkGraph::kNone;
  if (!any) return out;
  StringMap<std::size_t> first_named;
  for (std::size_t i = 0; i < files.size(); ++i) first_named.try_emplace(files[i].page_name, i);
  // The links that name a place of a page, each with the file it reaches.
  struct Asked {
    std::size_t edge, target;
    std::string place;
  };
  std::vector<Asked> asked;
  std::vector<std::size_t> slot(files.size(), SIZE_MAX);  // file -> its place in `targets`
  std::vector<std::size_t> targets;
  for (std::size_t k = 0; k < graph.edges().size(); ++k) {
    const graph::LinkGraph::Edge& e = graph.edges()[k];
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
    else if (shared.shared(name)) target = k < reached.size() ? reached[k] : std::nullopt;
    else if (const auto it = first_named.find(name); it != first_named.end()) target = it->second;
    if (!target || *target >= files.size()) continue;
    if (slot[*target] == SIZE_MAX) slot[*target] = targets.size(), targets.push_back(*target);
    asked.push_back({k, *target, place_of(link)});
  }
  if (asked.empty()) return out;
  // Each page asked about is read and parsed once, on every core: nothing
  // kept means unreadable.
  const fs::ConfinedRoot within(root);
  std::vector<std::optional<render::PageAnchors>> anchors(targets.size());
  parallel_for_opening_files(targets.size(), usable_cores(), [&](std::size_t i) {
    if (auto text = within.read_text(files[targets[i]].path)) anchors[i] = render::page_anchors(*text);
  });
  for (const Asked& a : asked) {
    const std::optional<render::PageAnchors>& found = anchors[slot[a.target]];
    if (!found || !found->find(a.place).empty()) continue;
    const graph::LinkGraph::Edge& e = graph.edges()[a.edge];
    const types::ParsedFile& from = files[e.file];
    out.push_back({.source = shared.shared(from.page_name) ? from.path : from.page_name,
                   .line = e.line,
                   .target = graph.nodes()[e.target].name,
                   .place = a.place});
  }
  return out;
}

}  // namespace skav::check
