/*
 * Keeps a vault's link graph in its own file and takes it back only while it still fits. The file
 * is a header (magic, identity of index.json, order key) followed by the encoded graph. Reading
 * checks twice: read_graph_file compares the identity, and load_graph_cache compares the order key
 * with the loaded records. Writing is done at once by store_graph_cache, or in two steps,
 * stage_graph_cache before index.json is in place and commit_graph_cache after.
 */
#include "vault/graph_cache.hpp"

#include "base/bytes.hpp"
#include "base/fs/state_file.hpp"
#include "types/cache.hpp"

namespace skav::vault {

namespace {

constexpr std::string_view kGraphMagic = "skav-graph-cache\n";

std::string graph_cache_path(const std::string& root) { return root + "/.skav/links.graph"; }

// The length is the same for all values: 17 bytes of magic and eight 8-byte words, 81 in total.
// Staging reserves that space, and reading relies on the order key being last.
std::string graph_cache_header(const fs::FileIdentity& id, std::uint64_t order) {
  bytes::Writer w;
  w.raw(kGraphMagic);
  for (std::uint64_t x :
       {id.size, id.device, id.inode, static_cast<std::uint64_t>(id.mtime_sec), std::uint64_t{id.mtime_nsec},
        static_cast<std::uint64_t>(id.ctime_sec), std::uint64_t{id.ctime_nsec}, order})
    w.u64(x);
  return std::move(w.out);
}

}  // namespace

// Covers paths alone; a change of content has to show in the identity of index.json.
std::uint64_t order_key(const std::vector<types::ParsedFile>& files, const types::AttachmentList& attachments) {
  bytes::Fnv1a h;
  const auto mix = [&h](std::string_view s) {
    h.add(s);
    h.add(std::string_view("\0", 1));  // no path holds a NUL
  };
  for (const auto& f : files) mix(f.path);
  // Marks where pages end: pages a, b with no attachment and page a with attachment b would
  // otherwise hash the same bytes.
  mix("");
  for (const auto& a : attachments) mix(a);
  return h.value;
}

std::uint64_t order_key(const LoadedVault& v) { return order_key(v.files, v.attachments); }

std::optional<GraphFile> read_graph_file(const std::string& root) {
  const auto id = fs::file_identity(types::CacheIndex::file_path(root));
  if (!id) return std::nullopt;
  auto bytes = fs::read_state_file(graph_cache_path(root));
  if (!bytes || !*bytes) return std::nullopt;
  GraphFile file{.order = 0, .bytes = std::move(**bytes), .graph_at = 0};
  const std::string_view text(file.bytes);
  // The header up to the order key, which is its last word.
  std::string header = graph_cache_header(*id, 0);
  header.resize(header.size() - 8);
  // The first 73 bytes must match exactly; the order key is only read out, for load_graph_cache to
  // judge.
  if (text.size() < header.size() + 8 || text.substr(0, header.size()) != header) return std::nullopt;
  bytes::Reader order(text.substr(header.size(), 8));
  file.order = order.u64();
  if (!order.ok()) return std::nullopt;
  // An offset, not a view, so that it stays right when the GraphFile is moved.
  file.graph_at = header.size() + 8;
  return file;
}

std::optional<KeptGraph> decode_graph(const std::optional<GraphFile>& file, const std::atomic<bool>* stop) {
  if (!file) return std::nullopt;
  auto g = graph::LinkGraph::decode(file->graph(), stop);
  if (!g) return std::nullopt;
  return KeptGraph{.order = file->order, .graph = std::move(*g)};
}

std::optional<KeptGraph> read_graph_cache(const std::string& root) { return decode_graph(read_graph_file(root)); }

bool load_graph_cache(LoadedVault& v, std::optional<KeptGraph>& kept) {
  // On a mismatch both v and kept are left as they were; on a match the graph is moved out, so it
  // serves one vault only.
  if (!kept || kept->order != order_key(v)) return false;
  v.graph = std::move(kept->graph);
  kept.reset();
  return true;
}

// Keeps v's graph for the index.json just written or read; a failure
// only costs the next load its build.
void store_graph_cache(const LoadedVault& v) {
  // Call this only once index.json is in place, as the header records the file found there now.
  const auto id = fs::file_identity(types::CacheIndex::file_path(v.root));
  if (!id) return;
  (void)fs::write_file_atomic(graph_cache_path(v.root), graph_cache_header(*id, order_key(v)) + v.graph.encode());
}

StagedGraph stage_graph_cache(const LoadedVault& v) {
  StagedGraph g;
  g.order = order_key(v);
  auto file = fs::StagedFile::create(graph_cache_path(v.root));
  // A result without a file means staging failed, and commit_graph_cache then does nothing.
  if (!file) return g;
  const std::size_t header = graph_cache_header({}, 0).size();
  if (file->write(std::string(header, '\0')) && file->write(v.graph.encode())) {
    // On its way to the disk while the rest is made: the sync as it goes
    // in place then waits for the header alone.
    file->start_writeback();
    g.file = std::move(*file);
  }
  return g;
}

void commit_graph_cache(const std::string& root, StagedGraph& g) {
  const auto id = fs::file_identity(types::CacheIndex::file_path(root));
  if (!g.file || !id) return;
  // The header goes in before the commit, so the final path never shows the zeros written as its
  // placeholder.
  if (g.file->write_at(0, graph_cache_header(*id, g.order))) (void)g.file->commit();
  g.file.reset();
}

}  // namespace skav::vault
