// The HTTP servers of `skav serve` and `skav mcp --transport http` refuse
// what RFC 9112 refuses (two Host fields, obsolete line folding, a
// transfer coding they do not know, Content-Length values that disagree)
// and go on answering; and both stop on SIGINT even when they were started
// with it ignored, as a non-interactive shell starts a background job.
#include <gtest/gtest.h>

#include <signal.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/proc/proc.hpp"
#include "http/client.hpp"
#include "support/child_output.hpp"
#include "support/temp_dir.hpp"

namespace skav::testing {
namespace {

using namespace std::chrono_literals;

// `skav <args>` through `sh`, SIGINT ignored first when asked; its port
// read from standard error.
class Server {
 public:
  Server(const std::string& vault, const std::vector<std::string>& args, bool ignore_sigint) {
    std::string line = ignore_sigint ? "trap '' INT; exec" : "exec";
    line += std::string(" '") + SKAV_BINARY + "' -d '" + vault + "'";
    for (const std::string& a : args) line += " " + a;
    proc::Command c("sh");
    c.args({"-c", line});
    c.stdin_mode(proc::Stdio::Null).stdout_mode(proc::Stdio::Null).stderr_mode(proc::Stdio::Pipe);
    auto child = c.spawn();
    EXPECT_TRUE(child) << (child ? "" : child.error().error().report());
    if (!child) return;
    child_.emplace(std::move(*child));
    err_.start(std::move(child_->stderr_pipe()));
  }
  ~Server() {
    if (child_ && !ended_) {
      child_->kill(SIGKILL);
      child_->wait();
    }
  }
  std::optional<std::uint16_t> port() {
    static const std::regex line("(?:http://localhost:|listening on http://127\\.0\\.0\\.1:)([0-9]+)");
    std::smatch m;
    const auto found = [&](const std::string& err) { return std::regex_search(err, m, line); };
    if (!err_.wait_until(found, 120s)) return std::nullopt;
    const std::string err = err_.text();
    found(err);
    return static_cast<std::uint16_t>(std::stoi(m[1].str()));
  }
  void signal(int sig) { child_->kill(sig); }
  // The exit status, once the process ends within a minute.
  std::optional<proc::ExitStatus> wait_exit() {
    auto st = child_->wait_for(60s);
    ended_ = st.has_value();
    return st;
  }
  std::string err() const { return err_.text(); }

 private:
  std::optional<proc::Child> child_;
  OutputPump err_;
  bool ended_ = false;
};

struct Case {
  std::string name, request;
  int status;
};

void expect_strict(std::uint16_t port, const std::string& path) {
  const std::string start = "POST " + path + " HTTP/1.1\r\n";
  const std::vector<Case> cases = {
      {"two Host fields", "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: example.org\r\n\r\n", 400},
      {"obs-fold", "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Note: one\r\n two\r\n\r\n", 400},
      {"obs-fold with a tab", "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Note: one\r\n\ttwo\r\n\r\n", 400},
      {"gzip", start + "Host: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"chunked, gzip", start + "Host: 127.0.0.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 501},
      {"gzip, chunked", start + "Host: 127.0.0.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"Content-Length twice, different",
       start + "Host: 127.0.0.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", 400},
      {"Content-Length list, different", start + "Host: 127.0.0.1\r\nContent-Length: 2, 3\r\n\r\nabc", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Conn conn(port);
      ASSERT_TRUE(conn.ok());
      auto r = conn.roundtrip(c.request);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status);
    }
    // Still answering, and a sound request is no worse off.
    Conn after(port);
    ASSERT_TRUE(after.ok());
    auto r =
        after.roundtrip("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_LT(r->status, 500) << r->body;
    EXPECT_NE(r->status, 400) << r->body;
  }
}

TEST(StrictHttp, ServeAndMcpRefuseWhatRfc9112RefusesAndGoOnAnswering) {
  TempDir vault;
  vault.write("note.md", "# Note\n");
  Server serve(vault.path(), {"serve", "--port", "0"}, false);
  auto sp = serve.port();
  ASSERT_TRUE(sp) << serve.err();
  expect_strict(*sp, "/api/pages");
  Server mcp(vault.path(), {"mcp", "--transport", "http", "--port", "0"}, false);
  auto mp = mcp.port();
  ASSERT_TRUE(mp) << mcp.err();
  expect_strict(*mp, "/health");
}

TEST(StrictHttp, BothServersStopOnSigintThatTheirShellIgnored) {
  TempDir vault;
  vault.write("note.md", "# Note\n");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"mcp", "--transport", "http", "--port", "0"},
                                               std::vector<std::string>{"serve", "--port", "0"}}) {
    SCOPED_TRACE(args[0]);
    Server s(vault.path(), args, true);
    ASSERT_TRUE(s.port()) << s.err();
    s.signal(SIGINT);
    auto st = s.wait_exit();
    ASSERT_TRUE(st) << "still running after SIGINT: " << s.err();
    // serve stops and says so; mcp ends at once, as an interrupted process.
    if (args[0] == "serve") {
      EXPECT_EQ(st->code, 0) << s.err();
    } else {
      EXPECT_EQ(st->signal, SIGINT) << st->describe() << "\n" << s.err();
    }
  }
}

}  // namespace
}  // namespace skav::testing
