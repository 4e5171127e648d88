#include "site/graph_positions.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/fs/fs.hpp"
#include "base/fs/state_file.hpp"
#include "merkle/blake3.hpp"

namespace skav::site {

namespace {

// "skav-graph-positions", a version, the digest, the node count, then each
// node's x and y in tenths as 32-bit numbers, all little-endian.
constexpr std::string_view kMagic = "skav-graph-positions\n";
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kHead = kMagic.size() + 1 + 32 + 8;

// The layout's answer depends on the node count and the edges in order,
// nothing else; the version stands for the layout's own rules.
types::Hash32 digest(std::size_t nodes, std::span<const graph::LayoutEdge> edges) {
  merkle::Hasher h;
  h.update_piece("graph layout 1");
  h.update_number(nodes);
  h.update_number(edges.size());
  for (const auto& e : edges) h.update_number(std::uint64_t{e.source} << 32 | e.target);
  return h.finalize();
}

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i) & 0xff));
}
std::uint32_t get32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{static_cast<unsigned char>(p[i])} << (8 * i);
  return v;
}

std::optional<std::vector<graph::LayoutPoint>> read_kept(const std::string& path, std::size_t nodes,
                                                          const types::Hash32& want) {
  const std::uint64_t size = kHead + std::uint64_t{nodes} * 8;
  auto text = fs::read_state_file(path, size);
  if (!text || !*text || (*text)->size() != size) return std::nullopt;
  const std::string& t = **text;
  if (t.compare(0, kMagic.size(), kMagic) != 0 || static_cast<std::uint8_t>(t[kMagic.size()]) != kVersion ||
      std::memcmp(t.data() + kMagic.size() + 1, want.bytes.data(), 32) != 0)
    return std::nullopt;
  std::uint64_t count = 0;
  for (int i = 0; i < 8; ++i) count |= std::uint64_t{static_cast<unsigned char>(t[kMagic.size() + 33 + i])} << (8 * i);
  if (count != nodes) return std::nullopt;
  std::vector<graph::LayoutPoint> out(nodes);
  const char* p = t.data() + kHead;
  for (auto& point : out) {
    point.x = static_cast<std::int32_t>(get32(p)) / 10.0;
    point.y = static_cast<std::int32_t>(get32(p + 4)) / 10.0;
    p += 8;
  }
  return out;
}

// Positions kept in tenths; false when one does not fit.
bool encode(std::string& out, const std::vector<graph::LayoutPoint>& points) {
  for (const auto& p : points) {
    const double tx = std::round(p.x * 10), ty = std::round(p.y * 10);
    if (!(std::fabs(tx) < 2e9) || !(std::fabs(ty) < 2e9)) return false;
    put32(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(tx)));
    put32(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(ty)));
  }
  return true;
}

}  // namespace

Result<std::vector<graph::LayoutPoint>> kept_layout(const OutputDir& out, std::size_t nodes,
                                                    std::span<const graph::LayoutEdge> edges) {
  const types::Hash32 key = digest(nodes, edges);
  auto path = out.path_of(kGraphPositionsFile);
  if (path)
    if (auto kept = read_kept(*path, nodes, key)) return std::move(*kept);
  auto points = graph::lay_out(nodes, edges);
  if (!points || !path) return points;
  std::string bytes(kMagic);
  bytes.push_back(static_cast<char>(kVersion));
  bytes.append(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size());
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(std::uint64_t{nodes} >> (8 * i) & 0xff));
  if (encode(bytes, *points)) {
    // Not one of the site's files: written beside them, never counted.
    fs::WriteOptions options;
    options.durable = false;
    (void)fs::write_file_atomic(*path, bytes, options);
  }
  return points;
}

}  // namespace skav::site
