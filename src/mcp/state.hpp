// The MCP server's state: built once from the loaded vault before the
// transport starts, never changed afterwards, and shared read-only by every
// handler copy and every request.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/fs/confined.hpp"
#include "base/fuzzy/fuzzy.hpp"
#include "graph/link_graph.hpp"
#include "search_index/index.hpp"
#include "vault/vault.hpp"

namespace skav::mcp {

struct PageRecord {
  std::string page_name;
  std::string path;  // relative to the vault root
};

struct McpState {
  std::string vault_root;
  std::shared_ptr<const vault::LoadedVault> vault;  // holds the link graph
  std::shared_ptr<const search_index::SearchIndex> search_index;
  std::vector<fuzzy::FuzzyCandidate> similarity_candidates;  // load order
  std::vector<PageRecord> page_records;                      // load order
  std::vector<std::string> page_names;                       // byte order, duplicates kept
  std::string transport;                                     // "stdio" or "http"
  std::chrono::steady_clock::time_point started;

  // Derived once, so a lookup costs no pass over every name: the full
  // lower-case form of each of page_names, the first page name of each
  // lower-case form, and the first page record of each name and of each
  // lower-case form.
  std::vector<std::string> lowered_names;
  std::unordered_map<std::string, std::size_t> first_of_lowered;
  std::unordered_map<std::string, std::size_t> record_of_name;
  std::unordered_map<std::string, std::size_t> record_of_lowered;
  // Page files are read through it: a page swapped for a link that leads
  // outside the vault reads as an unreadable file.
  std::shared_ptr<const fs::ConfinedRoot> files;

  // A view confined to some pages (scoped): its own graph over their links
  // alone, in which every other page is a name without a page, and the
  // paths of its pages, by which search results are filtered.
  bool scoped = false;
  std::shared_ptr<const graph::LinkGraph> own_graph;
  std::unordered_set<std::string> visible_paths;

  const graph::LinkGraph& graph() const { return own_graph ? *own_graph : vault->graph; }
  // The record named exactly `name`, or null.
  const PageRecord* record(std::string_view name) const;
  // `root/rel`, as messages name a page file.
  std::string joined(std::string_view rel) const;
};

// The state of a loaded vault and its open search index; the start
// instant is read last.
std::shared_ptr<const McpState> make_state(std::shared_ptr<const vault::LoadedVault> vault,
                                           std::shared_ptr<const search_index::SearchIndex> index,
                                           std::string transport);

// The view of `full` that holds only the files of the vault whose entry in
// `visible` (one per file, load order) is true: its pages, names, records,
// candidates and graph. Nothing of another page stays in it.
std::shared_ptr<const McpState> scoped_state(const McpState& full, const std::vector<bool>& visible);

}  // namespace skav::mcp
