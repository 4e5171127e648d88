// `watch`: load the vault, announce it, then turn every batch of page
// changes into NDJSON events on standard output until Ctrl-C.
//
// The file watcher starts before the first load, so nothing written after
// the "index_ready" line (or during the load) can slip by. SIGINT and
// SIGTERM are blocked in every thread and read from a signalfd by the loop
// itself: no work happens in a signal handler.
#include "main/commands/watch.hpp"

#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/fs/unique_fd.hpp"
#include "base/output.hpp"
#include "base/parallel.hpp"
#include "base/text/utf8.hpp"
#include "main/cli/builders.hpp"
#include "main/commands/vault_front.hpp"
#include "main/commands/watch_support.hpp"
#include "scanner/ignore.hpp"
#include "scanner/walk.hpp"
#include "vault/reindex.hpp"
#include "watch/watcher.hpp"

namespace skav::main {

namespace cmd {

using namespace build;

cli::Command watch_command() {
  cli::Command c("watch");
  c.arg(option("debounce", "debounce", "DEBOUNCE", "Debounce window in milliseconds (default: 150; min 10, max 5000)")
            .value_parser(ValueParser::unsigned_int(64, 10, 5000))
            .default_value("150"));
  c.arg(option("exec", "exec", "EXEC", "Shell command invoked once per event with event JSON on stdin"));
  augment_scan_args(c);
  // After the scan options, so that watch shows its own text.
  c.about("Watch vault for file changes and emit NDJSON graph events");
  return c;
}

mapping::Mapped<Watch> watch_from_matches(const cli::ArgMatches& m) {
  SKAV_MAP_TRY(debounce, mapping::required_unsigned<std::uint64_t>(m, "debounce"));
  auto exec = mapping::optional_string(m, "exec");
  SKAV_MAP_TRY(scan, scan_args_from_matches(m));
  return Watch{.debounce = debounce, .exec = std::move(exec), .scan = std::move(scan)};
}

}  // namespace cmd

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Wait = watch::Channel<watch::Message>::Wait;

// How often the idle loop looks for a stop request.
constexpr auto kIdlePoll = 50ms;

void emit_watch_event(const json::Value& event, ExecPool* exec) {
  std::string line = event_line(event);
  line.push_back('\n');
  write_stdout(line);
  if (!exec) return;
  line.pop_back();
  const json::Value* kind = event.find("event");
  exec->submit(std::move(line), kind && kind->is_string() ? kind->as_string() : "?");
}

// The directories and files the vault walk would never look at are not
// watched either. Only rules that hold wherever they are met count here:
// `--exclude`, the fixed names, nested vaults and hidden folders. Folders
// that a nested ignore file could bring back stay watched; a reload finds
// out what they hold.
watch::Filter scan_filter(const std::string& root, const scanner::ScanOptions& options) {
  auto excludes = std::make_shared<scanner::IgnoreRules>();
  for (const std::string& p : options.exclude)
    if (!p.empty() && p.front() != '!') (void)excludes->add_line(p);
  auto root_rules = std::make_shared<std::optional<scanner::IgnoreRules>>(scanner::root_ignore_matcher(root));
  const bool include_hidden = options.include_hidden;
  return [excludes, root_rules, include_hidden](std::string_view rel, const std::string& abs, bool is_dir) {
    if (!excludes->empty() && excludes->matched(rel, is_dir) != scanner::IgnoreMatch::None) return true;
    if (!is_dir) return false;
    std::size_t slash = rel.rfind('/');
    std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    std::optional<std::string_view> name_text;
    if (text::is_valid_utf8(name)) name_text = name;
    const scanner::IgnoreRules* rules = *root_rules ? &**root_rules : nullptr;
    return scanner::is_ignored_watch_path(rel, name, name_text, true, include_hidden, abs, rules) !=
           scanner::SkipReason::Keep;
  };
}

// A pending SIGINT or SIGTERM, taken without waiting.
bool stop_requested(int signal_fd) {
  signalfd_siginfo info;
  return ::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info);
}

Error vault_not_found(const std::string& dir) {
  json::Value::Object error;
  error.emplace("code", json::Value("VAULT_NOT_FOUND"));
  error.emplace("message", json::Value(fmt::format("Path '{}' does not exist or is not a directory.", dir)));
  json::Value::Object o;
  o.emplace("error", json::Value(std::move(error)));
  write_stdout(event_line(json::Value(std::move(o))) + "\n");
  return Error::reported(ErrorKind::NotFound);
}

// Waits for the next batch of changes, handing each message to `take`:
// the first message, whatever it holds, opens a window of `debounce`,
// whose end later messages join without moving it. False once a stop is
// requested or the watcher has closed.
template <class Take>
bool next_batch(watch::Channel<watch::Message>& changes, int signal_fd, std::chrono::milliseconds debounce,
                Take&& take) {
  watch::Message message;
  for (;;) {
    if (stop_requested(signal_fd)) return false;
    const Wait w = changes.receive_for(kIdlePoll, message);
    if (w == Wait::TimedOut) continue;
    if (w == Wait::Closed) return false;
    break;
  }
  take(message);
  const auto deadline = Clock::now() + debounce;
  while (Clock::now() < deadline) {
    if (changes.receive_until(deadline, message) != Wait::Got) break;
    take(message);
  }
  return true;
}

// The pages a batch changed: those its paths name, and after a full
// reload also those whose records differ between the two states.
json::Value::Array changed_pages(const PendingSet& pending, const std::string& root, const LoadedVault& before,
                                 const LoadedVault& after) {
  json::Value::Array changed;
  for (const std::string& p : pending.paths)
    if (auto stem = file_stem(p)) changed.emplace_back(std::move(*stem));
  if (pending.full_reload) {
    for (const std::string& rel : changed_record_paths(before, after))
      if (!pending.seen.count(root + "/" + rel))
        if (auto stem = file_stem(rel)) changed.emplace_back(std::move(*stem));
  }
  return changed;
}

}  // namespace

Status cmd_watch(const GlobalOptions& cli, OutputMode /*mode: the output is always NDJSON*/, const cmd::Watch& args) {
  struct stat st {};
  if (::stat(cli.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(vault_not_found(cli.dir));
  const bool verbose = cli.verbose > 0;

  // Before any thread starts, so that all of them inherit the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  fs::UniqueFd signal_fd(::signalfd(-1, &stop_signals, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!signal_fd) return fail(Error::from_errno(errno).context("cannot wait for Ctrl-C"));

  const vault::OpenOptions options = open_options(cli, args.scan);
  auto root = resolve_vault_root(cli.dir);
  if (!root) return fail(std::move(root.error()));
  auto watcher = watch::Watcher::create(scan_filter(*root, options.scan));
  if (!watcher) return fail(std::move(watcher.error()).context("initialising file-system watcher"));
  if (Status s = (*watcher)->start(*root); !s) return fail(std::move(s.error()).context("starting file-system watch"));
  auto& changes = (*watcher)->messages();

  auto loaded = vault::load_for_reindex(options);
  if (!loaded) return fail(std::move(loaded.error()));
  vault::SharedVault state = std::make_shared<const LoadedVault>(std::move(*loaded));
  // Kept with the state, so each batch builds the sets of its new state only.
  StateSets state_sets_now = state_sets(*state);

  std::optional<ExecPool> exec;
  if (args.exec) exec.emplace(*args.exec, std::clamp(usable_cores(), 2u, 8u));
  ExecPool* exec_pool = exec ? &*exec : nullptr;

  emit_watch_event(ready_event(*state, utc_timestamp_now()), exec_pool);
  if (verbose)
    write_stderr(fmt::format("[skav watch] started  vault={}  debounce={}ms  pages={}\n", state->root, args.debounce,
                             state->files.size()));

  SnapshotWorker snapshots(verbose);
  PendingSet pending;
  auto take = [&](const watch::Message& m) {
    if (!m) {
      write_stderr(fmt::format("[skav watch] warning: file-system watcher: {}\n", m.error().one_line()));
    } else if (m->kind == watch::ChangeKind::Overflow && verbose) {
      write_stderr("[skav watch] change queue overflowed; reloading the whole vault\n");
    }
    collect_watch_paths(m, *root, pending);
  };

  for (;;) {
    pending.clear();
    if (!next_batch(changes, signal_fd.get(), std::chrono::milliseconds(args.debounce), take)) break;
    if (pending.empty()) continue;
    if (stop_requested(signal_fd.get())) break;

    const auto batch_start = Clock::now();
    auto next = vault::load_for_reindex(options);
    if (!next) {
      write_stderr(fmt::format("[skav watch] re-index error: {}\n", next.error().one_line()));
      continue;
    }
    vault::SharedVault fresh = std::make_shared<const LoadedVault>(std::move(*next));
    const std::string timestamp = utc_timestamp_now();
    StateSets fresh_sets = state_sets(*fresh);
    for (const json::Value& event : state_events(state_sets_now, fresh_sets, timestamp))
      emit_watch_event(event, exec_pool);

    json::Value::Array changed = changed_pages(pending, *root, *state, *fresh);
    const std::uint64_t duration_ms = whole_ms(Clock::now() - batch_start);
    json::Value updated(json::Value::Object{});
    updated["event"] = json::Value("index_updated");
    updated["timestamp"] = json::Value(timestamp);
    updated["changed_pages"] = json::Value(std::move(changed));
    updated["duration_ms"] = json::Value(duration_ms);
    emit_watch_event(updated, exec_pool);
    if (verbose)
      write_stderr(fmt::format("[skav watch] batch  changed={}  total_ms={}\n", pending.paths.size(), duration_ms));

    // A state loaded at a past snapshot is not the vault's own: never
    // recorded again. The hash is the one of the records just loaded.
    if (!fresh->snapshot)
      snapshots.submit(SnapshotWorker::Job{fresh->root, fresh->vault_root_hash,
                                           std::shared_ptr<const std::vector<types::ParsedFile>>(fresh, &fresh->files),
                                           options.scan});
    state = std::move(fresh);
    state_sets_now = std::move(fresh_sets);
  }

  if (verbose) write_stderr("[skav watch] shutdown\n");
  // The snapshot under way finishes, so the history is never left half
  // written; a second Ctrl-C stops waiting for it.
  while (!snapshots.finish(kIdlePoll))
    if (stop_requested(signal_fd.get())) break;
  return {};
}

}  // namespace skav::main
