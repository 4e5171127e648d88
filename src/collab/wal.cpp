/*
 * Keeps an append-only log per page in one directory, with a base document and a sequence file
 * beside it, and reads them back for recovery. Appends go through a writer cached per page;
 * whatever removes, replaces or moves a log first resets that writer, so the next append opens the
 * path afresh. Replay turns records back into batches and a sequence, and reports trouble as
 * warnings. A restart swaps log and base by way of ".next" files, and settle_restarts completes or
 * undoes a swap that was cut short, so it belongs before the replay. Locks are taken map first,
 * then page.
 */
#include "collab/wal.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fs/fs.hpp"
#include "base/text/utf8.hpp"
#include "base/wal/wal.hpp"
#include "types/state_dir.hpp"

namespace skav::collab {

namespace {

// Scans left to right and does not look again at text it has put in. `from` must not be empty, or
// the search would hit the same place forever.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    std::size_t hit = s.find(from, at);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(at, hit - at)).append(to);
    at = hit + from.size();
  }
  out.append(s.substr(at));
  return out;
}

bool only_white_space(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

}  // namespace

std::string crdt_dir(const std::string& vault_root) { return fs::join_path(types::state_dir(vault_root), "crdt"); }

std::string wal_file_name(std::string_view page) {
  // The percent sign is escaped first, so that the one brought in for a slash is not escaped
  // again: "a/b%2F" becomes "a/b%252F", then "a%2Fb%252F.wal". Two different pages thus get
  // different names.
  return replace_all(replace_all(page, "%", "%25"), "/", "%2F") + ".wal";
}

std::string wal_path(const std::string& dir, std::string_view page) { return fs::join_path(dir, wal_file_name(page)); }

std::optional<std::string> page_of_wal_file(std::string_view name) {
  std::size_t dot = name.rfind('.');
  // Only the last suffix counts, so "x.wal.next" from an unfinished restart is no log, and neither
  // is a bare ".wal".
  if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "wal") return std::nullopt;
  std::string_view stem = name.substr(0, dot);
  if (!fs::is_utf8_path(stem)) return std::nullopt;
  // Undone in the reverse order of wal_file_name: "a%2Fb%252F" gives "a/b%252F", then "a/b%2F".
  // With "%25" first it would wrongly end as "a/b/".
  return replace_all(replace_all(stem, "%2F", "/"), "%25", "%");
}

// Shares the log's escaped stem, by which settle_restarts pairs a base with its log.
std::string base_path(const std::string& dir, std::string_view page) {
  std::string name = wal_file_name(page);
  name.resize(name.size() - 4);  // ".wal"
  return fs::join_path(dir, name + ".base");
}

std::string sequence_path(const std::string& dir, std::string_view page) {
  std::string name = wal_file_name(page);
  name.resize(name.size() - 4);
  return fs::join_path(dir, name + ".seq");
}

// Keeps maxima, so records may be absorbed in any order or twice with the same result. A batch
// without a client id, or with a server one, still raises the version but leaves no client entry.
void Sequence::absorb(std::uint64_t batch_version, std::string_view client_id) {
  version = std::max(version, batch_version);
  if (client_id.empty() || client_id.starts_with(kServerIdPrefix)) return;
  auto it = clients.find(client_id);
  if (it == clients.end()) clients.emplace(std::string(client_id), batch_version);
  else it->second = std::max(it->second, batch_version);
}

void Sequence::absorb(const Sequence& other) {
  version = std::max(version, other.version);
  for (const auto& [id, v] : other.clients) absorb(v, id);
}

namespace {

// One log record: the batch, the version it made and its sender.
struct LoggedBatch {
  std::uint64_t version = 0;
  std::string client_id;
  std::vector<OpEntry> ops;
};
// These strings are the keys inside the log file, so logs already on disk depend on them.
constexpr auto json_shape(json::Of<LoggedBatch>) {
  return json::record<LoggedBatch>("LoggedBatch", json::field("version", &LoggedBatch::version),
                                   json::field("client_id", &LoggedBatch::client_id),
                                   json::field("ops", &LoggedBatch::ops));
}

// A batch nobody sequenced keeps the bare array form.
Result<std::string> logged_line(const std::vector<OpEntry>& batch, std::uint64_t version, std::string_view client_id) {
  Result<std::string> text = [&]() -> Result<std::string> {
    if (version == 0 && client_id.empty()) return write_batch(batch);
    auto logged = json::to_compact(LoggedBatch{version, std::string(client_id), batch});
    if (!logged) return fail(logged.error().to_error());
    return std::move(*logged);
  }();
  if (!text) return fail(std::move(text.error()));
  text->push_back('\n');
  return std::move(*text);
}

// The first character that is not blank picks the form: "{" starts a sequenced record, anything
// else is read as the bare array. The latter gets version 0 and no client id, which changes
// nothing when a sequence absorbs it.
Result<LoggedBatch> read_logged(std::string_view payload) {
  std::size_t first = payload.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && payload[first] == '{') {
    auto r = json::from_text<LoggedBatch>(payload);
    if (!r) return fail(r.error().to_error());
    return std::move(*r);
  }
  auto ops = read_batch(payload);
  if (!ops) return fail(std::move(ops.error()));
  return LoggedBatch{0, {}, std::move(*ops)};
}

}  // namespace

namespace {

constexpr std::string_view kNextSuffix = ".next";

// Uses lstat, so a dangling symbolic link counts as there.
bool exists(const std::string& path) {
  struct ::stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Status unlink_if_there(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail(Error::from_errno(errno).context(fmt::format("failed to remove {}", path)));
  }
  return {};
}

// Replaces an existing target in one step, but works only within one file system. The new name is
// durable only once the caller has synced the directory.
Status rename_into_place(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return fail(Error::from_errno(errno).context(fmt::format("failed to rename {} to {}", from, to)));
  }
  return {};
}

}  // namespace

struct WalStore::Page {
  // Held for a whole append, so two batches of a page cannot interleave. The writer is absent
  // before the first append, after a failed one, and after the log was removed or replaced.
  std::mutex mu;
  std::optional<wal::LogWriter> writer;
};

WalStore::WalStore(std::string dir) : dir_(std::move(dir)) {}
WalStore::~WalStore() = default;

// The map lock is released on return, so a slow append to one page does not hold up others. The
// shared pointer keeps the entry alive meanwhile.
std::shared_ptr<WalStore::Page> WalStore::page_entry(std::string_view page) {
  std::lock_guard lock(mu_);
  auto it = pages_.find(page);
  if (it == pages_.end()) it = pages_.emplace(std::string(page), std::make_shared<Page>()).first;
  return it->second;
}

Status WalStore::append_batch(std::string_view page, const std::vector<OpEntry>& batch, std::uint64_t version,
                              std::string_view client_id) {
  if (batch.empty()) return {};
  // Encoded before any lock or file is touched, so a batch that cannot be written as JSON leaves
  // the log as it was.
  auto line = logged_line(batch, version, client_id);
  if (!line) return fail(line.error());
  auto entry = page_entry(page);
  std::lock_guard lock(entry->mu);
  if (!entry->writer) {
    // Directories this append creates are made durable, as the file in
    // them will be: each one's entry is synced in its parent.
    std::vector<std::string> created;
    // The missing directories must be noted before create_dirs makes them. With only "/v" present
    // and "/v/a/b" wanted, the list is "/v/a/b", "/v/a", and the syncs go to "/v/a" and "/v".
    for (std::string d = dir_; !d.empty() && d != "/" && d != "." && !fs::is_dir(d); d = fs::parent_dir(d)) {
      created.push_back(d);
    }
    if (auto st = fs::create_dirs(dir_); !st) return st;
    for (const auto& d : created) {
      if (auto st = wal::sync_dir(fs::parent_dir(d)); !st) return st;
    }
    auto w = wal::LogWriter::open(wal_path(dir_, page));
    if (!w) return fail(w.error());
    entry->writer.emplace(std::move(*w));
  }
  auto st = entry->writer->append(*line);
  // After a failure the writer is opened afresh, so the next append looks
  // at the file as it really is.
  if (!st) entry->writer.reset();
  return st;
}

std::vector<std::string> WalStore::list_pending() const {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir_.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    auto page = page_of_wal_file(e->d_name);
    if (!page) continue;
    struct ::stat st {};
    // An empty file holds no batch to replay, and an entry that cannot be examined is passed over
    // like one that is not a regular file.
    if (::stat(fs::join_path(dir_, e->d_name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
      continue;
    }
    out.push_back(std::move(*page));
  }
  ::closedir(d);
  return out;
}

WalReplay WalStore::replay(std::string_view page) const {
  WalReplay out;
  std::uint64_t number = 0;
  auto rb = wal::read_log(wal_path(dir_, page), [&](std::string_view payload) {
    // Counted before anything is skipped, so the number in a warning is the record's place in the
    // log rather than among the batches kept.
    ++number;
    if (!text::is_valid_utf8(payload) || only_white_space(payload)) return;
    auto batch = read_logged(payload);
    if (!batch) {
      out.warnings.push_back(
          fmt::format("warning: WAL replay for {}: skipping line {}: {}", page, number, batch.error().message()));
      return;
    }
    out.sequence.absorb(batch->version, batch->client_id);
    out.batches.push_back(std::move(batch->ops));
  });
  // A failed read is a warning too, and batches handed over before it stay in the result.
  if (!rb) {
    out.warnings.push_back(fmt::format("warning: WAL replay for {}: {}", page, rb.error().chain().back()));
  } else if (rb->dropped_bytes > 0) {
    out.warnings.push_back(fmt::format("warning: WAL replay for {}: dropped {} bytes of a {} end after line {}", page,
                                       rb->dropped_bytes, rb->tail == wal::Tail::Torn ? "torn" : "corrupt", number));
  }
  return out;
}

Sequence WalStore::sequence(std::string_view page) const {
  Sequence seq;
  if (auto text = fs::read_file_if_exists(sequence_path(dir_, page)); text && *text) {
    // A sequence that does not read counts from the log alone.
    if (auto kept = json::from_text<Sequence>(**text)) seq = std::move(*kept);
  }
  // The larger value wins. If the kept file says version 12 and the log holds 13 and 14, the
  // result is 14; once the log is discarded, the kept file alone carries the count.
  seq.absorb(replay(page).sequence);
  return seq;
}

// Overwrites what was kept rather than merging with it, so pass a sequence that already includes
// the earlier one, as sequence() returns.
Status WalStore::keep_sequence(std::string_view page, const Sequence& seq) {
  auto text = json::to_compact(seq);
  if (!text) return fail(text.error().to_error());
  if (auto st = fs::create_dirs(dir_); !st) return st;
  return fs::write_file_atomic(sequence_path(dir_, page), *text);
}

std::uint64_t WalStore::size(std::string_view page) const {
  struct ::stat st {};
  // A missing log and an empty one both give 0.
  if (::stat(wal_path(dir_, page).c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

Status WalStore::remove(std::string_view page) {
  // Under the map lock, so that no append opens the file between the
  // close and the unlink and goes on writing to a removed file.
  std::lock_guard lock(mu_);
  auto it = pages_.find(page);
  std::unique_lock<std::mutex> page_lock;
  if (it != pages_.end()) {
    // Held until the unlink is done, since the lock object outlives this block. An append that
    // fetched its entry earlier waits here and then opens a new file.
    page_lock = std::unique_lock(it->second->mu);
    it->second->writer.reset();
  }
  const std::string path = wal_path(dir_, page);
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (::unlink(path.c_str()) != 0) {
    return fail(Error::from_errno(errno).context(fmt::format("failed to remove {}", path)));
  }
  // A log that came back after a crash would be replayed a second time.
  return wal::sync_dir(dir_);
}

Status WalStore::discard(std::string_view page) {
  // The log goes first, and its removal is synced before the base is touched. A crash in between
  // leaves a base without a log, not batches whose starting document is gone. The sequence file
  // stays.
  if (auto st = remove(page); !st) return st;
  const std::string base = base_path(dir_, page);
  if (!exists(base)) return {};
  if (auto st = unlink_if_there(base); !st) return st;
  return wal::sync_dir(dir_);
}

Status WalStore::restart(std::string_view page, std::string_view base_blob, const std::vector<OpEntry>& batch,
                         std::uint64_t version, std::string_view client_id) {
  const std::string log = wal_path(dir_, page), base = base_path(dir_, page);
  const std::string log_next = log + std::string(kNextSuffix), base_next = base + std::string(kNextSuffix);
  if (auto st = fs::create_dirs(dir_); !st) return st;
  // A leftover from an earlier attempt must not put its records ahead of the new batch.
  if (auto st = unlink_if_there(log_next); !st) return st;
  {
    auto w = wal::LogWriter::open(log_next);
    if (!w) return fail(w.error());
    // With an empty batch the new log has no records, and the base alone is the page's state.
    if (!batch.empty()) {
      auto line = logged_line(batch, version, client_id);
      if (!line) return fail(line.error());
      if (auto st = w->append(*line); !st) return st;
    }
  }
  // Written only when the new log is complete. Were it there first, a crash would leave a
  // base.next without a log.next, and settle_restarts would put the new base beside the old log.
  if (auto st = fs::write_file_atomic(base_next, base_blob); !st) return st;
  // The log goes first: settle_restarts reads a base.next without its
  // log.next as "the log is in place".
  {
    std::lock_guard lock(mu_);
    auto it = pages_.find(page);
    std::unique_lock<std::mutex> page_lock;
    if (it != pages_.end()) {
      page_lock = std::unique_lock(it->second->mu);
      // The old writer belongs to the file about to be replaced; batches appended through it would
      // be missing from the new log.
      it->second->writer.reset();
    }
    if (auto st = rename_into_place(log_next, log); !st) return st;
    // Synced before the base is renamed, so that a crash cannot leave the new base in place with
    // the old log.
    if (auto st = wal::sync_dir(dir_); !st) return st;
  }
  if (auto st = rename_into_place(base_next, base); !st) return st;
  return wal::sync_dir(dir_);
}

Status WalStore::keep_aside(std::string_view page, const std::string& dir) {
  if (auto st = fs::create_dirs(dir); !st) return st;
  std::lock_guard lock(mu_);
  if (auto it = pages_.find(page); it != pages_.end()) {
    std::lock_guard page_lock(it->second->mu);
    it->second->writer.reset();
  }
  for (const std::string& from : {wal_path(dir_, page), base_path(dir_, page)}) {
    // Either file may be missing, which is no error. The sequence file is not moved, so the page's
    // count goes on from it.
    if (!exists(from)) continue;
    const std::string to = fs::join_path(dir, from.substr(from.rfind('/') + 1));
    if (auto st = rename_into_place(from, to); !st) return st;
  }
  return wal::sync_dir(dir_);
}

// Takes no lock and would delete the log.next of a restart under way, so it must run while none
// is. Failures of single steps are ignored.
void WalStore::settle_restarts() {
  DIR* d = ::opendir(dir_.c_str());
  if (!d) return;
  std::vector<std::string> bases;
  std::vector<std::string> logs;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.ends_with(".base.next")) bases.emplace_back(name.substr(0, name.size() - kNextSuffix.size()));
    if (name.ends_with(".wal.next")) logs.emplace_back(name.substr(0, name.size() - kNextSuffix.size()));
  }
  ::closedir(d);
  auto stem = [](std::string_view n) { return std::string(n.substr(0, n.rfind('.'))); };
  // A log.next still present was not renamed, so the old log is the one in use and this copy goes,
  // whether or not a base.next was written.
  for (const std::string& log : logs) (void)unlink_if_there(fs::join_path(dir_, log + std::string(kNextSuffix)));
  for (const std::string& base : bases) {
    const std::string next = fs::join_path(dir_, base + std::string(kNextSuffix));
    // Pairs by the name without its last suffix: "a%2Fb.base" and "a%2Fb.wal" both give "a%2Fb".
    const bool log_was_pending = std::find_if(logs.begin(), logs.end(), [&](const std::string& l) {
                                   return stem(l) == stem(base);
                                 }) != logs.end();
    // Both pending means the swap had not begun, so the old pair stays and the new base is
    // dropped. A base.next alone means the new log is already in place, so the rename that was
    // left is done now.
    if (log_was_pending) {
      (void)unlink_if_there(next);
    } else {
      (void)rename_into_place(next, fs::join_path(dir_, base));
    }
  }
  if (!bases.empty() || !logs.empty()) (void)wal::sync_dir(dir_);
}

}  // namespace skav::collab
