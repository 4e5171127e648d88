#include "theme/git.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "base/fs/dir.hpp"
#include "base/fs/fs.hpp"
#include "base/text/text.hpp"
#include "base/text/utf8.hpp"
#include "config/common.hpp"

namespace skav::theme {

namespace {

bool contains_any(std::string_view s, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (s.find(n) != std::string_view::npos) return true;
  }
  return false;
}

std::string trimmed_text(std::string_view bytes) {
  return std::string(text::trim_white_space(text::decode_lossy(bytes)));
}

// What git said on standard error, which may carry a remote's words: shown
// without the control characters that could drive the user's terminal.
std::string git_said(std::string_view err) { return text::for_terminal(trimmed_text(err), true); }

// A git command that cannot prompt, reads nothing from us, and sees none
// of the repository variables of a git process that may have started us.
proc::Command git_command(const GitSettings& git) {
  proc::Command c(git.program);
  c.env("GIT_TERMINAL_PROMPT", "0");
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
                           "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_COMMON_DIR", "GIT_NAMESPACE"})
    c.env_remove(name);
  if (!std::getenv("GIT_SSH_COMMAND") && !std::getenv("GIT_SSH")) c.env("GIT_SSH_COMMAND", "ssh -o BatchMode=yes");
  c.stdin_mode(proc::Stdio::Null).timeout(git.timeout);
  return c;
}

std::string timed_out_text(const GitSettings& git) {
  const auto ms = git.timeout.count();
  return ms % 1000 == 0 ? fmt::format("timed out after {} seconds", ms / 1000)
                        : fmt::format("timed out after {} ms", ms);
}

// Runs a git command that is not the clone; "<what> failed: <stderr>".
Result<proc::Output> run_step(const proc::Command& c, std::string_view what, const GitSettings& git) {
  auto out = c.run();
  if (!out) return fail(git_spawn_error(out.error()));
  if (out->timed_out) return fail(fmt::format("{} failed: {}", what, timed_out_text(git)));
  if (!out->status.success()) return fail(fmt::format("{} failed: {}", what, git_said(out->err)));
  return std::move(*out);
}

// A fresh ".tmpXXXXXX" under the system's temporary directory, removed
// with everything in it when the guard goes.
class TempDir {
 public:
  static Result<TempDir> create() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = config::join_path(base && *base ? base : "/tmp", ".tmpXXXXXX");
    if (!::mkdtemp(pattern.data())) {
      return fail(Error::from_errno(errno).context("failed to create temporary directory"));
    }
    return TempDir(std::move(pattern));
  }
  TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir() {
    if (!path_.empty()) (void)fs::remove_tree(path_);
  }
  const std::string& path() const { return path_; }

 private:
  explicit TempDir(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

std::optional<std::string> real_path(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

bool is_within(const std::string& inner, const std::string& outer) {
  return inner == outer ||
         (inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/');
}

// The clone or its subdirectory `path`, which must be a directory that
// stays inside the clone when its links are resolved.
Result<std::string> theme_root(const std::string& clone, const std::optional<std::string>& path) {
  if (!path) return clone;
  std::string root = config::join_path(clone, *path);
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::vector<std::string> found = find_theme_dirs(clone);
    if (found.empty())
      return fail(fmt::format("path {} was not found in the cloned repository", config::quoted(*path)));
    std::string list;
    for (const std::string& f : found) list += (list.empty() ? "" : ", ") + f;
    return fail(fmt::format("path {} was not found in the cloned repository; directories containing theme.toml: {}",
                            config::quoted(*path), list));
  }
  auto real_clone = real_path(clone);
  auto real_root = real_path(root);
  if (!real_clone || !real_root || !is_within(*real_root, *real_clone)) {
    return fail(ErrorKind::Refused, fmt::format("path {} leads outside the cloned repository through a symbolic link",
                                                config::quoted(*path)));
  }
  return *real_root;
}

}  // namespace

Error git_spawn_error(const proc::ProcError& e) {
  if (e.kind == proc::ProcError::Kind::NotFound) {
    return Error(
        "git is required for theme installation but was not found on PATH\n"
        "hint: install git from https://git-scm.com/download/linux or with: apt-get install git");
  }
  return Error(fmt::format("failed to run git: {}", e.reason()));
}

Status git_clone(const std::optional<std::string>& ref, const std::string& url, const std::string& target, bool shallow,
                 const GitSettings& git) {
  proc::Command c = git_command(git);
  c.arg("clone");
  if (shallow) c.arg("--depth").arg("1");
  // The ref is the value of --branch whatever it starts with; the url and
  // the target come after "--", so neither can be read as an option.
  if (ref) c.arg("--branch").arg(*ref);
  c.arg("--").arg(url).arg(target);
  auto out = c.run();
  if (!out) return fail(git_spawn_error(out.error()));
  if (out->status.success() && !out->timed_out) return {};
  std::string e = out->timed_out ? timed_out_text(git) : git_said(out->err);
  std::string hint;
  if (contains_any(e, {"Could not resolve host", "Failed to connect", "Connection refused", "Network is unreachable",
                       "timed out"})) {
    hint = "check your network connectivity and try again";
  } else if (contains_any(
                 e, {"Repository not found", "repository not found", "does not exist", "Authentication failed"})) {
    hint = fmt::format("repository not found at {} \u2014 verify the URL is correct and you have access", url);
  } else {
    hint = fmt::format("tried to clone from {}", url);
  }
  return fail(fmt::format("git clone failed: {}\nhint: {}", e, hint));
}

Result<InstallOutcome> install_from_git(const InstallSource& source, const std::string& dest, const CopyOptions& copy,
                                        const GitSettings& git) {
  auto tmp = TempDir::create();
  if (!tmp) return fail(std::move(tmp.error()));
  const std::string& clone = tmp->path();

  if (source.ref && is_commit_like(*source.ref)) {
    if (Status s = git_clone(std::nullopt, source.url, clone, false, git); !s) return fail(std::move(s.error()));
    // A commit-like ref is hexadecimal, never an option; "--" marks it as
    // the revision to check out.
    proc::Command c = git_command(git);
    c.args({"-C", clone, "checkout", *source.ref, "--"});
    if (auto r = run_step(c, fmt::format("git checkout {}", config::quoted(*source.ref)), git); !r) {
      return fail(std::move(r.error()));
    }
  } else {
    if (Status s = git_clone(source.ref, source.url, clone, true, git); !s) return fail(std::move(s.error()));
  }

  proc::Command head = git_command(git);
  head.args({"-C", clone, "rev-parse", "HEAD"});
  auto rev = run_step(head, "git rev-parse HEAD", git);
  if (!rev) return fail(std::move(rev.error()));
  InstallOutcome outcome;
  outcome.commit = trimmed_text(rev->out);

  auto root = theme_root(clone, source.path);
  if (!root) return fail(std::move(root.error()));
  // The clone is done: a failure from here on (a full disk, say) is the
  // copy's, and says so.
  const std::string copy_failed = fmt::format("{} from {}", kCopyFailed, config::quoted(source.url));
  if (Status made = fs::create_dirs(dest); !made) {
    return fail(
        Error(made.error().chain().back()).context(fmt::format("failed to create {}", dest)).context(copy_failed));
  }
  auto copied = copy_theme_tree(*root, dest, copy);
  if (!copied) {
    // A theme over the limits is refused as its source's fault; the
    // system failing a write is the copy's.
    if (copied.error().chain().back().find("(os error ") == std::string::npos) return fail(std::move(copied.error()));
    return fail(std::move(copied.error()).context(copy_failed));
  }
  outcome.files_copied = copied->files;
  outcome.bytes_copied = copied->bytes;
  return outcome;
}

}  // namespace skav::theme
