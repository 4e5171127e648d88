/*
 * Keeps one graph layout on disk and hands it back while the digest of its node count and edges
 * still matches. kept_layout computes that digest and tries read_kept; on a miss it runs
 * graph::lay_out, encodes the points and replaces the file. The reader and the writer spell out
 * the same field order separately, so a change to one needs the same change in the other and a new
 * kVersion.
 */
#include "site/graph_positions.hpp"

#include <cmath>
#include <cstdint>
#include <string>

#include "base/bytes.hpp"
#include "base/fs/fs.hpp"
#include "base/fs/state_file.hpp"
#include "merkle/blake3.hpp"

namespace skav::site {

namespace {

// "skav-graph-positions", a version, the digest, the node count, then each
// node's x and y in tenths as 32-bit numbers, all little-endian.
constexpr std::string_view kPositionsMagic = "skav-graph-positions\n";
constexpr std::uint8_t kVersion = 1;
// 21 bytes of magic, 1 of version, 32 of digest and 8 of count make 62; a file for 3 nodes is then
// 62 + 3 * 8 = 86 bytes.
constexpr std::size_t kHead = kPositionsMagic.size() + 1 + 32 + 8;

// The layout's answer depends on the node count and the edges in order,
// nothing else; the version stands for the layout's own rules.
types::Hash32 digest(std::size_t nodes, std::span<const graph::LayoutEdge> edges) {
  merkle::Hasher h;
  h.update_piece("graph layout 1");
  h.update_number(nodes);
  h.update_number(edges.size());
  // Source fills the high half and target the low one, so 1 to 2 and 2 to 1 hash differently.
  for (const auto& e : edges) h.update_number(std::uint64_t{e.source} << 32 | e.target);
  return h.finalize();
}

std::optional<std::vector<graph::LayoutPoint>> read_kept(const std::string& path, std::size_t nodes,
                                                         const types::Hash32& want) {
  const std::uint64_t size = kHead + std::uint64_t{nodes} * 8;
  auto text = fs::read_state_file(path, size);
  // The exact size is required before the vector of points is allocated, so a truncated or longer
  // file is turned down early.
  if (!text || !*text || (*text)->size() != size) return std::nullopt;
  bytes::Reader r(**text);
  if (r.bytes(kPositionsMagic.size()) != kPositionsMagic || r.byte() != kVersion ||
      r.bytes(want.bytes.size()) !=
          std::string_view(reinterpret_cast<const char*>(want.bytes.data()), want.bytes.size()) ||
      r.u64() != nodes || !r.ok())
    return std::nullopt;
  std::vector<graph::LayoutPoint> out(nodes);
  for (auto& point : out) {
    point.x = static_cast<std::int32_t>(r.word32()) / 10.0;
    point.y = static_cast<std::int32_t>(r.word32()) / 10.0;
  }
  if (!r.ok()) return std::nullopt;
  return out;
}

// Positions kept in tenths; false when one does not fit.
bool encode(bytes::Writer& out, const std::vector<graph::LayoutPoint>& points) {
  for (const auto& p : points) {
    const double tx = std::round(p.x * 10), ty = std::round(p.y * 10);
    // Written as negated comparisons so that NaN fails too; the bound lies below the 32-bit
    // maximum, which keeps the casts defined. 12.34 is stored as 123.
    if (!(std::fabs(tx) < 2e9) || !(std::fabs(ty) < 2e9)) return false;
    out.word32(static_cast<std::uint32_t>(static_cast<std::int32_t>(tx)));
    out.word32(static_cast<std::uint32_t>(static_cast<std::int32_t>(ty)));
  }
  return true;
}

}  // namespace

Result<std::vector<graph::LayoutPoint>> kept_layout(const std::string& file, std::size_t nodes,
                                                    std::span<const graph::LayoutEdge> edges) {
  const types::Hash32 key = digest(nodes, edges);
  if (auto kept = read_kept(file, nodes, key)) return std::move(*kept);
  auto points = graph::lay_out(nodes, edges);
  if (!points) return points;
  bytes::Writer w;
  w.raw(kPositionsMagic);
  w.byte(kVersion);
  w.raw({reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size()});
  w.u64(nodes);
  // A false return leaves the writer half filled, and its bytes are dropped without touching the
  // file.
  if (encode(w, *points)) {
    fs::WriteOptions options;
    options.durable = false;
    (void)fs::write_file_atomic(file, w.out, options);
  }
  return points;
}

void remove_old_positions(const OutputDir& out) { remove_own_file(out, kOldGraphPositionsFile, kPositionsMagic); }

}  // namespace skav::site
