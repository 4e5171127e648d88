// The in-memory view of a loaded vault that rendering and serving read:
// the scanned files and link graph of the load, and the lookups from page
// names to slugs. Built once from a load and never changed afterwards, so
// any number of threads may read one index at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/string_map.hpp"
#include "base/text/text.hpp"
#include "config/languages.hpp"
#include "graph/link_graph.hpp"
#include "types/page.hpp"
#include "vault/vault.hpp"

namespace skav::engine {

// Files of different names whose paths give the same slug.
struct SlugCollision {
  std::string slug;
  std::vector<std::string> paths;  // in scan order
};

struct SlugTable {
  StringMap<std::string> slug_by_name;    // the last file of a shared name wins
  StringSet ambiguous_names;              // names two or more files carry
  std::vector<SlugCollision> collisions;  // in order of each slug's first file
};

// The slug of every page name, with the collisions found on the way, from
// each file's slug (`slugs`, in the order of `files`); the caller decides
// whether and where to warn (collision_warnings).
SlugTable slug_table(const std::vector<types::ParsedFile>& files, const std::vector<std::string>& slugs);
// "warning: slug collision — the following files all map to /<slug>:" and
// one "  - <path>" line per file, each line ending with a line feed.
std::string collision_warnings(const std::vector<SlugCollision>& collisions);

using text::ascii_lower;

class VaultIndex {
 public:
  // Shares the load; it stays alive as long as the index does.
  explicit VaultIndex(vault::SharedVault vault);
  // Borrows the load, which must outlive the index.
  static VaultIndex borrowing(const vault::LoadedVault& vault);

  const std::vector<types::ParsedFile>& files() const { return vault_->files; }
  const vault::LoadedVault& loaded() const { return *vault_; }
  const graph::LinkGraph& graph() const { return vault_->graph; }
  const std::string& root() const { return vault_->root; }
  // The vault's other files (images, PDFs), by vault path in byte order.
  const types::AttachmentList& attachments() const { return vault_->attachments; }
  const StringSet& page_set() const { return vault_->graph.pages(); }
  // Page names of every file, by full lower-case form (byte order), stably.
  const std::vector<std::string>& page_names() const { return page_names_; }
  const StringMap<std::string>& slug_by_name() const { return table_.slug_by_name; }
  const StringMap<std::string>& slug_by_lower_name() const { return slug_by_lower_name_; }
  const StringSet& ambiguous_names() const { return table_.ambiguous_names; }
  const std::vector<SlugCollision>& slug_collisions() const { return table_.collisions; }

  bool is_page(std::string_view name) const { return page_set().find(name) != page_set().end(); }
  // The slug of a page name, or nullptr.
  const std::string* slug_of(std::string_view name) const;
  // The same for a node of graph(), and whether its name is a page: for
  // walks over the graph's edges, looked up once per node.
  const std::string* node_slug(graph::LinkGraph::Index node) const {
    const std::uint32_t file = node_files_[node];
    return file == graph::LinkGraph::kNone ? nullptr : &file_slugs_[file];
  }
  bool node_is_page(graph::LinkGraph::Index node) const { return node_pages_[node]; }
  // The slug of a page name given in any ASCII letter case, or the name
  // itself when no page has it.
  std::string find_page_ci(std::string_view name) const;
  // The first file carrying a page name, or nullptr.
  const types::ParsedFile* first_file_named(std::string_view name) const;
  // A folder's name as the vault spells it ("Editing and formatting"), by
  // its slug path ("en/editing-and-formatting"); nullptr when no file lies
  // under it.
  const std::string* folder_name(std::string_view folder_slug) const;
  // The slug of each file of files(), by position.
  const std::vector<std::string>& file_slugs() const { return file_slugs_; }
  // The first file whose slug has the slug_key of `slug` (any letter
  // case, composed or decomposed), and the file at a vault path; nothing
  // when none is.
  std::optional<std::size_t> file_of_slug(std::string_view slug) const;
  // The languages .skav/config.toml gives top-level folders; none when it
  // gives none or they fail their checks (a warning says so).
  const config::FolderLanguages& folder_languages() const { return folder_languages_; }
  std::optional<std::size_t> file_of_path(std::string_view rel) const;
  // Positions in files() ordered as page_names() is: the listing order.
  const std::vector<std::size_t>& listing_order() const { return listing_order_; }
  // The graph's figures without a most-linked list, worked out once.
  const types::GraphStats& stats() const { return stats_; }
  // Link occurrences out of and into a name (0 for a name the graph lacks).
  std::uint64_t outlink_count(std::string_view name) const;
  std::uint64_t backlink_count(std::string_view name) const;

 private:
  void add_folder_names(const std::vector<types::ParsedFile>& files);
  vault::SharedVault vault_;
  config::FolderLanguages folder_languages_;
  std::vector<std::string> page_names_;
  std::vector<std::string> file_slugs_;
  std::vector<std::size_t> listing_order_;
  StringMap<std::pair<std::uint64_t, std::uint64_t>> degrees_;  // out, in by page name
  types::GraphStats stats_;
  SlugTable table_;
  StringMap<std::string> slug_by_lower_name_;
  StringMap<std::size_t> first_file_;
  StringMap<std::size_t> file_of_path_;
  StringMap<std::size_t> file_of_slug_;    // by slug_key
  std::vector<std::uint32_t> node_files_;  // the file whose slug the node's name has, or kNone
  std::vector<bool> node_pages_;
  StringMap<std::string> folder_names_;  // folder slug path -> its last name
};

// The index a load of the same vault without the files at `drop`
// (positions in files()) would give: the remaining records in their order,
// their links resolved afresh among them, so a link to a dropped page is
// a link to a missing one.
std::shared_ptr<const VaultIndex> without_files(const VaultIndex& index, const std::vector<std::size_t>& drop);

}  // namespace skav::engine
