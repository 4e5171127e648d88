/*
 * Builds the lookup tables over a loaded vault once, in the constructor, so that the queries are
 * plain map lookups. A first pass computes lower-cased names, slugs and slug keys per file; the
 * tables are then filled from these by tasks that write to separate members and may run at the
 * same time. Files are referred to by their place in the vault's file list. Where files share a
 * name, some tables keep the first file and others the last, so the choice of table matters.
 * Leaving files out means making a smaller vault and a new index over it.
 */
#include "engine/vault_index.hpp"
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <unordered_map>

#include "base/parallel.hpp"
#include "base/text/text.hpp"
#include "base/text/utf8.hpp"
#include "scanner/names.hpp"

namespace skav::engine {

namespace {

// Files from which the index's tables are made side by side: below, the
// threads cost more than the tables.
constexpr std::size_t kTablesApart = 4096;

// The tasks must not depend on one another or on their order, as they run one after the other only
// when `apart` is false. They hold references to the caller's locals, so they have to be finished
// before this returns.
template <class... Tasks>
void side_by_side(bool apart, Tasks&&... tasks) {
  if (apart) run_together(tasks...);
  else (tasks(), ...);
}

}  // namespace

// `slugs[i]` must be the slug of `files[i]`. One pass counts slugs and names; a second, made only
// if some slug occurs twice, collects the paths. The counting maps hold views into both arguments
// and end with the call.
SlugTable slug_table(const std::vector<types::ParsedFile>& files, const std::vector<std::string>& slugs) {
  SlugTable t;
  // By slug, how many files have it.
  std::unordered_map<std::string_view, std::size_t> slug_count;
  std::unordered_map<std::string_view, std::size_t> name_count;
  slug_count.reserve(files.size());
  name_count.reserve(files.size());
  t.slug_by_name.reserve(files.size());
  std::vector<std::string_view> slug_order;  // each slug once, in order of its first file
  for (std::size_t i = 0; i < files.size(); ++i) {
    const types::ParsedFile& f = files[i];
    if (++slug_count[slugs[i]] == 1) slug_order.push_back(slugs[i]);
    // Of several files with one name, the last one's slug stays.
    t.slug_by_name.insert_or_assign(f.page_name, slugs[i]);
    // Testing for exactly 2 inserts the name once, however many files share it.
    if (++name_count[f.page_name] == 2) t.ambiguous_names.insert(f.page_name);
  }
  // Slugs a, b, a, b give the collisions a and b, in that order, each with its paths in file
  // order.
  std::unordered_map<std::string_view, std::size_t> collision_of;  // slug -> its entry of `collisions`
  for (std::string_view slug : slug_order)
    if (slug_count.at(slug) > 1) {
      collision_of.emplace(slug, t.collisions.size());
      t.collisions.push_back({std::string(slug), {}});
    }
  if (collision_of.empty()) return t;
  for (std::size_t i = 0; i < files.size(); ++i)
    if (auto it = collision_of.find(slugs[i]); it != collision_of.end())
      t.collisions[it->second].paths.push_back(files[i].path);
  return t;
}

// An empty list gives an empty text.
std::string collision_warnings(const std::vector<SlugCollision>& collisions) {
  std::string out;
  for (const SlugCollision& c : collisions) {
    out += fmt::format("warning: slug collision — the following files all map to /{}:\n", c.slug);
    for (const std::string& p : c.paths) out += fmt::format("  - {}\n", p);
  }
  return out;
}

VaultIndex::VaultIndex(vault::SharedVault vault) : vault_(std::move(vault)) {
  // A null vault becomes an empty one, so the code below and the queries can use `vault_` without
  // a check.
  if (!vault_) vault_ = std::make_shared<const vault::LoadedVault>();
  // Without a root there is no folder to read settings from. A failed load is logged and the index
  // is still made.
  if (!vault_->root.empty()) {
    if (auto langs = config::load_folder_languages(vault_->root)) folder_languages_ = std::move(*langs);
    else log_line("warning: " + fmt::format("{}", fmt::join(langs.error().chain(), ": ")));
  }
  const auto& files = vault_->files;
  // The Unicode lower-casing and the slugs, file by file, on every core.
  std::vector<std::pair<std::string, std::size_t>> keyed(files.size());
  // The vectors get their full size first, so that each batch writes only its own places and needs
  // no lock.
  file_slugs_.resize(files.size());
  std::vector<std::string> slug_keys(files.size());
  parallel_batches(files.size(), 256, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      keyed[i] = {text::to_lower(files[i].page_name), i};
      file_slugs_[i] = scanner::page_slug(files[i].path);
      slug_keys[i] = scanner::slug_key(file_slugs_[i]);
    }
  });
  // The tables below need none of each other: for a large vault each is
  // made on a core of its own, its maps being most of the index's time.
  const auto& g = vault_->graph;
  side_by_side(
      files.size() >= kTablesApart,
      [&] {
        // try_emplace leaves an existing entry alone, so the first file of a name wins; paths and
        // slug keys below work alike.
        for (std::size_t i = 0; i < files.size(); ++i) first_file_.try_emplace(files[i].page_name, i);
      },
      [&] {
        for (std::size_t i = 0; i < files.size(); ++i) file_of_path_.try_emplace(files[i].path, i);
      },
      [&] {
        // The keys may be moved out because no other task reads them. Lookups must go through the
        // same slug_key.
        for (std::size_t i = 0; i < files.size(); ++i) file_of_slug_.try_emplace(std::move(slug_keys[i]), i);
      },
      [&] {
        // Names equal after lower-casing stay in file order. The two lists run in parallel: files
        // "b", "A", "a" give the names A, a, b and the order 1, 2, 0.
        std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        page_names_.reserve(keyed.size());
        listing_order_.reserve(keyed.size());
        for (const auto& [lower, i] : keyed) {
          page_names_.push_back(files[i].page_name);
          listing_order_.push_back(i);
        }
      },
      [&] {
        stats_ = g.stats(0);
        // Every listing asks for both counts of every page: walk the edges
        // once, counting by node, and look each name up once.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> by_node(g.nodes().size());
        // `first` counts the links going out of a node and `second` those coming in; a link from a
        // node to itself adds to both.
        for (const auto& e : g.edges()) {
          ++by_node[e.source].first;
          ++by_node[e.target].second;
        }
        degrees_.reserve(g.nodes().size());
        for (std::size_t n = 0; n < by_node.size(); ++n) {
          // Nodes without links get no entry, and the count queries answer 0 for them.
          if (by_node[n].first == 0 && by_node[n].second == 0) continue;
          auto& d = degrees_[g.nodes()[n].name];
          d.first += by_node[n].first;
          d.second += by_node[n].second;
        }
      },
      [&] {
        // The loop reads the table just made, so both belong to one task. Names that differ only
        // in case as ascii_lower sees it share one entry.
        table_ = slug_table(files, file_slugs_);
        for (const auto& [name, slug] : table_.slug_by_name) slug_by_lower_name_[ascii_lower(name)] = slug;
      },
      [&] { add_folder_names(files); },
      [&] {
        // A name's slug is its last file's, as in slug_table.
        StringMap<std::uint32_t> last_file;
        for (std::size_t i = 0; i < files.size(); ++i) last_file[files[i].page_name] = static_cast<std::uint32_t>(i);
        // Both vectors are indexed by node number, so every node adds one element to each, with
        // kNone where no file has its name.
        node_files_.reserve(g.nodes().size());
        node_pages_.reserve(g.nodes().size());
        for (const auto& node : g.nodes()) {
          auto it = last_file.find(node.name);
          node_files_.push_back(it == last_file.end() ? graph::LinkGraph::kNone : it->second);
          node_pages_.push_back(g.is_page(node.name));
        }
      });
}

// Each folder once: files of one folder mostly follow one another. A slug
// keeps the path's separators, so its n-th "/" is the path's.
void VaultIndex::add_folder_names(const std::vector<types::ParsedFile>& files) {
  // Remembers the last folder so that a run of its files is walked once; a folder met again later
  // only repeats insertions that change nothing.
  std::string_view last_folder;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string_view path = files[i].path, slug = file_slugs_[i];
    const std::string_view folder = scanner::folder_of(path);
    if (folder.empty() || folder == last_folder) continue;
    last_folder = folder;
    std::size_t from = 0, slug_end = 0;
    // Steps through the path and the slug one "/" at a time. For the path "A b/C/x.md" with the
    // slug "a-b/c/x", the first round stores "a-b" with the name "A b", the second "a-b/c" with
    // the name "C".
    for (std::size_t end = path.find('/'); end != std::string_view::npos; end = path.find('/', end + 1)) {
      // A `slug_end` of 0 marks the first round, which searches from the start; later rounds
      // search past the slash found before.
      slug_end = slug.find('/', slug_end == 0 ? 0 : slug_end + 1);
      if (slug_end == std::string_view::npos) break;
      // If two folders have the same slug, the name met first stays.
      folder_names_.try_emplace(std::string(slug.substr(0, slug_end)),
                                text::decode_lossy(path.substr(from, end - from)));
      from = end + 1;
    }
  }
}

// The pointer leads into the index's own map, so it must not be kept longer than the index.
const std::string* VaultIndex::folder_name(std::string_view folder_slug) const {
  const auto it = folder_names_.find(folder_slug);
  return it == folder_names_.end() ? nullptr : &it->second;
}

// The deleter does nothing, so the index doesn't own the vault: the caller must keep it alive and
// in place as long as the index, or a copy of its pointer, is used.
VaultIndex VaultIndex::borrowing(const vault::LoadedVault& vault) {
  return VaultIndex(vault::SharedVault(&vault, [](const vault::LoadedVault*) {}));
}

// Matches the name exactly, case included; null if no file has it.
const std::string* VaultIndex::slug_of(std::string_view name) const {
  auto it = table_.slug_by_name.find(name);
  return it == table_.slug_by_name.end() ? nullptr : &it->second;
}

// An unknown name comes back as it was given, so the result alone doesn't tell whether a page was
// found.
std::string VaultIndex::find_page_ci(std::string_view name) const {
  auto it = slug_by_lower_name_.find(ascii_lower(name));
  return it == slug_by_lower_name_.end() ? std::string(name) : it->second;
}

std::optional<std::size_t> VaultIndex::file_of_slug(std::string_view slug) const {
  const auto it = file_of_slug_.find(scanner::slug_key(slug));
  if (it == file_of_slug_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::size_t> VaultIndex::file_of_path(std::string_view rel) const {
  const auto it = file_of_path_.find(rel);
  if (it == file_of_path_.end()) return std::nullopt;
  return it->second;
}

// Gives the first file of the name, while slug_of gives the slug of the last; for an ambiguous
// name the two may belong to different files.
const types::ParsedFile* VaultIndex::first_file_named(std::string_view name) const {
  auto it = first_file_.find(name);
  return it == first_file_.end() ? nullptr : &vault_->files[it->second];
}

// 0 stands both for a page without outgoing links and for an unknown name.
std::uint64_t VaultIndex::outlink_count(std::string_view name) const {
  auto it = degrees_.find(name);
  return it == degrees_.end() ? 0 : it->second.first;
}

std::uint64_t VaultIndex::backlink_count(std::string_view name) const {
  auto it = degrees_.find(name);
  return it == degrees_.end() ? 0 : it->second.second;
}

// Copies the files that stay and leaves the given index unchanged. Numbers in `drop` may repeat,
// and those past the end are ignored. The files left are numbered anew: without file 1, the old
// file 2 becomes file 1, so numbers from the old index don't fit the new one.
std::shared_ptr<const VaultIndex> without_files(const VaultIndex& index, const std::vector<std::size_t>& drop) {
  const vault::LoadedVault& from = index.loaded();
  std::vector<bool> dropped(from.files.size(), false);
  for (const std::size_t i : drop)
    if (i < dropped.size()) dropped[i] = true;
  auto twin = std::make_shared<vault::LoadedVault>();
  twin->root = from.root;
  twin->snapshot = from.snapshot;
  twin->no_cache = from.no_cache;
  twin->attachments = from.attachments;
  twin->files.reserve(from.files.size());
  for (std::size_t i = 0; i < from.files.size(); ++i) {
    if (dropped[i]) continue;
    twin->files.push_back(from.files[i]);
    twin->page_index.push_back({from.files[i].page_name, from.files[i].path});
  }
  // The graph is built again from the files left, so links written in dropped files no longer
  // count. It needs `files` and `attachments` filled first, and the page names are read from it
  // afterwards.
  twin->graph = graph::LinkGraph::build(graph::RecordLinks(twin->files), twin->attachments, twin->link_resolver);
  twin->page_names = twin->graph.pages();
  // The new index shares ownership of the smaller vault, which therefore lives as long as the
  // index does.
  return std::make_shared<const VaultIndex>(vault::SharedVault(std::move(twin)));
}

}  // namespace skav::engine
