/*
 * Puts together the AppOptions the viewer starts from. The first prepare_start settles the page by
 * the request or the picker and fills in the page list; the one taking a loaded vault calls it,
 * then adds the attachments and the link resolver. For a first frame ahead of the full load,
 * first_frame_start takes from a StartTable just the shown page and the pages its links may name.
 */
#include "view/start.hpp"

#include "base/text/text.hpp"
#include "graph/pages.hpp"
#include "scanner/names.hpp"
#include "view/start_table.hpp"

namespace skav::view {

std::vector<BacklinkEntry> backlinks_of_page(const vault::LoadedVault& vault, std::string_view page) {
  std::vector<BacklinkEntry> entries;
  for (const graph::Backlink& b : vault.graph.backlinks(page)) entries.push_back({b.source, b.line});
  return entries;
}

// An error, an empty result when the picker chose nothing, or the options. A request without a
// page, with input allowed, goes on with an empty name and no path.
Result<std::optional<AppOptions>> prepare_start(std::string vault_root, std::vector<scanner::PageEntry> pages,
                                                BacklinkSource backlinks, const StartRequest& request,
                                                const Picker& picker) {
  std::string name;
  std::optional<std::string> path;
  if (!request.page) {
    if (request.no_input) return fail(ErrorKind::Failure, "No page specified (--no-input set; picker disabled)");
  } else if (auto found = graph::find_page_file(*request.page, pages)) {
    // A path names one file of a name several files share.
    name = pages[*found].page_name;
    path = pages[*found].path;
  } else if (request.no_input) {
    return fail(ErrorKind::NotFound,
                "Page not found: '" + text::for_terminal(*request.page) + "' (--no-input set; skipping picker)");
  } else {
    Candidates candidates;
    candidates.reserve(pages.size());
    // The decoded paths are for the picker alone; the page's path is taken undecoded from pages
    // below.
    for (const scanner::PageEntry& p : pages) candidates.emplace_back(p.page_name, text::decode_lossy(p.path));
    auto chosen = picker(*request.page, candidates);
    if (!chosen) return fail(std::move(chosen.error()));
    if (!*chosen) return std::nullopt;
    name = std::move(**chosen);
  }
  AppOptions o{.page_name = name,
               .page_path = std::move(path),
               .context_lines = request.context_lines,
               .main_width = request.main_width,
               .vault_root = std::move(vault_root),
               .color_level = request.color_level,
               .debug_render = request.debug_render};
  // This loop reads pages, so it has to run before they are moved into the options.
  o.page_names.reserve(pages.size());
  for (const scanner::PageEntry& p : pages) {
    o.page_names.insert(p.page_name);
    // A picked page comes as a name only, so the first entry of that name gives the path. A path
    // already found from the request is kept, which matters when several files share the name.
    if (!o.page_path && !name.empty() && p.page_name == name) o.page_path = p.path;
  }
  o.pages = std::move(pages);
  // Only the pages shown need theirs (backlink_table's, page by page).
  o.backlink_source = std::move(backlinks);
  return std::optional<AppOptions>(std::move(o));
}

AppOptions first_frame_start(const std::string& vault_root, const StartTable& table, const std::string& name,
                             const StartRequest& request) {
  AppOptions o{.page_name = name,
               .page_path = table.path_of(name),
               .context_lines = request.context_lines,
               .main_width = request.main_width,
               .vault_root = vault_root,
               .backlink_source = table.backlink_source(),
               .color_level = request.color_level,
               .debug_render = request.debug_render};
  // A page without a path is left out, and the insert lets each name in once, however many links
  // lead to it.
  const auto add = [&](const std::string& page, const std::optional<std::string>& path) {
    if (path && o.page_names.insert(page).second) o.pages.push_back({page, *path});
  };
  add(name, o.page_path);
  // The pages each link may name: by its text, or its last path part
  // ("notes/Plan"), exactly or as the one name in another letter case. The
  // viewer resolves the links over these; the load brings the rest (the
  // attachments, names several files share) and lays them out again.
  const auto add_named = [&](const std::string& text) {
    // The exact name comes first; another letter case counts only when the table finds a single
    // such name.
    if (auto path = table.path_of(text)) add(text, path);
    else if (auto other = table.only_named(text)) add(*other, table.path_of(*other));
  };
  // With a resolver over no pages, the links keep the text they were written with, which is what
  // the table is asked for.
  const graph::LinkResolver none({});
  for (const LinkEntry& l : layout(read_page_lines(vault_root, o.page_path), none, request.color_level).links) {
    add_named(l.target);
    // "notes/Plan" is tried whole first, then as its last part.
    if (l.target.find('/') != std::string::npos) add_named(scanner::page_name_of(l.target));
  }
  return o;
}

Result<std::optional<AppOptions>> prepare_start(const vault::LoadedVault& vault, const StartRequest& request,
                                                const Picker& picker) {
  // The backlink callback holds a reference to the vault and ends up in the options, so the vault
  // must outlive them.
  auto start = prepare_start(
      vault.root, vault.page_index, [&vault](std::string_view page) { return backlinks_of_page(vault, page); }, request,
      picker);
  if (start && *start) {
    (*start)->attachments = vault.attachments;
    (*start)->resolver = vault.link_resolver;
  }
  return start;
}

}  // namespace skav::view
