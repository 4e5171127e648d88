#include "scanner/walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fs/confined.hpp"
#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "base/fs/read_into.hpp"
#include "base/fs/unique_fd.hpp"
#include "base/function_ref.hpp"
#include "base/log.hpp"
#include "base/parallel.hpp"
#include "base/text/text.hpp"
#include "base/text/utf8.hpp"
#include "scanner/names.hpp"

namespace skav::scanner {

namespace {

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A directory the static build writes to, skipped as a nested vault is.
bool is_site_output(const std::string& dir) {
  struct stat st;
  return ::lstat(fs::join_path(dir, std::string(kSiteOutputMarker)).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The same rule as reads by stored path: links are fine while they stay
// inside the vault.
using fs::real_path;

// The extension after the last "."; a leading "." alone starts no extension.
std::string_view extension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

types::FileTime file_time(const struct timespec& ts) {
  auto d = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  return types::FileTime(std::chrono::duration_cast<types::FileTime::duration>(d));
}

Error io_error(int err, std::string_view what, std::string_view path) {
  return Error::from_errno(err).context(fmt::format("failed to {} {}", what, text::decode_lossy(path)));
}

// The errors of a path that was there when its directory was listed and is
// gone now: removed, or a folder on its way replaced by a file. Another
// process may tidy the vault while we walk it; what it removed is simply
// not part of this walk.
bool gone_error(int err) { return err == ENOENT || err == ENOTDIR; }

// Whether `path` (links followed) has vanished since it was listed.
bool vanished(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && gone_error(errno);
}

// The ignore files of one directory on the way from the file system root
// down to the directory being listed.
struct Level {
  IgnoreRules ignore;     // .ignore
  IgnoreRules gitignore;  // .gitignore
  bool has_git = false;   // holds a .git of its own: the top of a working tree
  bool any_git = false;   // this or a directory above it holds one
  // What to put before a path relative to the vault root to make it
  // relative to this directory ("" inside the vault; "vault/" one above).
  std::string prefix;
  // For directories inside the vault: this directory relative to the root.
  std::string rel;
  bool in_vault = false;
};

Level load_level(const std::string& dir, const Level* parent) {
  Level l;
  l.ignore.add_file(fs::join_path(dir, ".ignore"));
  l.gitignore.add_file(fs::join_path(dir, ".gitignore"));
  l.has_git = exists(fs::join_path(dir, ".git"));
  l.any_git = l.has_git || (parent && parent->any_git);
  return l;
}

// The ignore files in force in one directory, outermost first. Levels are
// shared, so a directory walked on another thread holds its chain as it
// was when its parent listed it.
using Levels = std::vector<std::shared_ptr<const Level>>;

// The levels of the root's parent directories (their ignore files count
// too, with paths relative to each of them) and of the root itself.
Levels root_levels(const std::string& root) {
  Levels levels;
  if (auto canon = real_path(root)) {
    std::vector<std::string> parents, prefixes;
    std::string p = *canon;
    std::string below;  // the components from the parent down to the root
    while (p != "/" && !p.empty()) {
      std::size_t slash = p.rfind('/');
      std::string name = p.substr(slash + 1);
      below = below.empty() ? name + "/" : name + "/" + below;
      p = slash == 0 ? "/" : p.substr(0, slash);
      parents.push_back(p);
      prefixes.push_back(below);
    }
    // Outermost first, so each level can see whether a working tree
    // starts above it.
    for (std::size_t k = parents.size(); k-- > 0;) {
      Level l = load_level(parents[k], levels.empty() ? nullptr : levels.back().get());
      l.prefix = prefixes[k];
      levels.push_back(std::make_shared<const Level>(std::move(l)));
    }
  }
  Level top = load_level(root, levels.empty() ? nullptr : levels.back().get());
  top.in_vault = true;
  levels.push_back(std::make_shared<const Level>(std::move(top)));
  return levels;
}

// The rules every directory of one walk judges its entries by.
struct WalkRules {
  std::string root;
  IgnoreRules overrides;
  std::optional<IgnoreRules> skavignore;
  WalkFilter filter;
  bool wants_other = false;  // other regular files are reported too

  bool ignored(const Levels& levels, const std::string& rel, bool is_dir) const {
    if (overrides.matched(rel, is_dir) != IgnoreMatch::None) return true;  // every override excludes
    // From the innermost directory out: the nearest `.ignore` verdict, else
    // the nearest `.gitignore` verdict within the working tree, else the
    // root `.skavignore`.
    IgnoreMatch m_ignore = IgnoreMatch::None, m_git = IgnoreMatch::None;
    const bool any_git = levels.back()->any_git;
    bool saw_git = false;
    for (std::size_t k = levels.size(); k-- > 0;) {
      const Level& l = *levels[k];
      std::string local;
      auto path = [&]() -> const std::string& {
        if (local.empty()) local = l.in_vault ? rel.substr(l.rel.empty() ? 0 : l.rel.size() + 1) : l.prefix + rel;
        return local;
      };
      if (m_ignore == IgnoreMatch::None && !l.ignore.empty()) m_ignore = l.ignore.matched(path(), is_dir);
      if (any_git && !saw_git && m_git == IgnoreMatch::None && !l.gitignore.empty())
        m_git = l.gitignore.matched(path(), is_dir);
      saw_git = saw_git || l.has_git;
    }
    IgnoreMatch m = m_ignore != IgnoreMatch::None ? m_ignore : m_git;
    if (m == IgnoreMatch::None && skavignore) m = skavignore->matched(rel, is_dir);
    return m == IgnoreMatch::Ignore;
  }
};

// What the walk makes of one directory entry.
struct Verdict {
  enum class Kind : std::uint8_t {
    Pass,     // nothing to report
    Refused,  // a directory or link refused by a skip reason (`reason`)
    Fail,     // the walk ends here (`error`)
    Dir,      // a directory to walk
    File,     // a page or rule file
    Other,    // another regular file
    NonUtf8,  // a page or rule file whose name is not text
  };
  Kind kind = Kind::Pass;
  SkipReason reason = SkipReason::Keep;
  // The entry's paths; `kind` tells a file's kind only for File.
  VaultFile file;
  std::unique_ptr<Error> error;
};

// Judges entry `e` of directory `dir` (`rel_dir` below the root) by the
// rules and the levels in force there. It only reads the file system, so
// that directories can be judged on several threads; what is reported is
// left to the caller, in walk order.
Verdict judge(const WalkRules& rules, const Levels& levels, const std::string& dir, const std::string& rel_dir,
              fs::DirEntry& e) {
  Verdict v;
  WalkEntry entry;
  entry.path = fs::join_path(dir, e.name);
  entry.rel_path = fs::join_path(rel_dir, e.name);
  if (e.type == fs::EntryType::Unknown) {
    struct stat st;
    if (::lstat(entry.path.c_str(), &st) != 0) {
      if (gone_error(errno)) return v;
      v.kind = Verdict::Kind::Fail;
      v.error = std::make_unique<Error>(io_error(errno, "read metadata of", entry.path));
      return v;
    }
    entry.is_dir = S_ISDIR(st.st_mode);
    entry.is_symlink = S_ISLNK(st.st_mode);
    entry.is_regular = S_ISREG(st.st_mode);
  } else {
    entry.is_dir = e.type == fs::EntryType::Directory;
    entry.is_symlink = e.type == fs::EntryType::Symlink;
    entry.is_regular = e.type == fs::EntryType::Regular;
  }
  entry.name = std::move(e.name);
  const auto take_paths = [&](Verdict::Kind kind) {
    v.kind = kind;
    v.file.path = std::move(entry.path);
    v.file.rel_path = std::move(entry.rel_path);
  };

  if (rules.ignored(levels, entry.rel_path, entry.is_dir)) return v;
  if (SkipReason r = rules.filter.refusal(entry); r != SkipReason::Keep) {
    v.reason = r;
    take_paths(Verdict::Kind::Refused);
    return v;
  }
  if (entry.is_dir) {
    take_paths(Verdict::Kind::Dir);
    return v;
  }

  std::string_view ext = extension(entry.name);
  const bool vault_file = ext == "md" || ext == "fountain" || ext == "tvl";
  if (!vault_file && !rules.wants_other) return v;
  // The listing already tells a regular file; links are followed.
  struct stat st;
  if (!entry.is_regular && (::stat(entry.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) return v;
  if (!vault_file) {
    // Link texts are UTF-8, so no link can name any other path.
    if (text::is_valid_utf8(entry.rel_path)) take_paths(Verdict::Kind::Other);
    return v;
  }
  // Every record, cache and snapshot names its page by a text path; a
  // page whose name is not text cannot be stored (nor, with its bytes
  // replaced, opened again), so the walk passes it over, saying so,
  // rather than have the stores fail one after another.
  if (!text::is_valid_utf8(entry.rel_path)) {
    take_paths(Verdict::Kind::NonUtf8);
    return v;
  }
  take_paths(Verdict::Kind::File);
  v.file.kind = ext == "tvl" ? VaultFileKind::RuleFile : VaultFileKind::Page;
  return v;
}

// The listing failure of a directory: nothing for one below the root that
// was removed since its parent was listed; the root itself must be there.
std::optional<Error> listing_error(const fs::OsError& err, const std::string& dir, const std::string& rel_dir) {
  if (!rel_dir.empty() && gone_error(err.code)) return std::nullopt;
  return io_error(err.code, "read directory", dir);
}

using FileVisit = FunctionRef<Status(VaultFile&)>;

// What is reported of a verdict, in walk order, by either walk; the file
// is the visitor's to move from.
Status report(const WalkRules& rules, Verdict& v, FileVisit visit, const OtherFileSink& other) {
  switch (v.kind) {
    case Verdict::Kind::Refused: rules.filter.log_refusal(v.file.rel_path, v.reason); return {};
    case Verdict::Kind::Fail: return fail(std::move(*v.error));
    case Verdict::Kind::File: return visit(v.file);
    case Verdict::Kind::Other: other(v.file.rel_path); return {};
    case Verdict::Kind::NonUtf8: note_non_utf8_name(rules.root, v.file.rel_path); return {};
    case Verdict::Kind::Pass:
    case Verdict::Kind::Dir: return {};
  }
  return {};
}

// The walk on the calling thread: each verdict is reported as it is made.
class Walker {
 public:
  Walker(const WalkRules& rules, FileVisit visit, const OtherFileSink& other)
      : rules_(rules), visit_(visit), other_(other) {}

  Status run() {
    Levels levels = root_levels(rules_.root);
    return walk_dir(rules_.root, "", levels);
  }

 private:
  Status walk_dir(const std::string& dir, const std::string& rel_dir, Levels& levels) {
    auto listed = fs::list_dir(dir);
    if (!listed) {
      if (auto e = listing_error(listed.error(), dir, rel_dir)) return fail(std::move(*e));
      return {};
    }
    for (fs::DirEntry& e : *listed) {
      Verdict v = judge(rules_, levels, dir, rel_dir, e);
      if (v.kind == Verdict::Kind::Dir) {
        Level l = load_level(v.file.path, levels.back().get());
        l.rel = v.file.rel_path;
        l.in_vault = true;
        levels.push_back(std::make_shared<const Level>(std::move(l)));
        Status s = walk_dir(v.file.path, v.file.rel_path, levels);
        levels.pop_back();
        if (!s) return s;
        continue;
      }
      if (Status s = report(rules_, v, visit_, other_); !s) return s;
    }
    return {};
  }

  const WalkRules& rules_;
  FileVisit visit_;
  const OtherFileSink& other_;
};

// The walk on several threads. Each directory is listed, and its entries
// judged in slices, by whichever thread is free; the verdicts are kept in
// place and reported afterwards on the calling thread, depth first in
// listing order, exactly as the one-thread walk reports them as it goes.
// A failure ends the report where the one-thread walk would have ended;
// whatever was judged after it is dropped unreported.
class ParallelWalker {
 public:
  ParallelWalker(const WalkRules& rules, FileVisit visit, const OtherFileSink& other, unsigned threads)
      : rules_(rules), visit_(visit), other_(other), threads_(threads) {}

  Status run() {
    Dir top;
    top.path = rules_.root;
    top.levels = root_levels(rules_.root);
    push({&top, nullptr});
    // A small vault is walked on this thread alone: starting the others
    // would cost more than they save. Once kSoloEntries entries are
    // listed they join in.
    work();
    solo_ = false;
    bool more;
    {
      std::lock_guard held(lock_);
      more = pending_ > 0;
    }
    if (more) detail::run_on_threads(threads_ - 1, [this] { work(); });
    return report_dir(top);
  }

 private:
  struct Dir;
  // One directory entry's verdict, and the directory it leads into.
  struct Judged {
    Verdict verdict;
    std::unique_ptr<Dir> dir;
  };
  // Entries as one read of the folder gave them, and their verdicts.
  struct Slice {
    std::vector<fs::DirEntry> entries;
    std::vector<Judged> judged;
  };
  struct Dir {
    std::string path, rel;
    Levels levels;
    std::optional<Error> failure;  // the listing's own
    // Added to by the thread listing the folder only; a deque, so that the
    // slices already handed to other threads stay where they are.
    std::deque<Slice> slices;
  };
  struct Task {
    Dir* dir;
    Slice* slice;  // null: list the directory
  };

  void push(Task t) {
    {
      std::lock_guard held(lock_);
      tasks_.push_back(t);
      ++pending_;
    }
    wake_.notify_one();
  }

  void work() {
    for (;;) {
      Task t;
      {
        std::unique_lock held(lock_);
        wake_.wait(held, [&] { return !tasks_.empty() || pending_ == 0; });
        if (tasks_.empty()) return;
        t = tasks_.back();
        tasks_.pop_back();
      }
      if (!t.slice) list(*t.dir);
      else judge_slice(*t.dir, *t.slice);
      bool last;
      {
        std::lock_guard held(lock_);
        last = --pending_ == 0;
      }
      if (last) wake_.notify_all();
      if (solo_ && listed_.load(std::memory_order_relaxed) >= kSoloEntries) return;
    }
  }

  // Each batch of a large folder is judged while the next is read, so its
  // folders are started on at once.
  void list(Dir& d) {
    auto listed = fs::list_dir_batches(d.path, [&](std::vector<fs::DirEntry>&& batch) {
      listed_.fetch_add(batch.size(), std::memory_order_relaxed);
      Slice& s = d.slices.emplace_back();
      s.entries = std::move(batch);
      push({&d, &s});
    });
    if (!listed) d.failure = listing_error(listed.error(), d.path, d.rel);
  }

  void judge_slice(Dir& d, Slice& s) {
    for (fs::DirEntry& e : s.entries) {
      Verdict v = judge(rules_, d.levels, d.path, d.rel, e);
      if (v.kind == Verdict::Kind::Pass) continue;
      const bool failed = v.kind == Verdict::Kind::Fail;
      Judged& j = s.judged.emplace_back(Judged{std::move(v), nullptr});
      if (failed) break;  // nothing after it is reported
      if (j.verdict.kind != Verdict::Kind::Dir) continue;
      j.dir = std::make_unique<Dir>();
      Dir& sub = *j.dir;
      Level l = load_level(j.verdict.file.path, d.levels.back().get());
      l.rel = j.verdict.file.rel_path;
      l.in_vault = true;
      sub.levels = d.levels;
      sub.levels.push_back(std::make_shared<const Level>(std::move(l)));
      sub.path = j.verdict.file.path;
      sub.rel = j.verdict.file.rel_path;
      push({&sub, nullptr});
    }
    s.entries = {};
  }

  Status report_dir(Dir& d) {
    if (d.failure) return fail(std::move(*d.failure));
    for (Slice& slice : d.slices) {
      for (Judged& j : slice.judged) {
        if (j.dir) {
          if (Status s = report_dir(*j.dir); !s) return s;
          j.dir.reset();
          continue;
        }
        if (Status s = report(rules_, j.verdict, visit_, other_); !s) return s;
      }
    }
    return {};
  }

  const WalkRules& rules_;
  FileVisit visit_;
  const OtherFileSink& other_;
  const unsigned threads_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::vector<Task> tasks_;
  std::size_t pending_ = 0;  // tasks pushed and not yet finished
  // Entries listed before the other threads are started.
  static constexpr std::size_t kSoloEntries = 16384;
  bool solo_ = true;  // only the calling thread works; changed before the others start
  std::atomic<std::size_t> listed_{0};
};

}  // namespace

namespace {

struct NonUtf8Names {
  std::mutex lock;
  std::set<std::pair<std::string, std::string>> seen;  // root, escaped name
  std::vector<std::pair<std::string, std::string>> in_order;
};

NonUtf8Names& non_utf8_names() {
  static NonUtf8Names names;
  return names;
}

}  // namespace

void note_non_utf8_name(const std::string& root, std::string_view rel_path) {
  std::string shown = fs::escaped_path(rel_path);
  NonUtf8Names& names = non_utf8_names();
  {
    std::lock_guard held(names.lock);
    if (!names.seen.emplace(root, shown).second) return;
    names.in_order.emplace_back(root, shown);
  }
  log_line(fmt::format("Warning: skipped {}: its name is not valid UTF-8", shown));
}

std::vector<std::string> skipped_non_utf8_names(const std::string& root) {
  NonUtf8Names& names = non_utf8_names();
  std::lock_guard held(names.lock);
  std::vector<std::string> out;
  for (const auto& [r, name] : names.in_order)
    if (r == root) out.push_back(name);
  return out;
}

namespace {

struct UnreadableFiles {
  std::mutex lock;
  std::atomic<bool> any{false};
  std::vector<std::pair<std::string, UnreadableFile>> in_order;  // root, file
};

UnreadableFiles& unreadable_files() {
  static UnreadableFiles files;
  return files;
}

// A file that a scan with skip_unreadable passes over: warned about once
// for each reason it has.
void note_unreadable_file(const std::string& root, std::string_view rel_path, const Error& error) {
  UnreadableFile file{fs::escaped_path(rel_path), error.chain().back()};
  UnreadableFiles& files = unreadable_files();
  {
    std::lock_guard held(files.lock);
    auto it = std::find_if(files.in_order.begin(), files.in_order.end(),
                           [&](const auto& e) { return e.first == root && e.second.path == file.path; });
    if (it != files.in_order.end()) {
      if (it->second.reason == file.reason) return;
      it->second.reason = file.reason;
    } else {
      files.in_order.emplace_back(root, file);
    }
    files.any.store(true, std::memory_order_relaxed);
  }
  log_line(fmt::format("Warning: skipped {}: {}", file.path, file.reason));
}

// A file read again: it leaves the list of those passed over.
void note_readable_file(const std::string& root, std::string_view rel_path) {
  UnreadableFiles& files = unreadable_files();
  if (!files.any.load(std::memory_order_relaxed)) return;
  const std::string shown = fs::escaped_path(rel_path);
  std::lock_guard held(files.lock);
  std::erase_if(files.in_order, [&](const auto& e) { return e.first == root && e.second.path == shown; });
  files.any.store(!files.in_order.empty(), std::memory_order_relaxed);
}

}  // namespace

std::vector<UnreadableFile> skipped_unreadable_files(const std::string& root) {
  UnreadableFiles& files = unreadable_files();
  std::lock_guard held(files.lock);
  std::vector<UnreadableFile> out;
  for (const auto& [r, file] : files.in_order)
    if (r == root) out.push_back(file);
  return out;
}

std::string_view skip_reason_name(SkipReason reason) {
  switch (reason) {
    case SkipReason::Hardcoded: return "hardcoded";
    case SkipReason::NestedVault: return "nested-vault";
    case SkipReason::Dotdir: return "dotdir";
    case SkipReason::OutsideVault: return "outside-vault";
    case SkipReason::SiteOutput: return "site-output";
    case SkipReason::Keep: break;
  }
  return {};
}

SkipReason skip_reason(std::string_view rel_path, std::string_view name_bytes,
                       std::optional<std::string_view> name_text, bool is_dir, bool include_hidden, bool has_own_vault,
                       const IgnoreRules* root_matcher) {
  if (is_dir && (name_bytes == "node_modules" || name_bytes == ".skav" || name_bytes == ".git"))
    return SkipReason::Hardcoded;
  // `hook new` keeps its sample pages and expected outputs here: they are
  // the hook's test data, not pages of the vault.
  if (is_dir && rel_path == kHookFixturesDir) return SkipReason::Hardcoded;
  if (is_dir && has_own_vault) return SkipReason::NestedVault;
  std::string_view name = name_text ? *name_text : name_bytes;
  if (name.empty()) return SkipReason::Keep;
  if (is_dir && name.front() == '.' && !include_hidden) {
    if (root_matcher && root_matcher->matched(rel_path, true) == IgnoreMatch::Whitelist) return SkipReason::Keep;
    return SkipReason::Dotdir;
  }
  return SkipReason::Keep;
}

SkipReason is_ignored_watch_path(std::string_view rel_path, std::string_view name_bytes,
                                 std::optional<std::string_view> name_text, bool is_dir, bool include_hidden,
                                 const std::string& abs_path, const IgnoreRules* root_matcher) {
  if (is_dir && is_site_output(abs_path)) return SkipReason::SiteOutput;
  bool has_own_vault = is_dir && is_directory(fs::join_path(abs_path, ".skav"));
  return skip_reason(rel_path, name_bytes, name_text, is_dir, include_hidden, has_own_vault, root_matcher);
}

std::optional<IgnoreRules> root_ignore_matcher(const std::string& root) {
  IgnoreRules rules;
  bool any = rules.add_file(fs::join_path(root, ".gitignore"));
  any = rules.add_file(fs::join_path(root, ".skavignore")) || any;
  if (!any) return std::nullopt;
  return rules;
}

WalkFilter::WalkFilter(std::string root, ScanOptions options, std::optional<IgnoreRules> root_matcher)
    : root_(std::move(root)), options_(std::move(options)), root_matcher_(std::move(root_matcher)) {
  canonical_root_ = real_path(root_).value_or(root_);
}

SkipReason WalkFilter::refusal(const WalkEntry& entry) const {
  SkipReason reason = SkipReason::Keep;
  if (entry.is_symlink) {
    // Links are read through, never followed into directories; one that
    // leads out of the vault would expose files the vault does not hold.
    if (auto target = real_path(entry.path); target && !fs::is_within(*target, canonical_root_))
      reason = SkipReason::OutsideVault;
  }
  if (reason == SkipReason::Keep) {
    std::string_view name = entry.name.empty() ? std::string_view(entry.path) : std::string_view(entry.name);
    std::optional<std::string_view> name_text;
    if (text::is_valid_utf8(name)) name_text = name;
    bool has_own_vault = entry.is_dir && is_directory(fs::join_path(entry.path, ".skav"));
    reason = entry.is_dir && is_site_output(entry.path)
                 ? SkipReason::SiteOutput
                 : skip_reason(entry.rel_path, name, name_text, entry.is_dir, options_.include_hidden, has_own_vault,
                               root_matcher_ ? &*root_matcher_ : nullptr);
  }
  return reason;
}

namespace {

// A vault inside this one leaves its pages out: said once a process for each,
// verbose or not, since it changes what the vault holds.
void warn_of_nested_vault(const std::string& root, std::string_view rel_path) {
  static std::mutex lock;
  static std::set<std::pair<std::string, std::string>> warned;
  const std::string shown = text::for_terminal(rel_path);
  {
    std::lock_guard held(lock);
    if (!warned.emplace(root, shown).second) return;
  }
  log_line(fmt::format(
      "Warning: skipped {0}: it holds a vault of its own ({0}/.skav), so its pages are not part of this one; "
      "remove {0}/.skav if it was made by mistake",
      shown));
}

}  // namespace

void WalkFilter::log_refusal(std::string_view rel_path, SkipReason reason) const {
  if (reason == SkipReason::NestedVault) warn_of_nested_vault(root_, rel_path);
  if (options_.verbose)
    log_line(fmt::format("[skav] scan: skipped {} reason={}", text::for_terminal(rel_path), skip_reason_name(reason)));
}

namespace {

// The walk behind for_each_vault_file, handing each file to `visit` to
// move from.
Status walk_files(const std::string& root, const ScanOptions& options, unsigned threads, FileVisit visit,
                  const OtherFileSink& other) {
  for (const std::string& p : options.exclude) {
    if (!p.empty() && p.front() == '!')
      return fail(fmt::format(
          "--exclude '{}' uses gitignore negation syntax, which is not supported on the CLI. Put the negation "
          "in `.skavignore` instead (e.g. `{}` on its own line).",
          p, p));
  }
  // Every override is an exclusion, whatever the ignore files say.
  IgnoreRules overrides;
  for (const std::string& p : options.exclude) {
    if (auto r = overrides.add_line("!" + p); !r) return fail(r.error().display());
  }
  for (const char* fixed : {"!.git/", "!node_modules/", "!.skav/"}) (void)overrides.add_line(fixed);

  std::optional<IgnoreRules> skavignore;
  if (IgnoreRules rules; rules.add_file(fs::join_path(root, ".skavignore"))) skavignore = std::move(rules);

  const WalkRules rules{.root = root,
                        .overrides = std::move(overrides),
                        .skavignore = std::move(skavignore),
                        .filter = WalkFilter(root, options, root_ignore_matcher(root)),
                        .wants_other = static_cast<bool>(other)};
  if (threads <= 1) return Walker(rules, visit, other).run();
  return ParallelWalker(rules, visit, other, threads).run();
}

}  // namespace

Status for_each_vault_file(const std::string& root, const ScanOptions& options,
                           const std::function<Status(const VaultFile&)>& visit, const OtherFileSink& other,
                           unsigned threads) {
  return walk_files(
      root, options, threads, [&](VaultFile& f) { return visit(f); }, other);
}

Result<std::vector<VaultFile>> list_vault_files(const std::string& root, const ScanOptions& options, unsigned threads) {
  std::vector<VaultFile> files;
  Status s = walk_files(root, options, threads,
                        [&](VaultFile& f) -> Status {
                          files.push_back(std::move(f));
                          return {};
                        },
                        {});
  if (!s) return fail(std::move(s.error()));
  return files;
}

namespace {

// One page that is not UTF-8, or that cannot be read, stops the whole
// vault: the failure says how to get on.
Error with_way_out(Error e, const VaultFile& file) {
  const std::string shown = text::for_terminal(text::decode_lossy(file.rel_path));
  const std::string first = e.chain().back() == text::kNotUtf8 ? fmt::format("convert {} to UTF-8", shown)
                                                               : fmt::format("make {} readable", shown);
  return std::move(e).with_hint(first + ", or add it to .skavignore to leave it out of the vault");
}

}  // namespace

Result<VaultFileText> read_vault_file(const VaultFile& file) {
  VaultFileText out;
  // The time is the one the file had when it was opened: a write during
  // the read leaves a time that the next scan sees as changed.
  struct stat st;
  if (Status read = fs::read_text_file_into(file.path, out.text, &st); !read)
    return fail(with_way_out(std::move(read.error()), file));
  out.mtime = file_time(st.st_mtim);
  return out;
}

types::ParsedFile rule_file_record(const VaultFile& file, std::string text, types::FileTime mtime) {
  types::ParsedFile rec;
  rec.path = file.rel_path;
  rec.page_name = page_name_of(file.rel_path);
  types::TvlBlock block;
  block.source_file = file.rel_path;
  block.source_page = rec.page_name;
  block.start_line = 1;
  std::uint32_t lines = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    ++lines;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  block.end_line = lines == 0 ? 1 : lines;
  block.content = std::move(text);
  rec.tvl_blocks.push_back(std::move(block));
  rec.mtime = mtime;
  return rec;
}

namespace {

// Whether this process's credentials may read a file of this status, by its
// mode bits alone.
bool mode_allows_read(const struct stat& st) {
  static const uid_t euid = ::geteuid();
  if (euid == 0) return true;
  if (st.st_uid == euid) return (st.st_mode & S_IRUSR) != 0;
  static const std::vector<gid_t> groups = [] {
    std::vector<gid_t> g(1, ::getegid());
    const int n = ::getgroups(0, nullptr);
    if (n > 0) {
      g.resize(1 + static_cast<std::size_t>(n));
      const int got = ::getgroups(n, g.data() + 1);
      g.resize(1 + static_cast<std::size_t>(std::max(got, 0)));
    }
    return g;
  }();
  if (std::find(groups.begin(), groups.end(), st.st_gid) != groups.end()) return (st.st_mode & S_IRGRP) != 0;
  return (st.st_mode & S_IROTH) != 0;
}

bool before(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// A file's modification time; nothing when it cannot be opened (the read
// then reports why). One stat answers for a file whose status last changed
// before `settled` and whose mode lets us read it: it was read, or proven
// readable, when the cache was written. Any other file is opened as
// reading it would. With the vault root's descriptor the file is found by
// its path inside the vault, so the kernel does not walk the root's own
// path again for every file.
std::optional<types::FileTime> probe_mtime(const VaultFile& file, const struct timespec* settled,
                                           const fs::UniqueFd& root = {}, bool* unsettled = nullptr,
                                           FileStamp* stamp = nullptr) {
  const int at = root ? root.get() : AT_FDCWD;
  const char* path = root ? file.rel_path.c_str() : file.path.c_str();
  struct stat st;
  // A regular file's own status is its target's; only a link is stat'ed
  // again through.
  bool got = settled && ::fstatat(at, path, &st, AT_SYMLINK_NOFOLLOW) == 0;
  const bool own = got && S_ISREG(st.st_mode);
  if (got && S_ISLNK(st.st_mode)) got = ::fstatat(at, path, &st, 0) == 0;
  if (got && S_ISREG(st.st_mode)) {
    if (!before(st.st_ctim, *settled)) {
      if (unsettled) *unsettled = true;
    } else if (mode_allows_read(st)) {
      if (stamp && own) *stamp = FileStamp{file.rel_path, st};
      return file_time(st.st_mtim);
    }
  }
  // Non-blocking: a FIFO in the file's place is not waited on.
  const int fd = ::openat(at, path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  const bool stated = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!stated) return std::nullopt;
  return file_time(st.st_mtim);
}

// The record that stands for a file the caller holds: just its path and
// the time it was probed at.
types::ParsedFile known_record(std::string rel_path, types::FileTime mtime) {
  types::ParsedFile rec;
  rec.path = std::move(rel_path);
  rec.mtime = mtime;
  return rec;
}

Result<types::ParsedFile> read_and_parse(const VaultFile& file, const PageParser& parse) {
  if (file.kind == VaultFileKind::RuleFile) {
    auto text = read_vault_file(file);
    if (!text) return fail(std::move(text.error()));
    return rule_file_record(file, std::move(text->text), text->mtime);
  }
  // A page's text lives only while it is parsed: each thread reads page
  // after page into one buffer.
  thread_local std::string buffer;
  struct stat st;
  if (Status read = fs::read_text_file_into(file.path, buffer, &st); !read)
    return fail(with_way_out(std::move(read.error()), file));
  types::ParsedFile rec = parse(file.rel_path, buffer, page_name_of(file.rel_path));
  rec.mtime = file_time(st.st_mtim);
  // The buffer of an outsized page is not held for the rest of the walk.
  if (buffer.capacity() > (std::size_t{4} << 20)) std::string().swap(buffer);
  return rec;
}

// One file on one thread: probed, offered to `known`, then read if needed.
Result<types::ParsedFile> scan_file(const VaultFile& file, const PageParser& parse, const KnownFile& known,
                                    const struct timespec* settled) {
  if (known) {
    if (auto mtime = probe_mtime(file, settled); mtime && known(file.rel_path, *mtime))
      return known_record(file.rel_path, *mtime);
  }
  return read_and_parse(file, parse);
}

}  // namespace

namespace {

// The listed files' bytes, from the sizes of up to 64 of them at even steps.
std::uint64_t estimated_bytes(const std::vector<VaultFile>& files) {
  constexpr std::size_t kSamples = 64;
  const std::size_t step = std::max<std::size_t>(1, files.size() / kSamples);
  std::uint64_t sum = 0, seen = 0;
  for (std::size_t i = 0; i < files.size(); i += step) {
    struct stat st {};
    if (::stat(files[i].path.c_str(), &st) != 0) continue;
    sum += static_cast<std::uint64_t>(st.st_size);
    ++seen;
  }
  return seen ? sum / seen * files.size() : 0;
}

}  // namespace

Result<std::vector<types::ParsedFile>> walk_vault_with(const std::string& root, const ScanOptions& options,
                                                       const PageParser& parse, unsigned threads,
                                                       const KnownFile& known, std::vector<std::string>* attachments,
                                                       const struct timespec* settled, const WalkWatch* watch) {
  std::vector<types::ParsedFile> records;
  OtherFileSink other;
  if (attachments) {
    attachments->clear();
    other = [attachments](const std::string& rel) { attachments->push_back(rel); };
  }
  const auto sort_attachments = [&] {
    if (attachments) std::sort(attachments->begin(), attachments->end());
  };
  if (threads <= 1) {
    Status s = for_each_vault_file(
        root, options,
        [&](const VaultFile& f) -> Status {
          auto rec = scan_file(f, parse, known, settled);
          if (!rec) {
            if (vanished(f.path)) return {};
            if (!options.skip_unreadable) return fail(std::move(rec.error()));
            note_unreadable_file(root, f.rel_path, rec.error());
            return {};
          }
          note_readable_file(root, f.rel_path);
          records.push_back(std::move(*rec));
          return {};
        },
        other);
    if (!s) return fail(std::move(s.error()));
    sort_attachments();
    return records;
  }

  // List first, then read and parse in parallel. A listing failure comes
  // after every file listed before it, as on one thread.
  std::vector<VaultFile> files;
  Status listed = walk_files(
      root, options, threads,
      [&](VaultFile& f) -> Status {
        files.push_back(std::move(f));
        return {};
      },
      other);
  sort_attachments();
  const unsigned n = std::min<unsigned>(threads, static_cast<unsigned>(std::max<std::size_t>(files.size(), 1)));
  if (listed && watch && watch->listed) watch->listed(files.size(), estimated_bytes(files));

  // Every file is probed before `known` is first asked, so that the
  // probing overlaps whatever the caller's first answer waits for.
  std::vector<std::optional<types::FileTime>> probed;
  if (known) {
    probed.resize(files.size());
    const fs::UniqueFd root_dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const bool watched = watch && watch->unsettled;
    std::vector<FileStamp>* const stamps = watch ? watch->stamps : nullptr;
    if (stamps) stamps->assign(files.size(), FileStamp{});
    parallel_for(files.size(), n, [&](std::size_t i) {
      bool unsettled = false;
      probed[i] =
          probe_mtime(files[i], settled, root_dir, watched ? &unsettled : nullptr, stamps ? &(*stamps)[i] : nullptr);
      if (unsettled) watch->unsettled();
    });
    if (stamps) std::erase_if(*stamps, [](const FileStamp& s) { return s.rel_path.empty(); });
  }

  // Each file's record lands in its place; a failure is kept by index, and
  // a file removed since it was listed leaves a gap.
  records.resize(files.size());
  std::vector<std::optional<Error>> failures(files.size());
  std::vector<char> gone(files.size(), 0);
  std::atomic<std::size_t> first_failure{files.size()};
  parallel_for(files.size(), n, [&](std::size_t i) {
    // Files after a known failure are never needed.
    if (i > first_failure.load()) return;
    if (known && probed[i] && known(files[i].rel_path, *probed[i])) {
      note_readable_file(root, files[i].rel_path);
      records[i] = known_record(std::move(files[i].rel_path), *probed[i]);
      return;
    }
    auto rec = read_and_parse(files[i], parse);
    if (rec) {
      note_readable_file(root, files[i].rel_path);
      records[i] = std::move(*rec);
      if (watch && watch->parsed) watch->parsed(i, records[i]);
      return;
    }
    if (const bool vanished_now = vanished(files[i].path); vanished_now || options.skip_unreadable) {
      if (!vanished_now) note_unreadable_file(root, files[i].rel_path, rec.error());
      gone[i] = 1;
      return;
    }
    failures[i] = std::move(rec.error());
    std::size_t seen = first_failure.load();
    while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {}
  });

  if (const std::size_t i = first_failure.load(); i < files.size()) return fail(std::move(*failures[i]));
  if (!listed) return fail(std::move(listed.error()));
  if (std::find(gone.begin(), gone.end(), 1) != gone.end()) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (gone[i]) continue;
      if (kept != i) records[kept] = std::move(records[i]);
      ++kept;
    }
    records.resize(kept);
  }
  return records;
}

}  // namespace skav::scanner
