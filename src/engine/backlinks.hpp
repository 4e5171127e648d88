// Backlinks where names are shared. The link graph has one node per name,
// which would give each file of a shared name the backlinks of all, and
// would send a backlink from such a name to one of its files; a link leads
// from the file that holds it to one file, as `check` resolves it, so each
// backlink names both. The static build and the server list backlinks
// through this one table.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/string_map.hpp"
#include "engine/context.hpp"
#include "engine/vault_index.hpp"
#include "render/links.hpp"

namespace skav::engine {

class SharedNameBacklinks {
 public:
  SharedNameBacklinks() = default;
  // `links` is where the vault's wikilinks lead; `index` must outlive this.
  SharedNameBacklinks(const VaultIndex& index, const render::PageLinks& links);

  // Whether file `file` (its place in the index) shares its name.
  bool shared(std::size_t file) const { return file < shared_.size() && shared_[file] != 0; }
  // Of the backlinks the page context gives file `file`, keeps those of
  // the pages whose links lead to it, each with the slug of that page's
  // file: an entry for a name several files share becomes one entry per
  // file of it whose links lead here. Other entries are left as they are.
  void narrow(std::size_t file, std::vector<context::BacklinkEntry>& backlinks) const;
  // Of the outlinks the page context gives file `file`: for a file that
  // shares its name, its own links only; for a file linking a name other
  // files share, each such link to the file it leads to. Others are left
  // as they are.
  void narrow_outlinks(std::size_t file, std::vector<context::ColoredPageLink>& outlinks) const;

 private:
  const VaultIndex* index_ = nullptr;
  std::vector<char> shared_;  // by file
  StringSet shared_names_;    // lower-cased
  // For the slug of each file a link of a shared name leads to or starts
  // from, the files whose links lead to it, by lower-cased page name: each
  // such file's slug, its first line linking it and how many of its links do.
  struct Source {
    std::string slug;
    std::string title;  // its page name
    std::uint64_t line = 0;
    std::uint64_t count = 0;
  };
  StringMap<StringMap<std::vector<Source>>> linked_from_;
  // By file, the outlinks of the files those rules change.
  std::unordered_map<std::size_t, std::vector<context::ColoredPageLink>> outlinks_;
};

}  // namespace skav::engine
