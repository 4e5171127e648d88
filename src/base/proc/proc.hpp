// Child processes: a Command describes one, run() starts it, feeds its
// standard input and collects its output in one poll loop (so a large
// input and large outputs never deadlock), and spawn() hands back a running
// Child with its pipes for long-lived conversations.
//
// Children start with default signal dispositions, an empty signal mask
// and only descriptors 0-2 open. A program name without "/" is looked up
// on the absolute entries of PATH (the PATH the child will see when the
// command sets one; empty and relative entries are skipped); a
// relative path with "/" is taken relative to the parent's working
// directory, not the child's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/error.hpp"
#include "base/fs/unique_fd.hpp"

namespace skav::proc {

// A regular, non-empty file that this process may execute.
bool is_executable(const std::string& path);

// Where a standard stream of the child goes. Pipe on standard output or
// error means captured by run() or handed to the caller by spawn().
enum class Stdio { Inherit, Null, Pipe };

// How a child ended: one of the two is set (neither only when the child
// was reaped by someone else).
struct ExitStatus {
  std::optional<int> code;    // it exited with this status
  std::optional<int> signal;  // a signal ended it

  bool success() const { return code && *code == 0; }
  // "exit status 3" or "signal 9 (Killed)".
  std::string describe() const;
};

struct Output {
  ExitStatus status;
  bool timed_out = false;  // killed at the deadline
  std::string out;         // captured standard output
  std::string err;         // captured standard error
  // More than the output limit arrived; the rest was read and dropped.
  bool out_truncated = false;
  bool err_truncated = false;
};

struct ProcError {
  enum class Kind { NotFound, PermissionDenied, Other };
  Kind kind = Kind::Other;
  int os_error = 0;
  std::string program;
  std::string message;  // "failed to run git", or what else went wrong

  // The system's reason, "No such file or directory (os error 2)".
  std::string reason() const;
  // The error value: `message` over `reason()`.
  Error error() const;
};

template <class T>
using ProcResult = tl::expected<T, ProcError>;

// One environment change; no value means remove.
struct EnvOp {
  std::string name;
  std::optional<std::string> value;
};

class Child;

class Command {
 public:
  // The default per-stream cap on captured output.
  static constexpr std::size_t kDefaultOutputLimit = 64u << 20;

  explicit Command(std::string program) : program_(std::move(program)) {}

  Command& arg(std::string a);
  Command& args(const std::vector<std::string>& as);
  // The child's working directory (the parent's when unset).
  Command& cwd(std::string dir);
  // Environment changes apply in call order, on top of the parent's
  // environment or, after env_clear, on top of nothing.
  Command& env(std::string name, std::string value);
  Command& env_remove(std::string name);
  Command& env_clear();
  // Standard input gets these bytes through a pipe, then end of file.
  Command& stdin_data(std::string bytes);
  Command& stdin_mode(Stdio s);
  Command& stdout_mode(Stdio s);
  Command& stderr_mode(Stdio s);
  // run() kills the child when it has not ended by then. A command with a
  // timeout gets a process group of its own, so the kill also reaches the
  // programs it started (and the child leaves the terminal's foreground
  // group: it should not read from the terminal).
  Command& timeout(std::chrono::milliseconds t);
  // Start the child as the leader of a new process group.
  Command& process_group(bool on);
  // Cap on captured bytes per stream for run().
  Command& output_limit(std::size_t bytes);
  // Once the child has ended, run() waits at most this long for its pipes
  // to close: a program it left in the background may hold them open.
  Command& pipe_grace(std::chrono::milliseconds t);

  const std::string& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }
  const std::vector<EnvOp>& env_ops() const { return env_ops_; }

  // Starts the child and waits for it. Defaults: standard input from the
  // null device (unless stdin_data), standard output and error captured.
  // Fails only when the child cannot be started or its pipes fail; a
  // non-zero exit status or a signal is a successful run.
  ProcResult<Output> run() const;

  // Starts the child and returns at once. Defaults: every stream inherited.
  // stdin_data is not written by spawn(); a Pipe stream's parent end is
  // handed over in the Child.
  ProcResult<Child> spawn() const;

 private:
  ProcResult<Child> start(Stdio in, Stdio out, Stdio err) const;

  std::string program_;
  std::vector<std::string> args_;
  std::optional<std::string> cwd_;
  std::vector<EnvOp> env_ops_;
  bool env_clear_ = false;
  std::optional<std::string> stdin_data_;
  std::optional<Stdio> stdin_, stdout_, stderr_;
  std::optional<std::chrono::milliseconds> timeout_;
  bool group_ = false;
  std::size_t output_limit_ = kDefaultOutputLimit;
  std::optional<std::chrono::milliseconds> pipe_grace_;
};

// A started child. Dropping a Child that has not been waited for kills it
// (the whole group when it leads one) and reaps it, so no zombie stays.
class Child {
 public:
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }

  // The parent ends of piped streams (invalid when not piped). Take them
  // to hand them to reader threads; closing stdin signals end of input.
  fs::UniqueFd& stdin_pipe() { return in_; }
  fs::UniqueFd& stdout_pipe() { return out_; }
  fs::UniqueFd& stderr_pipe() { return err_; }

  // Sends a signal to the child, or to its group when it leads one. Does
  // nothing once the child has been reaped.
  void kill(int sig);
  // The status once ended, without blocking.
  std::optional<ExitStatus> try_wait();
  // Whether the child has ended, without reaping it: until it is reaped a
  // kill still reaches its process group.
  bool has_ended() const;
  // Blocks until the child ends.
  ExitStatus wait();
  // Waits at most `limit`; nothing when still running.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);

 private:
  friend class Command;
  Child(pid_t pid, bool group, std::string program) : pid_(pid), group_(group), program_(std::move(program)) {}
  void reap(int raw);

  pid_t pid_ = -1;
  bool group_ = false;
  std::string program_;
  std::optional<ExitStatus> status_;
  fs::UniqueFd in_, out_, err_;
  fs::UniqueFd pidfd_;  // readable once the child ends, when the kernel has pidfds
};

// Writes all bytes to a pipe, as a write that may meet a reader that went
// away: SIGPIPE is held back for the calling thread, so EPIPE comes back as
// an error value instead of a signal. Blocks on a blocking descriptor.
Status write_pipe(int fd, std::string_view bytes);

// The same on a non-blocking descriptor, giving up at `deadline`: returns 0
// when all bytes went, ETIMEDOUT at the deadline, else the errno (EPIPE when
// the reader went away).
int write_pipe_until(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline);

}  // namespace skav::proc
