/*
 * Runs small real programs through Command and checks what comes back. Most tests build a Command
 * and call run(), which feeds the input, collects both streams and returns a result with the
 * status, or a ProcError when the program could not be started. Others call spawn() and drive the
 * child themselves through its pipes, has_ended, try_wait, wait and wait_for. The rest exercise
 * the helpers is_executable, write_pipe and write_pipe_until. Some tests change signal handling,
 * environment or current directory for this whole process, so the order of their steps matters.
 */
#include "base/proc/proc.hpp"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using skav::proc::Command;
using skav::proc::ProcError;
using skav::proc::Stdio;

// The script travels as one argument of sh -c, so quotes, pipes and background jobs in it are the
// shell's to interpret.
Command sh(const std::string& script) { return std::move(Command("sh").arg("-c").arg(script)); }

// A file that cannot be opened reads as an empty string; in the timeout test std::stoi would then
// throw.
std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Proc, CatRoundTripsOneMebibyteWhileReadingItsOutput) {
  std::string payload(1 << 20, '\0');
  // The fixed seed gives the same bytes on each run. They take all byte values, NUL included, and
  // 1 MiB is more than a pipe holds by default, so writing everything before reading would leave
  // cat and run() blocked on each other.
  std::mt19937 rng(7);
  for (char& c : payload) c = static_cast<char>(rng());
  auto r = Command("cat").stdin_data(payload).run();
  ASSERT_TRUE(r) << r.error().error().report();
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->out.size(), payload.size());
  EXPECT_TRUE(r->out == payload);
  EXPECT_FALSE(r->out_truncated);
}

TEST(Proc, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Standard output stays open while standard error fills, so reading one stream to its end before
  // the other would hang. The 2000005 bytes are the 2000000 zeros plus the five of "done\n".
  auto r = sh("head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; echo done >&2").run();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 3000000u);
  EXPECT_EQ(r->err.size(), 2000005u);
}

TEST(Proc, CapturesStreamsAndExitCodes) {
  auto r = sh("echo out; echo err >&2; exit 3").run();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->status.code, 3);
  EXPECT_FALSE(r->status.signal);
  EXPECT_FALSE(r->status.success());
  EXPECT_EQ(r->status.describe(), "exit status 3");
  EXPECT_FALSE(r->timed_out);
}

TEST(Proc, ReportsTheEndingSignal) {
  auto r = sh("kill -TERM $$").run();
  ASSERT_TRUE(r);
  // A child that ended by a signal has no exit code, just as the one that exited above has no
  // signal.
  EXPECT_FALSE(r->status.code);
  EXPECT_EQ(r->status.signal, SIGTERM);
  EXPECT_EQ(r->status.describe(), "signal 15 (SIGTERM)");
}

TEST(Proc, ChildrenGetDefaultDispositionsAndAnEmptyMask) {
  // A shell keeps a signal that was ignored when it started ignored, so
  // this only dies when the disposition was reset.
  auto old_int = std::signal(SIGINT, SIG_IGN);
  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // A blocked signal stays blocked through fork and exec. Unless the child's mask is emptied,
  // SIGTERM would stay pending and the second shell would print "survived".
  pthread_sigmask(SIG_BLOCK, &term, &old_mask);
  auto a = sh("kill -INT $$; echo survived").run();
  auto b = sh("kill -TERM $$; echo survived").run();
  // Mask and handler are put back before the assertions, since a failing ASSERT returns at once
  // and would leave them changed for later tests.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  std::signal(SIGINT, old_int);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->status.signal, SIGINT) << a->out;
  EXPECT_EQ(b->status.signal, SIGTERM) << b->out;
}

TEST(Proc, TimeoutKillsTheWholeProcessGroup) {
  TempDir dir;
  const std::string pidfile = dir / "grandchild.pid";
  // The grandchild holds the output pipe open: without the group kill,
  // run() would wait for it.
  auto r = sh("sleep 60 & echo $! > '" + pidfile + "'; echo started; wait").timeout(300ms).run();
  // A timeout is a result, not an error: the flag is set and the output read before the kill is
  // kept.
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->status.signal, SIGKILL);
  EXPECT_EQ(r->out, "started\n");
  const pid_t grandchild = std::stoi(read_all(pidfile));
  // Gone, or a zombie waiting for its new parent to reap it. The kill is
  // delivered asynchronously, so give a loaded machine a moment.
  std::string state;
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
      state = "gone";
      break;
    }
    // The line reads "pid (name) state ...", and the name may itself hold spaces or parentheses,
    // so the last ')' is the one to look for. In "812 (sleep) Z 1" it is at 10 and the state
    // letter at 12.
    const auto close = line.rfind(')');
    ASSERT_NE(close, std::string::npos);
    state = line.substr(close + 2, 1);
    if (state == "Z") break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(state == "gone" || state == "Z") << state;
}

TEST(Proc, EnvironmentControl) {
  ::setenv("SKAV_PROC_TEST_KEEP", "parent", 1);
  ::setenv("SKAV_PROC_TEST_DROP", "parent", 1);
  // The form ${X-unset} prints "unset" just for a variable that does not exist, so a dropped
  // variable differs from an empty one.
  auto r = sh("echo ${SKAV_PROC_TEST_KEEP-unset} ${SKAV_PROC_TEST_DROP-unset} ${SKAV_PROC_TEST_NEW-unset}")
               .env("SKAV_PROC_TEST_NEW", "new")
               .env_remove("SKAV_PROC_TEST_DROP")
               .env("SKAV_PROC_TEST_KEEP", "first")
               .env("SKAV_PROC_TEST_KEEP", "override")
               .run();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "override unset new\n");

  // A cleared environment holds only what is set afterwards; the program
  // is still found on the default search path.
  auto clear = Command("env").env("SKAV_PROC_TEST_KEEP", "lost").env_clear().env("ONLY", "1").run();
  ASSERT_TRUE(clear) << clear.error().error().report();
  EXPECT_EQ(clear->out, "ONLY=1\n");
}

TEST(Proc, SearchesThePathTheChildWillSee) {
  TempDir dir;
  const std::string tool = dir / "skav-test-tool";
  // The unnamed stream closes at the end of this statement. Linux can refuse to execute a file
  // that is still open for writing.
  std::ofstream(tool) << "#!/bin/sh\necho tool ran\n";
  ::chmod(tool.c_str(), 0755);
  auto r = Command("skav-test-tool").env("PATH", dir.path() + ":/usr/bin:/bin").run();
  ASSERT_TRUE(r) << r.error().error().report();
  EXPECT_EQ(r->out, "tool ran\n");
  // Not on the parent's PATH.
  EXPECT_FALSE(Command("skav-test-tool").run());
}

TEST(Proc, WorkingDirectory) {
  TempDir dir;
  auto r = Command("pwd").cwd(dir.path()).run();
  ASSERT_TRUE(r);
  char real[4096];
  // The temporary directory may be reached through a symbolic link, while pwd prints the resolved
  // path.
  ASSERT_TRUE(::realpath(dir.path().c_str(), real));
  EXPECT_EQ(r->out, std::string(real) + "\n");

  auto bad = Command("pwd").cwd(dir / "missing").run();
  ASSERT_FALSE(bad);
  // A missing directory gives the same system error as a missing program, yet it must not be
  // reported as NotFound; the message names the directory instead.
  EXPECT_EQ(bad.error().kind, ProcError::Kind::Other);
  EXPECT_NE(bad.error().message.find(dir / "missing"), std::string::npos);
}

TEST(Proc, MissingProgramIsAnErrorNamingIt) {
  // Three ways to miss: a bare name that is searched for, a path that is used as it stands, and an
  // empty name.
  for (std::string program : {"skav-no-such-program", "/nonexistent/skav-tool", ""}) {
    auto r = Command(program).run();
    ASSERT_FALSE(r) << program;
    EXPECT_EQ(r.error().kind, ProcError::Kind::NotFound);
    EXPECT_EQ(r.error().program, program);
    const skav::Error e = r.error().error();
    EXPECT_EQ(e.message(), "failed to run " + program);
    EXPECT_EQ(e.chain().back(), "No such file or directory (os error 2)");
  }
}

TEST(Proc, OutputLimitKeepsThePrefixAndSaysSo) {
  // The limit applies to each stream separately: 100000 bytes are cut to 1000, while the five
  // bytes of "tail\n" pass whole.
  auto r = sh("head -c 100000 /dev/zero | tr '\\0' a; echo tail >&2").output_limit(1000).run();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, std::string(1000, 'a'));
  EXPECT_TRUE(r->out_truncated);
  EXPECT_EQ(r->err, "tail\n");
  EXPECT_FALSE(r->err_truncated);
  EXPECT_TRUE(r->status.success());
}

TEST(Proc, ChildThatIgnoresItsInputStillFinishes) {
  // 4 MiB cannot fit in the pipe, so the write fails once the shell has gone. That failure must
  // not replace the child's own successful status.
  auto r = sh("exit 0").stdin_data(std::string(4 << 20, 'x')).run();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->status.success());
}

TEST(Proc, InheritAndNullStreams) {
  auto r = sh("echo hidden").stdout_mode(Stdio::Null).run();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "");
  auto in = Command("cat").stdin_mode(Stdio::Null).run();
  ASSERT_TRUE(in);
  EXPECT_EQ(in->out, "");
}

TEST(Proc, SpawnedChildTalksOverItsPipes) {
  auto c = Command("cat").stdin_mode(Stdio::Pipe).stdout_mode(Stdio::Pipe).spawn();
  ASSERT_TRUE(c);
  ASSERT_TRUE(skav::proc::write_pipe(c->stdin_pipe().get(), "hello\n"));
  char buf[16];
  const ssize_t n = ::read(c->stdout_pipe().get(), buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "hello\n");
  // The child is still running: cat waits for more input as long as the write end is open. Closing
  // it below gives cat its end of file; otherwise wait_for would use up its ten seconds.
  EXPECT_FALSE(c->try_wait());
  c->stdin_pipe().reset();
  auto status = c->wait_for(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

TEST(Proc, DroppingARunningChildKillsAndReapsIt) {
  pid_t pid;
  {
    auto c = Command("sleep").arg("60").spawn();
    ASSERT_TRUE(c);
    pid = c->pid();
  }
  // A child that was killed but not reaped would still be a zombie here, and waitpid would return
  // its pid.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // already reaped
  EXPECT_EQ(errno, ECHILD);
}

TEST(Proc, WritingToAChildThatClosedItsInputIsAnErrorNotASignal) {
  auto c = Command("true").stdin_mode(Stdio::Pipe).spawn();
  ASSERT_TRUE(c);
  // Waiting first makes sure that the read end is closed. Before that, the four bytes could simply
  // land in the pipe's buffer and the write would succeed.
  c->wait();
  auto w = skav::proc::write_pipe(c->stdin_pipe().get(), "lost");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "Broken pipe (os error 32)");
}

TEST(Proc, IsExecutable) {
  TempDir dir;
  const auto make = [&](const std::string& name, const std::string& body, mode_t mode) {
    std::ofstream(dir / name) << body;
    ::chmod((dir / name).c_str(), mode);
    return dir / name;
  };
  EXPECT_TRUE(skav::proc::is_executable(make("run", "#!/bin/sh\n", 0755)));
  // The execute bit alone is not enough: an empty file is refused, and so is a directory, where
  // that bit means permission to search.
  EXPECT_FALSE(skav::proc::is_executable(make("empty", "", 0755)));
  EXPECT_FALSE(skav::proc::is_executable(make("plain", "data", 0644)));
  EXPECT_FALSE(skav::proc::is_executable(dir.path()));
  EXPECT_FALSE(skav::proc::is_executable(dir / "missing"));
}

TEST(Proc, PathLookupSkipsEmptyAndRelativeEntries) {
  TempDir dir;
  const std::string tool = dir / "skav-test-here";
  std::ofstream(tool) << "#!/bin/sh\necho should not run\n";
  ::chmod(tool.c_str(), 0755);
  // From inside the directory, neither an empty entry nor a relative one
  // finds it.
  const std::string back = std::filesystem::current_path().string();
  std::filesystem::current_path(dir.path());
  // An empty entry traditionally means the current directory, whether it comes first, in the
  // middle or last. The loop uses EXPECT so that the directory is restored below even after a
  // failure.
  for (const std::string path : {":/usr/bin:/bin", ".:/usr/bin", "/usr/bin::/bin", "/usr/bin:"}) {
    auto r = Command("skav-test-here").env("PATH", path).run();
    EXPECT_FALSE(r) << path;
  }
  std::filesystem::current_path(back);
  // Seen from the restored directory this path does lead to the tool, so the refusal comes from
  // its being relative.
  auto rel = Command("skav-test-here").env("PATH", std::filesystem::relative(dir.path()).string()).run();
  EXPECT_FALSE(rel);
}

TEST(Proc, PipeGraceStopsWaitingForPipesAProgramLeftOpen) {
  const auto t0 = std::chrono::steady_clock::now();
  // setsid takes the sleep into a session of its own, still holding the output pipe. Waiting for
  // end of file would last 30 seconds.
  auto r = sh("setsid sleep 30 & echo out").pipe_grace(300ms).run();
  ASSERT_TRUE(r) << r.error().error().report();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(r->out, "out\n");
  EXPECT_TRUE(r->status.success());
  EXPECT_FALSE(r->timed_out);
}

TEST(Proc, HasEndedDoesNotReap) {
  auto child = sh("exit 5").spawn();
  ASSERT_TRUE(child);
  while (!child->has_ended()) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(child->has_ended());
  // The exit code can be collected once; getting 5 here proves that the has_ended calls left it in
  // place.
  EXPECT_EQ(child->wait().code, 5);
}

TEST(Proc, WritePipeUntilGivesUpAtTheDeadline) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::fcntl(p[1], F_SETFL, ::fcntl(p[1], F_GETFL) | O_NONBLOCK);
  const std::string big(1 << 20, 'x');  // more than the pipe holds; nobody reads
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(skav::proc::write_pipe_until(p[1], big, t0 + 200ms), ETIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ::close(p[0]);
  // With no reader left the write fails at once with EPIPE, which comes back as a value like
  // ETIMEDOUT above.
  EXPECT_EQ(skav::proc::write_pipe_until(p[1], "more", std::chrono::steady_clock::now() + 200ms), EPIPE);
  ::close(p[1]);
}

}  // namespace
