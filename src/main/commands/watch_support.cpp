/*
 * Turns vault states and file changes into the events that `watch` prints, and runs the slower
 * work they cause away from the watch loop. A loaded vault is reduced to sets of strings, and two
 * such reductions are compared by set difference to give events. Watcher messages gather
 * separately in a PendingSet, which names touched pages or asks for a full comparison. Shell
 * commands and snapshots are jobs sent through channels to detached threads, which share ownership
 * of their state so that the owning object may go first.
 */
#include "main/commands/watch_support.hpp"

#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/json/writer.hpp"
#include "base/output.hpp"
#include "base/proc/proc.hpp"
#include "base/text/utf8.hpp"
#include "base/time/time.hpp"
#include "vault/change.hpp"
#include "vault/diff.hpp"
#include "vault/reindex.hpp"

namespace skav::main {

namespace {

// The result is a view into `path`, so it must not outlive it. A path ending in a slash gives an
// empty name.
std::string_view file_name(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

json::Value event_object(std::string_view kind, const std::string& timestamp) {
  json::Value::Object o;
  o.emplace("event", json::Value(kind));
  o.emplace("timestamp", json::Value(timestamp));
  return json::Value(std::move(o));
}

json::Value page_event(std::string_view kind, const std::string& page, const std::string& timestamp) {
  json::Value v = event_object(kind, timestamp);
  v["page"] = json::Value(page);
  return v;
}

// A (from, to) pair as one key; page names hold no NUL.
std::string pair_key(std::string_view from, std::string_view to) {
  std::string k(from);
  k.push_back('\0');
  k.append(to);
  return k;
}

// Undoes pair_key by splitting at the first NUL: "A\0B" gives from "A" and to "B". The key must
// hold a NUL.
json::Value pair_event(std::string_view kind, std::string_view key, const std::string& timestamp) {
  std::size_t nul = key.find('\0');
  json::Value v = event_object(kind, timestamp);
  v["from"] = json::Value(key.substr(0, nul));
  v["to"] = json::Value(key.substr(nul + 1));
  return v;
}

}  // namespace

// Sets merge repeats: two links from A to B are one key, so deleting just one of them produces no
// event. Pages and orphans are moved out of the local diff side, while pairs are built as new
// keys.
StateSets state_sets(const LoadedVault& v) {
  history::core::DiffSide side = vault::diff_side(v.files, v.graph);
  StateSets s;
  for (std::string& page : side.pages) s.pages.insert(std::move(page));
  for (const auto& l : side.links) s.links.insert(pair_key(l.source, l.target));
  for (std::string& o : side.orphans) s.orphans.insert(std::move(o));
  for (const auto& d : side.dead_links) s.dead_links.insert(pair_key(d.source, d.target));
  return s;
}

namespace {

// The members of `a` missing from `b`, sorted.
std::vector<std::string> missing_from(const std::unordered_set<std::string>& a,
                                      const std::unordered_set<std::string>& b) {
  std::vector<std::string> out;
  for (const std::string& x : a)
    if (!b.count(x)) out.push_back(x);
  // An unordered_set has no stable order, so sorting is what makes the event order repeatable. NUL
  // sorts below every other byte, which keeps pairs with the same `from` together.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::string utc_timestamp_at(std::int64_t unix_seconds) {
  // Times before the epoch become the epoch, so the remainder below is never negative. For 90061,
  // the day is 1 and 3661 seconds remain, giving 1970-01-02T01:01:01Z.
  const std::int64_t s = std::max<std::int64_t>(unix_seconds, 0);
  const time::CivilDate d = time::civil_from_days(s / 86400);
  const std::int64_t in_day = s % 86400;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", d.year, d.month, d.day, in_day / 3600,
                     (in_day % 3600) / 60, in_day % 60);
}

std::string utc_timestamp_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return utc_timestamp_at(ts.tv_sec);
}

// The match is case-sensitive and needs a name before the dot: "a/b.md" passes, while "b.MD",
// "b.md.bak" and ".md" do not.
bool is_markdown_path(std::string_view path) {
  std::string_view name = file_name(path);
  if (name == "..") return false;
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "md";
}

// The root is cut off only at a component boundary, so root "/v" is not taken from "/vault/a.md".
// Cutting it matters when the vault itself lies below a folder called .skav: only components
// inside the vault should count. A path outside the root is checked whole.
bool under_state_dir(std::string_view path, std::string_view root) {
  std::string_view rel = path;
  if (!root.empty() && path.size() > root.size() && path.substr(0, root.size()) == root &&
      (root.back() == '/' || path[root.size()] == '/'))
    rel = path.substr(root.size());
  while (!rel.empty()) {
    std::size_t slash = rel.find('/');
    std::string_view part = rel.substr(0, slash);
    if (part == ".skav") return true;
    if (slash == std::string_view::npos) break;
    rel.remove_prefix(slash + 1);
  }
  return false;
}

void collect_watch_paths(const watch::Message& message, const std::string& root, PendingSet& pending) {
  if (!message) {
    // An error does not say which files it missed, so the batch must find changes by comparing
    // records.
    pending.full_reload = true;
    return;
  }
  const watch::Change& c = *message;
  if (c.kind == watch::ChangeKind::Overflow) {
    pending.full_reload = true;
    return;
  }
  // A folder that left or changed its name takes its pages along unnamed.
  if (c.is_dir && (c.kind == watch::ChangeKind::Removed || c.kind == watch::ChangeKind::Renamed))
    pending.full_reload = true;
  // A folder's event can set full_reload and still add the paths it names.
  for (const std::string& p : c.paths)
    if (is_markdown_path(p) && !under_state_dir(p, root)) pending.add(p);
}

// Only the last extension goes: "d/a.b.md" gives "a.b", and ".md" stays whole. A name that is not
// valid UTF-8 gives nothing, since it could not be written as JSON text; callers skip it.
std::optional<std::string> file_stem(std::string_view path) {
  std::string_view name = file_name(path);
  std::size_t dot = name.rfind('.');
  if (name != ".." && dot != std::string_view::npos && dot != 0) name = name.substr(0, dot);
  if (!text::is_valid_utf8(name)) return std::nullopt;
  return std::string(name);
}

// `a` is the older state and `b` the newer; swapping them would turn every addition into a
// removal. A page that changes its name shows up as one page_added and one page_removed.
std::vector<json::Value> state_events(const StateSets& a, const StateSets& b, const std::string& timestamp) {
  std::vector<json::Value> out;
  for (const auto& p : missing_from(b.pages, a.pages)) out.push_back(page_event("page_added", p, timestamp));
  for (const auto& p : missing_from(a.pages, b.pages)) out.push_back(page_event("page_removed", p, timestamp));
  for (const auto& k : missing_from(b.links, a.links)) out.push_back(pair_event("link_added", k, timestamp));
  for (const auto& k : missing_from(a.links, b.links)) out.push_back(pair_event("link_removed", k, timestamp));
  for (const auto& p : missing_from(b.orphans, a.orphans)) out.push_back(page_event("orphan_gained", p, timestamp));
  for (const auto& p : missing_from(a.orphans, b.orphans)) out.push_back(page_event("orphan_resolved", p, timestamp));
  for (const auto& k : missing_from(b.dead_links, a.dead_links))
    out.push_back(pair_event("dead_link_added", k, timestamp));
  for (const auto& k : missing_from(a.dead_links, b.dead_links))
    out.push_back(pair_event("dead_link_resolved", k, timestamp));
  return out;
}

json::Value ready_event(const LoadedVault& vault, const std::string& timestamp) {
  std::uint64_t links = 0;
  // Counts link entries per record, repeats included, unlike the merged pairs in StateSets.
  for (const auto& f : vault.files) links += f.links.size();
  json::Value v = event_object("index_ready", timestamp);
  v["pages"] = json::Value(vault.files.size());
  v["links"] = json::Value(links);
  v["orphans"] = json::Value(vault.graph.orphans().size());
  v["dead_links"] = json::Value(vault.graph.dead_link_count());
  return v;
}

namespace {

// Records of the same text: the Merkle root when both have one (the stored
// modification time is coarser than the file system's, and a touch changes
// nothing), else the parsed parts.
bool same_content(const types::ParsedFile& a, const types::ParsedFile& b) {
  if (a.file_merkle && b.file_merkle) return a.file_merkle->root_hash == b.file_merkle->root_hash;
  return a.page_name == b.page_name && a.links == b.links && a.tvl_blocks == b.tvl_blocks &&
         a.diagnostics == b.diagnostics;
}

}  // namespace

std::vector<std::string> changed_record_paths(const LoadedVault& before, const LoadedVault& after) {
  // Keys and pointers refer into `before.files`, which must stay unchanged while the map is in
  // use.
  std::unordered_map<std::string_view, const types::ParsedFile*> old;
  for (const auto& f : before.files) old.emplace(f.path, &f);
  std::vector<std::string> out;
  for (const auto& f : after.files) {
    auto it = old.find(f.path);
    if (it != old.end()) {
      const bool same = same_content(*it->second, f);
      // Erased whether or not the content is the same, so that what remains in `old` afterwards is
      // exactly the paths that `after` lacks.
      old.erase(it);
      if (same) continue;
    }
    if (is_markdown_path(f.path)) out.push_back(f.path);
  }
  // Walks the records rather than the map, to list removed paths in a stable order after the new
  // and changed ones.
  for (const auto& f : before.files)
    if (old.count(f.path) && is_markdown_path(f.path)) out.push_back(f.path);
  return out;
}

// The line has no newline; callers that print it add their own.
std::string event_line(const json::Value& event) {
  json::Writer w(json::Layout::Compact);
  json::write_value(w, event);
  return w.take();
}

// ---------------------------------------------------------------------------
// --exec

namespace {

// Blocks its pool thread until the command ends, so a slow command holds up one thread but not the
// watch loop. Failures are only reported on standard error.
void run_exec(const std::string& command, const ExecPool::Job& job) {
  proc::Command c("sh");
  c.arg("-c").arg(command).stdin_mode(proc::Stdio::Pipe);
  auto child = c.spawn();
  if (!child) {
    write_stderr(fmt::format("[skav watch] --exec spawn failed: {}\n", child.error().reason()));
    return;
  }
  std::string input = job.line;
  input.push_back('\n');
  (void)proc::write_pipe(child->stdin_pipe().get(), input);
  // Closing the pipe gives the command its end of input. Without this, one that reads standard
  // input to the end would never exit, and the wait below would hang.
  child->stdin_pipe().reset();
  const proc::ExitStatus st = child->wait();
  if (st.code && *st.code != 0)
    write_stderr(fmt::format("[skav watch] --exec exited {} for event {}\n", *st.code, job.event_name));
}

}  // namespace

ExecPool::ExecPool(std::string command, unsigned threads) : shared_(std::make_shared<Shared>()) {
  shared_->command = std::move(command);
  // At least one thread starts even when asked for zero, or queued jobs would never run. Each
  // thread holds its own reference to the shared state.
  for (unsigned i = 0; i < std::max(threads, 1u); ++i) {
    std::thread([shared = shared_] {
      Job job;
      while (shared->jobs.receive(job) == watch::Channel<Job>::Wait::Got) run_exec(shared->command, job);
    }).detach();
  }
}

// Closes the queue without joining, so destruction does not wait for a command still running.
ExecPool::~ExecPool() { shared_->jobs.close(); }

void ExecPool::submit(std::string line, std::string event_name) {
  // Copied first, because the job below takes `event_name` by move and the warning still needs it.
  std::string name = event_name;
  if (!shared_->jobs.send(Job{std::move(line), std::move(event_name)}))
    write_stderr(fmt::format("[skav watch] warning: --exec queue is full ({} commands waiting); not run for event {}\n",
                             kQueueLimit, name));
}

// ---------------------------------------------------------------------------
// Snapshots

struct SnapshotWorker::Shared {
  watch::Channel<Job> jobs;
  // Set before the thread starts and only read afterwards, so it needs no lock.
  bool verbose = false;
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by `mu`; true once the worker has left its loop.
  bool done = false;
};

namespace {

// Through the vault's change service, as every writer's state is
// recorded: the search index, the snapshot and the historical index of the
// vault as it is now, serialised with `index`, `serve` and the next batch.
void record_state(const SnapshotWorker::Job& job, bool verbose) {
  // An error costs only this snapshot: it is reported and the worker goes on to the next job.
  auto report = vault::apply_change({.root = job.root, .scan = job.scan, .commit = false});
  if (!report) {
    write_stderr(fmt::format("[skav watch] warning: snapshot skipped: {}\n", report.error().one_line()));
    return;
  }
  if (!verbose) return;
  for (const vault::ChangeFailure& f : report->failures)
    write_stderr(fmt::format("[skav watch] warning: {}\n", vault::failure_text(f)));
  if (report->snapshot)
    write_stderr(fmt::format("[skav watch] snapshot: created change {} (vault_root_hash={})\n", *report->snapshot,
                             report->vault->vault_root_hash.value_or("unknown")));
}

}  // namespace

SnapshotWorker::SnapshotWorker(bool verbose) : shared_(std::make_shared<Shared>()) {
  shared_->verbose = verbose;
  std::thread([shared = shared_] {
    Job job;
    while (shared->jobs.receive(job) == watch::Channel<Job>::Wait::Got) {
      record_state(job, shared->verbose);
      // The job shares ownership of a whole loaded vault. Clearing it frees that reference before
      // the worker blocks, perhaps for long, on the next receive.
      job = Job{};
    }
    {
      // Changed under the lock so that finish cannot test the flag, miss the notification and then
      // sleep out its full limit.
      std::lock_guard lock(shared->mu);
      shared->done = true;
    }
    shared->cv.notify_all();
  }).detach();
}

SnapshotWorker::~SnapshotWorker() { shared_->jobs.close(); }

void SnapshotWorker::submit(Job job) { shared_->jobs.send_replacing(std::move(job)); }

// Closes the queue, then waits at most `limit` for the worker to end; false means it is still
// busy. cmd_watch calls this repeatedly, looking for a second stop signal between waits, so
// closing again must stay harmless. Nothing should be submitted afterwards.
bool SnapshotWorker::finish(std::chrono::milliseconds limit) {
  shared_->jobs.close();
  std::unique_lock lock(shared_->mu);
  return shared_->cv.wait_for(lock, limit, [&] { return shared_->done; });
}

}  // namespace skav::main
