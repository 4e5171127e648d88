/*
 * Writes the live documents of loaded pages to their Markdown files and takes the steps that
 * follow. Each page goes through write_one first; finish then runs once over the pages that were
 * written, with one vault change for re-index, commits and snapshot, and afterwards queues the
 * on-save hooks. A page whose write fails drops out before finish. FlushLoop runs flush_pass on a
 * thread of its own, while flush_all works against a time limit. Idle pages are evicted with a
 * file write alone and do not reach finish.
 */
#include "collab/flush.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/fs/fs.hpp"
#include "history/access.hpp"
#include "history/git_commit.hpp"
#include "history/jj_backend.hpp"
#include "history/service.hpp"
#include "hooks/lifecycle/lifecycle.hpp"
#include "user/profile.hpp"
#include "vault/change.hpp"
#include "vault/reindex.hpp"
#include "vault/root_identity.hpp"
#include "vault/vault.hpp"

namespace skav::collab {

namespace {

std::string email_of(std::string_view id) { return signature_name(id, kServerIdentity) + "@vault"; }

// (name, id) of one editor: the profile's, else the fixed identity.
std::pair<std::string, std::string> person(const std::string& vault_root, const std::string& id) {
  // A profile that cannot be loaded and one that does not exist count alike: the local user keeps
  // the name "skav", and another id becomes the fixed identity.
  auto profile = user::load_profile(vault_root, id);
  if ((!profile || !*profile) && id == kLocalUser) return {std::string(kLocalUser), std::string(kLocalUser)};
  if (!profile || !*profile) return {std::string(kServerIdentity), std::string(kServerIdentity)};
  const std::string clean_id = signature_name((*profile)->id, kServerIdentity);
  return {signature_name((*profile)->name, clean_id), clean_id};
}

// The slash added to the root keeps a sibling folder from matching: with root "/v", "/v/a/b.md"
// gives "a/b.md" and "/v2/b.md" comes back whole.
std::string saved_file_of(const std::string& vault_root, const std::string& path) {
  std::string root = vault_root;
  if (!root.empty() && root.back() != '/') root.push_back('/');
  return path.starts_with(root) ? path.substr(root.size()) : path;
}

std::string last_segment(std::string_view page) {
  const std::size_t slash = page.rfind('/');
  return std::string(slash == std::string_view::npos ? page : page.substr(slash + 1));
}

// A page the flush wrote, waiting for the steps that follow every write.
struct Written {
  std::string page;
  std::string path;
  std::uint64_t length = 0;
};

// Everything after the writes, through the vault's change service: one
// re-index for all of them, a commit each, one snapshot; then the index
// put in place and the hooks. One result per page, the shared warnings in
// each.
std::vector<FlushResult> finish(const FlushEnv& env, const std::vector<Written>& written) {
  std::vector<FlushResult> out;
  for (const Written& w : written) out.push_back({w.page, {}, std::nullopt});
  auto warn_all = [&](const std::string& w) {
    for (FlushResult& r : out) r.warnings.push_back(w);
  };
  vault::ChangeRequest change{
      .root = env.vault_root,
      .scan = {.exclude = env.exclude, .include_hidden = env.include_hidden, .skip_unreadable = true}};
  CommitIdentity last;
  std::vector<std::vector<std::string>> editors;
  for (const Written& w : written) {
    // The editors are taken out of the store here and must be given back if the change fails, or
    // the next commit would not name them. After the loop, last holds the identity of the last
    // page written, which also signs for the change as a whole.
    editors.push_back(env.store->take_editors(w.page));
    last = commit_identity(env.vault_root, w.page, editors.back());
    change.pages.push_back({w.path, last.author_name, last.author_id, last.message});
  }
  change.git = env.git.get();
  change.root_id = env.root_id.get();
  change.author = history::Author{last.author_name, email_of(last.author_id)};
  change.co_authors = last.co_authors;
  change.on_loaded = [&](const std::shared_ptr<const vault::LoadedVault>& v) {
    // In place while the lock is held: a later change's index never gives
    // way to this one.
    if (env.install) env.install(v);
    return true;
  };
  auto report = vault::apply_change(change);
  if (!report) {
    // Nothing was committed: the editors wait for the next flush.
    for (std::size_t i = 0; i < written.size(); ++i) env.store->restore_editors(written[i].page, editors[i]);
    warn_all("reindex: " + report.error().one_line());
    return out;
  }
  for (FlushResult& r : out) r.vault_root_hash = report->vault->vault_root_hash;
  // A failed commit concerns one file, so its warning goes to the page with that path; a failure
  // of another step is shared and goes to every result.
  for (const vault::ChangeFailure& f : report->failures) {
    if (f.step != vault::ChangeStep::commit) {
      warn_all(vault::failure_text(f));
      continue;
    }
    for (std::size_t i = 0; i < written.size(); ++i)
      if (written[i].path == f.path) out[i].warnings.push_back("git commit: " + f.error.one_line());
  }
  if (report->snapshot)
    for (const Written& w : written)
      log_line(env.log, fmt::format("flush: jj snapshot {} for {}", *report->snapshot, w.page));

  if (env.hooks) {
    for (const Written& w : written) {
      env.hooks->submit(FlushSaveHook{env.vault_root, env.theme, env.exclude, env.include_hidden,
                                      saved_file_of(env.vault_root, w.path), last_segment(w.page), w.length});
    }
  }
  return out;
}

// The file write of a flush; nothing when the page had nothing to write
// or the write failed (said on the log).
std::optional<Written> write_one(const FlushEnv& env, std::string_view page) {
  const std::string path = page_file(env, page);
  bool made_dirs = true;
  auto written = env.store->flush_to_file(page, path, [&](const std::string& p, const std::string& markdown) {
    // Before the parents are made: a vault folder moved away would get a
    // stray one at its old path.
    if (env.root_id)
      if (Status in_place = env.root_id->check(); !in_place) return in_place;
    if (auto st = fs::create_dirs(fs::parent_dir(p)); !st) {
      made_dirs = false;
      return st;
    }
    return write_page_file(env, p, markdown);
  });
  if (!written) {
    log_line(env.log, fmt::format("flush: {} error for {}: {}", made_dirs ? "write" : "mkdir", page,
                                  written.error().one_line()));
    return std::nullopt;
  }
  if (!*written) return std::nullopt;
  if ((*written)->log_error) {
    log_line(env.log, fmt::format("flush: WAL truncate error for {}: {}", page, (*written)->log_error->one_line()));
  }
  return Written{std::string(page), path, (*written)->markdown.size()};
}

}  // namespace

// Filters first and trims after, so spaces laid bare by a removed character go too: "< Ann"
// becomes "Ann". Bytes from 0x80 up are kept, which leaves UTF-8 names whole; the loop variable is
// unsigned because in a signed char those bytes would be negative and count as control characters.
// The id is returned unfiltered.
std::string signature_name(std::string_view name, std::string_view id) {
  std::string out;
  for (unsigned char c : name) {
    if (c == '<' || c == '>' || c < 0x20 || c == 0x7f) continue;
    out.push_back(static_cast<char>(c));
  }
  const std::size_t first = out.find_first_not_of(' ');
  if (first == std::string::npos) return std::string(id);
  out = out.substr(first, out.find_last_not_of(' ') - first + 1);
  return out;
}

// With editors a, b and c the author is c and the co-authors are a and b; with no editors the
// fixed identity is the author.
CommitIdentity commit_identity(const std::string& vault_root, std::string_view page,
                               const std::vector<std::string>& editors) {
  CommitIdentity id;
  id.author_name = id.author_id = std::string(kServerIdentity);
  if (!editors.empty()) std::tie(id.author_name, id.author_id) = person(vault_root, editors.back());
  for (std::size_t i = 0; i + 1 < editors.size(); ++i) {
    auto [name, who] = person(vault_root, editors[i]);
    id.co_authors.emplace_back(name, email_of(who));
  }
  id.message = fmt::format("edit: {} (crdt flush)", page);
  // Together with the newline that opens each trailer, this makes the blank line git expects
  // before a trailer block; without co-authors the message stays one line.
  if (!id.co_authors.empty()) id.message += "\n";
  for (const auto& [name, email] : id.co_authors) id.message += fmt::format("\nCo-authored-by: {} <{}>", name, email);
  return id;
}

std::string page_file(const FlushEnv& env, std::string_view page) {
  if (env.find_page) {
    if (auto rel = env.find_page(page)) return fs::join_path(env.vault_root, *rel);
  }
  return env.store->file_path_of(page);
}

Status write_page_file(const FlushEnv& env, const std::string& path, const std::string& markdown) {
  if (env.root_id)
    if (Status in_place = env.root_id->check(); !in_place) return in_place;
  // Recorded before the write because the watcher may see the event at once: keep_change must find
  // the entry by then, or the server's own write would count as an outside change.
  if (env.self_writes) env.self_writes->insert(path, markdown);
  return fs::write_file_atomic(path, markdown, fs::page_write_options());
}

std::optional<FlushResult> flush_page(const FlushEnv& env, std::string_view page) {
  auto written = write_one(env, page);
  if (!written) return std::nullopt;
  return finish(env, {*written}).front();
}

std::vector<FlushResult> flush_pages(const FlushEnv& env, const std::vector<std::string>& pages) {
  std::vector<Written> written;
  for (const std::string& page : pages) {
    if (auto w = write_one(env, page)) written.push_back(std::move(*w));
  }
  if (written.empty()) return {};
  return finish(env, written);
}

std::vector<FlushResult> flush_all(const FlushEnv& env, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  const std::vector<std::string> pages = env.store->loaded_pages();
  std::vector<Written> written;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    // Looked at between pages only: a write under way is finished, and the re-index and commits
    // after the loop are not bound by the limit. A limit of zero writes nothing.
    if (std::chrono::steady_clock::now() >= end) {
      log_line(env.log, fmt::format("flush on stop: out of time; {} pages keep their logs", pages.size() - i));
      break;
    }
    if (auto w = write_one(env, pages[i])) written.push_back(std::move(*w));
  }
  if (written.empty()) return {};
  std::vector<FlushResult> out = finish(env, written);
  for (const FlushResult& r : out)
    for (const std::string& w : r.warnings) log_line(env.log, fmt::format("flush on stop ({}): {}", r.page, w));
  return out;
}

void flush_pass(const FlushEnv& env) {
  auto report = [&](std::string_view prefix, const std::optional<FlushResult>& r) {
    if (!r) return;
    for (const std::string& w : r->warnings) log_line(env.log, fmt::format("{} ({}): {}", prefix, r->page, w));
  };
  for (const std::string& page : env.store->loaded_pages()) {
    // A log of 10,485,760 bytes or more is flushed without regard to the debounce, so that steady
    // typing does not let it grow on.
    if (env.wal && env.wal->size(page) >= kForceFlushLogBytes) {
      try {
        report("WAL force-flush warning", flush_page(env, page));
      } catch (...) {}
    }
  }
  // Asked for only now, after the forced flushes have run. An exception here ends the flush of its
  // page alone; escaping the loop's thread, it would end the process.
  for (const std::string& page : env.store->due_pages()) {
    try {
      report("flush pipeline warning", flush_page(env, page));
    } catch (const std::exception& e) {
      log_line(env.log, fmt::format("flush pipeline panic for {}: {}", page, e.what()));
    }
  }
  for (const std::string& page : env.store->idle_pages()) {
    auto path_of = [&] {
      // The path the store knows wins while a file is there; page_file is asked only when it is
      // gone, as after a rename.
      std::string path = env.store->file_path_of(page);
      struct ::stat st {};
      return ::stat(path.c_str(), &st) == 0 ? path : page_file(env, page);
    };
    auto st = env.store->evict_written(page, path_of, [&](const std::string& p, const std::string& markdown) {
      return write_page_file(env, p, markdown);
    });
    if (!st) log_line(env.log, fmt::format("error: eviction flush for {}: {}", page, st.error().one_line()));
  }
}

FlushLoop::FlushLoop(FlushEnv env, std::chrono::milliseconds tick) : env_(std::move(env)) {
  thread_ = std::thread([this, tick] {
    // The lock is let go during a pass, so the destructor can set stop_ while a flush is running.
    // The first pass runs at once.
    std::unique_lock lock(mu_);
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      lock.unlock();
      flush_pass(env_);
      lock.lock();
      // Counted from the last due time and not from now, so the length of a pass does not shift
      // the ticks: after a 0.3 s pass, a 1 s tick waits 0.7 s.
      next += tick;
      // Ticks missed during a long pass are made up at once.
      cv_.wait_until(lock, next, [this] { return stop_; });
    }
  });
}

FlushLoop::~FlushLoop() {
  {
    // Set under the lock, or the change could fall between the loop's test and its wait and the
    // notice be lost. The join then waits for a pass under way.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

}  // namespace skav::collab
