// The MCP server's state: built once from the loaded vault before the
// transport starts, never changed afterwards, and shared read-only by every
// handler copy and every request.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/fs/confined.hpp"
#include "graph/link_graph.hpp"
#include "scanner/names.hpp"
#include "search_index/index.hpp"
#include "vault/vault.hpp"

namespace skav::mcp {

struct PageRecord {
  std::string page_name;
  std::string path;  // relative to the vault root
};

struct McpState {
  std::string vault_root;
  // The load the tools' reports read: the vault's own, or for a confined
  // view one of its own that holds only the view's pages, with a graph
  // over their links alone.
  std::shared_ptr<const vault::LoadedVault> vault;
  std::shared_ptr<const search_index::SearchIndex> search_index;
  std::vector<PageRecord> page_records;  // load order
  std::vector<std::string> page_names;   // byte order, duplicates kept
  std::string transport;                 // "stdio" or "http"
  std::chrono::steady_clock::time_point started;

  // The command line's page resolution over the load, worked out once.
  std::shared_ptr<const scanner::PageResolver> resolver;
  // Page files are read through it: a page swapped for a link that leads
  // outside the vault reads as an unreadable file.
  std::shared_ptr<const fs::ConfinedRoot> files;

  // A view confined to some pages: the names of its pages, by which search
  // results are filtered.
  bool scoped = false;
  std::unordered_set<std::string> visible_names;
  // The files of the whole vault the view lacks: the search leaves them
  // out of its ranking statistics, as if never indexed.
  std::vector<std::string> unseen_paths;

  const graph::LinkGraph& graph() const { return vault->graph; }
  // `root/rel`, as messages name a page file.
  std::string joined(std::string_view rel) const;
};

// The state of a loaded vault and its open search index; the start
// instant is read last.
std::shared_ptr<const McpState> make_state(std::shared_ptr<const vault::LoadedVault> vault,
                                           std::shared_ptr<const search_index::SearchIndex> index,
                                           std::string transport);

// The view of `full` that holds only the files of the vault whose entry in
// `visible` (one per file, load order) is true: its pages, names, records
// and graph. Nothing of another page stays in it.
std::shared_ptr<const McpState> scoped_state(const McpState& full, const std::vector<bool>& visible);

}  // namespace skav::mcp
