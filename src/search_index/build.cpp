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

namespace {

// The stored documents by path: the one document of each path with its
// fingerprint, and every other document (a second one of a path, one of
// an older format) to delete.
struct Present {
  struct Doc {
    Xapian::docid id = 0;
    std::string fingerprint;
    bool claimed = false;
  };
  std::unordered_map<std::string, Doc> by_path;
  std::vector<Xapian::docid> stray;
};

Present present_documents(Xapian::WritableDatabase& db, const FieldHandles& fields, bool fresh_format) {
  Present out;
  std::unordered_map<Xapian::docid, std::string> fingerprints;
  for (auto it = db.valuestream_begin(kFingerprintSlot); it != db.valuestream_end(kFingerprintSlot); ++it)
    fingerprints.emplace(it.get_docid(), *it);
  std::unordered_map<Xapian::docid, std::string> paths;
  for (auto it = db.valuestream_begin(fields.path.slot); it != db.valuestream_end(fields.path.slot); ++it)
    paths.emplace(it.get_docid(), *it);
  std::unordered_set<std::string> doubled;
  for (auto it = db.postlist_begin(""); it != db.postlist_end(""); ++it) {
    const Xapian::docid id = *it;
    const auto path = paths.find(id);
    const auto fp = fingerprints.find(id);
    if (!fresh_format || path == paths.end() || fp == fingerprints.end()) {
      out.stray.push_back(id);
      continue;
    }
    auto [slot, added] = out.by_path.emplace(path->second, Present::Doc{id, fp->second});
    if (!added) {
      out.stray.push_back(id);
      doubled.insert(path->second);
    }
  }
  for (const std::string& p : doubled) {
    out.stray.push_back(out.by_path[p].id);
    out.by_path.erase(p);
  }
  return out;
}

// Whatever ends the build before the commit drops the transaction, and
// with it every change made so far. After a build that read the last
// build's record list, the list goes too, so the next one compares in full.
Error abandon(Writer& w, bool from_known, Error e) {
  if (from_known) (void)::unlink(join(w.handle.dir, kKnownFile).c_str());
  for (Xapian::WritableDatabase& shard : w.shards) {
    try {
      shard.cancel_transaction();
    } catch (...) {}
  }
  try {
    w.db->close();
  } catch (...) {}
  return e;
}

// What one build does to the stored documents, record by record.
struct Plan {
  const BuildOptions& options;
  BuildReport& report;
  std::size_t total = 0, done = 0;
  // The document of each record once the build is done.
  std::vector<Xapian::docid> ids;
  std::vector<Xapian::docid> to_delete;
  // The records whose documents are made anew, in record order, with the
  // document each replaces.
  std::vector<Pending> pending;

  void keep(std::size_t i, Xapian::docid id) {
    if (options.progress) options.progress(done, total);
    ++done;
    ++report.kept;
    ids[i] = id;
  }
};

// The changes from the last build's record list. The last build's records
// by path; a path twice (or two paths of one hash) in either list is left
// to the full comparison (false, nothing planned).
bool plan_from_known(const Known& known, const std::vector<types::ParsedFile>& files,
                     const std::vector<RecordPrint>& prints, Plan& plan) {
  struct Slot {
    const Known::Entry* entry;
    bool claimed;
  };
  std::unordered_map<std::uint64_t, Slot> by_path;
  by_path.reserve(known.entries.size());
  for (const Known::Entry& e : known.entries)
    if (!by_path.emplace(e.print.path, Slot{&e, false}).second) return false;
  std::unordered_set<std::uint64_t> seen;
  seen.reserve(files.size());
  for (const RecordPrint& p : prints)
    if (!seen.insert(p.path).second) return false;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::optional<Xapian::docid> old;
    if (auto it = by_path.find(prints[i].path); it != by_path.end()) {
      it->second.claimed = true;
      old = it->second.entry->id;
      if (it->second.entry->print.print == prints[i].print) {
        plan.keep(i, *old);
        continue;
      }
    }
    plan.pending.push_back({&files[i], fingerprint_of(files[i]), old});
  }
  for (const auto& [path, slot] : by_path)
    if (!slot.claimed) plan.to_delete.push_back(slot.entry->id);
  return true;
}

// The changes from every stored document compared with the records.
void plan_from_present(Present& present, const std::vector<types::ParsedFile>& files, Plan& plan) {
  for (std::size_t i = 0; i < files.size(); ++i) {
    const types::ParsedFile& file = files[i];
    std::string fingerprint = fingerprint_of(file);
    std::optional<Xapian::docid> old;
    if (auto it = present.by_path.find(file.path); it != present.by_path.end() && !it->second.claimed) {
      it->second.claimed = true;
      old = it->second.id;
      if (it->second.fingerprint == fingerprint) {
        plan.keep(i, *old);
        continue;
      }
    }
    plan.pending.push_back({&file, std::move(fingerprint), old});
  }
  for (const auto& [path, doc] : present.by_path)
    if (!doc.claimed) plan.to_delete.push_back(doc.id);
  plan.to_delete.insert(plan.to_delete.end(), present.stray.begin(), present.stray.end());
}

// A build from nothing of many records, written on several threads.
Result<BuildReport> build_from_nothing(Writer& w, bool from_known, const std::vector<types::ParsedFile>& files,
                                       const std::vector<RecordPrint>& prints, const std::string& state,
                                       const fs::ConfinedRoot& within, const ProseRangesFn& prose_ranges,
                                       const BuildOptions& options, const Plan& plan) {
  Xapian::WritableDatabase& db = *w.db;
  Xapian::docid first_id = 1;
  Metadata metadata;
  try {
    first_id = db.get_lastdocid() + 1;
    metadata = {{kSchemaKey, db.get_metadata(kSchemaKey)}, {kFormatKey, kFormatText}, {kStateKey, state}};
  } catch (const Xapian::Error& e) {
    return fail(abandon(w, from_known, library_error(e, "creating index writer")));
  }
  auto built = build_in_parts(w.handle.dir, first_id, plan.pending, within, w.handle.fields, prose_ranges, metadata,
                              options, plan.done, plan.total);
  // The empty index this writer holds is either replaced now or stays.
  try {
    for (Xapian::WritableDatabase& shard : w.shards) shard.cancel_transaction();
    db.close();
  } catch (...) {}
  if (built) {
    (void)fs::remove_tree(scratch_dir(w.handle.dir));
    if (plan.pending.size() == files.size()) write_known_from_nothing(w.handle.dir, prints, first_id, state);
  }
  return built;
}

// Documents are made on every core a batch at a time (reading, prose
// and tokens are most of the work), then written in record order, so the
// first failure is the one a record-by-record build would meet.
template <class Make>
std::optional<Error> write_pending(Xapian::WritableDatabase& db, const std::vector<types::ParsedFile>& files,
                                   const Make& make, Plan& plan) {
  constexpr std::size_t kBatch = 512;
  const unsigned threads = usable_cores();
  const std::vector<Pending>& pending = plan.pending;
  std::vector<Made> made;
  for (std::size_t begin = 0; begin < pending.size(); begin += kBatch) {
    const std::size_t n = std::min(kBatch, pending.size() - begin);
    made.assign(n, Made{});
    parallel_for(n, n < 8 ? 1u : threads, [&](std::size_t i) { made[i] = make(pending[begin + i]); });
    for (std::size_t i = 0; i < n; ++i) {
      if (plan.options.progress) plan.options.progress(plan.done, plan.total);
      ++plan.done;
      if (made[i].error) return std::move(*made[i].error);
      const Pending& p = pending[begin + i];
      try {
        const std::size_t at = static_cast<std::size_t>(p.file - files.data());
        if (p.old) {
          db.replace_document(*p.old, *made[i].doc);
          plan.ids[at] = *p.old;
          ++plan.report.replaced;
        } else {
          plan.ids[at] = db.add_document(*made[i].doc);
          ++plan.report.added;
        }
      } catch (const Xapian::Error& e) {
        return library_error(e, fmt::format("indexing {}", p.file->path));
      } catch (const std::exception& e) {
        return std_error(e, fmt::format("indexing {}", p.file->path));
      }
    }
  }
  return std::nullopt;
}

// The deletions, the state and the commit, shard by shard; then the
// record list of what was committed.
Status commit_build(Writer& w, bool from_known, const std::string& state, const std::vector<RecordPrint>& prints,
                    Plan& plan) {
  Xapian::WritableDatabase& db = *w.db;
  try {
    for (Xapian::docid id : plan.to_delete) {
      db.delete_document(id);
      ++plan.report.deleted;
    }
    // The state goes in with the documents it describes: a build that
    // stops before the commit leaves the old state with the old documents.
    // Read from the first shard alone, like every reader's metadata.
    w.shards.front().set_metadata(kFormatKey, kFormatText);
    w.shards.front().set_metadata(kStateKey, state);
  } catch (const Xapian::Error& e) {
    return fail(abandon(w, from_known, library_error(e, "committing search index")));
  }
  try {
    // The first shard, which records the state, commits last: a build
    // that stops between two commits leaves the old state, so the next
    // one finds the index out of date and compares every document.
    for (std::size_t i = w.shards.size(); i-- > 0;) w.shards[i].commit_transaction();
  } catch (const Xapian::Error& e) {
    return fail(abandon(w, from_known, library_error(e, "committing search index")));
  }
  Known now;
  try {
    for (const Xapian::WritableDatabase& shard : w.shards) now.revisions.push_back(shard.get_revision());
  } catch (const Xapian::Error&) {
    now.revisions.clear();
  }
  try {
    db.close();
  } catch (const Xapian::Error& e) {
    return fail(library_error(e, "committing search index"));
  }
  if (!now.revisions.empty()) {
    now.state = state;
    now.entries.resize(prints.size());
    for (std::size_t i = 0; i < prints.size(); ++i) now.entries[i] = {prints[i], plan.ids[i]};
    write_known(w.handle.dir, now);
  }
  return {};
}

Result<BuildReport> build_in(const std::string& vault_root, Writer& w, const std::vector<types::ParsedFile>& files,
                             const ProseRangesFn& prose_ranges, const BuildOptions& options) {
  Xapian::WritableDatabase& db = *w.db;
  const FieldHandles fields = w.handle.fields;
  BuildReport report;
  // Set while the changes come from the last build's record list.
  bool from_known = false;

  const std::vector<RecordPrint> prints = prints_of(files);
  const std::string state = state_text(prints);
  Plan plan{options, report, files.size(), 0, std::vector<Xapian::docid>(files.size(), 0), {}, {}};
  Present present;
  std::optional<Known> known;
  try {
    for (Xapian::WritableDatabase& shard : w.shards) shard.begin_transaction(true);
    const bool fresh_format = db.get_metadata(kFormatKey) == kFormatText;
    if (fresh_format) known = read_known(w.handle.dir, w.shards, db.get_metadata(kStateKey));
    if (!known) present = present_documents(db, fields, fresh_format);
  } catch (const Xapian::Error& e) {
    return fail(abandon(w, from_known, library_error(e, "creating index writer")));
  }

  const fs::ConfinedRoot within{std::string(vault_root)};
  if (known) {
    if (plan_from_known(*known, files, prints, plan)) {
      from_known = true;
    } else {
      known.reset();
      try {
        present = present_documents(db, fields, true);
      } catch (const Xapian::Error& e) {
        return fail(abandon(w, from_known, library_error(e, "creating index writer")));
      }
    }
  }
  if (!known) plan_from_present(present, files, plan);

  // A build from nothing of many records writes on several threads.
  const bool from_nothing = known ? known->entries.empty() : present.by_path.empty() && present.stray.empty();
  if (from_nothing && in_parts(options, plan.pending.size()))
    return build_from_nothing(w, from_known, files, prints, state, within, prose_ranges, options, plan);

  const auto make = [&](const Pending& p) { return make_document(within, fields, prose_ranges, options, p); };
  if (auto failed = write_pending(db, files, make, plan)) return fail(abandon(w, from_known, std::move(*failed)));
  if (options.progress) options.progress(plan.total, plan.total);

  if (Status committed = commit_build(w, from_known, state, prints, plan); !committed)
    return fail(std::move(committed.error()));
  return report;
}

}  // namespace

Result<BuildReport> update(std::string_view vault_root, const std::vector<types::ParsedFile>& files,
                           const ProseRangesFn& prose_ranges, const BuildOptions& options) {
  const std::string root(vault_root);
  const std::string dir = index_dir(vault_root);
  if (Status made = types::create_state_dirs(root, types::state_dir(root)); !made)
    return fail(std::move(made.error()).context(fmt::format("creating search index directory {}", dir)));
  std::optional<Error> damage;
  // What cannot be opened or read is only a cache: it is removed and built
  // anew from the records.
  auto start_over = [&](Error why) -> Result<Writer> {
    damage = std::move(why);
    if (Status removed = fs::remove_tree(dir); !removed)
      return fail(std::move(removed.error()).context(fmt::format("removing search index directory {}", dir)));
    OpenFailure ignored = OpenFailure::None;
    return open_writer(dir, ignored);
  };

  OpenFailure why = OpenFailure::None;
  auto writer = open_writer(dir, why);
  // Something other than a directory where the index belongs is damage too.
  struct stat st {};
  const bool not_a_dir = ::lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  if (!writer && options.replace_damaged && (why == OpenFailure::Damaged || (why == OpenFailure::Other && not_a_dir))) {
    writer = start_over(std::move(writer.error()));
  }
  if (!writer) return fail(std::move(writer.error()));
  auto report = build_in(root, *writer, files, prose_ranges, options);
  // Damage found only while reading the stored documents.
  if (!report && options.replace_damaged && !damage && report.error().message() == "creating index writer" &&
      report.error().chain().back().find("DatabaseCorruptError") != std::string::npos) {
    writer = start_over(std::move(report.error()));
    if (!writer) return fail(std::move(writer.error()));
    report = build_in(root, *writer, files, prose_ranges, options);
  }
  if (!report) return report;
  report->recreated = damage.has_value();
  if (damage) report->damage = damage->report();
  return report;
}

Result<SearchIndex> rebuild(std::string_view vault_root, const std::vector<types::ParsedFile>& files,
                            const ProseRangesFn& prose_ranges) {
  const std::string root(vault_root);
  if (Status made = types::create_state_dirs(root, types::state_dir(root)); !made)
    return fail(std::move(made.error()).context(fmt::format("creating search index directory {}", index_dir(root))));
  OpenFailure why = OpenFailure::None;
  auto writer = open_writer(index_dir(vault_root), why);
  if (!writer) return fail(std::move(writer.error()));
  SearchIndex handle = writer->handle;
  auto built = build_in(root, *writer, files, prose_ranges, BuildOptions{});
  if (!built) return fail(std::move(built.error()));
  return handle;
}

}  // namespace skav::search_index
