// Version history on a generated vault: the time of each snapshot (tree
// written, commit made) and of the historical index save (JSON state and
// its summary), then the queries over the whole history: listing, loading
// the cached states, the vault timeline, the vault history, the trend and
// one page's evolution, each read from the summaries and, for comparison,
// from the JSON files alone (a store written before summaries existed);
// last the history and diff commands of the built program, end to end.
// Usage: history_bench [pages] [snapshots]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fs/fs.hpp"
#include "base/proc/proc.hpp"
#include "base/time/time.hpp"
#include "history/core.hpp"
#include "history/historical_index.hpp"
#include "history/service.hpp"
#include "history/state_summary.hpp"

namespace sfs = std::filesystem;
using namespace skav;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Stretches one std::hash value over 32 bytes. Byte i takes byte i % 8 of the seed and is XORed
// with i, so the four groups of eight differ: bytes 1 and 9 both start from bits 8 to 15, then are
// XORed with 1 and with 9. Equal text gives an equal hash, which is all the bench needs; it is no
// cryptographic digest.
types::Hash32 content_hash(const std::string& text) {
  types::Hash32 h;
  std::size_t seed = std::hash<std::string>{}(text);
  for (std::size_t i = 0; i < 32; ++i)
    h.bytes[i] = static_cast<std::uint8_t>(seed >> ((i % 8) * 8)) ^ static_cast<std::uint8_t>(i);
  return h;
}

// Builds a small record without the real parser: path, page name, wiki links and a root hash.
// Other fields keep their defaults.
types::ParsedFile record(const std::string& rel, const std::string& text) {
  types::ParsedFile f;
  f.path = rel;
  f.page_name = sfs::path(rel).stem().native();
  // The search resumes just past the last "[[", and an opening without a closing "]]" ends the
  // scan.
  for (std::size_t pos = text.find("[["); pos != std::string::npos; pos = text.find("[[", pos + 2)) {
    std::size_t end = text.find("]]", pos);
    if (end == std::string::npos) break;
    std::string target = text.substr(pos + 2, end - pos - 2);
    // Cuts an alias, heading or block reference: "Page 00012|alias" becomes "Page 00012". With
    // none of these marks find_first_of returns npos and the whole target stays.
    target = target.substr(0, target.find_first_of("|#^"));
    types::WikiLink l;
    l.target_page = target;
    l.raw_target = target;
    f.links.push_back(std::move(l));
  }
  // main dereferences file_merkle when it builds the vault hash, so it has to be set on every
  // record.
  types::FileMerkle m;
  m.root_hash = content_hash(text);
  f.file_merkle = m;
  return f;
}

// Tries the Python generator first and writes simpler pages itself if that cannot start or exits
// with an error. The caller finds the pages by walking the directory, so it works with either
// layout.
void generate(const std::string& root, int pages) {
  proc::Command py("python3");
  py.args({std::string(SKAV_SOURCE_DIR) + "/bench/gen_vault.py", root, "--pages", std::to_string(pages)});
  auto r = py.run();
  if (r && r->status.success()) return;
  std::fprintf(stderr, "gen_vault.py unavailable; writing pages directly\n");
  // A fixed seed gives the same links on each run.
  std::mt19937_64 rng(1);
  for (int i = 0; i < pages; ++i) {
    std::string text = fmt::format("# Page {}\n\n", i);
    for (int k = 0; k < 10; ++k)
      text += fmt::format("See [[Page {:05d}]] for more.\n", static_cast<int>(rng() % pages));
    text += std::string(3000, 'x') + "\n";
    // The fifty numbered folders are not made beforehand, so the write must create them; page 123
    // goes to notes/23/Page 00123.md.
    fs::WriteOptions o;
    o.create_parents = true;
    (void)fs::write_file_atomic(fmt::format("{}/notes/{:02d}/Page {:05d}.md", root, i % 50, i), text, o);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int pages = argc > 1 ? std::atoi(argv[1]) : 10000;
  int snapshots = argc > 2 ? std::atoi(argv[2]) : 100;
  // mkdtemp replaces the X characters in place, so it needs a writable string.
  std::string tmpl = (sfs::temp_directory_path() / "skav-history-bench-XXXXXX").native();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  std::string root = tmpl;
  generate(root, pages);

  std::vector<std::string> files;
  for (auto& e : sfs::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && e.path().extension() == ".md")
      files.push_back(e.path().lexically_relative(root).native());
  }
  // Directory order is unspecified. Sorting makes the seeded picks below hit the same pages on
  // each run and fixes which page is records[0].
  std::sort(files.begin(), files.end());
  std::vector<types::ParsedFile> records;
  std::vector<std::string> texts;
  // files, texts and records share one index from here on; the edit loop relies on it.
  for (const auto& rel : files) {
    texts.push_back(*fs::read_file(root + "/" + rel));
    records.push_back(record(rel, texts.back()));
  }
  std::printf("vault: %zu pages\n", files.size());

  std::mt19937_64 rng(7);
  std::vector<double> snap_ms, save_ms;
  for (int s = 0; s < snapshots; ++s) {
    // The first round snapshots the vault as generated. Later rounds make 20 edits, and as a page
    // can be drawn twice, at most 20 pages change.
    if (s > 0) {
      for (int k = 0; k < 20; ++k) {
        std::size_t i = rng() % files.size();
        texts[i] += fmt::format("\nEdit {} [[Page {:05d}]]\n", s, static_cast<int>(rng() % files.size()));
        (void)fs::write_file_atomic(root + "/" + files[i], texts[i]);
        // The record is rebuilt from the edited text so that its hash and links match the file on
        // disk.
        records[i] = record(files[i], texts[i]);
      }
    }
    // The vault hash is taken over the page hashes in file order, so an edited page leads to a new
    // key for the round. It is computed before the clock starts, and both the snapshot and the
    // index save receive it.
    std::string all;
    for (const auto& r : records) all += r.file_merkle->root_hash.to_hex();
    std::string vault_hash = content_hash(all).to_hex();
    auto t0 = Clock::now();
    auto taken = history::take_snapshot(root, vault_hash, std::nullopt, {});
    snap_ms.push_back(ms_since(t0));
    if (!taken) {
      std::fprintf(stderr, "snapshot failed: %s\n", taken.error().report().c_str());
      return 1;
    }
    auto t1 = Clock::now();
    auto saved = history::historical_index::save(history::kHistoricalIndexKeep, root, vault_hash, records);
    save_ms.push_back(ms_since(t1));
    if (!saved) {
      std::fprintf(stderr, "cache save failed: %s\n", saved.error().report().c_str());
      return 1;
    }
  }
  // Takes its vector by value: sorting the copy leaves snap_ms in round order, so snap_ms.front()
  // below is still the first snapshot. With 100 samples the median is index 50 and p90 index 90 of
  // the sorted copy.
  auto stats = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    double sum = 0;
    for (double x : v) sum += x;
    return fmt::format("min {:.1f} ms, median {:.1f} ms, p90 {:.1f} ms, mean {:.1f} ms", v.front(), v[v.size() / 2],
                       v[v.size() * 9 / 10], sum / static_cast<double>(v.size()));
  };
  std::printf("take_snapshot x%d: %s (the first snapshot writes every blob: %.1f ms)\n", snapshots,
              stats(snap_ms).c_str(), snap_ms.front());
  std::printf("historical index save x%d: %s\n", snapshots, stats(save_ms).c_str());

  auto t = Clock::now();
  auto repo = history::open_history(root);
  auto snaps = history::list_snapshots(*repo, history::kSnapshotListLimit);
  std::printf("open + list_snapshots (%zu): %.1f ms\n", snaps->size(), ms_since(t));
  {
    t = Clock::now();
    auto head = history::list_snapshots(*repo, 20);
    auto entries = history::core::timeline_entries(*head, 20);
    std::printf("timeline entries (list 20): %.1f ms\n", ms_since(t));
  }

  // The queries, first over the summaries, then with the summaries moved
  // aside so every state is parsed from its JSON file.
  const std::string hist = root + "/.skav/history";
  // Inside the vault root, so the renames stay on one filesystem, but outside the history
  // directory that holds the states.
  const std::string aside = root + "/summaries-aside";
  auto move_summaries = [&](const std::string& from, const std::string& to) {
    sfs::create_directories(to);
    for (auto& e : sfs::directory_iterator(from))
      if (e.path().extension() == ".summary") sfs::rename(e.path(), to + "/" + e.path().filename().native());
  };
  // Declared outside the loop because the exit status depends on them; they end up holding the
  // results of the JSON-only pass.
  std::optional<history::VaultTrend> trend;
  std::optional<history::PageEvolution> evo;
  for (const char* source : {"summaries", "JSON only"}) {
    // The summaries pass must come first, since this takes them away for the second one.
    if (std::string(source) != "summaries") move_summaries(hist, aside);
    std::printf("-- states read from %s\n", source);
    t = Clock::now();
    auto timeline = history::core::vault_timeline(*snaps, root, 100);
    std::printf("vault_timeline (limit 100, %zu entries): %.1f ms\n", timeline.size(), ms_since(t));
    t = Clock::now();
    // The next three queries work on these loaded states, so their times leave the loading out.
    auto states = history::load_snapshot_files(*snaps, root);
    std::printf("load_snapshot_files (%zu states): %.1f ms\n", states.size(), ms_since(t));
    t = Clock::now();
    auto log = history::core::vault_history_rows(*snaps, states, history::core::kNoLimit);
    std::printf("vault history rows (%zu): %.1f ms\n", log.size(), ms_since(t));
    t = Clock::now();
    trend = history::core::build_vault_trend(*snaps, states);
    std::printf("vault trend over loaded states: %.1f ms\n", ms_since(t));
    t = Clock::now();
    evo = history::core::build_page_evolution(records[0].page_name, *snaps, states, skav::time::now_local());
    std::printf("page evolution of one page: %.1f ms\n", ms_since(t));
    t = Clock::now();
    auto base = history::core::load_diff_baseline(root, (*snaps)[1]);
    std::printf("diff baseline load: %.1f ms\n", ms_since(t));
  }
  // Puts the summaries back so that the commands below run on a complete store.
  move_summaries(aside, hist);

  // The commands end to end: median of five runs each.
  auto command = [&](std::vector<std::string> args) {
    std::vector<double> runs;
    for (int i = 0; i < 5; ++i) {
      proc::Command c(SKAV_BINARY);
      c.arg("-d").arg(root).arg("--json").args(args);
      auto t0 = Clock::now();
      auto r = c.run();
      runs.push_back(ms_since(t0));
      // A failed command is reported and gets no figure, but the remaining commands still run and
      // the exit status does not change.
      if (!r || !r->status.success()) {
        std::fprintf(stderr, "skav %s failed: %s\n", args[0].c_str(), r ? r->err.c_str() : "not started");
        return;
      }
    }
    std::sort(runs.begin(), runs.end());
    std::printf("skav %s: median %.1f ms\n", fmt::format("{}", fmt::join(args, " ")).c_str(), runs[2]);
  };
  std::printf("-- commands\n");
  command({"history", "timeline"});
  command({"history", "timeline", "--limit", "100"});
  command({"history", "log"});
  command({"history", "page", records[0].page_name});
  command({"diff"});

  // HISTORY_BENCH_KEEP=1 leaves the vault in place for profiling by hand.
  if (const char* keep = ::getenv("HISTORY_BENCH_KEEP"); keep && *keep) {
    // Any non-empty value keeps the vault, "0" included.
    std::printf("vault kept at %s\n", root.c_str());
  } else {
    // The error_code overload keeps a failed cleanup from throwing after the figures are printed.
    std::error_code ec;
    sfs::remove_all(root, ec);
  }
  return trend && evo ? 0 : 1;
}
