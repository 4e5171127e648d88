/*
 * Runs small shell and Python scripts as real child processes and checks how a persistent hook is
 * started, spoken to and ended. Scripts are written to a scratch directory, spawned in most tests
 * through one helper, and must print a handshake line before requests and replies are exchanged as
 * lines of JSON. The tests compare payloads and error texts, then look in /proc to see that the
 * process is gone. Upper time bounds lie well below the sleeps in the scripts, so waiting for a
 * script to finish by itself fails the test. The scratch directory is declared before the hook, so
 * it outlives it.
 */
#include "hooks/persistent/persistent_hook.hpp"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "hook_scripts.hpp"
#include "support/json_member.hpp"

namespace {

using namespace std::chrono_literals;
using namespace skav::hooks::persistent;
using skav::hooks::testing::python_hook;
using skav::hooks::testing::ScratchDir;
using skav::proc::Command;
namespace json = skav::json;
using Clock = std::chrono::steady_clock;

// The name, the stage and the 1000ms are the same for the tests that use this. The 1000ms is the
// grace that the shutdown test measures, so changing it means changing the bounds there.
HookResult<std::unique_ptr<PersistentHook>> start(const std::string& path, std::chrono::milliseconds handshake = 5000ms,
                                                  const PersistentHookConfig& config = {}) {
  return PersistentHook::spawn_with_config(Command(path), "t", HookStage::Transform, handshake, 1000ms, config);
}

// Running: it exists and is not a zombie nobody has reaped yet.
bool alive(pid_t pid) {
  // The file does not exist once the process has been reaped; the text is then empty and the
  // answer is false.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The state letter follows the command name, which may itself hold spaces and brackets, so the
  // search is for the last ')'. In "41 (sh) S 1" that is index 6, and the letter is at index 8.
  const auto close = text.rfind(')');
  return !text.empty() && close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// A shell command, not the bare JSON: the single quotes keep the double ones intact and echo ends
// the line. Scripts must add their own line feed before the next command.
const char* kHandshake = R"(echo '{"skav_ast":1,"hook":"t","version":"1","ready":true}')";

TEST(PersistentHook, PythonHookServesProbeInitAndRuns) {
  ScratchDir d;
  auto h = start(d.script("py", python_hook()));
  ASSERT_TRUE(h) << h.error().display();
  // The name is the one the hook declared. It differs from the "t" given to start, and the spawn
  // still succeeds.
  EXPECT_EQ((*h)->handshake().hook, "py");
  auto probe = (*h)->probe(std::nullopt, 2000);
  ASSERT_TRUE(probe) << probe.error().display();
  EXPECT_EQ(probe->stages, std::vector<std::string>{"transform"});
  auto init = (*h)->init(json::Value(json::Value::Object{}), 2000);
  ASSERT_TRUE(init) << init.error().display();
  EXPECT_EQ(std::get<ResultMessage>(*init).payload, json::Value("transform"));
  for (int i = 0; i < 3; ++i) {
    auto run = (*h)->run("page-" + std::to_string(i), json::Value(json::Value::Object{}), json::Value("hello"), 2000);
    ASSERT_TRUE(run) << run.error().display();
    const auto& res = std::get<ResultMessage>(*run);
    EXPECT_EQ(res.payload, json::Value("HELLO"));
    // The deadline given to run reaches the hook, which hands it back in its template variables.
    EXPECT_EQ(skav::testing::member(res.template_vars, "deadline").as_u64(), 2000u);
  }
  // Each test reads the pid while it still has the hook in hand, then asks /proc about it after
  // the hook has ended.
  const pid_t pid = (*h)->pid();
  ASSERT_TRUE((*h)->shutdown());
  EXPECT_FALSE(alive(pid));
  // What the hook wrote to standard error can still be taken after shutdown. Taking it empties the
  // buffer, so the second call gives nothing.
  EXPECT_NE((*h)->take_stderr().find("ran page-2"), std::string::npos);
  EXPECT_EQ((*h)->take_stderr(), "");
}

TEST(PersistentHook, HandshakeFailures) {
  ScratchDir d;
  struct Case {
    const char* script;
    const char* error;
  };
  // The sleep after a bad line keeps the process running, so the error must come from the line
  // itself and not from the end of the output. The script that exits at once covers the other way.
  // The octal escapes make printf write two bytes that are not valid UTF-8.
  const Case cases[] = {
      {"#!/bin/sh\necho '{\"skav_ast\":2,\"hook\":\"t\",\"version\":\"1\",\"ready\":true}'\nsleep 30\n",
       "persistent hook handshake failed: ast_version_mismatch: hook declared skav_ast=2, skav speaks 1"},
      {"#!/bin/sh\necho 'starting up'\nsleep 30\n",
       "persistent hook handshake failed: malformed handshake line 'starting up': "},
      {"#!/bin/sh\necho '{\"skav_ast\":1,\"hook\":\"t\",\"version\":\"1\",\"ready\":false}'\nsleep 30\n",
       "persistent hook handshake failed: hook reported ready=false"},
      {"#!/bin/sh\nexit 0\n", "persistent hook closed stdout unexpectedly"},
      {"#!/bin/sh\nprintf '\\377\\376\\n'\nsleep 30\n", "persistent hook io error: stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    auto h = start(d.script("hs", c.script));
    ASSERT_FALSE(h) << c.script;
    // Searching backwards from index 0 is a starts-with test. The malformed line's error goes on
    // with parser detail, which is not compared.
    EXPECT_EQ(h.error().display().rfind(c.error, 0), 0u) << h.error().display();
  }
}

TEST(PersistentHook, SilentHookMissesTheHandshakeDeadline) {
  ScratchDir d;
  const auto t0 = Clock::now();
  // With exec the sleep takes the place of the shell, so killing the one process leaves no child
  // behind.
  auto h = start(d.script("silent", "#!/bin/sh\nexec sleep 30\n"), 300ms);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().display(), "persistent hook exceeded deadline of 300ms");
  EXPECT_EQ(h.error().debug(), "Timeout { deadline: 300ms }");
  EXPECT_LT(Clock::now() - t0, 3s);
}

TEST(PersistentHook, MissingProgramIsAnIoError) {
  auto h = start("/nonexistent/hook");
  ASSERT_FALSE(h);
  // Only the prefix is compared, as the rest is the wording of the operating system. A program
  // that cannot be started is reported as such, not as a missing handshake.
  EXPECT_EQ(h.error().display().rfind("persistent hook io error: ", 0), 0u);
}

TEST(PersistentHook, ErrorReplyKeepsTheHookUsable) {
  ScratchDir d;
  // One read answers one request. Errors may come as an object or as an array, where the third
  // element is added in brackets: "worse" and "why" give worse (why). The last read keeps the
  // script waiting for more input, so it does not exit after its third answer.
  const std::string script = std::string("#!/bin/sh\n") + kHandshake +
                             "\nread l; echo '{\"type\":\"error\",\"reason\":\"bad page\"}'\n"
                             "read l; echo '[\"error\",\"worse\",\"why\"]'\n"
                             "read l; echo '{\"type\":\"result\",\"payload\":\"ok\"}'\nread l\n";
  auto h = start(d.script("err", script));
  ASSERT_TRUE(h) << h.error().display();
  auto a = (*h)->run("p", nullptr, "x", 2000);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().display(), "hook reported error: bad page");
  auto b = (*h)->run("p", nullptr, "x", 2000);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().display(), "hook reported error: worse (why)");
  auto c = (*h)->run("p", nullptr, "x", 2000);
  ASSERT_TRUE(c) << c.error().display();
  // Two error replies in a row have not ended the hook: the same process answers the third page.
  EXPECT_EQ(std::get<ResultMessage>(*c).payload, json::Value("ok"));
}

TEST(PersistentHook, UnansweredRunTimesOutAndKillsTheHook) {
  ScratchDir d;
  auto h = start(d.script("mute", std::string("#!/bin/sh\n") + kHandshake + "\nexec sleep 30\n"));
  ASSERT_TRUE(h) << h.error().display();
  const pid_t pid = (*h)->pid();
  const auto t0 = Clock::now();
  auto a = (*h)->run("p", nullptr, "x", 100);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().display(), "persistent hook exceeded deadline of 100ms");
  EXPECT_LT(Clock::now() - t0, 2s);
  // A late answer could be taken for the reply to the next page, so the hook is killed once the
  // deadline has passed.
  EXPECT_FALSE(alive(pid));
  auto b = (*h)->run("p", nullptr, "x", 100);
  ASSERT_FALSE(b);
  // The hook is not started again by itself: a run after the kill finds its output closed and
  // reports that, not a second timeout.
  EXPECT_EQ(b.error().display(), "persistent hook closed stdout unexpectedly");
}

// Replies carry no id: a line the hook sends unasked would become the
// answer to the next page and shift every page after it.
TEST(PersistentHook, AReplyNoRequestAskedForEndsTheHook) {
  ScratchDir d;
  // Longer than the 64 KiB a Linux pipe holds by default, so the first answer needs several reads
  // and the second line can arrive together with its tail.
  const std::string big(200'000, 'b');
  struct Case {
    const char* name;
    std::string script;   // after the handshake
    int failing_run;      // the run that fails; the ones before succeed
    std::string stray;    // the line the error quotes
    bool before_request;  // the stray line comes before the failing request is sent
  };
  // The trailing reads keep the hook running after the stray line. Without them it would exit, and
  // the run could fail with a closed output instead.
  const Case cases[] = {
      // A long first answer and a second one in the same write.
      {"twice in one write",
       "read l; printf '{\"type\":\"result\",\"payload\":\"" + big +
           "\"}\\n{\"type\":\"result\",\"payload\":\"two\"}\\n'\nread l; read l\n",
       1, R"({"type":"result","payload":"two"})", true},
      {"a second answer after a pause",
       "read l; echo '{\"type\":\"result\",\"payload\":\"one\"}'; sleep 0.2; "
       "echo '{\"type\":\"result\",\"payload\":\"late\"}'\nread l; read l\n",
       1, R"({"type":"result","payload":"late"})", true},
      {"a line before any request", "echo '{\"type\":\"result\"}'\nread l; read l\n", 0, R"({"type":"result"})", true},
      // Written while the request waits unread in the hook's input.
      {"an answer before the request is read",
       "sleep 1; echo '{\"type\":\"result\",\"payload\":\"early\"}'; sleep 2; read l\n", 0,
       R"({"type":"result","payload":"early"})", false},
  };
  for (const Case& c : cases) {
    auto h = start(d.script("twice", std::string("#!/bin/sh\n") + kHandshake + "\n" + c.script));
    ASSERT_TRUE(h) << c.name << ": " << h.error().display();
    const pid_t pid = (*h)->pid();
    // Runs before the failing one must succeed, as a stray line may not spoil an answer that came
    // before it. With failing_run 0 the loop is skipped.
    for (int i = 0; i < c.failing_run; ++i) {
      auto ok = (*h)->run("a", nullptr, "x", 10000);
      ASSERT_TRUE(ok) << c.name << ": " << ok.error().display();
      const json::Value& payload = std::get<ResultMessage>(*ok).payload;
      EXPECT_TRUE(payload == json::Value("one") || payload == json::Value(big)) << c.name;
    }
    // Not a race with the request: the stray line has reached skav first.
    if (c.before_request) {
      // Polls instead of sleeping for a fixed time, so a slow machine only takes longer. The 20s
      // limit turns a line that never arrives into a failure at the assertion below.
      const auto until = Clock::now() + 20s;
      while (!(*h)->sent_unrequested() && Clock::now() < until) std::this_thread::sleep_for(10ms);
      ASSERT_TRUE((*h)->sent_unrequested()) << c.name;
    } else {
      // Places the request between handshake and stray line: sent at about 0.5s, answered at 1s,
      // but not read by the script before 3s. The answer therefore comes while the request is
      // still unread.
      std::this_thread::sleep_for(500ms);
    }
    auto r = (*h)->run("notes/b", nullptr, "x", 10000);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(),
              "persistent hook handshake failed: hook sent a reply that no request asked for: '" + c.stray + "'")
        << c.name;
    // The outer message names hook and page; the quoted stray line is in the cause and not
    // repeated here.
    EXPECT_EQ(r.error().to_error("twice", "notes/b").message(), "hook 'twice' failed on page 'notes/b'");
    EXPECT_FALSE(alive(pid)) << c.name;
    EXPECT_TRUE((*h)->dead());
  }
}

TEST(PersistentHook, RepliesThatFollowTheirRequestsAreNotStray) {
  ScratchDir d;
  // Slow answers, answers split across writes, and a request the shell reads
  // a byte at a time.
  const std::string script = std::string("#!/bin/sh\n") + kHandshake +
                             "\nwhile read l; do sleep 0.05; printf '{\"type\":\"result\",'; sleep 0.05; "
                             "printf '\"payload\":\"ok\"}\\n'; done\n";
  auto h = start(d.script("slow", script));
  ASSERT_TRUE(h) << h.error().display();
  // The large request sits between two small ones. At 300000 bytes it does not fit into a default
  // pipe at once, so sending it overlaps with the shell's reading. The explicit types are needed
  // because a braced list must have one element type.
  for (const std::size_t size : {std::size_t{1}, std::size_t{300'000}, std::size_t{10}}) {
    auto r = (*h)->run("p", nullptr, std::string(size, 'a'), 5000);
    ASSERT_TRUE(r) << size << ": " << r.error().display();
    EXPECT_EQ(std::get<ResultMessage>(*r).payload, json::Value("ok"));
  }
}

TEST(PersistentHook, HostileRepliesEndWithTheirErrors) {
  ScratchDir d;
  struct Case {
    const char* reply;  // shell code answering the first run
    const char* error;
  };
  // A half line before the exit is parsed and fails as JSON, while an exit without output counts
  // as a closed stream. For 'not json' the parser takes the n as the start of null and stops at
  // the o, hence column 2.
  const Case cases[] = {
      {"echo 'not json'", "persistent hook json error: expected ident at line 1 column 2"},
      {"printf '{\"type\":\"result\",\"payload\":\"\\377\"}\\n'",
       "persistent hook io error: stream did not contain valid UTF-8"},
      {"echo '{\"type\":\"probe_result\",\"skav_ast\":\"1.0\",\"hook\":\"h\",\"version\":\"1\",\"ready\":true}'",
       "persistent hook handshake failed: hook returned probe_result in response to run message"},
      {"printf '{\"type\":\"res'; exit 0", "persistent hook json error: EOF while parsing"},
      {"exit 0", "persistent hook closed stdout unexpectedly"},
  };
  for (const Case& c : cases) {
    auto h = start(d.script("bad", std::string("#!/bin/sh\n") + kHandshake + "\nread l\n" + c.reply + "\nsleep 5\n"));
    ASSERT_TRUE(h) << h.error().display();
    const auto t0 = Clock::now();
    auto r = (*h)->run("p", nullptr, "x", 3000);
    ASSERT_FALSE(r) << c.reply;
    EXPECT_EQ(r.error().display().rfind(c.error, 0), 0u) << c.reply << " -> " << r.error().display();
    // Below the run's 3000ms deadline, and below the script's sleep of 5 seconds, so the error
    // must come from the reply itself.
    EXPECT_LT(Clock::now() - t0, 2500ms) << c.reply;
  }
}

TEST(PersistentHook, AFailureAsAnErrorNamesTheHookAndThePage) {
  ScratchDir d;
  auto h = start(d.script("quits", std::string("#!/bin/sh\n") + kHandshake + "\nread l\nexit 0\n"));
  ASSERT_TRUE(h) << h.error().display();
  auto r = (*h)->run("notes/q2", nullptr, "x", 3000);
  ASSERT_FALSE(r);
  const skav::Error on_page = r.error().to_error("quits", "notes/q2");
  EXPECT_EQ(on_page.message(), "hook 'quits' failed on page 'notes/q2'");
  // The last link of the chain is the root cause, with the same text that display gives. The page
  // is optional, and without it the message ends after "failed".
  EXPECT_EQ(on_page.chain().back(), "persistent hook closed stdout unexpectedly");
  EXPECT_EQ(r.error().to_error("quits").message(), "hook 'quits' failed");
}

TEST(PersistentHook, HookThatClosesItsInputCannotHangSkav) {
  ScratchDir d;
  auto h = start(d.script("closed", std::string("#!/bin/sh\n") + kHandshake + "\nexec 0<&-\nexec sleep 30\n"));
  ASSERT_TRUE(h);
  // Gives the shell time to close its input after the handshake, so the request meets a closed or
  // unread pipe.
  std::this_thread::sleep_for(100ms);
  const auto t0 = Clock::now();
  // A large request fills the pipe nobody reads; the send gives up at the deadline.
  auto r = (*h)->run("p", nullptr, std::string(1 << 20, 'a'), 300);
  ASSERT_FALSE(r);
  EXPECT_LT(Clock::now() - t0, 2s);
  // Matches the common words alone, so a broken pipe is accepted as well as a missed deadline.
  EXPECT_NE(r.error().display().find("persistent hook"), std::string::npos);
}

std::string reply_of_size(std::size_t line_bytes) {
  // {"type":"result","payload":"aaa…"} plus the line feed is line_bytes long.
  const std::string head = R"({"type":"result","payload":")";
  const std::string tail = "\"}";
  // The result is one byte short of line_bytes, and the caller adds the line feed. Head and tail
  // take 28 and 2 bytes, so line_bytes must be at least 31; a smaller value would wrap around in
  // the unsigned subtraction.
  return head + std::string(line_bytes - 1 - head.size() - tail.size(), 'a') + tail;
}

TEST(PersistentHook, RepliesUpToTenMebibytesAreAcceptedAndOneByteMoreIsRefused) {
  ScratchDir d;
  // The limit counts the line feed: the first file is exactly 10485760 bytes long and the second
  // 10485761. The script copies them out with cat, so the shell does not have to hold them.
  const std::string fits = d.write("fits.json", reply_of_size(kMaxMessageBytes) + "\n");
  const std::string over = d.write("over.json", reply_of_size(kMaxMessageBytes + 1) + "\n");
  auto h = start(d.script("big", std::string("#!/bin/sh\n") + kHandshake + "\nread l; cat " + fits + "\nread l; cat " +
                                     over + "\nsleep 30\n"));
  ASSERT_TRUE(h);
  auto a = (*h)->run("p", nullptr, "x", 5000);
  ASSERT_TRUE(a) << a.error().display();
  // The payload is the limit less the line feed and the 30 bytes around it: 10485729.
  EXPECT_EQ(std::get<ResultMessage>(*a).payload.as_string().size(), kMaxMessageBytes - 1 - 30);
  const pid_t pid = (*h)->pid();
  auto b = (*h)->run("p", nullptr, "x", 5000);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().display(), "persistent hook recv message size 10485761 exceeded limit 10485760");
  // The script would sleep for 30 seconds after the oversized line, so it is gone because it was
  // ended, not because it finished.
  EXPECT_FALSE(alive(pid));
}

TEST(PersistentHook, RequestsOverTheLimitAreNotSent) {
  ScratchDir d;
  // Python buffers output to a pipe, so without flush=True the handshake and the replies would
  // stay in the process and the test would time out.
  auto h = start(d.script("sink",
                          "#!/usr/bin/python3\nimport sys\n"
                          "print('{\"skav_ast\":1,\"hook\":\"t\",\"version\":\"1\",\"ready\":true}', flush=True)\n"
                          "for line in sys.stdin:\n    print('{\"type\":\"result\"}', flush=True)\n"));
  ASSERT_TRUE(h);
  // Measured with an empty payload but with the same page and deadline as the runs below, whose
  // digits count too. Each a adds exactly one byte because it needs no JSON escape, so the first
  // request meets the limit and the second exceeds it by one.
  const std::size_t overhead = request_text(request::Run{"p", nullptr, "", 5000}).size();
  auto a = (*h)->run("p", nullptr, std::string(kMaxMessageBytes - overhead, 'a'), 5000);
  ASSERT_TRUE(a) << a.error().display();
  auto b = (*h)->run("p", nullptr, std::string(kMaxMessageBytes - overhead + 1, 'a'), 5000);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().display(), "persistent hook send message size 10485761 exceeded limit 10485760");
  EXPECT_TRUE((*h)->dead());
  const pid_t pid = (*h)->pid();
  const auto t0 = Clock::now();
  // Shutting down a hook that is already dead still succeeds and leaves no process behind.
  ASSERT_TRUE((*h)->shutdown());
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_FALSE(alive(pid));
}

TEST(PersistentHook, StandardErrorIsCappedAtOneMebibyte) {
  ScratchDir d;
  // Writes 3 MiB to standard error before it reads the request. The run can only succeed if that
  // stream is drained beyond the cap, as a full pipe would block the script. The 1000 bytes after
  // the reply come when the cap has been reached.
  auto h = start(d.script("noisy", std::string("#!/bin/sh\n") + kHandshake +
                                       "\nhead -c 3145728 /dev/zero | tr '\\0' e >&2\nread l\n"
                                       "echo '{\"type\":\"result\"}'\nhead -c 1000 /dev/zero >&2\nread l\n"));
  ASSERT_TRUE(h);
  ASSERT_TRUE((*h)->run("p", nullptr, "x", 5000));
  // Leaves time for the 1000 late bytes to arrive, so the comparison below also shows that they
  // are discarded.
  std::this_thread::sleep_for(200ms);
  const std::string first = (*h)->take_stderr();
  // Exactly 1048576 bytes are kept, and the marker is added on top of them.
  EXPECT_EQ(first, std::string(1u << 20, 'e') + "\n[stderr truncated]\n");
  EXPECT_EQ((*h)->take_stderr(), "");
}

TEST(PersistentHook, EnvironmentIsTheAllowListAndExplicitSettings) {
  ScratchDir d;
  ::setenv("SKAV_CAP_SECRET", "s3cret", 1);
  ::setenv("SKAV_TEST_OUTSIDE", "outside", 1);
  ::setenv("LC_CTYPE", "\xff\xfe", 1);
  const std::string dump = d.file("env.txt");
  // The environment is dumped before the handshake, so the file is complete by the time spawn
  // returns.
  auto script = std::string("#!/bin/sh\nenv > ") + dump + "\n" + kHandshake + "\nread l\n";
  Command cmd(d.script("env", script));
  cmd.env("SKAV_EXPLICIT", "yes");
  // Calls spawn directly because start builds its own Command and could not pass the explicit
  // variable.
  auto h = PersistentHook::spawn(std::move(cmd), "env", HookStage::PreParse, 5000ms, 1000ms);
  ::unsetenv("SKAV_CAP_SECRET");
  ::unsetenv("SKAV_TEST_OUTSIDE");
  ::unsetenv("LC_CTYPE");
  ASSERT_TRUE(h) << h.error().display();
  const std::string env = d.read("env.txt");
  EXPECT_NE(env.find("SKAV_EXPLICIT=yes"), std::string::npos);
  EXPECT_NE(env.find("PATH="), std::string::npos);
  // Searches for the value rather than the name, so it would also be found under another variable.
  EXPECT_EQ(env.find("s3cret"), std::string::npos);
  EXPECT_EQ(env.find("SKAV_TEST_OUTSIDE"), std::string::npos);
  // This one was set to bytes that are not valid UTF-8. It must be missing from the hook's
  // environment, and the spawn must still have succeeded.
  EXPECT_EQ(env.find("LC_CTYPE"), std::string::npos);
}

TEST(PersistentHook, ShutdownOfAHookThatIgnoresItTakesTheGrace) {
  ScratchDir d;
  auto h = start(
      d.script("stubborn", std::string("#!/bin/sh\ntrap '' TERM\n") + kHandshake + "\nwhile :; do sleep 1; done\n"));
  ASSERT_TRUE(h);
  const pid_t pid = (*h)->pid();
  const auto t0 = Clock::now();
  ASSERT_TRUE((*h)->shutdown());
  const auto took = Clock::now() - t0;
  // The script ignores SIGTERM and never reads its input, so it uses up the whole grace of 1000ms.
  // The lower bound leaves 100ms for timer slack, and the upper one shows that it is then ended by
  // force.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 2500ms);
  EXPECT_FALSE(alive(pid));
}

TEST(PersistentHook, BackgroundProgramHoldingThePipesDoesNotHangSkav) {
  ScratchDir d;
  // One grandchild stays in the group, one leaves it; both keep the pipes.
  auto h = start(
      d.script("bg", std::string("#!/bin/sh\n") + kHandshake + "\nsleep 30 &\nsetsid sleep 30 &\nread l\nexit 0\n"));
  ASSERT_TRUE(h) << h.error().display();
  const auto t0 = Clock::now();
  // The sleeps hold the output open, so the end of the stream does not come when the shell exits.
  // The run has to notice the exit itself, far ahead of its 20 second deadline.
  auto r = (*h)->run("p", nullptr, "x", 20000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "persistent hook closed stdout unexpectedly");
  EXPECT_LT(Clock::now() - t0, 3s);
  const auto t1 = Clock::now();
  // Resets the unique_ptr inside the result, which destroys the hook. Its release must not wait
  // for the pipes either, since the sleep started with setsid is out of reach of a signal to the
  // group.
  h->reset();
  EXPECT_LT(Clock::now() - t1, 3s);
}

TEST(PersistentHook, UnreadRepliesDoNotBlockRelease) {
  ScratchDir d;
  auto h =
      start(d.script("chatty", std::string("#!/bin/sh\n") + kHandshake +
                                   "\ni=0; while [ $i -lt 200 ]; do echo '{\"type\":\"result\"}'; i=$((i+1)); done\n"
                                   "exec sleep 30\n"));
  ASSERT_TRUE(h);
  std::this_thread::sleep_for(200ms);
  const auto t0 = Clock::now();
  // No request was sent, so the 200 replies are still unread when the hook is destroyed.
  h->reset();
  EXPECT_LT(Clock::now() - t0, 3s);
}

TEST(PersistentHook, TextFileBusyIsRetried) {
  ScratchDir d;
  const std::string path = d.script("busy", std::string("#!/bin/sh\n") + kHandshake + "\nread l\n");
  // Linux refuses to execute a file that is open for writing. Append mode keeps the script's
  // content, which a plain open would truncate.
  auto writer = std::make_unique<std::ofstream>(path, std::ios::app);
  std::thread closer([&] {
    std::this_thread::sleep_for(200ms);
    writer.reset();
  });
  // Begins while the file is still open and must keep trying until the thread closes it after
  // about 200ms, well within the handshake time.
  auto h = start(path);
  closer.join();
  EXPECT_TRUE(h) << h.error().display();
}

// The unit is the largest in which the number is at least 1: 100ms is not written as 0.1s, while
// 1500ms becomes 1.5s.
TEST(PersistentHook, DurationsAreWrittenWithoutTrailingZeros) {
  EXPECT_EQ(format_duration(5s), "5s");
  EXPECT_EQ(format_duration(1500ms), "1.5s");
  EXPECT_EQ(format_duration(100ms), "100ms");
  EXPECT_EQ(format_duration(250us), "250µs");
  EXPECT_EQ(format_duration(20ns), "20ns");
}

}  // namespace
