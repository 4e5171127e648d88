// Bytes each snapshotted state costs in `.skav/history` on a generated
// vault: the older pretty JSON form against the compact, compressed form
// written now (each with its summary), and the time to save and to read a
// state back in each form.
// Usage: history_size_bench [pages]
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/fs/fs.hpp"
#include "base/proc/proc.hpp"
#include "history/historical_index.hpp"
#include "history/state_summary.hpp"
#include "vault/vault.hpp"

namespace sfs = std::filesystem;
using namespace skav;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// An unreadable or missing file counts as 0 bytes instead of throwing.
std::uint64_t size_of(const std::string& path) {
  std::error_code ec;
  const auto n = sfs::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(n);
}

}  // namespace

// Takes one state of a generated vault through both forms. The current form is saved, measured and
// read back first; then the pretty text replaces it at the same path and is read by the same load
// call.
int main(int argc, char** argv) {
  const int pages = argc > 1 ? std::atoi(argv[1]) : 10000;
  std::string root = (sfs::temp_directory_path() / "skav-history-size-XXXXXX").native();
  if (::mkdtemp(root.data()) == nullptr) return 1;
  proc::Command py("python3");
  py.args({std::string(SKAV_SOURCE_DIR) + "/bench/gen_vault.py", root, "--pages", std::to_string(pages)});
  if (auto r = py.run(); !r || !r->status.success()) {
    std::fprintf(stderr, "gen_vault.py failed\n");
    return 1;
  }
  auto loaded = vault::load({.dir = root, .no_cache = true});
  // The root hash is optional in the result, but it names the stored state below, so the bench
  // cannot go on without it.
  if (!loaded || !loaded->vault_root_hash) {
    std::fprintf(stderr, "load failed\n");
    return 1;
  }
  const std::string key = *loaded->vault_root_hash;
  const auto& files = loaded->files;
  std::printf("vault: %zu records\n", files.size());

  // The older form: pretty JSON and its summary.
  types::HistoricalIndex record;
  record.vault_root_hash = key;
  // Records are keyed by path, and a repeated path would keep only the last one. The read-back
  // check therefore compares with record.files.size(), not files.size().
  for (const auto& f : files) record.files.insert_or_assign(f.path, f);
  auto t = Clock::now();
  const std::string pretty = record.to_json().value();
  const double pretty_ms = ms_since(t);
  // The pointers refer into record.files, which must not change while they are in use.
  std::vector<const types::ParsedFile*> ptrs;
  for (const auto& [p, f] : record.files) ptrs.push_back(&f);
  const std::size_t summary_bytes = history::summary::encode({}, ptrs).size();

  // The form written now.
  t = Clock::now();
  // This time spans the whole save call, while pretty_ms covers only serialising in memory, so the
  // two are not the same kind of figure.
  if (auto s = history::historical_index::save(100, root, key, files); !s) {
    std::fprintf(stderr, "save failed: %s\n", s.error().report().c_str());
    return 1;
  }
  const double save_ms = ms_since(t);
  // Both sizes must be read now, before the pretty form overwrites the index file.
  const std::uint64_t stored = size_of(history::historical_index::path(root, key));
  const std::uint64_t stored_summary = size_of(history::historical_index::summary_path(root, key));
  t = Clock::now();
  auto back = history::historical_index::load(root, key);
  const double load_ms = ms_since(t);
  // Three cases fail here: a load error, no state under the key, and a state with a different
  // number of files.
  if (!back || !*back || (*back)->size() != record.files.size()) {
    std::fprintf(stderr, "read back failed\n");
    return 1;
  }
  // The older form read back, for comparison.
  (void)fs::write_file_atomic(history::historical_index::path(root, key), pretty);
  t = Clock::now();
  auto old_back = history::historical_index::load(root, key);
  const double old_load_ms = ms_since(t);
  if (!old_back || !*old_back) return 1;

  // Both totals include a summary. For example, 40 MB pretty plus 2 MB summary against 5 MB stored
  // plus 2 MB is 7 / 42, or 16.7%, while the index file alone is 12.5%.
  const double before = static_cast<double>(pretty.size() + summary_bytes);
  const double after = static_cast<double>(stored + stored_summary);
  std::printf("before: %.1f MB per state (pretty JSON %.1f MB + summary %.1f MB); serialised in %.0f ms\n",
              before / 1e6, static_cast<double>(pretty.size()) / 1e6, static_cast<double>(summary_bytes) / 1e6,
              pretty_ms);
  std::printf("after:  %.1f MB per state (compressed compact JSON %.1f MB + summary %.1f MB); saved in %.0f ms\n",
              after / 1e6, static_cast<double>(stored) / 1e6, static_cast<double>(stored_summary) / 1e6, save_ms);
  // The figures for 100 states are one state's size times 100, not a measurement: 7 MB and 42 MB
  // would print as 700 MB against 4200 MB.
  std::printf("after / before: %.1f%% (index file alone %.1f%%); at 100 states %.0f MB against %.0f MB\n",
              100.0 * after / before, 100.0 * static_cast<double>(stored) / static_cast<double>(pretty.size()),
              after * 100 / 1e6, before * 100 / 1e6);
  std::printf("full state read back: compressed %.0f ms, older pretty form %.0f ms\n", load_ms, old_load_ms);
  sfs::remove_all(root);
  return 0;
}
