// The link graph kept beside the index cache (`.skav/links.graph`), tied
// to the identity of the index.json it was built from and to the order of
// the records (which the edges refer to), so that a load that keeps every
// cached record reads the graph instead of building it. A stale, foreign
// or damaged file is built over and replaced. For the load alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs/fs.hpp"
#include "graph/link_graph.hpp"
#include "types/page.hpp"
#include "vault/vault.hpp"

namespace skav::vault {

// A key of the paths of `files` in their order, then the attachments.
std::uint64_t order_key(const std::vector<types::ParsedFile>& files, const types::AttachmentList& attachments);
std::uint64_t order_key(const LoadedVault& v);

// The kept graph while index.json is still the file it was built from,
// with the order of records it was built over. Read before the walk has
// told that order, so that decoding overlaps the walk.
struct KeptGraph {
  std::uint64_t order = 0;
  graph::LinkGraph graph;
};

// The kept graph's file while index.json is still the file it was built
// from: the order of records it was built over and its encoded graph.
struct GraphFile {
  std::uint64_t order = 0;
  std::string bytes;
  std::size_t graph_at = 0;
  std::string_view graph() const { return std::string_view(bytes).substr(graph_at); }
};

// The kept graph's file; nothing when there is none or index.json is no
// longer the file it names.
std::optional<GraphFile> read_graph_file(const std::string& root);
// Its graph; nothing when it does not decode, or when `stop` is set first.
std::optional<KeptGraph> decode_graph(const std::optional<GraphFile>& file, const std::atomic<bool>* stop = nullptr);
std::optional<KeptGraph> read_graph_cache(const std::string& root);

// Takes the kept graph for v's records when it was built over them.
bool load_graph_cache(LoadedVault& v, std::optional<KeptGraph>& kept);

// Keeps v's graph for the index.json just written or read; a failure
// only costs the next load its build.
void store_graph_cache(const LoadedVault& v);

// v's graph written for an index.json not yet in place: its header, which
// names that file, is filled in when it is.
struct StagedGraph {
  std::optional<fs::StagedFile> file;
  std::uint64_t order = 0;
};

StagedGraph stage_graph_cache(const LoadedVault& v);
// Fills in the header of a staged graph once index.json is in place, and
// puts it in place.
void commit_graph_cache(const std::string& root, StagedGraph& g);

}  // namespace skav::vault
