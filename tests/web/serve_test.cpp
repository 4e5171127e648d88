// `skav serve` end to end: the built program on a fixture vault, reached
// with curl and Node's fetch, stopped with SIGINT.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/proc/proc.hpp"
#include "http/client.hpp"
#include "support/run_skav.hpp"
#include "support/temp_dir.hpp"
#include "web/serve_process.hpp"

namespace skav::testing {
namespace {

using namespace std::chrono_literals;

// Drives the built program as a user would: it starts the server on a small vault, talks to it
// with curl or over a raw connection, and then reads its exit status and standard error. A server
// expected to run goes through ServeProcess, whose port() blocks until the start line appears; one
// expected to refuse goes through run_skav, which returns its status and output. The start line is
// the common marker: what must happen earlier is checked right after it is seen, and a refused
// start must not print it.
std::string fixture(const TempDir& tmp) {
  const std::string root = tmp / "vault";
  std::filesystem::create_directories(root);
  std::ofstream(root + "/Home.md") << "# Home\n\nSee [[Other]].\n";
  std::ofstream(root + "/Other.md") << "# Other\n";
  return root;
}

// Missing parent directories are made first, as a fresh vault has no .skav/hooks. The execute bits
// are set once the text is written, so that the server can run the file as a hook.
void script(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0755);
}

struct Curl {
  // Stays -1 when curl could not be run or ended without an exit code.
  int status = -1;
  std::string out;
};

// Without -f, curl exits with 0 on a 403 or 405 too, so the status tells only whether the exchange
// worked. The HTTP code has to be read from the headers in out, which is why callers pass -D -.
// The time limit keeps a silent server from hanging the test.
Curl curl(std::vector<std::string> args) {
  proc::Command c("curl");
  c.args({"-s", "-S", "--max-time", "20"});
  c.args(args);
  auto r = c.run();
  if (!r) return {};
  return {r->status.code.value_or(-1), r->out};
}

TEST(Serve, AnswersOnTheStartLinesPortAndStopsOnSigint) {
  TempDir tmp;
  const std::string vault = fixture(tmp);
  ServeProcess serve(vault);
  auto port = serve.port();
  ASSERT_TRUE(port) << serve.err();
  const std::string base = "http://127.0.0.1:" + std::to_string(*port);

  Curl page = curl({"-D", "-", base + "/Home"});
  EXPECT_EQ(page.status, 0);
  EXPECT_NE(page.out.find("HTTP/1.1 200"), std::string::npos) << page.out;
  EXPECT_NE(page.out.find("See <a"), std::string::npos) << page.out;
  EXPECT_NE(page.out.find("Content-Security-Policy: script-src 'self'"), std::string::npos) << page.out;

  Curl root_post = curl({"-D", "-", "-o", "/dev/null", "-X", "POST", base + "/"});
  EXPECT_NE(root_post.out.find("HTTP/1.1 405"), std::string::npos) << root_post.out;
  EXPECT_NE(root_post.out.find("Allow: GET,HEAD"), std::string::npos) << root_post.out;

  Curl evil = curl({"-D", "-", "-H", "Host: evil.example.org", base + "/"});
  EXPECT_NE(evil.out.find("HTTP/1.1 403"), std::string::npos) << evil.out;
  EXPECT_NE(evil.out.find("forbidden host"), std::string::npos) << evil.out;
  // The absolute form's authority is the host asked for, not Host.
  for (const std::string target : {"http://evil.example.org/", "HTTP://evil.example.org:3000/Home"}) {
    // A raw connection sends the request line exactly as written, including the upper-case scheme
    // and the port.
    Conn absolute(*port);
    auto reply = absolute.roundtrip("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(reply) << target;
    EXPECT_EQ(reply->status, 403) << target;
  }
  // The reverse case: a foreign Host does no harm when the request line names the server's own
  // address.
  Conn own(*port);
  auto own_reply = own.roundtrip("GET http://127.0.0.1/Home HTTP/1.1\r\nHost: evil.example.org\r\n\r\n");
  ASSERT_TRUE(own_reply);
  EXPECT_EQ(own_reply->status, 200);

  // A kept-alive connection does not hold the stop up.
  Conn kept(*port);
  // HTTP/1.1 keeps the connection open after the answer, and kept lives to the end of the test, so
  // the server has an idle client when the signal arrives.
  ASSERT_TRUE(kept.roundtrip("GET /help HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  const auto start = std::chrono::steady_clock::now();
  serve.interrupt();
  auto status = serve.wait_exit(15s);
  ASSERT_TRUE(status) << serve.err();
  EXPECT_EQ(*status, 0) << serve.err();
  // Tighter than the 15 seconds that wait_exit allows, so a slow stop fails here rather than as a
  // missing status.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 11s);
  EXPECT_EQ(serve.out(), "");
}

// With --verbose the server says where each page template comes from
// before its start line.
TEST(Serve, AVerboseStartSaysWhereEachTemplateComesFrom) {
  TempDir tmp;
  const std::string vault = fixture(tmp);
  std::filesystem::create_directories(vault + "/.skav/themes/mine");
  // The theme has only this template; the base.html it extends has to come from the bundled
  // default, which gives one line of each kind.
  std::ofstream(vault + "/.skav/themes/mine/page.html") << "{% extends \"base.html\" %}";
  ServeProcess serve(vault, {"--port", "0", "--theme", "mine", "--verbose"});
  ASSERT_TRUE(serve.port()) << serve.err();
  // Reading once the port is known is enough, because the template lines come before the start
  // line on the same stream.
  const std::string err = serve.err();
  const std::size_t disk = err.find("  theme: page.html <- .skav/themes/mine/page.html (disk)\n");
  EXPECT_NE(disk, std::string::npos) << err;
  EXPECT_NE(err.find("  theme: base.html <- bundled:default/base.html (fallback)\n"), std::string::npos) << err;
  // port() has already seen the start line, so the search on the right finds a real position.
  EXPECT_LT(disk, err.find("skav serve  \xE2\x86\x92")) << err;
}

// A second server on the port of a first one says so and prints no start
// line, which would lead to the first.
TEST(Serve, APortInUseIsRefusedBeforeAnyStartLine) {
  TempDir tmp;
  const std::string vault = fixture(tmp);
  ServeProcess first(vault);
  auto port = first.port();
  ASSERT_TRUE(port) << first.err();
  // The first server still holds the port, which is passed explicitly here instead of 0.
  const skav::testing::Run second = run_skav({"-d", vault, "serve", "--port", std::to_string(*port)});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err.find("skav serve  \xE2\x86\x92"), std::string::npos) << second.err;
  EXPECT_NE(second.err.find("port " + std::to_string(*port) + " is in use (another server?): choose one with --port"),
            std::string::npos)
      << second.err;
  first.interrupt();
  EXPECT_EQ(first.wait_exit(15s), 0);
}

TEST(Serve, RunsThePreServeHookWithTheRealPortUnlessInSafeMode) {
  TempDir tmp;
  const std::string vault = fixture(tmp);
  const std::string seen = tmp / "seen-port";
  // The hook saves its SKAV_PORT variable in one file and its standard input, the JSON context, in
  // another. printf adds no newline, so the port can be compared exactly.
  script(vault + "/.skav/hooks/pre-serve",
         "#!/bin/sh\nprintf '%s' \"$SKAV_PORT\" > '" + seen + "'\ncat > '" + seen + ".json'\n");
  ServeProcess serve(vault);
  auto port = serve.port();
  ASSERT_TRUE(port) << serve.err();
  // Read without waiting: the hook must have finished before the start line was printed.
  std::ifstream in(seen);
  std::string hook_port((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(hook_port, std::to_string(*port));
  std::ifstream ctx(seen + ".json");
  std::string context((std::istreambuf_iterator<char>(ctx)), {});
  EXPECT_NE(context.find("\"port\":" + std::to_string(*port)), std::string::npos) << context;
  serve.interrupt();
  EXPECT_EQ(serve.wait_exit(15s), 0);

  // The hook is still in the vault, so if this file comes back, safe mode ran it.
  std::filesystem::remove(seen);
  ServeProcess safe(vault, {"--port", "0", "--safe-mode"});
  ASSERT_TRUE(safe.port()) << safe.err();
  EXPECT_FALSE(std::filesystem::exists(seen));
  safe.interrupt();
  EXPECT_EQ(safe.wait_exit(15s), 0);
}

TEST(Serve, AFailingPreServeHookStopsTheStart) {
  struct Case {
    std::string hook;
    std::vector<std::string> lines;
  };
  // The first hook fails silently and is reported by its exit code, the second by what it wrote to
  // standard error. Both end in the same final error.
  const std::vector<Case> cases = {
      {"#!/bin/sh\nexit 3\n", {"(vault) exited with code 3", "Error: pre-serve hook failed, aborting serve"}},
      {"#!/bin/sh\necho 'no index today' >&2\nexit 1\n",
       {"error: pre-serve hook 'pre-serve' failed:\nno index today\n", "Error: pre-serve hook failed, aborting serve"}},
  };
  for (const Case& c : cases) {
    // A new vault for each case, so that only its own hook is installed.
    TempDir tmp;
    const std::string vault = fixture(tmp);
    script(vault + "/.skav/hooks/pre-serve", c.hook);
    const skav::testing::Run r = run_skav({"-d", vault, "serve", "--port", "0"});
    EXPECT_EQ(r.status, 1) << r.err;
    for (const std::string& line : c.lines) EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("skav serve  \xE2\x86\x92"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace skav::testing
