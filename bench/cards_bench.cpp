// cards_bench [cards [sample.png]]: social-card images of `cards` page
// names (default 2000) over the solid canvas and over a scaled background;
// with a second argument, also writes one card there to look at.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/parallel.hpp"
#include "site/cards/social_card.hpp"
#include "timing.hpp"

using namespace skav;
using namespace skav::site;

namespace {

// Measures how fast social cards are drawn and written. Generated titles are rendered over two
// prepared canvases, first on one thread and then on all usable cores, and are then written to a
// temporary directory to compare a cold build with a rebuild. A canvas is prepared once and reused
// for every card, so its cost is printed apart from the per-card rates.
std::vector<std::string> titles(std::size_t n) {
  static const char* words[] = {"Getting", "started", "with", "the",   "knowledge", "vault", "notes",     "on",
                                "graph",   "theory",  "and",  "daily", "journal",   "ideas", "Übersicht", "Kapitel"};
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::string t;
    // Titles run from 2 to 10 words so that short and long layouts both occur. For i = 1 the
    // indexes are 7, 10 and 13, giving "on and ideas 1".
    for (std::size_t w = 0; w < 2 + i % 9; ++w) t += std::string(words[(i * 7 + w * 3) % 16]) + " ";
    out.push_back(t + std::to_string(i));
  }
  return out;
}

void run(const char* label, const og::Canvas& canvas, const std::vector<std::string>& names) {
  std::size_t bytes = 0;
  const double one = bench::best_of(3, [&] {
    // Reset in every round, so the average card size comes from one pass and not from the sum of
    // three.
    bytes = 0;
    for (std::size_t i = 0; i < names.size() / 4; ++i) bytes += og::render_card(canvas, names[i], "My vault")->size();
  });
  const unsigned cores = usable_cores();
  // On a shared machine the wall time of the parallel run says more about
  // the other load than about the cards; the processor time it took says
  // what the cards cost.
  auto cpu_now = [] {
    timespec ts{};
    // This clock adds up the processor time of all threads in the process, so the parallel workers
    // are included.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
  };
  const double cpu_before = cpu_now();
  // One round only: the processor time around it is divided by a single pass over the names, and
  // further rounds would inflate it.
  const double all = bench::best_of(1, [&] {
    parallel_for(names.size(), cores, [&](std::size_t i) { (void)og::render_card(canvas, names[i], "My vault"); });
  });
  const double cpu = cpu_now() - cpu_before;
  std::printf(
      "%-20s one core: %5.0f cards/s (%.1f KB/card) | %u threads: %5.0f cards/s wall, %5.0f cards per cpu-second\n",
      label, double(names.size() / 4) / one, double(bytes) / 1024.0 / double(names.size() / 4), cores,
      double(names.size()) / all, double(names.size()) / cpu);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
  const auto names = titles(n);

  og::Canvas solid;
  const double prep_solid = bench::best_of(3, [&] { solid = og::Canvas::prepare(std::nullopt); });
  og::Image photo{1600, 1000, std::vector<std::uint8_t>(std::size_t(1600) * 1000 * 4)};
  for (std::uint32_t y = 0; y < photo.height; ++y)
    for (std::uint32_t x = 0; x < photo.width; ++x) {
      auto* p = photo.pixel(x, y);
      // Gives the scaler varied, opaque pixels to work on. At x = 10, y = 20 the colour bytes are
      // 130, 30 and 5; y / 4 peaks at 249 and so fits a byte.
      p[0] = std::uint8_t((x * 7 + y * 3) & 0xFF), p[1] = std::uint8_t((x ^ y) & 0xFF), p[2] = std::uint8_t(y / 4),
      p[3] = 255;
    }
  og::Canvas scaled;
  const double prep_scaled = bench::best_of(3, [&] { scaled = og::Canvas::prepare(photo); });
  std::printf("canvas once per build: solid %.1f ms, 1600x1000 background scaled %.1f ms\n", prep_solid * 1e3,
              prep_scaled * 1e3);
  (void)og::render_card(solid, "warm", "up");
  if (argc > 2) {
    auto png = og::render_card(solid, "Getting started with the knowledge vault: notes, graphs and a long title",
                               "My vault · Привет");
    if (png) {
      std::FILE* f = std::fopen(argv[2], "wb");
      if (f) std::fwrite(png->data(), 1, png->size(), f), std::fclose(f);
    }
  }

  run("solid background", solid, names);
  run("scaled background", scaled, names);

  // A rebuild: every card already on disk under its key is left alone.
  const std::string dir = (std::filesystem::temp_directory_path() / "skav-cards-bench").string();
  // Clears what an interrupted run may have left, since existing cards would be skipped and the
  // cold pass would not be cold.
  std::filesystem::remove_all(dir);
  auto out = OutputDir::open(dir);
  if (!out) return 1;
  auto write_all = [&](std::size_t& drawn) {
    // Restarts per pass, so after several rounds the count is that of the last one.
    drawn = 0;
    for (std::size_t i = 0; i < names.size(); ++i)
      drawn += *og::write_card(*out, "p" + std::to_string(i) + "/og.png", solid, names[i], "My vault") ? 1 : 0;
  };
  std::size_t drawn_cold = 0, drawn_warm = 0;
  // Only the first pass can be cold, because it leaves the files in place; the rebuild can be
  // repeated for a steadier figure.
  const double cold = bench::best_of(1, [&] { write_all(drawn_cold); });
  const double warm = bench::best_of(3, [&] { write_all(drawn_warm); });
  std::printf("write %zu cards: cold %.0f ms (%zu drawn), rebuild %.0f ms (%zu drawn) = %.1f%% of cold\n", names.size(),
              cold * 1e3, drawn_cold, warm * 1e3, drawn_warm, 100.0 * warm / cold);
  std::filesystem::remove_all(dir);
  return 0;
}
