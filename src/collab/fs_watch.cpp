#include "collab/fs_watch.hpp"

#include <sys/stat.h>

#include <atomic>
#include <set>

#include <fmt/format.h>

#include "acl/acl.hpp"
#include "acl/cache.hpp"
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
#include "vault/vault.hpp"
#include "watch/watcher.hpp"

namespace skav::collab {

namespace {

bool exists(const std::string& path) {
  struct ::stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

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
    const bool file_exists = exists(env.store->file_path_of(key));
    std::shared_ptr<PageChannel> channel = env.hub ? env.hub->subscribe(key) : nullptr;
    Publish publish = [channel](ServerMsg m) {
      if (channel) channel->send(m, 0, true);
    };
    auto msg = env.store->reconcile_external(key, file_exists, publish, recovery_copy_path(env.vault_root, key));
    if (msg && channel) channel->send(*msg, 0, true);
  }
}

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
  for (const std::string& key : keys) {
    const acl::AclPage* page = pages.find(acl::canonical_page(key));
    const std::string asked = page ? page->slug : acl::canonical_page(key);
    for (const user::UserProfile& profile : *profiles) {
      const acl::AclQuery q{profile.id, asked, std::max<std::int64_t>(acl::now_millis(), 0), acl::Permission::edit,
                            false};
      auto d = acl::check_permission(*env.acl, q, page && page->blocks ? *page->blocks : kNoBlocks, pages.slugs());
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
  if (name == ".." || dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "md") return false;
  auto rel = relative(vault_root, path);
  if (!rel) return true;
  std::string prefix = vault_root;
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
  return rel->substr(0, rel->size() - 3);
}

std::optional<std::string> process_batch(const FlushEnv& env, const std::vector<std::string>& paths,
                                         const std::optional<CommitAuthor>& actor) {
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
  if (env.hub) env.hub->broadcast_all(ServerMsg(ExternalEdit{keys}));
  check_acl_violations(env, *vault, keys);
  run_external_save_hooks(env, *vault, paths, actor);
  return vault->vault_root_hash;
}

FsWatchLoop::FsWatchLoop(FlushEnv env) : env_(std::move(env)) {
  auto w = watch::Watcher::create();
  if (!w) {
    log_line(env_.log, "fs-watch: failed to create watcher: " + w.error().one_line());
    return;
  }
  watcher_ = std::move(*w);
  if (auto st = watcher_->start(env_.vault_root); !st) {
    log_line(env_.log, "fs-watch: failed to watch vault root: " + st.error().one_line());
    watcher_.reset();
    return;
  }
  log_line(env_.log, "fs-watch: watching " + env_.vault_root);
  thread_ = std::thread([this] { run(); });
}

FsWatchLoop::~FsWatchLoop() {
  if (watcher_) watcher_->messages().close();
  if (thread_.joinable()) thread_.join();
}

void FsWatchLoop::run() {
  using Wait = watch::Channel<watch::Message>::Wait;
  std::vector<std::string> pending;
  std::optional<std::chrono::steady_clock::time_point> last_kept;
  auto keep = [&](const std::string& path) {
    if (!is_watched_page(env_.vault_root, path, env_.include_hidden)) return;
    // The server's own write, seen once: not an outside change.
    if (env_.self_writes) {
      // Read only when it is a regular file: a FIFO is never waited on.
      auto bytes = fs::read_state_file(path, fs::kNoSizeLimit);
      if (bytes && *bytes && env_.self_writes->take(path, **bytes)) return;
    }
    pending.push_back(path);
    last_kept = std::chrono::steady_clock::now();
  };
  for (;;) {
    watch::Message msg;
    const Wait got =
        watcher_->messages().receive_for(last_kept ? kWatchDebounce : std::chrono::milliseconds(60'000), msg);
    if (got == Wait::Closed) return;
    if (got == Wait::Got) {
      if (!msg) {
        log_line(env_.log, "fs-watch: watcher error: " + msg.error().one_line());
      } else if (msg->kind == watch::ChangeKind::Overflow) {
        for (const std::string& p : loaded_files(env_)) pending.push_back(p);
        last_kept = std::chrono::steady_clock::now();
      } else if (!msg->is_dir) {
        for (const std::string& p : msg->paths) keep(p);
      }
    }
    if (!last_kept || pending.empty() || std::chrono::steady_clock::now() - *last_kept < kWatchDebounce) continue;
    std::vector<std::string> batch;
    std::set<std::string> seen;
    for (std::string& p : pending) {
      if (seen.insert(p).second) batch.push_back(std::move(p));
    }
    pending.clear();
    last_kept.reset();
    try {
      process_batch(env_, batch, std::nullopt);
    } catch (...) {
      // A failed batch ends that batch only.
    }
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
  with_repo_([&](history::GitRepository& repo) { last = history::git_commit::head_commit(repo); });
  log_line(env_.log, fmt::format("git-poll: watching HEAD every {}s (current: {})",
                                 std::chrono::duration_cast<std::chrono::seconds>(interval).count(), short_id(last)));
  std::unique_lock lock(mu_);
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
        if (auto a = history::git_commit::commit_author(repo, *head)) author = CommitAuthor{a->first, a->second};
      }
    });
    if (head != last) {
      if (!files.empty()) {
        log_line(env_.log, fmt::format("git-poll: HEAD advanced {} \xE2\x86\x92 {} ({} file(s) changed)",
                                       short_id(last), short_id(head), files.size()));
      }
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
