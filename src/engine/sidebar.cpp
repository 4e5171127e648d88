/*
 * Turns the flat page list into a folder tree and writes that tree in two shapes. The tree is made
 * by sorting the pages by slug segments, so that the pages of one folder lie side by side, and
 * then cutting each run into a folder recursively. From the finished tree come a template value
 * holding the way to one folder with that folder's entries, and a script text holding the whole
 * tree. Nothing is kept between calls. The order of pages inside a folder is taken from the
 * incoming list, so that list must be sorted already.
 */
#include "engine/sidebar.hpp"

#include <algorithm>

#include "base/text/text.hpp"
#include "engine/site_texts.hpp"

namespace skav::engine::context {

namespace {

struct Pair {
  // Views into the page's slug, and `page` points into the caller's list, so a Pair is valid only
  // while that list stays in place.
  std::vector<std::string_view> segments;
  const PageLink* page;
  std::size_t rank;  // the page's place in the sorted page list
};

// Yields at least one piece: "a/b" gives "a" and "b", "" gives one empty piece, and "a//b" keeps
// the empty piece in the middle.
std::vector<std::string_view> split_slug(std::string_view slug) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = slug.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(slug.substr(start));
      return out;
    }
    out.push_back(slug.substr(start, slash - start));
    start = slash + 1;
  }
}

// Lower-cases each name once instead of in every comparison, then moves the nodes into the sorted
// order. Names equal but for case keep the order they came in.
void sort_nodes(std::vector<FolderNode>& nodes) {
  std::vector<std::pair<std::string, std::size_t>> keyed;
  keyed.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) keyed.emplace_back(text::to_lower(nodes[i].name), i);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<FolderNode> out;
  out.reserve(nodes.size());
  for (auto& [k, i] : keyed) out.push_back(std::move(nodes[i]));
  nodes = std::move(out);
}

// Expects a sorted range whose pairs share their first `depth` segments and have more than `depth`
// of them. `parent` is the slug those shared segments spell.
std::vector<FolderNode> build_folder_tree(const Pair* begin, const Pair* end, std::size_t depth,
                                          const std::string& parent) {
  std::vector<FolderNode> folders, pages;
  std::vector<std::pair<std::size_t, std::size_t>> ranks;  // rank, position in `pages`
  for (const Pair* p = begin; p != end;) {
    if (p->segments.size() == depth + 1) {
      ranks.emplace_back(p->rank, pages.size());
      pages.push_back({p->page->title, false, p->page->slug, p->page->extension, {}, std::nullopt});
      ++p;
      continue;
    }
    const std::string_view name = p->segments[depth];
    // Takes the whole run sharing this segment: at depth 0, "a/x", "a/y", "b/z" give `a` two
    // pairs. A page with the slug "a" sorts before "a/x" and stays a page beside the folder.
    const Pair* q = p + 1;
    while (q != end && q->segments.size() > depth + 1 && q->segments[depth] == name) ++q;
    FolderNode f;
    f.name = std::string(name);
    f.is_folder = true;
    f.slug = parent.empty() ? f.name : parent + "/" + f.name;
    f.children = build_folder_tree(p, q, depth + 1, f.slug);
    folders.push_back(std::move(f));
    p = q;
  }
  sort_nodes(folders);
  // The page list is sorted by lower-cased title already, and pages whose
  // lower-cased titles are equal share a slug, so their order in the list
  // is the stable order by name.
  std::sort(ranks.begin(), ranks.end());
  // Folders come first, then the pages by rank.
  for (const auto& [rank, i] : ranks) folders.push_back(std::move(pages[i]));
  return folders;
}

// Leaves out the children, so that a listed subfolder doesn't bring its contents into the page.
json::Value shallow(const FolderNode& n) {
  json::Value v = to_value(FolderNode{n.name, n.is_folder, n.slug, n.extension, {}, n.denied_style});
  return v;
}

void append_node(std::string& out, const FolderNode& n) {
  out += "{\"n\":\"";
  out += engine::json_string_escape(n.name);
  out += "\",\"s\":\"";
  out += engine::json_string_escape(n.slug);
  out += '"';
  if (n.is_folder) {
    out += ",\"f\":1,\"c\":[";
    for (std::size_t i = 0; i < n.children.size(); ++i) {
      if (i) out += ',';
      append_node(out, n.children[i]);
    }
    out += ']';
  }
  if (n.denied_style) {
    out += ",\"d\":\"";
    out += engine::json_string_escape(*n.denied_style);
    out += '"';
  }
  out += '}';
}

}  // namespace

// The segments are compared, not the slug text, so "a/x" comes before "a-b" although "-" sorts
// below "/".
std::vector<FolderNode> build_sidebar_tree(const std::vector<PageLink>& pages) {
  std::vector<Pair> pairs;
  pairs.reserve(pages.size());
  for (std::size_t i = 0; i < pages.size(); ++i) pairs.push_back({split_slug(pages[i].slug), &pages[i], i});
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
    return std::lexicographical_compare(a.segments.begin(), a.segments.end(), b.segments.begin(), b.segments.end());
  });
  return build_folder_tree(pairs.data(), pairs.data() + pairs.size(), 0, std::string());
}

std::string_view folder_of(std::string_view slug) {
  std::size_t slash = slug.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : slug.substr(0, slash);
}

json::Value local_sidebar(const std::vector<FolderNode>& tree, std::string_view folder, std::size_t bound) {
  // The folders on the way down, each found among its parent's children.
  std::vector<const FolderNode*> way;
  const std::vector<FolderNode>* level = &tree;
  // Splitting "" would give one empty segment to look for; the root needs no walk.
  if (!folder.empty()) {
    for (std::string_view segment : split_slug(folder)) {
      auto it = std::find_if(level->begin(), level->end(),
                             [&](const FolderNode& n) { return n.is_folder && n.name == segment; });
      if (it == level->end()) break;
      way.push_back(&*it);
      level = &it->children;
    }
  }
  json::Value::Array entries;
  const std::size_t shown = std::min(bound, level->size());
  entries.reserve(shown);
  for (std::size_t i = 0; i < shown; ++i) entries.push_back(shallow((*level)[i]));
  json::Value nodes = std::move(entries);
  // With a way of 35 folders and a bound of 32, `cut` is 3 and the three outermost folders are
  // skipped.
  const std::size_t cut = way.size() > kSidebarDepthBound ? way.size() - kSidebarDepthBound : 0;
  // Wraps from the inside out: the entries go into the deepest folder, that one alone into its
  // parent, and so on up.
  for (auto it = way.rbegin(); it != way.rend() - static_cast<std::ptrdiff_t>(cut); ++it) {
    json::Value node = shallow(**it);
    node["open"] = true;
    node["children"] = std::move(nodes);
    nodes = json::Value::Array{std::move(node)};
  }
  json::Value::Object out;
  out["nodes"] = std::move(nodes);
  out["folder"] = way.empty() ? std::string() : way.back()->slug;
  // A folder of 250 entries with a bound of 200 reports 50.
  out["more"] = static_cast<std::uint64_t>(level->size() - shown);
  if (cut) out["cut"] = static_cast<std::uint64_t>(cut);
  return out;
}

std::string sidebar_tree_script(const std::vector<FolderNode>& tree) {
  std::string out = "window.__skavSidebarTree=[";
  for (std::size_t i = 0; i < tree.size(); ++i) {
    if (i) out += ',';
    append_node(out, tree[i]);
  }
  out += "];\n";
  return out;
}

}  // namespace skav::engine::context
