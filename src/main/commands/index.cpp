// `index`: load the vault (which rewrites the index cache), record a
// history snapshot and the historical index of this state, bring the search
// index up to date, print a summary and reach the post-index point.
#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "base/table.hpp"
#include "main/commands/commands.hpp"
#include "main/commands/common.hpp"
#include "main/commands/history_access.hpp"
#include "main/commands/lifecycle.hpp"
#include "main/loader.hpp"
#include "main/commands/services.hpp"

namespace skav::main {

namespace {

using Clock = std::chrono::steady_clock;

struct IndexSummary {
  std::uint64_t files_scanned = 0;
  std::uint64_t links_found = 0;
  std::uint64_t dead_links = 0;
  std::uint64_t diagnostics = 0;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t search_index_docs = 0;
  std::uint64_t search_index_size_kb = 0;
};
constexpr auto json_shape(json::Of<IndexSummary>) {
  using S = IndexSummary;
  return json::record<S>("IndexSummary", json::field("files_scanned", &S::files_scanned),
                         json::field("links_found", &S::links_found), json::field("dead_links", &S::dead_links),
                         json::field("diagnostics", &S::diagnostics), json::field("elapsed_ms", &S::elapsed_ms),
                         json::field("search_index_docs", &S::search_index_docs),
                         json::field("search_index_size_kb", &S::search_index_size_kb));
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Removes a directory tree without following links.
Status remove_tree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(Error::from_errno(errno));
  if (S_ISDIR(st.st_mode)) {
    DIR* d = ::opendir(path.c_str());
    if (!d) return fail(Error::from_errno(errno));
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
    for (const auto& n : names)
      if (Status s = remove_tree(path + "/" + n); !s) return s;
    if (::rmdir(path.c_str()) != 0) return fail(Error::from_errno(errno));
    return {};
  }
  if (::unlink(path.c_str()) != 0) return fail(Error::from_errno(errno));
  return {};
}

}  // namespace

std::uint64_t dir_size_bytes(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  std::uint64_t total = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    const std::string path = dir + "/" + std::string(n);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) total += dir_size_bytes(path);
    else total += static_cast<std::uint64_t>(st.st_size);
  }
  ::closedir(d);
  return total;
}

Status cmd_index(const GlobalOptions& cli, OutputMode mode, const cmd::Index& args) {
  const bool verbose = cli.verbose > 0;
  auto start = Clock::now();
  auto loaded = load_vault(cli, types::RecordParts::Whole, args.scan);
  if (!loaded) return fail(std::move(loaded.error()));
  const LoadedVault& v = *loaded;
  const std::uint64_t elapsed_ms = whole_ms(Clock::now() - start);
  // A vault loaded at a past snapshot is reported on, never recorded again:
  // its records are not the vault's current state.
  const bool current = !v.snapshot;

  if (current) {
    // The hash of the records just loaded, never one read back from the
    // cache file (which --no-cache or a failed save leave stale).
    const std::optional<std::string>& hash = v.vault_root_hash;
    start = Clock::now();
    auto snap = take_history_snapshot(v.root, hash);
    if (!snap) {
      if (verbose) write_stderr(fmt::format("[skav] warning: auto-snapshot failed: {}\n", snap.error().message()));
    } else if (*snap && verbose) {
      write_stderr(fmt::format("[skav] snapshot: created change {} (vault_root_hash={}) duration_ms={}\n", **snap,
                               hash.value_or("unknown"), whole_ms(Clock::now() - start)));
    }
    if (hash) {
      auto saved = save_historical_index(v.root, *hash, v.files);
      if (!saved && verbose)
        write_stderr(fmt::format("[skav] warning: failed to store historical index: {}\n", saved.error().message()));
    }
  }

  if (verbose) {
    write_stderr(fmt::format(
        "files hashed: {}\nfiles skipped (mtime hit): {}\nfiles with content-hash match (touch hit): {}\n"
        "total leaf nodes: {}\nTVL leaves with dual hashing: {}\nBLAKE3 hashing time: {}ms\n"
        "section detection and grounding hash time: {}ms\ntier1_hits: {}\ntier1_misses: {}\ntier2_hits: {}\n"
        "tier2_misses: {}\n",
        v.files_hashed, v.tier1_hits, v.tier2_hits, v.total_leaves, v.dual_hash_leaves, v.hash_time_ms,
        v.section_time_ms, v.tier1_hits, v.tier1_misses, v.tier2_hits, v.tier2_misses));
  }

  const std::string search_dir = v.root + "/.skav/search";
  std::uint64_t build_ms = 0;
  if (current) {
    const bool dir_exists = exists(search_dir);
    // Deleted pages change the index as much as edited ones.
    const bool unchanged = v.files_hashed == 0 && v.files_dropped == 0;
    if (cli.no_cache && dir_exists) {
      if (Status s = remove_tree(search_dir); !s)
        return fail(std::move(s.error()).context(fmt::format("removing search index directory {}", search_dir)));
    }
    if (cli.no_cache || !unchanged || !dir_exists) {
      start = Clock::now();
      Status built = rebuild_search_index(v.root, v.files);
      if (!built) return fail(std::move(built.error()).context("building search index"));
      build_ms = whole_ms(Clock::now() - start);
    }
  }

  IndexSummary s;
  s.files_scanned = v.files.size();
  for (const auto& f : v.files) {
    s.links_found += f.links.size();
    s.diagnostics += f.diagnostics.size();
  }
  s.dead_links = v.graph.dead_links().size();
  s.elapsed_ms = elapsed_ms;
  s.search_index_docs = s.files_scanned;
  s.search_index_size_kb = dir_size_bytes(search_dir) / 1024;
  if (verbose)
    write_stderr(fmt::format("documents indexed: {}\nsearch index size: {} KB\nsearch index build time: {}ms\n",
                             s.search_index_docs, s.search_index_size_kb, build_ms));

  if (mode == OutputMode::Json) {
    if (Status p = print_json_result(s); !p) return p;
  } else {
    Table t({"Metric", "Value"});
    t.add_row({"Files scanned", std::to_string(s.files_scanned)});
    t.add_row({"Links found", std::to_string(s.links_found)});
    t.add_row({"Dead links", std::to_string(s.dead_links)});
    t.add_row({"Diagnostics", std::to_string(s.diagnostics)});
    t.add_row({"Elapsed (ms)", std::to_string(s.elapsed_ms)});
    t.add_row({"Search index docs", std::to_string(s.search_index_docs)});
    t.add_row({"Search index size (KB)", std::to_string(s.search_index_size_kb)});
    write_stdout(t.render());
  }
  run_post_index_hooks(v, verbose);
  return {};
}

}  // namespace skav::main
