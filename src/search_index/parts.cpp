#include "search_index/index_internal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <xapian.h>

#include "base/fs/confined.hpp"
#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "base/fs/state_file.hpp"
#include "base/parallel.hpp"
#include "base/text/utf8.hpp"
#include "search_index/analyzer.hpp"
#include "search_index/query_parser.hpp"
#include "types/state_dir.hpp"

namespace skav::search_index {

using namespace detail;

namespace detail {

std::size_t parts_wanted(const BuildOptions& options) { return options.parts ? options.parts : usable_cores(); }

// Whether a build from nothing of `count` records is written in parts, and
// in how many. One part is one database, packed tight as the parts are.
bool in_parts(const BuildOptions& options, std::size_t count) {
  return count >= std::max<std::size_t>(options.parallel_from, 1) && parts_wanted(options) > 1;
}
std::size_t parts_for(const BuildOptions& options, std::size_t count) {
  const std::size_t wanted = options.parts ? options.parts : shards_for(count, options.bytes);
  return std::clamp<std::size_t>(wanted, 1, std::min(count, kMaxShards));
}

namespace {

// A build from nothing of many documents, written into <scratch>/index:
// the records are dealt out in turn to several threads, each writing the
// documents of one shard under the ids that make the shards read as one
// the very documents one writer would give (see kShardsFile), and packing
// its shard tight when done. Nothing merges them: a merge would read and
// write the whole index again on one thread. The result holds the same
// documents, ids, statistics and metadata as the one-writer build, so
// every query ranks alike.
//
// `next(at)` gives record `at` (waiting for it where the records are still
// coming), or nullptr when the build is given up; `metadata()` gives the
// index's metadata (nullptr likewise), which the first shard takes in
// before its last commit. On failure the scratch directory is removed.
template <class Next, class Make, class MetadataOf>
Status write_parts(const std::string& scratch, std::size_t parts, Xapian::docid first_id, std::size_t count,
                   const Next& next, const Make& make, const MetadataOf& metadata, const BuildOptions& options,
                   std::size_t done_before, std::size_t total) {
  const std::string built = scratch + "/index";
  if (Status made = fs::create_dirs(built); !made)
    return fail(std::move(made.error()).context(fmt::format("creating search index directory {}", scratch)));
  const auto cleanup = [&] { (void)fs::remove_tree(scratch); };

  const auto part_dir = [&](std::size_t part) { return fmt::format("{}/{}", scratch, part); };
  // One shard is the index itself.
  const auto shard_dir = [&](std::size_t part) { return parts == 1 ? built : join(built, std::to_string(part)); };
  // Each writer holds its postings in memory until it flushes them. All
  // of them together hold about 2,400 documents' worth: a quarter of what
  // one writer would (the library flushes every 10,000 by default), which
  // at 100,000 pages was some 90 MB of a first index's peak, and which the
  // parts write no slower (smaller batches stay in cache).
  constexpr std::size_t kDocumentsHeld = 2400;
  const std::size_t flush_every = std::max<std::size_t>(kDocumentsHeld / parts, 256);

  std::mutex progress_lock;
  std::size_t done = done_before;
  // The first failure of each part, by record: the earliest of them is the
  // one a record-by-record build would meet.
  struct Failure {
    std::size_t at = 0;
    Error error;
  };
  std::vector<std::optional<Failure>> failures(parts);
  const auto failed_at = [&](std::size_t at) {
    const Pending* p = at < count ? next(at) : nullptr;
    return p ? fmt::format("indexing {}", p->file->path) : std::string("committing search index");
  };
  const Error given_up("search index build given up");
  parallel_for(parts, static_cast<unsigned>(parts), [&](std::size_t part) {
    // Record `at` has the id first_id + at, which lies in shard
    // (id - 1) % parts as its document (id - 1) / parts + 1.
    std::size_t at = (part + parts - (first_id - 1) % parts) % parts;
    try {
      {
        // The part as it is written needs neither crash safety nor readers.
        Xapian::WritableDatabase db(part_dir(part), Xapian::DB_CREATE_OR_OVERWRITE | Xapian::DB_BACKEND_GLASS |
                                                        Xapian::DB_NO_SYNC | Xapian::DB_DANGEROUS);
        for (std::size_t written = 0; at < count; at += parts) {
          const Pending* p = next(at);
          if (!p) {
            failures[part] = Failure{at, given_up};
            return;
          }
          if (options.progress) {
            std::lock_guard held(progress_lock);
            options.progress(done++, total);
          }
          auto made = make(*p);
          if (made.error) {
            failures[part] = Failure{at, std::move(*made.error)};
            return;
          }
          const Xapian::docid id = first_id + static_cast<Xapian::docid>(at);
          db.replace_document((id - 1) / parts + 1, *made.doc);
          if (++written % flush_every == 0) db.commit();
        }
        at = count;
        if (part == 0) {
          const Metadata* meta = metadata();
          if (!meta) {
            failures[part] = Failure{at, given_up};
            return;
          }
          for (const auto& [key, value] : *meta) db.set_metadata(key, value);
        }
        db.commit();
        db.close();
      }
      // Packed into its place, its blocks full, as a merge would leave it.
      Xapian::Database part_db(part_dir(part), Xapian::DB_BACKEND_GLASS);
      part_db.compact(shard_dir(part), Xapian::DBCOMPACT_NO_RENUMBER);
      (void)fs::remove_tree(part_dir(part));
    } catch (const Xapian::Error& e) {
      failures[part] = Failure{at, library_error(e, failed_at(at))};
    } catch (const std::exception& e) {
      failures[part] = Failure{at, std_error(e, failed_at(at))};
    }
  });
  std::optional<Failure>* first = nullptr;
  for (auto& f : failures)
    if (f && (!first || f->at < (*first)->at)) first = &f;
  if (first) {
    cleanup();
    return fail(std::move((*first)->error));
  }
  if (options.progress) options.progress(total, total);

  if (parts > 1) {
    if (Status listed = fs::write_file_atomic(join(built, kShardsFile), fmt::format("{}\n", parts)); !listed) {
      cleanup();
      return fail(std::move(listed.error()).context("committing search index"));
    }
  }
  return {};
}

}  // namespace

// write_parts over records all at hand, the result put in place of the
// (empty) index at `dir`.
Result<BuildReport> build_in_parts(const std::string& dir, Xapian::docid first_id, const std::vector<Pending>& pending,
                                   const fs::ConfinedRoot& within, const FieldHandles& fields,
                                   const ProseRangesFn& prose_ranges, const Metadata& metadata,
                                   const BuildOptions& options, std::size_t done_before, std::size_t total) {
  const auto make = [&](const Pending& p) { return make_document(within, fields, prose_ranges, options, p); };
  const std::string scratch = scratch_dir(dir);
  if (Status cleared = clear_scratch(scratch); !cleared) return fail(std::move(cleared.error()));
  Status written = write_parts(
      scratch, parts_for(options, pending.size()), first_id, pending.size(),
      [&](std::size_t at) { return &pending[at]; }, make, [&] { return &metadata; }, options, done_before, total);
  if (!written) return fail(std::move(written.error()));
  if (Status swapped = swap_in(scratch + "/index", dir, scratch + "/old"); !swapped) {
    (void)fs::remove_tree(scratch);
    return fail(std::move(swapped.error()));
  }
  BuildReport report;
  report.added = pending.size();
  return report;
}

}  // namespace detail

std::size_t shards_for(std::size_t records, std::uint64_t bytes) {
  // Each shard carries some blocks of every table of its own, tens of
  // kilobytes, which a small vault's few pages a shard do not outweigh,
  // and a shard of under a MiB of pages takes too little writing for one
  // more thread to save time.
  constexpr std::size_t kRecordsPerShard = 256;
  constexpr std::uint64_t kBytesPerShard = std::uint64_t{1} << 20;
  std::size_t wanted = records / kRecordsPerShard;
  if (bytes > 0) wanted = std::min<std::size_t>(wanted, static_cast<std::size_t>(bytes / kBytesPerShard));
  return std::clamp<std::size_t>(wanted, 1, usable_cores());
}

namespace {

// The fields an index made now has.
FieldHandles fresh_fields() { return *resolve_fields(schema_of(kSchemaText)); }

bool same_record(const types::ParsedFile& a, const types::ParsedFile& b) {
  if (a.path != b.path || a.page_name != b.page_name || a.mtime != b.mtime) return false;
  if (a.file_merkle.has_value() != b.file_merkle.has_value()) return false;
  return !a.file_merkle || a.file_merkle->root_hash == b.file_merkle->root_hash;
}

}  // namespace

struct StreamedBuild::State {
  std::string dir, scratch;
  BuildOptions options;
  std::function<void(std::size_t, std::size_t)> progress;
  ProseRangesFn prose_ranges;
  std::size_t count = 0, parts = 0;
  FieldHandles fields;
  std::optional<fs::ConfinedRoot> within;

  struct Slot {
    types::ParsedFile record;
    PendingDocument pending{};
    bool given = false;
  };
  std::vector<Slot> slots;
  // Record `at` belongs to the part at % parts, which alone waits for it.
  struct Lane {
    std::mutex lock;
    std::condition_variable ready;
  };
  std::vector<std::unique_ptr<Lane>> lanes;
  std::mutex meta_lock;
  std::condition_variable meta_ready;
  std::optional<Metadata> metadata;
  std::atomic<bool> given_up{false}, reporting{false}, finished{false};
  std::optional<Status> written;
  std::optional<BackgroundTask> writing;

  const Pending* next(std::size_t at) {
    Lane& lane = *lanes[at % parts];
    std::unique_lock held(lane.lock);
    lane.ready.wait(held, [&] { return slots[at].given || given_up.load(); });
    return slots[at].given ? &slots[at].pending : nullptr;
  }
  const Metadata* metadata_of() {
    std::unique_lock held(meta_lock);
    meta_ready.wait(held, [&] { return metadata.has_value() || given_up.load(); });
    return metadata ? &*metadata : nullptr;
  }
  // Stops the writers and removes what they wrote.
  void give_up() {
    given_up = true;
    for (auto& lane : lanes) {
      { std::lock_guard held(lane->lock); }
      lane->ready.notify_all();
    }
    { std::lock_guard held(meta_lock); }
    meta_ready.notify_all();
    if (writing) writing->wait();
    (void)fs::remove_tree(scratch);
  }
};

StreamedBuild::StreamedBuild(std::shared_ptr<State> state) : state_(std::move(state)) {}

StreamedBuild::~StreamedBuild() {
  if (state_ && !state_->finished) state_->give_up();
}

std::unique_ptr<StreamedBuild> StreamedBuild::start(std::string_view vault_root, std::size_t expected,
                                                    ProseRangesFn prose_ranges, BuildOptions options) {
  if (!in_parts(options, expected)) return nullptr;
  auto st = std::make_shared<State>();
  st->dir = index_dir(vault_root);
  st->scratch = scratch_dir(st->dir);
  if (!types::create_state_dirs(std::string(vault_root), types::state_dir(std::string(vault_root)))) return nullptr;
  if (!clear_scratch(st->scratch)) return nullptr;
  st->count = expected;
  st->parts = parts_for(options, expected);
  st->fields = fresh_fields();
  st->within.emplace(std::string(vault_root));
  st->prose_ranges = std::move(prose_ranges);
  st->progress = std::move(options.progress);
  st->options = std::move(options);
  // Progress is said once the records are final: before, the walk's own
  // count is the one on the line.
  if (st->progress)
    st->options.progress = [raw = st.get()](std::size_t done, std::size_t total) {
      if (raw->reporting) raw->progress(done, total);
    };
  st->slots.resize(expected);
  for (std::size_t i = 0; i < st->parts; ++i) st->lanes.push_back(std::make_unique<State::Lane>());
  st->writing.emplace([raw = st.get()] {
    raw->written = write_parts(
        raw->scratch, raw->parts, 1, raw->count, [raw](std::size_t at) { return raw->next(at); },
        [raw](const Pending& p) {
          return make_document(*raw->within, raw->fields, raw->prose_ranges, raw->options, p);
        },
        [raw] { return raw->metadata_of(); }, raw->options, 0, raw->count);
  });
  return std::unique_ptr<StreamedBuild>(new StreamedBuild(std::move(st)));
}

void StreamedBuild::give(std::size_t at, const types::ParsedFile& record) {
  State& st = *state_;
  if (at >= st.count) return;
  State::Slot& slot = st.slots[at];
  types::ParsedFile& copy = slot.record;
  copy.path = record.path;
  copy.page_name = record.page_name;
  copy.mtime = record.mtime;
  if (record.file_merkle) copy.file_merkle.emplace().root_hash = record.file_merkle->root_hash;
  slot.pending = Pending{&copy, fingerprint_of(copy), std::nullopt};
  State::Lane& lane = *st.lanes[at % st.parts];
  {
    std::lock_guard held(lane.lock);
    slot.given = true;
  }
  lane.ready.notify_one();
}

std::optional<BuildReport> StreamedBuild::finish(const std::vector<types::ParsedFile>& files) {
  State& st = *state_;
  st.finished = true;
  const auto give_up = [&]() -> std::optional<BuildReport> {
    st.give_up();
    return std::nullopt;
  };
  if (files.size() != st.count) return give_up();
  for (std::size_t i = 0; i < files.size(); ++i) {
    bool given = false;
    {
      std::lock_guard held(st.lanes[i % st.parts]->lock);
      given = st.slots[i].given;
    }
    if (!given || !same_record(st.slots[i].record, files[i])) return give_up();
  }
  st.reporting = true;
  const std::vector<RecordPrint> prints = prints_of(files);
  const std::string state = state_text(prints);
  {
    std::lock_guard held(st.meta_lock);
    st.metadata = Metadata{{kSchemaKey, kSchemaText}, {kFormatKey, kFormatText}, {kStateKey, state}};
  }
  st.meta_ready.notify_all();
  st.writing->wait();
  if (!st.written || !*st.written) return give_up();
  // As update takes it: the directory's writer, on an index with nothing in it.
  OpenFailure why = OpenFailure::None;
  auto writer = open_writer(st.dir, why);
  if (!writer) return give_up();
  const auto close = [&] {
    try {
      writer->db->close();
    } catch (...) {}
  };
  bool empty = false;
  try {
    empty = writer->db->get_lastdocid() == 0 && writer->db->get_doccount() == 0 &&
            writer->db->get_metadata(kSchemaKey) == kSchemaText;
  } catch (const Xapian::Error&) {}
  if (!empty || !swap_in(st.scratch + "/index", st.dir, st.scratch + "/old")) {
    close();
    return give_up();
  }
  close();
  (void)fs::remove_tree(st.scratch);
  write_known_from_nothing(st.dir, prints, 1, state);
  BuildReport report;
  report.added = st.count;
  return report;
}

}  // namespace skav::search_index
