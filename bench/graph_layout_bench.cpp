// The graph index with and without positions for generated vaults: the
// layout's time, the export's time beside it, the time to take the
// positions a previous build kept, and the bytes the positions add.
// Usage: graph_layout_bench [nodes...]   (default 2000 10000)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "graph/export.hpp"
#include "graph/graph_fixture.hpp"
#include "site/graph_positions.hpp"
#include "support/generated_links.hpp"
#include "timing.hpp"

namespace graph = skav::graph;
using skav::bench::best_of;

// Page 0 is "home" and page i is "gen" plus i. The same i is the node index in the layout edges,
// so the pages and the edge list must keep one order.
int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {2000, 10000};
  for (const int n : sizes) {
    std::vector<graph::testing::PageSpec> pages(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) pages[i].path = (i == 0 ? std::string("home") : "gen" + std::to_string(i)) + ".md";
    std::vector<graph::LayoutEdge> edges;
    // Each generated pair is stored twice, as a link by page name for the graph and as an index
    // pair for the layout, so both timings work on the same links.
    for (auto [a, b] : skav::testing::generated_links(n)) {
      pages[a].links.push_back(b == 0 ? std::string("home") : "gen" + std::to_string(b));
      edges.push_back({static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)});
    }
    const graph::LinkGraph g = graph::testing::graph_of(pages);
    graph::SlugMap slugs;
    // Key and value are both the path without its three-character ".md": "gen7.md" gives "gen7" to
    // "gen7".
    for (const auto& p : pages) slugs[p.path.substr(0, p.path.size() - 3)] = p.path.substr(0, p.path.size() - 3);
    std::size_t plain_bytes = 0, placed_bytes = 0;
    const double layout = best_of(3, [&] { (void)graph::lay_out(static_cast<std::size_t>(n), edges); });
    const double plain =
        best_of(3, [&] { plain_bytes = graph::export_graph_text(g, slugs, {}, "v", "t").text.size(); });
    // Apart from the positions option the arguments match the plain export, so the difference in
    // bytes is what positions add.
    const double placed = best_of(3, [&] {
      placed_bytes = graph::export_graph_text(g, slugs, {}, "v", "t", {.positions = true, .lay_out = {}}).text.size();
    });
    const std::string dir =
        (std::filesystem::temp_directory_path() / ("graph_layout_bench_" + std::to_string(n))).string();
    std::filesystem::create_directories(dir);
    // The call below is untimed and leaves positions in this file, so the timed calls after it
    // measure taking kept positions, not a first layout.
    const std::string file = dir + "/positions";
    (void)skav::site::kept_layout(file, static_cast<std::size_t>(n), edges);
    const double kept = best_of(3, [&] { (void)skav::site::kept_layout(file, static_cast<std::size_t>(n), edges); });
    std::filesystem::remove_all(dir);
    // best_of gives seconds, hence the 1e3. With 1000 plain bytes and 1250 placed ones the line
    // ends in +250, +25.0%.
    std::printf(
        "%6d nodes %6zu edges: layout %7.1f ms, kept %5.2f ms | export %6.1f ms, with positions %7.1f ms | "
        "bytes %zu -> %zu (+%zu, +%.1f%%)\n",
        n, edges.size(), layout * 1e3, kept * 1e3, plain * 1e3, placed * 1e3, plain_bytes, placed_bytes,
        placed_bytes - plain_bytes, 100.0 * static_cast<double>(placed_bytes - plain_bytes) / plain_bytes);
  }
}
