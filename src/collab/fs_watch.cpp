/*
 * Brings changes made to the vault outside the server into the index, the live documents and the
 * open editors. FsWatchLoop turns folder events into a Pending list, waits until they pause and
 * hands a batch to process_batch; GitPoller does the same with the Markdown files that differ
 * between two HEAD commits. process_batch holds a lock both share, and ends early when the
 * re-index yields the root hash already in service. WatchSync lets other threads ask whether the
 * loop is behind, or make it catch up by means of numbered tickets.
 */
#include "collab/fs_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "acl/acl.hpp"
#include "acl/cache.hpp"
#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "base/fs/state_file.hpp"
#include "base/json/json.hpp"
#include "config/common.hpp"
#include "config/hook_payload.hpp"
#include "history/access.hpp"
#include "history/git_commit.hpp"
#include "history/jj_backend.hpp"
#include "history/service.hpp"
#include "hooks/lifecycle/context.hpp"
#include "hooks/lifecycle/lifecycle.hpp"
#include "scanner/names.hpp"
#include "user/profile.hpp"
#include "vault/change.hpp"
#include "vault/reindex.hpp"
#include "vault/root_identity.hpp"
#include "vault/vault.hpp"

namespace skav::collab {

namespace {

bool exists(const std::string& path) {
  struct ::stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// None for a path outside the root and for the root itself: with root "/v", "/v/a.md" gives
// "a.md", while "/v" and "/v2/a.md" give none.
std::optional<std::string> relative(const std::string& root, const std::string& path) {
  std::string prefix = root;
  if (!prefix.empty() && prefix.back() != '/') prefix.push_back('/');
  if (!path.starts_with(prefix)) return std::nullopt;
  return path.substr(prefix.size());
}

// Every loaded page's file: what an overflow may have changed.
std::vector<std::string> loaded_files(const FlushEnv& env) {
  std::vector<std::string> out;
  for (const std::string& page : env.store->loaded_pages()) out.push_back(env.store->file_path_of(page));
  return out;
}

// The live documents of the changed pages follow their files.
void reconcile_live(const FlushEnv& env, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    auto rel = relative(env.vault_root, path);
    if (!rel) continue;
    // The store knows a page by the canonical key of its file.
    const std::string key = scanner::page_slug(*rel);
    if (!env.store->is_loaded(key)) continue;
    // Looked up at the path the store holds for the page, not at the changed path: the two may be
    // spelled differently and still share one key.
    const bool file_exists = exists(env.store->file_path_of(key));
    std::shared_ptr<PageChannel> channel = env.hub ? env.hub->subscribe(key) : nullptr;
    Publish publish = [channel](ServerMsg m) {
      if (channel) channel->send(m, 0, true);
    };
    auto msg = env.store->reconcile_external(key, file_exists, publish, recovery_copy_path(env.vault_root, key));
    if (msg && channel) channel->send(*msg, 0, true);
  }
}

// A leading dot does not start an extension: "a/b.x.md" gives "b.x", and ".md" stays ".md".
std::string file_stem(const std::string& rel) {
  const std::size_t slash = rel.rfind('/');
  std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// The vault's on-save hooks, once per changed path, as an outside save by
// the actor (the file system when there is none).
void run_external_save_hooks(const FlushEnv& env, const vault::LoadedVault& v, const std::vector<std::string>& paths,
                             const std::optional<CommitAuthor>& actor) {
  namespace lc = hooks::lifecycle;
  const lc::LifecycleHookSet set = lc::discover_for_theme(env.vault_root, env.theme);
  if (lc::hooks_for_point(set, "on-save").empty()) return;
  config::HookContext ctx =
      lc::build_context("on-save", env.vault_root, env.theme, config::kSkavVersion, v.files, v.graph);
  const config::HookUser user =
      actor ? config::HookUser::external(actor->name, actor->email) : config::HookUser::external_filesystem();
  for (const std::string& path : paths) {
    config::HookSaved saved;
    saved.file = relative(env.vault_root, path).value_or(path);
    saved.page = file_stem(saved.file);
    struct ::stat st {};
    saved.content_length = ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    saved.is_external.value = true;
    // Copied now, because saved is moved into the context next and both names are still needed for
    // the hook's environment.
    const std::string file = saved.file, page = saved.page;
    (void)lc::set_on_save(ctx, std::move(saved), user);
    auto text = json::to_pretty(ctx);
    if (!text) {
      log_line(env.log, "external on-save hook: json error: " + text.error().to_error().one_line());
      continue;
    }
    lc::LifecycleEnv run_env{env.vault_root,
                             env.theme,
                             std::string(config::kSkavVersion),
                             {{"SKAV_SAVED_FILE", file}, {"SKAV_SAVED_PAGE", page}, {"SKAV_HOOK_DEPTH", "0"}}};
    run_env.fresh_chain = true;
    lc::report_outcomes("external on-save", lc::run_point(set, "on-save", *text, run_env, {.log = env.log}), env.log);
  }
}

std::string_view status_name(acl::ConclusionType t) {
  switch (t) {
    case acl::ConclusionType::DefinitelyProvable: return "DefinitelyProvable";
    case acl::ConclusionType::DefeasiblyProvable: return "DefeasiblyProvable";
    case acl::ConclusionType::DefinitelyNotProvable: return "DefinitelyNotProvable";
    case acl::ConclusionType::DefeasiblyNotProvable: return "DefeasiblyNotProvable";
  }
  return "DefeasiblyNotProvable";
}

// Why a denial holds: the first rule named in its proof, else the status.
std::string denial_reason(const acl::AclDecision& d) {
  for (const acl::ProofSource& p : d.proof)
    if (p.rule_label && !p.rule_label->empty()) return *p.rule_label;
  return std::string(status_name(d.basis));
}

// Outside changes to pages some registered user may not edit: each one
// said on the log and to every editor, then the on-acl-violation hooks
// once for the batch. Pages go to the question by their canonical name;
// what leaves keeps the batch's keys.
void check_acl_violations(const FlushEnv& env, const vault::LoadedVault& v, const std::vector<std::string>& keys) {
  namespace lc = hooks::lifecycle;
  if (keys.empty() || !env.acl) return;
  auto profiles = user::list_profiles(env.vault_root, [&](std::string_view line) { log_line(env.log, line); });
  if (!profiles) {
    log_line(env.log, "fs-watch: acl violation check: failed to list users: " + profiles.error().one_line());
    return;
  }
  if (profiles->empty()) return;
  static const std::vector<types::TvlBlock> kNoBlocks;
  const acl::AclPages pages = acl::AclPages::of(v.files);
  config::HookAclViolations found;
  // Each page is asked about for each user: 3 pages and 4 users make 12 questions. Who made the
  // change is not known here, so a violation says that the user is denied the page, not that the
  // user edited it.
  for (const std::string& key : keys) {
    const acl::AclPage* page = pages.find(acl::canonical_page(key));
    // A page the index does not hold, such as one just deleted, is asked about under its canonical
    // name and without blocks.
    const std::string asked = page ? page->slug : acl::canonical_page(key);
    for (const user::UserProfile& profile : *profiles) {
      const acl::AclQuery q{profile.id, asked, std::max<std::int64_t>(acl::now_millis(), 0), acl::Permission::edit,
                            false};
      auto d = acl::check_permission(*env.acl, q, page && page->blocks ? *page->blocks : kNoBlocks, pages.slugs());
      // A question that failed is not taken for a denial: it is logged, and no violation is
      // recorded.
      if (!d) {
        log_line(env.log, fmt::format("fs-watch: acl violation check error for page '{}' user '{}': {}", key,
                                      profile.id, d.error().one_line()));
        continue;
      }
      if (d->allowed) continue;
      std::string reason = denial_reason(*d);
      log_line(env.log, fmt::format("warning: ACL violation detected \xE2\x80\x94 page '{}' edited externally but user "
                                    "'{}' is denied edit access ({})",
                                    key, profile.id, reason));
      if (env.hub) env.hub->broadcast_all(ServerMsg(AclViolation{key, profile.id, reason}));
      found.violations.push_back({key, profile.id, "edit", std::move(reason)});
    }
  }
  if (found.violations.empty()) return;
  const lc::LifecycleHookSet set = lc::discover_for_theme(env.vault_root, env.theme);
  if (lc::hooks_for_point(set, "on-acl-violation").empty()) return;
  config::HookContext ctx =
      lc::build_context("on-acl-violation", env.vault_root, env.theme, config::kSkavVersion, v.files, v.graph);
  ctx.hook_depth = 0;  // an outside change starts a chain of its own
  lc::ExtraEnv extra = lc::set_on_acl_violation(ctx, std::move(found));
  auto text = json::to_pretty(ctx);
  if (!text) {
    log_line(env.log, "on-acl-violation hook: json error: " + text.error().to_error().one_line());
    return;
  }
  lc::LifecycleEnv run_env{env.vault_root, env.theme, std::string(config::kSkavVersion), std::move(extra)};
  run_env.fresh_chain = true;
  lc::report_outcomes("on-acl-violation", lc::run_point(set, "on-acl-violation", *text, run_env, {.log = env.log}),
                      env.log);
}

}  // namespace

bool is_watched_page(const std::string& vault_root, const std::string& path, bool include_hidden) {
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // "a.md" passes; ".md" fails because its only dot comes first, and "a.MD" because the case must
  // match.
  if (name == ".." || dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "md") return false;
  auto rel = relative(vault_root, path);
  if (!rel) return true;
  std::string prefix = vault_root;
  // Walks the folders from the root down and leaves out the file name: for "a/b/c.md" it tests
  // "a", then "b". The three fixed names are refused even when hidden folders are included.
  for (std::size_t at = 0, next; (next = rel->find('/', at)) != std::string::npos; at = next + 1) {
    const std::string dir = rel->substr(at, next - at);
    prefix += "/" + dir;
    if (dir == "node_modules" || dir == ".skav" || dir == ".git") return false;
    if (!include_hidden && dir.starts_with(".")) return false;
    if (fs::is_dir(prefix + "/.skav")) return false;  // a nested vault
  }
  return true;
}

std::optional<std::string> page_key_of(const std::string& vault_root, const std::string& path) {
  auto rel = relative(vault_root, path);
  if (!rel || !rel->ends_with(".md")) return std::nullopt;
  // Keeps the case and spelling of the file, unlike the store's key: "Notes/A.md" gives "Notes/A".
  return rel->substr(0, rel->size() - 3);
}

std::optional<std::string> process_batch(const FlushEnv& env, const std::vector<std::string>& paths,
                                         const std::optional<CommitAuthor>& actor) {
  // Held to the end, so a batch compares its hash with the index the batch before it installed.
  // When the watcher and the git poller report the same change, the second to come finds the hash
  // in service and stops.
  std::lock_guard batch(*env.batch_lock);
  // A page the server cannot read is passed over with a warning: the rest
  // of the vault goes on following its files.
  scanner::ScanOptions scan{.exclude = env.exclude, .include_hidden = env.include_hidden, .skip_unreadable = true};
  vault::ChangeRequest change{.root = env.vault_root, .scan = scan, .commit = false};
  change.root_id = env.root_id.get();
  // The open editors first: what follows (search index, snapshot) is for
  // the vault's other readers and can wait a little.
  change.on_loaded = [&](const std::shared_ptr<const vault::LoadedVault>& loaded) {
    const std::optional<std::string>& hash = loaded->vault_root_hash;
    // Returning false stops the change, seen below as report->stopped: no message goes out and no
    // hook runs.
    if (env.current_root_hash && env.current_root_hash() == hash) return false;
    if (env.install) env.install(loaded);
    reconcile_live(env, paths);
    return true;
  };
  auto report = vault::apply_change(change);
  if (!report) {
    log_line(env.log, "fs-watch: reindex error: " + report.error().one_line());
    return std::nullopt;
  }
  if (report->stopped) return std::nullopt;
  for (const vault::ChangeFailure& f : report->failures) log_line(env.log, "fs-watch: " + vault::failure_text(f));
  if (report->snapshot) log_line(env.log, "fs-watch: jj snapshot " + *report->snapshot);
  const std::shared_ptr<const vault::LoadedVault> vault = report->vault;
  std::vector<std::string> keys;
  for (const std::string& p : paths) {
    if (auto k = page_key_of(env.vault_root, p)) keys.push_back(std::move(*k));
  }
  // Sent even with no keys, as after an overflow with no page loaded: the index has changed all
  // the same.
  if (env.hub) env.hub->broadcast_all(ServerMsg(ExternalEdit{keys}));
  check_acl_violations(env, *vault, keys);
  run_external_save_hooks(env, *vault, paths, actor);
  return vault->vault_root_hash;
}

WatchSync::WatchSync() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

bool WatchSync::behind() const {
  // An event passes from the kernel's queue to reading_ to waiting_, and the tests follow it in
  // that direction; take_events raises the next mark before it drops the last, so an event on its
  // way is not missed. A descriptor below 0 means that no watch is running and there is nothing to
  // wait for.
  const int fd = fd_.load();
  if (fd < 0) return false;
  // In this order: events drained by the loop are being read, or kept.
  int queued = 0;
  if (::ioctl(fd, FIONREAD, &queued) != 0 || queued > 0) return true;
  return reading_.load() || waiting_.load() > 0;
}

bool WatchSync::catch_up(std::chrono::milliseconds limit) {
  if (!wake_) return false;
  std::unique_lock lock(mu_);
  // Numbered before the wake-up, so the loop, once woken, reads a number at least this high.
  // Callers share answers: with tickets 1 and 2 open, answer(2) frees both. If no loop is running,
  // the wait ends at the limit with false.
  const std::uint64_t ticket = ++asked_;
  const std::uint64_t one = 1;
  while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {}
  return cv_.wait_for(lock, limit, [&] { return answered_ >= ticket; });
}

std::uint64_t WatchSync::asked() const {
  std::lock_guard lock(mu_);
  return asked_;
}

void WatchSync::answer(std::uint64_t ticket) {
  {
    std::lock_guard lock(mu_);
    answered_ = std::max(answered_, ticket);
  }
  cv_.notify_all();
}

// Changes kept for the next batch. Each one kept moves last_kept on, so a batch falls due only
// after a pause; last_kept is empty when nothing waits. Paths may repeat until run_batch sorts
// them out.
struct FsWatchLoop::Pending {
  std::vector<std::string> paths;
  std::optional<std::chrono::steady_clock::time_point> last_kept;
  void keep(std::string path) {
    paths.push_back(std::move(path));
    last_kept = std::chrono::steady_clock::now();
  }
};

namespace {

// How often the root's folder is looked at while nothing happens: a move
// of a folder above it sends no event.
constexpr std::chrono::milliseconds kRootLook{1000};

// The Markdown files below `dir`, for a folder that arrived whole.
void pages_below(const std::string& dir, std::vector<std::string>& out) {
  // Takes regular files whatever their extension; the filter in keep_change drops those that are
  // not watched pages. A folder that cannot be listed adds nothing.
  auto listed = fs::list_dir(dir);
  if (!listed) return;
  for (const fs::DirEntry& e : *listed) {
    const std::string path = dir + "/" + e.name;
    fs::EntryType type = e.type;
    if (type == fs::EntryType::Unknown) {
      struct ::stat st {};
      // Some file systems do not give the type in the listing. lstat does not follow links, so a
      // link to a folder further up becomes Other and the recursion cannot circle.
      if (::lstat(path.c_str(), &st) != 0) continue;
      type = S_ISDIR(st.st_mode)   ? fs::EntryType::Directory
             : S_ISREG(st.st_mode) ? fs::EntryType::Regular
                                   : fs::EntryType::Other;
    }
    if (type == fs::EntryType::Directory) pages_below(path, out);
    else if (type == fs::EntryType::Regular) out.push_back(path);
  }
}

}  // namespace

// If an eventfd or the watch cannot be made, the error is logged and the object stands without a
// thread, which is why the destructor tests joinable().
FsWatchLoop::FsWatchLoop(FlushEnv env, std::shared_ptr<WatchSync> sync)
    : env_(std::move(env)), sync_(sync ? std::move(sync) : std::make_shared<WatchSync>()) {
  stop_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_ || !sync_->wake_) {
    log_line(env_.log, "fs-watch: failed to create watcher: " + Error::from_errno(errno).message());
    return;
  }
  if (!start_watch()) return;
  thread_ = std::thread([this] { run(); });
}

FsWatchLoop::~FsWatchLoop() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    // Wakes the poll in run, which then returns without running what is still pending.
    while (::write(stop_.get(), &one, sizeof one) < 0 && errno == EINTR) {}
    thread_.join();
  }
  sync_->fd_ = -1;
}

bool FsWatchLoop::start_watch() {
  auto tree = watch::TreeWatch::create();
  if (!tree) {
    log_line(env_.log, "fs-watch: failed to create watcher: " + tree.error().one_line());
    return false;
  }
  std::vector<watch::Message> out;
  if (auto st = tree->add_root(env_.vault_root, out); !st) {
    log_line(env_.log, "fs-watch: failed to watch vault root: " + st.error().one_line());
    return false;
  }
  for (const watch::Message& m : out)
    if (!m) log_line(env_.log, "fs-watch: watcher error: " + m.error().one_line());
  tree_.emplace(std::move(*tree));
  // Published only once tree_ owns the descriptor, because behind() reads it from other threads.
  sync_->fd_ = tree_->fd();
  log_line(env_.log, "fs-watch: watching " + env_.vault_root);
  return true;
}

bool FsWatchLoop::root_in_place() const { return !env_.root_id || env_.root_id->check(); }

void FsWatchLoop::keep_change(const watch::Change& change, Pending& pending) {
  auto keep = [&](const std::string& path) {
    if (!is_watched_page(env_.vault_root, path, env_.include_hidden)) return;
    // The server's own write, seen once: not an outside change.
    if (env_.self_writes) {
      // Read only when it is a regular file: a FIFO is never waited on.
      auto bytes = fs::read_state_file(path, fs::kNoSizeLimit);
      // The content is handed over with the path, so that a file changed again since the server's
      // write is not taken for that write. A file that is gone has no bytes and is kept: a
      // deletion is an outside change too.
      if (bytes && *bytes && env_.self_writes->take(path, **bytes)) return;
    }
    pending.keep(path);
  };
  if (change.kind == watch::ChangeKind::Overflow) {
    // The lost events cannot be named, so each loaded page's file is taken as changed, without the
    // filter and the self-write test above.
    for (std::string& p : loaded_files(env_)) pending.keep(std::move(p));
    pending.keep(env_.vault_root);  // a batch even with no page loaded
    return;
  }
  if (!change.is_dir) {
    for (const std::string& p : change.paths) keep(p);
    return;
  }
  // A folder that left, by a rename or a move out: the pages the index
  // has below it. One that came by a rename: the pages it holds (a folder
  // moved in or made reports its files one by one).
  const bool left = change.kind == watch::ChangeKind::Removed || change.kind == watch::ChangeKind::Renamed;
  // The index in service still has the old paths, since the batch that replaces it has not run:
  // with folder "a" renamed to "b", "a/x.md" comes from here and "b/x.md" from the listing below.
  if (left && env_.files_under && !change.paths.empty())
    if (auto rel = relative(env_.vault_root, change.paths.front()))
      for (const std::string& f : env_.files_under(*rel)) keep(env_.vault_root + "/" + f);
  if (change.kind == watch::ChangeKind::Renamed && change.paths.size() == 2) {
    std::vector<std::string> arrived;
    pages_below(change.paths[1], arrived);
    for (const std::string& p : arrived) keep(p);
  }
}

void FsWatchLoop::take_events(Pending& pending) {
  // Raised before the first read: a drained event would otherwise be in neither the kernel's queue
  // nor the count of kept paths.
  sync_->reading_ = true;
  std::vector<watch::Message> out;
  for (;;) {
    (void)tree_->read(std::chrono::milliseconds(0), out);
    for (const watch::Message& msg : out) {
      if (!msg) log_line(env_.log, "fs-watch: watcher error: " + msg.error().one_line());
      else keep_change(*msg, pending);
    }
    out.clear();
    // Reads on until the kernel reports an empty queue, so that a caller of catch_up gets more
    // than the first bufferful.
    int queued = 0;
    if (tree_->ended() || ::ioctl(tree_->fd(), FIONREAD, &queued) != 0 || queued == 0) break;
  }
  // waiting_ first, then reading_: the other way round, behind() could look between the two and
  // see neither.
  sync_->waiting_ = pending.paths.size();
  sync_->reading_ = false;
}

void FsWatchLoop::run_batch(Pending& pending) {
  std::vector<std::string> batch;
  std::set<std::string> seen;
  // Drops repeats and keeps the order of first sight: a, root, b, a becomes a, b. With the root
  // alone the batch is empty but still runs, which re-indexes the vault.
  for (std::string& p : pending.paths) {
    // The root itself stands for "something changed": no page of its own.
    if (p == env_.vault_root) continue;
    if (seen.insert(p).second) batch.push_back(std::move(p));
  }
  pending.paths.clear();
  pending.last_kept.reset();
  sync_->waiting_ = 1;  // under way
  try {
    if (root_in_place()) process_batch(env_, batch, std::nullopt);
  } catch (...) {
    // A failed batch ends that batch only.
  }
  sync_->waiting_ = 0;
}

void FsWatchLoop::run() {
  using Clock = std::chrono::steady_clock;
  // Once the loop ends nobody answers: readers stop asking.
  struct Off {
    WatchSync& sync;
    ~Off() { sync.fd_ = -1; }
  } off{*sync_};
  Pending pending;
  bool in_place = root_in_place();
  for (;;) {
    const bool watching = tree_ && !tree_->ended();
    auto wait = kRootLook;
    // With nothing kept the loop wakes each second to look at the root. Otherwise it sleeps for
    // what is left of the debounce, rounded up, since 0.4 ms cut to 0 would make poll spin.
    if (pending.last_kept) {
      const auto since = Clock::now() - *pending.last_kept;
      wait = since >= kWatchDebounce ? std::chrono::milliseconds(0)
                                     : std::chrono::ceil<std::chrono::milliseconds>(kWatchDebounce - since);
    }
    // poll passes over a descriptor of -1, so the three places keep their meaning when there is no
    // watch.
    pollfd fds[3] = {
        {stop_.get(), POLLIN, 0}, {sync_->wake_.get(), POLLIN, 0}, {watching ? tree_->fd() : -1, POLLIN, 0}};
    const int r = ::poll(fds, 3, static_cast<int>(wait.count()));
    if (r < 0 && errno != EINTR) {
      log_line(env_.log, "fs-watch: watcher error: " + Error::from_errno(errno).message());
      return;
    }
    if (r > 0 && fds[0].revents) return;
    std::uint64_t ticket = 0;
    if (r > 0 && fds[1].revents) {
      // The counter is emptied before asked() is read. A request that comes in between is covered
      // by this ticket, and a later one raises the counter again and wakes the next round.
      std::uint64_t n = 0;
      (void)::read(sync_->wake_.get(), &n, sizeof n);
      ticket = sync_->asked();
    }
    if (watching && (ticket || (r > 0 && fds[2].revents))) take_events(pending);
    // The root's folder gone, moved or replaced: what was kept is for a
    // folder the server no longer serves. Back in place: everything may
    // have changed meanwhile.
    const bool now_in_place = root_in_place();
    if (!now_in_place) {
      pending.paths.clear();
      pending.last_kept.reset();
      sync_->waiting_ = 0;
    } else if (!watch_failed_ && (!in_place || !tree_ || tree_->ended())) {
      // Reached when the root came back or the watch ended, unless an earlier try at a new watch
      // failed. A root that came back with its watch still running keeps that watch, and
      // everything loaded is marked as changed.
      if (!tree_ || tree_->ended()) {
        sync_->fd_ = -1;  // before its descriptor closes
        tree_.reset();
        // A watch that cannot be made again is not tried every second.
        if (!start_watch()) {
          watch_failed_ = true;
          // Answered before going round again, so that the caller does not sit out its limit.
          if (ticket) sync_->answer(ticket);
          continue;
        }
      }
      for (std::string& p : loaded_files(env_)) pending.keep(std::move(p));
      pending.keep(env_.vault_root);
    }
    in_place = now_in_place;
    const bool due = pending.last_kept && Clock::now() - *pending.last_kept >= kWatchDebounce;
    // A ticket does not wait for the debounce. Its answer comes after the batch, so catch_up
    // returns true only once the loop is through with the changes it had kept.
    if ((due || ticket) && !pending.paths.empty()) run_batch(pending);
    if (ticket) sync_->answer(ticket);
  }
}

}  // namespace skav::collab

namespace skav::collab {

namespace {

std::string short_id(const std::optional<std::string>& id) { return id ? id->substr(0, 7) : "(none)"; }

}  // namespace

GitPoller::GitPoller(FlushEnv env, WithRepo with_repo, std::chrono::milliseconds interval)
    : env_(std::move(env)), with_repo_(std::move(with_repo)) {
  if (interval.count() == 0) {
    log_line(env_.log, "git-poll: disabled (interval=0)");
    return;
  }
  thread_ = std::thread([this, interval] { run(interval); });
}

GitPoller::~GitPoller() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void GitPoller::run(std::chrono::milliseconds interval) {
  std::optional<std::string> last;
  // The HEAD found at the start is the baseline: commits up to it are not reported.
  with_repo_([&](history::GitRepository& repo) { last = history::git_commit::head_commit(repo); });
  log_line(env_.log, fmt::format("git-poll: watching HEAD every {}s (current: {})",
                                 std::chrono::duration_cast<std::chrono::seconds>(interval).count(), short_id(last)));
  std::unique_lock lock(mu_);
  // wait_for gives the predicate's value: false after a full interval, which makes one round, and
  // true on a stop, which ends the loop. The lock is let go during the round so that the
  // destructor can set stop_ meanwhile.
  while (!cv_.wait_for(lock, interval, [this] { return stop_; })) {
    lock.unlock();
    std::optional<std::string> head;
    std::vector<std::string> files;
    std::optional<CommitAuthor> author;
    with_repo_([&](history::GitRepository& repo) {
      head = history::git_commit::head_commit(repo);
      if (head == last) return;
      auto changed = history::git_commit::changed_markdown_files(repo, last, head, env_.vault_root);
      if (!changed) log_line(env_.log, "git-poll: diff error: " + changed.error().one_line());
      else files = std::move(*changed);
      if (head) {
        // The author of the new HEAD stands for the whole span: when three commits arrived since
        // the last look, their files are all put down to the author of the newest.
        if (auto a = history::git_commit::commit_author(repo, *head)) author = CommitAuthor{a->first, a->second};
      }
    });
    if (head != last) {
      if (!files.empty()) {
        log_line(env_.log, fmt::format("git-poll: HEAD advanced {} \xE2\x86\x92 {} ({} file(s) changed)",
                                       short_id(last), short_id(head), files.size()));
      }
      // Moves on before the batch runs, and also when no Markdown file changed, so the same span
      // is not compared again at the next look.
      last = head;
      if (!files.empty()) {
        try {
          process_batch(env_, files, author);
        } catch (...) {
          // A failed batch ends that batch only.
        }
      }
    }
    lock.lock();
  }
}

}  // namespace skav::collab
