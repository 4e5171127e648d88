// Full-text search on a generated vault of 10,000 pages: index build time,
// and p50/p95 query times for a common and a rare word, through the index
// alone and through the whole search core (line scan, snippets, ranking),
// side by side with `rg -n -i <word>` over the same files.
// Usage: search_bench [pages]   (default 10000; the vault comes from
// bench/gen_vault.py, written to a temporary directory)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "scanner/page.hpp"
#include "search/search.hpp"
#include "search_index/index.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

struct Stats {
  double p50, p95;
};

// Runs f the given number of times and picks percentiles from the sorted times, in milliseconds.
// runs must be at least 1, because the index is clamped to t.size() - 1.
Stats time_runs(int runs, const std::function<void()>& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    t.push_back(ms_since(t0));
  }
  std::sort(t.begin(), t.end());
  // Rounds q * (size - 1) to the nearest index. With 20 runs, 0.95 * 19 + 0.5 = 18.55 picks index
  // 18, the second slowest, and 0.5 picks index 10.
  auto at = [&](double q) { return t[std::min(t.size() - 1, static_cast<std::size_t>(q * (t.size() - 1) + 0.5))]; };
  return {at(0.5), at(0.95)};
}

// Fills only path and page_name, without parsing, so links and the other fields keep their
// defaults. Paths are relative to root, and callers join them to it again.
std::vector<skav::types::ParsedFile> records_of(const std::string& root) {
  std::vector<skav::types::ParsedFile> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file() || e.path().extension() != ".md") continue;
    skav::types::ParsedFile f;
    f.path = fs::relative(e.path(), root).string();
    f.page_name = e.path().stem().string();
    out.push_back(std::move(f));
  }
  // Directory iteration has no defined order. Sorting makes the choice of pages for the rare word
  // repeatable.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int pages = argc > 1 ? std::atoi(argv[1]) : 10000;
  std::string tmpl = (fs::temp_directory_path() / "skav-search-bench-XXXXXX").string();
  // mkdtemp writes the final name over the X's in place, so it needs the writable buffer of tmpl
  // and not a constant string.
  const std::string root = ::mkdtemp(tmpl.data());
  const std::string gen = std::string("python3 ") + SKAV_SOURCE_DIR + "/bench/gen_vault.py " + root + " --pages " +
                          std::to_string(pages) + " 2>/dev/null";
  if (std::system(gen.c_str()) != 0) {
    std::fprintf(stderr, "vault generator failed\n");
    return 1;
  }
  // Clears any index data under the vault, so that the first rebuild below measures a build from
  // nothing.
  fs::remove_all(root + "/.skav");
  // A rare word on three pages.
  auto records = records_of(root);
  // With 10,000 records these are indexes 7, 5000 and 9997. The list needs at least 8 records for
  // index 7 to exist. The text is appended before the index is built, so both the index and rg can
  // find it.
  for (std::size_t i : {std::size_t(7), records.size() / 2, records.size() - 3}) {
    std::ofstream(root + "/" + records[i].path, std::ios::app) << "\nA zephyrine note.\n";
  }
  // Sizes are read after the append, so they include the added notes.
  std::uintmax_t bytes = 0;
  for (const auto& r : records) bytes += fs::file_size(root + "/" + r.path);
  std::printf("vault: %zu pages, %.1f MB\n", records.size(), static_cast<double>(bytes) / 1e6);

  // The same prose finder serves the index build and the search below, so both take the same parts
  // of a page as prose.
  const skav::search_index::ProseRangesFn prose = [](std::string_view text) {
    return skav::scanner::prose_ranges(text);
  };
  auto t0 = Clock::now();
  auto built = skav::search_index::rebuild(root, records, prose);
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().report().c_str());
    return 1;
  }
  std::printf("index build (new):      %8.1f ms\n", ms_since(t0));
  t0 = Clock::now();
  // The same call again, now with an index in place, which gives the cost of replacing one. Only
  // success is checked, and the queries below go through the handle from the first build.
  if (!skav::search_index::rebuild(root, records, prose)) return 1;
  std::printf("index rebuild (replace): %7.1f ms\n", ms_since(t0));
  std::uintmax_t index_bytes = 0;
  for (const auto& e : fs::directory_iterator(root + "/.skav/search")) index_bytes += e.file_size();
  std::printf("index size: %.1f MB\n\n", static_cast<double>(index_bytes) / 1e6);

  skav::search::VaultAccess access;
  // Hands back a copy of the prepared records, so search_vault's times leave out walking and
  // parsing the vault but include that copy.
  access.scan = [&]() -> skav::Result<std::vector<skav::types::ParsedFile>> { return records; };
  access.prose_ranges = prose;

  std::printf("%-10s %-28s %9s %9s %8s\n", "word", "what", "p50 ms", "p95 ms", "results");
  for (const std::string word : {"signal", "zephyrine"}) {
    const bool common = word == "signal";
    // The run count sets which sample p95 is: index 18 of 20 for the common word, index 94 of 100
    // for the rare one.
    const int runs = common ? 20 : 100;
    std::size_t n = 0;
    auto s = time_runs(runs, [&] {
      auto r = skav::search_index::query(*built, word, skav::search::kCandidateLimit);
      // n keeps the count from the last run, and a failed query shows as 0 results. The count is
      // bounded by the candidate limit passed above.
      n = r ? r->size() : 0;
    });
    std::printf("%-10s %-28s %9.2f %9.2f %8zu\n", word.c_str(), "index query (limit 10000)", s.p50, s.p95, n);
    skav::search::SearchOptions o;
    o.query = word;
    s = time_runs(runs, [&] {
      auto r = skav::search::search_vault(root, o, access);
      // Takes the total the search reports, not the number of hits it returns.
      n = r ? r->total_matches : 0;
    });
    std::printf("%-10s %-28s %9.2f %9.2f %8zu\n", word.c_str(), "search_vault (hits)", s.p50, s.p95, n);
    const std::string rg = "rg -n -i " + word + " " + root + " > /dev/null";
    // Each sample includes starting a shell and the rg process, which the in-process measurements
    // above don't pay for.
    s = time_runs(common ? 10 : 20, [&] { (void)std::system(rg.c_str()); });
    std::printf("%-10s %-28s %9.2f %9.2f %8s\n", word.c_str(), "rg -n -i", s.p50, s.p95, "");
  }
  fs::remove_all(root);
  return 0;
}
