#include "vault/reindex.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "base/fs/dir.hpp"
#include "base/parallel.hpp"
#include "base/text/text.hpp"
#include "history/access.hpp"
#include "merkle/merkle.hpp"
#include "scanner/comments.hpp"
#include "scanner/page.hpp"
#include "search_index/index.hpp"
#include "types/cache.hpp"
#include "types/state_dir.hpp"
#include "vault/lifecycle.hpp"
#include "vault/tags_file.hpp"

namespace skav::vault {

namespace {

using Clock = std::chrono::steady_clock;

bool entry_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void log_history(const OpenOptions& o, const HistoryRecord& h, const std::optional<std::string>& hash) {
  // A snapshot that could not be taken is worth a word even when quiet:
  // the run succeeds, but the history does not hold this state.
  if (o.verbose == 0) {
    if (h.snapshot_error)
      log_line(o.log, fmt::format("[skav] warning: no snapshot was taken: {}", h.snapshot_error->one_line()));
    return;
  }
  if (h.snapshot_error)
    log_line(o.log, fmt::format("[skav] warning: auto-snapshot failed: {}", h.snapshot_error->message()));
  else if (h.created)
    log_line(o.log, fmt::format("[skav] snapshot: created change {} (vault_root_hash={}) duration_ms={}", *h.created,
                                hash.value_or("unknown"), h.snapshot_ms));
  if (h.index_error)
    log_line(o.log, fmt::format("[skav] warning: failed to store historical index: {}", h.index_error->message()));
}

void log_counters(const OpenOptions& o, const LoadCounters& c) {
  if (o.verbose == 0) return;
  struct Figure {
    const char* label;
    std::uint64_t value;
    const char* unit;
  };
  const Figure figures[] = {
      {"files hashed", c.files_hashed, ""},
      {"files skipped (mtime hit)", c.tier1_hits, ""},
      {"files with content-hash match (touch hit)", c.tier2_hits, ""},
      {"total leaf nodes", c.total_leaves, ""},
      {"TVL leaves with dual hashing", c.dual_hash_leaves, ""},
      {"BLAKE3 hashing time", c.hash_time_ms, "ms"},
      {"section detection and grounding hash time", c.section_time_ms, "ms"},
      {"tier1_hits", c.tier1_hits, ""},
      {"tier1_misses", c.tier1_misses, ""},
      {"tier2_hits", c.tier2_hits, ""},
      {"tier2_misses", c.tier2_misses, ""},
  };
  for (const Figure& f : figures) log_line(o.log, fmt::format("{}: {}{}", f.label, f.value, f.unit));
}

std::vector<search_index::ByteRange> scanner_prose(std::string_view text) {
  auto ranges = scanner::published_prose_ranges(text);
  return std::vector<search_index::ByteRange>(ranges.begin(), ranges.end());
}

IndexSummary summary_of(const LoadedVault& v) {
  IndexSummary s;
  s.files_scanned = v.files.size();
  for (const auto& f : v.files) {
    s.links_found += f.links.size();
    s.diagnostics += f.diagnostics.size();
  }
  // Lean records leave their links, and the graph its dead ones, counted.
  if (v.counted) {
    s.links_found = v.counted->links;
    s.dead_links = v.counted->dead_links;
  } else {
    s.dead_links = v.graph.dead_link_count();
  }
  s.search_index_docs = s.files_scanned;
  return s;
}

// The snapshot reads the files on disk and needs of the load only the
// records' root hash, so it is taken as soon as the records are final,
// beside the cache write and the search step rather than after them.
struct EarlySnapshot {
  std::optional<std::string> hash;
  std::optional<Result<std::optional<std::string>>> taken;
  std::uint64_t ms = 0;
  std::optional<BackgroundTask> task;

  // The records stay where they are while the load hands them on (the
  // vector holding them moves, they do not), and the load only reads them,
  // so their hash is folded on the task's thread too.
  // `known`: the records' root hash, when the load has it unfolded.
  void start(const std::string& root, const std::vector<types::ParsedFile>& files,
             std::shared_ptr<const std::vector<scanner::FileStamp>> stamps, const std::string* known) {
    std::optional<std::string> given;
    if (known) given = *known;
    task.emplace(
        [this, root, first = files.data(), n = files.size(), stamps = std::move(stamps), given = std::move(given)] {
          const auto began = Clock::now();
          if (given) hash = given;
          else fold_hash(first, n);
          taken = history::take_history_snapshot(root, hash, std::span(first, n), stamps.get());
          ms = whole_ms(Clock::now() - began);
        });
  }

 private:
  // As vault_root_hex folds it: the pages with a Merkle summary.
  void fold_hash(const types::ParsedFile* first, std::size_t n) {
    std::vector<merkle::PageRoot> roots;
    roots.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
      if (first[i].file_merkle) roots.push_back({first[i].path, first[i].file_merkle->root_hash});
    if (!roots.empty()) hash = merkle::vault_root_hash(roots).to_hex();
  }
};

// The history's part that needs only the records: the change the state
// linked before becomes, made beside the rest of the load (see
// prepare_linked_change), under the root hash it folds itself.
struct EarlyHistory {
  std::optional<std::string> hash;
  std::shared_ptr<const history::historical_index::LinkedChange> change;
  std::optional<BackgroundTask> task;

  void start(const std::string& root, const std::vector<types::ParsedFile>& files, const types::SummaryRecords* kept) {
    std::optional<types::SummaryRecords> own;
    if (kept) own = *kept;
    task.emplace([this, root, first = files.data(), n = files.size(), own = std::move(own)] {
      std::vector<merkle::PageRoot> roots;
      roots.reserve(n);
      for (std::size_t i = 0; i < n; ++i)
        if (first[i].file_merkle) roots.push_back({first[i].path, first[i].file_merkle->root_hash});
      if (roots.empty()) return;
      hash = merkle::vault_root_hash(roots).to_hex();
      change =
          history::historical_index::prepare_linked_change(root, *hash, std::span(first, n), own ? &*own : nullptr);
    });
  }
  // The change made for `key`, once made; null when none was.
  const history::historical_index::LinkedChange* take(const std::optional<std::string>& key) {
    if (!task) return nullptr;
    task->wait();
    return key && hash == key ? change.get() : nullptr;
  }
};

HistoryRecord record_history_with(const std::string& root, const std::optional<std::string>& hash,
                                  const std::vector<types::ParsedFile>& files, const WholeRecord& whole,
                                  const std::function<std::optional<std::string>()>& index_summary,
                                  const std::optional<fs::FileIdentity>& records_summary, EarlySnapshot* early,
                                  const types::SummaryRecords* kept = nullptr, EarlyHistory* early_history = nullptr,
                                  const std::function<void()>& state_stored = {}) {
  HistoryRecord h;
  const auto note = [&h](Result<std::optional<std::string>> snap, std::uint64_t ms) {
    h.snapshot_ms = ms;
    if (!snap) h.snapshot_error = std::move(snap.error());
    else h.created = std::move(*snap);
  };
  const auto store_state = [&] {
    const auto* change = early_history ? early_history->take(hash) : nullptr;
    if (!hash) return;
    if (Status saved = history::save_historical_index(root, *hash, files, whole, index_summary,
                                                      records_summary ? &*records_summary : nullptr, kept, change);
        !saved)
      h.index_error = std::move(saved.error());
  };
  if (early && early->task) {
    store_state();
    if (state_stored) state_stored();
    early->task->wait();
    if (early->hash == hash) {
      note(std::move(*early->taken), early->ms);
      return h;
    }
    // Taken under another hash than the load ends with: it is taken again.
    const auto start = Clock::now();
    auto snap = history::take_history_snapshot(root, hash, files);
    note(std::move(snap), whole_ms(Clock::now() - start));
    return h;
  }
  // The snapshot and the stored state are written to stores of their own,
  // side by side.
  run_together(
      [&] {
        const auto start = Clock::now();
        auto snap = history::take_history_snapshot(root, hash, files);
        note(std::move(snap), whole_ms(Clock::now() - start));
      },
      store_state);
  return h;
}

}  // namespace

HistoryRecord record_history(const std::string& root, const std::optional<std::string>& hash,
                             const std::vector<types::ParsedFile>& files, const WholeRecord& whole,
                             const std::function<std::optional<std::string>()>& index_summary,
                             const std::optional<fs::FileIdentity>& records_summary) {
  return record_history_with(root, hash, files, whole, index_summary, records_summary, nullptr);
}

std::string search_index_dir(const std::string& root) { return root + "/.skav/search"; }

namespace {

// How the search index is built from the records: progress as the indexing
// step, a damaged index built anew, and the prose the walk kept.
search_index::BuildOptions search_build_options(const progress::Callback& progress, std::size_t records,
                                                PageProse* prose) {
  const auto total = static_cast<std::uint64_t>(records);
  return search_index::BuildOptions{
      .progress = [&progress, total](std::size_t done,
                                     std::size_t) { progress::report(progress, kIndexingStep, done, total); },
      .replace_damaged = true,
      .prose_of = prose ? [prose](const types::ParsedFile& f) { return prose->take(f.path); }
                        : std::function<std::optional<std::string>(const types::ParsedFile&)>(),
  };
}

}  // namespace

Result<SearchIndexUpdate> update_search_index(const std::string& root, const std::vector<types::ParsedFile>& files,
                                              const progress::Callback& progress, PageProse* prose) {
  SearchIndexUpdate u;
  // The index records the state it was completely built for; when that is
  // the state of these records, nothing needs doing. An index that cannot
  // be read, or that an interrupted build left with an older state, is
  // brought up to date below.
  if (auto opened = search_index::open_existing(root); opened && *opened) {
    if (auto built = search_index::built_state(**opened); built && *built == search_index::state_of(files)) return u;
  }
  auto report = search_index::update(root, files, scanner_prose, search_build_options(progress, files.size(), prose));
  if (!report) return fail(std::move(report.error()));
  u.built = true;
  u.report = std::move(*report);
  return u;
}

Status rebuild_search_index(const std::string& root, const std::vector<types::ParsedFile>& files) {
  auto built = update_search_index(root, files, {});
  if (!built) return fail(std::move(built.error()));
  return {};
}

Result<std::optional<search_index::SearchIndex>> open_search_index(const std::string& root) {
  return search_index::open_existing(root);
}

std::string reindex_lock_path(const std::string& root) { return root + "/.skav/reindex.lock"; }

namespace {

// One mutex per lock file for the life of the process.
std::timed_mutex& local_reindex_mutex(const std::string& path) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::timed_mutex>> mutexes;
  std::lock_guard held(guard);
  auto& m = mutexes[path];
  if (!m) m = std::make_unique<std::timed_mutex>();
  return *m;
}

Error still_held(const std::string& root, const std::string& path, std::chrono::milliseconds wait) {
  return Error::problem(ErrorKind::Conflict,
                        fmt::format("another skav run is still re-indexing {} after {} s (lock {}); try again once "
                                    "it has finished",
                                    root, std::chrono::duration_cast<std::chrono::seconds>(wait).count(), path));
}

}  // namespace

Result<ReindexLock> lock_reindex(const std::string& root, std::chrono::milliseconds wait, const LogSink& log) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + wait;
  const std::string path = reindex_lock_path(root);
  std::unique_lock local(local_reindex_mutex(path), std::defer_lock);
  if (!local.try_lock_for(wait)) return fail(still_held(root, path, wait));
  if (Status made = types::create_state_dirs(root, fs::parent_dir(path)); !made) return fail(std::move(made.error()));
  const auto left = std::max(std::chrono::milliseconds(0),
                             std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  auto held = fs::FileLock::acquire_within(path, left, [&] {
    log_line(log, fmt::format("[skav] waiting for another run re-indexing {} to finish (up to {} s)", root,
                              std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
  });
  if (!held) return fail(std::move(held.error()));
  if (!*held) return fail(still_held(root, path, wait));
  (*held)->remove_on_release();
  return ReindexLock(std::move(local), std::move(**held));
}

namespace {

// The re-index lock for a load that may write; a load at a past snapshot
// writes nothing and needs none.
Result<std::optional<ReindexLock>> lock_unless_past(const OpenOptions& options, std::chrono::milliseconds wait) {
  if (options.at) return std::optional<ReindexLock>();
  auto root = resolve_vault_root(options.dir);
  if (!root) return fail(std::move(root.error()));
  auto held = lock_reindex(*root, wait, options.log);
  if (!held) return fail(std::move(held.error()));
  return std::optional<ReindexLock>(std::move(*held));
}

}  // namespace

Result<LoadedVault> load_for_reindex(const OpenOptions& options, std::chrono::milliseconds wait) {
  auto held = lock_unless_past(options, wait);
  if (!held) return fail(std::move(held.error()));
  return load(options);
}

namespace {

// The search index brought up to date from the walk's own reading of the
// pages (`prose`). Under no_cache the old index goes first: moved out of
// the way at once, its files removed beside the build, which does not wait
// for them.
struct SearchStep {
  bool no_cache = false;
  progress::Callback progress{};
  PageProse prose{};
  std::string root{}, dir{};
  std::vector<types::ParsedFile> records{};
  std::optional<search_index::BuildReport> report{};
  std::optional<Error> error{};
  bool rebuilt = false;
  std::uint64_t build_ms = 0;
  // A build from nothing started while the walk reads the pages, each
  // record handed over as it is parsed.
  std::unique_ptr<search_index::StreamedBuild> streamed{};

  // At the walk's listing: the index is built from nothing when the old one
  // goes (no_cache) or there is none, and every page is parsed when there
  // is no cache file to keep records from.
  void listed(const std::string& vault_root, std::size_t files, std::uint64_t bytes) {
    const std::string at = search_index_dir(vault_root);
    if (!no_cache && (entry_exists(at) || entry_exists(types::CacheIndex::file_path(vault_root)))) return;
    search_index::BuildOptions options = search_build_options(progress, files, &prose);
    options.bytes = bytes;
    streamed = search_index::StreamedBuild::start(vault_root, files, scanner_prose, std::move(options));
    if (streamed) streamed_root = vault_root;
  }
  std::string streamed_root{};

  void removal_failed(Error e) { error = std::move(e).context(fmt::format("removing search index directory {}", dir)); }

  void run() {
    const bool dir_exists = entry_exists(dir);
    std::optional<Error> remove_error;
    std::optional<BackgroundTask> removing;
    if (no_cache && dir_exists) {
      // (What a run stopped meanwhile left there goes first.)
      const std::string gone = dir + ".gone";
      const bool moved = (!entry_exists(gone) || fs::remove_tree(gone)) && ::rename(dir.c_str(), gone.c_str()) == 0;
      if (moved) {
        removing.emplace([gone, &remove_error] {
          if (Status s = fs::remove_tree(gone); !s) remove_error = std::move(s.error());
        });
      } else if (Status s = fs::remove_tree(dir); !s) {
        return removal_failed(std::move(s.error()));
      }
    }
    const auto began = Clock::now();
    std::optional<search_index::BuildReport> streamed_report;
    if (streamed && streamed_root == root) streamed_report = streamed->finish(records);
    streamed.reset();
    auto built = streamed_report
                     ? Result<SearchIndexUpdate>(SearchIndexUpdate{.built = true, .report = *streamed_report})
                     : update_search_index(root, records, progress, &prose);
    if (removing) removing->wait();
    if (remove_error) return removal_failed(std::move(*remove_error));
    if (!built) {
      error = std::move(built.error()).context("building search index");
      return;
    }
    if (built->built) {
      rebuilt = true;
      build_ms = whole_ms(Clock::now() - began);
      report = std::move(built->report);
    }
  }
};

// The verbose lines on the search index and the step times.
void log_search(const OpenOptions& o, const ReindexReport& r, const std::optional<search_index::BuildReport>& report,
                std::uint64_t history_ms) {
  log_line(o.log, fmt::format("documents indexed: {}", r.summary.search_index_docs));
  log_line(o.log, fmt::format("search index size: {} KB", r.summary.search_index_size_kb));
  log_line(o.log, fmt::format("search index build time: {}ms", r.search_build_ms));
  if (report) {
    if (report->recreated)
      log_line(o.log, fmt::format("[skav] search index was damaged and is built anew: {}",
                                  text::for_terminal(report->damage)));
    log_line(o.log, fmt::format("search index documents: {} added, {} replaced, {} deleted, {} kept", report->added,
                                report->replaced, report->deleted, report->kept));
  }
  log_line(o.log, fmt::format("step times: load {}ms, history {}ms, search index {}ms", r.summary.elapsed_ms,
                              history_ms, r.search_build_ms));
}

}  // namespace

Result<ReindexReport> reindex(const ReindexOptions& options) {
  const OpenOptions& o = options.open;
  // Taken before anything is written.
  auto locked = lock_unless_past(o, options.lock_wait);
  if (!locked) return fail(std::move(locked.error()));
  std::optional<ReindexLock> held = std::move(*locked);
  auto start = Clock::now();
  // Re-indexing without the cache still writes it: that is how a damaged
  // cache is replaced.
  OpenOptions open = o;
  open.rewrite_cache = true;
  // Merkle leaves are written, never read: those of unchanged records stay
  // in the index summary unless a store must write the record in full.
  open.parts = types::RecordParts::Leafless;
  open.page_tables = false;
  // An unchanged vault's records are read no further than the history,
  // the search step and the counts need.
  open.lean_unchanged = true;
  // The search index is built from the walk's own reading of the pages,
  // and starts as soon as the records are final: it needs of them only
  // what its own copies keep, so it runs beside the cache write and the
  // graph build that end the load.
  SearchStep search{.no_cache = o.no_cache, .progress = o.progress};
  // The tags side file takes the tags of the pages the walk read from
  // the walk, rather than opening those pages again.
  WalkTags walk_tags;
  const auto update_search = [&] { search.run(); };
  // Declared after everything the tasks use, so that they are joined first.
  std::optional<BackgroundTask> searching;
  // The old index summary the leaves were read from, let go beside the
  // snapshot once the history has its state: replaced on disk, its blocks
  // are freed as the last hold on it goes, which would otherwise be the
  // process exit's.
  std::optional<BackgroundTask> leaves_released;
  EarlySnapshot early;
  EarlyHistory early_history;
  if (!o.at) {
    open.keep_prose = &search.prose;
    open.keep_tags = &walk_tags;
    open.files_listed = [&](const std::string& root, std::size_t files, std::uint64_t bytes) {
      search.listed(root, files, bytes);
    };
    open.record_parsed = [&](std::size_t at, const types::ParsedFile& record) {
      if (search.streamed) search.streamed->give(at, record);
    };
    open.records_ready =
        [&](const std::string& root, const std::vector<types::ParsedFile>& files, const types::SummaryRecords* kept,
            const std::shared_ptr<const std::vector<scanner::FileStamp>>& stamps, const std::string* root_hash) {
          // The snapshot first: it is the longest of the three.
          early.start(root, files, stamps, root_hash);
          if (kept) early_history.start(root, files, kept);
          search.root = root;
          search.dir = search_index_dir(root);
          // The copies are made on the search step's thread: the records stay
          // where they are while the load hands them on (see EarlySnapshot).
          searching.emplace([&update_search, &search, records = std::span(files.data(), files.size())] {
            search.records = search_index::index_records(records);
            update_search();
          });
        };
  }
  // The history and search steps need no cache file on disk: the files
  // go in place meanwhile.
  open.defer_cache_write = true;
  auto loaded = load(open);
  if (!loaded) return fail(std::move(loaded.error()));
  ReindexReport r{.vault = std::move(*loaded)};
  const LoadedVault& v = r.vault;
  const std::uint64_t elapsed_ms = whole_ms(Clock::now() - start);
  const bool current = !v.snapshot;

  std::uint64_t history_ms = 0;
  if (!searching) {
    search.root = v.root;
    search.dir = search_index_dir(v.root);
  }
  // The history and the search index are separate stores, brought up to
  // date side by side; the lines about them keep their order.
  const auto update_history = [&] {
    // The hash of the records just loaded, never one read back from the
    // cache file (which no_cache or a failed save leave stale).
    const auto began = Clock::now();
    std::deque<types::ParsedFile> made;  // records made whole for the history
    const WholeRecord whole = [&](const types::ParsedFile& f) {
      return v.whole_record(static_cast<std::size_t>(&f - v.files.data()), made);
    };
    // The cache files go in place meanwhile; the history waits for them
    // only once it has a state to store. A load that wrote none leaves the
    // summary an earlier one wrote, which the save checks against the
    // records all the same.
    const auto index_summary = [&]() -> std::optional<std::string> {
      if (v.cache_write && !v.cache_write->wait_written()) return std::nullopt;
      return types::IndexSummary::file_path(v.root);
    };
    const auto release_leaves = [&] {
      // (A vault with its graph unread may need them for it.)
      if (v.leaves && !v.graph_unread)
        leaves_released.emplace([leaves = std::move(r.vault.leaves)]() mutable { leaves.reset(); });
    };
    r.history = record_history_with(v.root, v.vault_root_hash, v.files, v.leaves ? whole : WholeRecord(), index_summary,
                                    v.records_summary, &early, v.summary_records ? &*v.summary_records : nullptr,
                                    &early_history, release_leaves);
    history_ms = whole_ms(Clock::now() - began);
  };
  // The tags side file is a store of its own too, kept in step beside them.
  std::optional<BackgroundTask> tagging;
  if (current) tagging.emplace([&] { update_tags_file(v.root, v.files, !o.no_cache, &walk_tags); });
  // The counts read only the records and the graph, so they are made
  // while the search step runs.
  std::optional<IndexSummary> counted;
  if (current) {
    // A load that gave its records early has the search step running.
    if (searching) {
      update_history();
      counted = summary_of(v);
      searching->wait();
    } else {
      search.records = search_index::index_records(v.files);
      run_together(update_history, update_search);
    }
  }
  if (tagging) tagging->wait();
  r.search_rebuilt = search.rebuilt;
  r.search_build_ms = search.build_ms;
  r.vault.finish_cache_write();
  if (current) log_history(o, *r.history, v.vault_root_hash);
  log_counters(o, v.counters);
  if (search.error) return fail(std::move(*search.error));

  r.summary = counted ? *counted : summary_of(v);
  r.summary.elapsed_ms = elapsed_ms;
  r.summary.search_index_size_kb = fs::tree_size_bytes(search.dir) / 1024;
  if (o.verbose > 0) log_search(o, r, search.report, history_ms);

  // A post-index hook may run skav on this vault itself.
  held.reset();
  if (options.on_summary) {
    if (Status s = options.on_summary(r); !s) return fail(std::move(s.error()));
  }
  const auto graph = [&r]() -> const graph::LinkGraph& { return ensure_graph(r.vault); };
  if (Status s = run_post_index_hooks(v, o.verbose > 0, o.log, graph); !s) return fail(std::move(s.error()));
  return r;
}

}  // namespace skav::vault
