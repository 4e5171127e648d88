/*
 * Starts child programs and collects their output and exit status. A Command gathers settings;
 * start() turns them into an environment, a resolved path, pipe ends and a posix_spawn call, and
 * hands back a Child that owns the pid and the parent's pipe ends. spawn() returns that Child to
 * the caller, while run() drives it to its end in one poll loop that feeds input, collects output
 * and enforces the deadline. A pid is signalled or waited for only until its status is recorded,
 * because after reaping the system may give the number to another process.
 */
#include "base/proc/proc.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

extern char** environ;

namespace skav::proc {

using fs::UniqueFd;
using Clock = std::chrono::steady_clock;

// An empty file fails the test even with its execute bit set, so a PATH search passes over it and
// goes on to the next directory.
bool is_executable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_size > 0 && ::access(path.c_str(), X_OK) == 0;
}

// A child killed by signal 9 gives "signal 9 (SIGKILL)". With neither field set, as when the
// status was collected elsewhere, the text is "unknown status".
std::string ExitStatus::describe() const {
  if (code) return fmt::format("exit status {}", *code);
  if (signal) {
    const char* abbrev = ::sigabbrev_np(*signal);
    return abbrev ? fmt::format("signal {} (SIG{})", *signal, abbrev) : fmt::format("signal {}", *signal);
  }
  return "unknown status";
}

std::string ProcError::reason() const { return Error::from_errno(os_error).message(); }

Error ProcError::error() const { return Error(reason()).context(message); }

// ---- Command builder ----------------------------------------------------

Command& Command::arg(std::string a) {
  args_.push_back(std::move(a));
  return *this;
}
Command& Command::args(const std::vector<std::string>& as) {
  args_.insert(args_.end(), as.begin(), as.end());
  return *this;
}
Command& Command::cwd(std::string dir) {
  cwd_ = std::move(dir);
  return *this;
}
Command& Command::env(std::string name, std::string value) {
  env_ops_.push_back({std::move(name), std::move(value)});
  return *this;
}
Command& Command::env_remove(std::string name) {
  env_ops_.push_back({std::move(name), std::nullopt});
  return *this;
}
// Drops the changes recorded so far as well, so only env() calls made after this one reach the
// child.
Command& Command::env_clear() {
  env_clear_ = true;
  env_ops_.clear();
  return *this;
}
Command& Command::stdin_data(std::string bytes) {
  stdin_data_ = std::move(bytes);
  stdin_ = Stdio::Pipe;
  return *this;
}
// Any mode but Pipe discards earlier stdin_data, since run() would otherwise let the data override
// the mode chosen here.
Command& Command::stdin_mode(Stdio s) {
  stdin_ = s;
  if (s != Stdio::Pipe) stdin_data_.reset();
  return *this;
}
Command& Command::stdout_mode(Stdio s) {
  stdout_ = s;
  return *this;
}
Command& Command::stderr_mode(Stdio s) {
  stderr_ = s;
  return *this;
}
// Setting a limit also makes start() give the child a process group of its own, so that the kill
// at the deadline can reach its descendants. The clock itself runs in run() only.
Command& Command::timeout(std::chrono::milliseconds t) {
  timeout_ = t;
  return *this;
}
Command& Command::process_group(bool on) {
  group_ = on;
  return *this;
}
Command& Command::output_limit(std::size_t bytes) {
  output_limit_ = bytes;
  return *this;
}
Command& Command::pipe_grace(std::chrono::milliseconds t) {
  pipe_grace_ = t;
  return *this;
}

// ---- Start-up -------------------------------------------------------------

namespace {

ProcError make_error(const std::string& program, int err, std::string message = {}) {
  ProcError e;
  e.kind = err == ENOENT                   ? ProcError::Kind::NotFound
           : err == EACCES || err == EPERM ? ProcError::Kind::PermissionDenied
                                           : ProcError::Kind::Other;
  e.os_error = err;
  e.program = program;
  e.message = message.empty() ? fmt::format("failed to run {}", program) : std::move(message);
  return e;
}

// The environment the child gets, as "NAME=VALUE" entries.
std::vector<std::string> child_environment(bool cleared, const std::vector<EnvOp>& ops) {
  std::vector<std::string> env;
  if (!cleared)
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  // Changes apply in call order, so the last one for a name wins. The "=" in the prefix keeps an
  // operation on "PA" from matching "PATH=/bin".
  for (const EnvOp& op : ops) {
    const std::string prefix = op.name + "=";
    auto it = std::find_if(env.begin(), env.end(), [&](const std::string& kv) { return kv.starts_with(prefix); });
    if (op.value) {
      if (it != env.end()) *it = prefix + *op.value;
      else env.push_back(prefix + *op.value);
    } else if (it != env.end()) {
      env.erase(it);
    }
  }
  return env;
}

// For "PATH=/bin" and the name "PATH", index 4 must hold "=" and the value starts at 5. The size
// test comes first so that the index is in range.
std::optional<std::string> lookup(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& kv : env)
    if (kv.size() > name.size() && kv.compare(0, name.size(), name) == 0 && kv[name.size()] == '=')
      return kv.substr(name.size() + 1);
  return std::nullopt;
}

// The file to execute, or nothing when the program is not found.
std::optional<std::string> resolve(const std::string& program, const std::vector<std::string>& env) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) {
    if (program.front() == '/') return program;
    // Relative to the parent's directory, whatever the child's will be.
    char buf[4096];
    if (!::getcwd(buf, sizeof buf)) return program;
    return std::string(buf) + "/" + program;
  }
  // The search uses the PATH the child will get, so env("PATH", ...) also changes which program is
  // found. After env_clear() without a new PATH, the system's default path is used.
  std::string path;
  if (auto p = lookup(env, "PATH")) {
    path = *p;
  } else {
    char buf[256];
    // confstr returns the length it needs, terminator included, so a result above the buffer size
    // means the text was cut and the fixed list is used instead.
    const std::size_t n = ::confstr(_CS_PATH, buf, sizeof buf);
    path = n > 0 && n <= sizeof buf ? std::string(buf) : "/bin:/usr/bin";
  }
  std::size_t start = 0;
  // For "/a::/b", of length 6, the entries are "/a", "" and "/b"; the last one sets start to 7,
  // which ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(start, end - start);
    // Only absolute entries: an empty or relative one would run whatever
    // the current directory holds under that name.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = dir + "/" + program;
      if (is_executable(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// Moves a descriptor to 3 or above, so the dup2 actions onto 0-2 never
// overwrite one another.
int keep_high(int fd) {
  // A negative descriptor from a failed open passes through unchanged, so callers test the result
  // once, after this call.
  if (fd < 0 || fd > 2) return fd;
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return high;
}

struct StreamEnds {
  UniqueFd child;   // goes to the child's 0, 1 or 2
  UniqueFd parent;  // kept by the parent (Pipe only)
};

// Returns 0 or an errno.
int open_stream(Stdio mode, bool is_input, StreamEnds& ends) {
  // Both ends stay empty, so start() adds no dup2 and the child keeps the parent's own stream.
  if (mode == Stdio::Inherit) return 0;
  if (mode == Stdio::Null) {
    const int fd = keep_high(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (fd < 0) return errno;
    ends.child.reset(fd);
    return 0;
  }
  int p[2];
  // Close-on-exec keeps these ends out of children that other threads start at the same moment; a
  // stray copy of a write end would hold back end-of-file. The copy dup2 makes on 0-2 does not
  // carry the flag.
  if (::pipe2(p, O_CLOEXEC) != 0) return errno;
  p[0] = keep_high(p[0]);
  p[1] = keep_high(p[1]);
  if (p[0] < 0 || p[1] < 0) return EMFILE;
  ends.child.reset(is_input ? p[0] : p[1]);
  ends.parent.reset(is_input ? p[1] : p[0]);
  return 0;
}

// Returns -1 where the system offers no pidfd; run() and wait_for() then check on the child every
// 10 ms at most.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;
}

ExitStatus status_of(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) s.code = WEXITSTATUS(raw);
  else if (WIFSIGNALED(raw)) s.signal = WTERMSIG(raw);
  return s;
}

}  // namespace

ProcResult<Child> Command::start(Stdio in, Stdio out, Stdio err) const {
  const std::vector<std::string> env = child_environment(env_clear_, env_ops_);
  const std::optional<std::string> exe = resolve(program_, env);
  if (!exe) return tl::unexpected(make_error(program_, ENOENT));

  // Checked before the spawn so that a bad directory gets a message of its own. The kind is forced
  // to Other because ENOENT here would otherwise read as "program not found".
  if (cwd_) {
    struct stat st {};
    int e = 0;
    if (::stat(cwd_->c_str(), &st) != 0) e = errno;
    else if (!S_ISDIR(st.st_mode)) e = ENOTDIR;
    if (e != 0) {
      ProcError pe =
          make_error(program_, e, fmt::format("failed to run {}: cannot use working directory {}", program_, *cwd_));
      pe.kind = ProcError::Kind::Other;
      return tl::unexpected(std::move(pe));
    }
  }

  // The child's ends close in the parent when this array goes out of scope. Were they kept open,
  // reading the child's output would never reach end-of-file.
  StreamEnds ends[3];
  const Stdio modes[3] = {in, out, err};
  for (int i = 0; i < 3; ++i)
    if (int e = open_stream(modes[i], i == 0, ends[i])) return tl::unexpected(make_error(program_, e));

  std::vector<char*> argv;
  // The child sees the name as the caller gave it, not the resolved path. The pointers refer to
  // strings in this Command and in env, which must stay unchanged until posix_spawn returns.
  argv.push_back(const_cast<char*>(program_.c_str()));
  for (const auto& a : args_) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& kv : env) envp.push_back(const_cast<char*>(kv.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawnattr_init(&attr);
  // Actions run in the order added: the streams are put in place first, then everything from 3 up
  // is closed, the originals of those streams included.
  for (int i = 0; i < 3; ++i)
    if (ends[i].child) ::posix_spawn_file_actions_adddup2(&fa, ends[i].child.get(), i);
  ::posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (cwd_) ::posix_spawn_file_actions_addchdir_np(&fa, cwd_->c_str());

  const bool group = group_ || timeout_.has_value();
  // Ignored signals and the signal mask survive an exec, so without these flags the child would
  // inherit the SIGPIPE that install_process_defaults ignores, or a mask held by the calling
  // thread.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (group) flags |= POSIX_SPAWN_SETPGROUP;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  // Group 0 means a new group numbered like the child's pid, which is why Child::kill can signal
  // -pid_.
  if (group) ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, exe->c_str(), &fa, &attr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&fa);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return tl::unexpected(make_error(program_, rc));

  Child child(pid, group, program_);
  child.in_ = std::move(ends[0].parent);
  child.out_ = std::move(ends[1].parent);
  child.err_ = std::move(ends[2].parent);
  child.pidfd_.reset(open_pidfd(pid));
  return child;
}

ProcResult<Child> Command::spawn() const {
  return start(stdin_.value_or(Stdio::Inherit), stdout_.value_or(Stdio::Inherit), stderr_.value_or(Stdio::Inherit));
}

// ---- run(): one poll loop over the pipes and the child's end ------------

namespace {

// Holds SIGPIPE back for the calling thread, and swallows one that a write
// of ours raised while it was held.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &set_, &old_);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was already pending before the guard is not ours, so the destructor leaves it
    // for its owner.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec zero{0, 0};
        ::sigtimedwait(&set_, nullptr, &zero);
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t set_, old_;
  bool was_pending_ = false;
};

void set_nonblocking(int fd) {
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Whether the child has ended, without reaping it: a zombie leader keeps
// its process group alive, so a kill at the deadline still reaches the
// programs it started.
bool has_ended(pid_t pid) {
  // Zeroed because waitid with WNOHANG also succeeds when nothing has ended; si_pid then stays 0
  // and the comparison is false.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return true;  // not ours to wait for any more
  }
  return info.si_pid == pid;
}

constexpr auto kKillGrace = std::chrono::milliseconds(1000);
constexpr std::size_t kChunk = 65536;

}  // namespace

ProcResult<Output> Command::run() const {
  // Unlike spawn(), which inherits unset streams, run() gives the child the null device as input
  // and captures both outputs.
  const Stdio in = stdin_data_ ? Stdio::Pipe : stdin_.value_or(Stdio::Null);
  auto started = start(in, stdout_.value_or(Stdio::Pipe), stderr_.value_or(Stdio::Pipe));
  if (!started) return tl::unexpected(std::move(started.error()));
  Child& child = *started;

  SigpipeGuard guard;
  Output result;
  const std::string_view payload = stdin_data_ ? std::string_view(*stdin_data_) : std::string_view();
  std::size_t written = 0;
  // With nothing to send, closing the pipe at once gives the child end-of-file instead of a read
  // that never returns.
  if (child.in_ && payload.empty()) child.in_.reset();
  // A blocking write of a large input could deadlock: the child stops reading while it waits for
  // someone to empty its full output pipe.
  for (UniqueFd* fd : {&child.in_, &child.out_, &child.err_})
    if (*fd) set_nonblocking(fd->get());

  std::optional<Clock::time_point> deadline;
  if (timeout_) deadline = Clock::now() + *timeout_;
  std::optional<Clock::time_point> give_up;  // after the kill, for pipes held by escaped programs
  bool ended = false;
  std::optional<Clock::time_point> pipes_until;  // after the end, with a pipe grace
  std::vector<char> buf(kChunk);

  const auto drain = [&](UniqueFd& fd, std::string& into, bool& truncated) {
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) fd.reset();
        return;
      }
      if (n == 0) {
        fd.reset();
        return;
      }
      // Bytes over the limit are read and dropped, so the child never stalls on a full pipe. With
      // a limit of 100 and 90 held, a read of 30 keeps 10 and sets truncated.
      const std::size_t room = output_limit_ > into.size() ? output_limit_ - into.size() : 0;
      const std::size_t keep = std::min(room, static_cast<std::size_t>(n));
      into.append(buf.data(), keep);
      if (keep < static_cast<std::size_t>(n)) truncated = true;
      if (static_cast<std::size_t>(n) < buf.size()) return;
    }
  };

  for (;;) {
    if (!ended) ended = has_ended(child.pid_);
    if (ended) child.in_.reset();  // nobody reads it any more
    // The child's end alone is not enough: output may still sit in the pipes, and programs it
    // started may hold them open. Only end-of-file on both, or one of the time limits below,
    // finishes the loop.
    if (ended && !child.out_ && !child.err_) break;

    const auto now = Clock::now();
    if (ended && pipe_grace_ && !pipes_until) pipes_until = now + *pipe_grace_;
    if (pipes_until && now >= *pipes_until) break;
    // The give_up test makes the kill happen once. If the child itself ended in time but a
    // descendant still holds a pipe, the group is killed all the same, yet the result is not
    // marked as timed out.
    if (deadline && now >= *deadline && !give_up) {
      if (!ended) result.timed_out = true;
      child.kill(SIGKILL);
      give_up = now + kKillGrace;
    }
    if (give_up && now >= *give_up) break;

    pollfd fds[4];
    nfds_t n = 0;
    int in_i = -1, out_i = -1, err_i = -1;
    if (child.in_) {
      in_i = static_cast<int>(n);
      fds[n++] = {child.in_.get(), POLLOUT, 0};
    }
    if (child.out_) {
      out_i = static_cast<int>(n);
      fds[n++] = {child.out_.get(), POLLIN, 0};
    }
    if (child.err_) {
      err_i = static_cast<int>(n);
      fds[n++] = {child.err_.get(), POLLIN, 0};
    }
    // Left out once the child has ended, since a pidfd stays readable from then on and poll would
    // return at once each time.
    if (!ended && child.pidfd_) fds[n++] = {child.pidfd_.get(), POLLIN, 0};

    int wait_ms = -1;
    // After the kill the deadline lies in the past and would make every wait 0, so give_up takes
    // its place. The earlier of that and the pipe grace counts.
    auto limit = give_up ? give_up : deadline;
    if (pipes_until && (!limit || *pipes_until < *limit)) limit = pipes_until;
    if (limit) {
      // Rounding up keeps a remainder of 0.4 ms from becoming a wait of 0 and a busy loop. A limit
      // five minutes away is waited for in steps of 60000 ms.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*limit - now).count();
      wait_ms = static_cast<int>(std::clamp<long long>(left, 0, 60000));
    }
    if (!ended && !child.pidfd_) wait_ms = wait_ms < 0 ? 10 : std::min(wait_ms, 10);

    const int ready = ::poll(fds, n, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      // Leaving here destroys the Child, whose destructor kills and reaps the program.
      return tl::unexpected(make_error(program_, e, fmt::format("failed to run {}: waiting on its pipes", program_)));
    }
    if (in_i >= 0 && fds[in_i].revents) {
      if (fds[in_i].revents & (POLLERR | POLLHUP)) {
        child.in_.reset();
      } else {
        const std::size_t len = std::min(kChunk, payload.size() - written);
        const ssize_t w = ::write(child.in_.get(), payload.data() + written, len);
        if (w > 0) written += static_cast<std::size_t>(w);
        else if (w < 0 && errno != EAGAIN && errno != EINTR) child.in_.reset();  // EPIPE: it stopped reading
        if (written == payload.size()) child.in_.reset();
      }
    }
    if (out_i >= 0 && fds[out_i].revents) drain(child.out_, result.out, result.out_truncated);
    if (err_i >= 0 && fds[err_i].revents) drain(child.err_, result.err, result.err_truncated);
  }

  // Closed before the wait so that a program still writing gets a broken pipe instead of blocking
  // on a full one while wait() waits for it.
  child.in_.reset();
  child.out_.reset();
  child.err_.reset();
  result.status = child.wait();
  return result;
}

// ---- Child ------------------------------------------------------------------

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      group_(o.group_),
      program_(std::move(o.program_)),
      status_(std::move(o.status_)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      pidfd_(std::move(o.pidfd_)) {}

// Replacing a Child that still runs kills its program and waits for it before the new one moves
// in.
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    this->~Child();
    new (this) Child(std::move(o));
  }
  return *this;
}

// A moved-from Child has pid_ -1 and is skipped, so the program is killed and reaped by its last
// owner only.
Child::~Child() {
  if (pid_ > 0 && !status_) {
    kill(SIGKILL);
    wait();
  }
}

void Child::kill(int sig) {
  if (pid_ <= 0 || status_) return;
  // If the group cannot be signalled, the child alone is tried.
  if (group_ && ::kill(-pid_, sig) == 0) return;
  ::kill(pid_, sig);
}

void Child::reap(int raw) {
  status_ = status_of(raw);
  pidfd_.reset();
}

// Returns nothing while the child runs. Once a status is stored, later calls return it without
// asking the system again.
std::optional<ExitStatus> Child::try_wait() {
  if (status_ || pid_ <= 0) return status_;
  int raw = 0;
  pid_t r;
  do r = ::waitpid(pid_, &raw, WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r == pid_) reap(raw);
  else if (r < 0) status_ = ExitStatus{};  // reaped elsewhere; nothing to report
  return status_;
}

ExitStatus Child::wait() {
  if (status_ || pid_ <= 0) return status_.value_or(ExitStatus{});
  int raw = 0;
  pid_t r;
  do r = ::waitpid(pid_, &raw, 0);
  while (r < 0 && errno == EINTR);
  if (r == pid_) reap(raw);
  else status_ = ExitStatus{};
  return *status_;
}

// Leaves the child unreaped and status_ unset, so a later wait() still gets the real status. The
// qualified call is needed because this method's name hides the free function.
bool Child::has_ended() const {
  if (status_ || pid_ <= 0) return true;
  return proc::has_ended(pid_);
}

// The child is checked before the clock, so a limit of 0 still makes one check, and a child that
// ends just at the limit is reported.
std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    if (auto s = try_wait()) return s;
    const auto now = Clock::now();
    if (now >= end) return std::nullopt;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now);
    if (pidfd_) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

// Works on blocking and non-blocking descriptors. A full pipe is waited on without limit; if the
// reader goes away, poll wakes, and the next write fails with EPIPE, returned as an error.
Status write_pipe(int fd, std::string_view bytes) {
  SigpipeGuard guard;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return fail(Error::from_errno(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Returns 0, the errno of a failed write, or ETIMEDOUT, in which case part of the bytes may
// already be written. The clock is read only when a write reports EAGAIN, so the limit holds only
// on a non-blocking descriptor, and a deadline already past still allows whatever fits at once.
int write_pipe_until(int fd, std::string_view bytes, Clock::time_point deadline) {
  SigpipeGuard guard;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return errno;
    const auto now = Clock::now();
    if (now >= deadline) return ETIMEDOUT;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 1, 60000)));
  }
  return 0;
}

}  // namespace skav::proc
