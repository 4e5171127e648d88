/*
 * Checks how a hook's answer to a probe becomes an outcome and how that outcome is reported. The
 * earlier tests pass hand-built ProbeResult values to classify_probe and read the status word, the
 * summary line and the JSON. The last one writes real scripts to a scratch directory and runs them
 * through probe_hook, which needs a handshake from the process before it sends the probe and
 * judges the reply. Trouble in starting, talking or answering in time comes back as
 * outcome::Failed with a message.
 */
#include "hooks/persistent/probe.hpp"

#include <gtest/gtest.h>

#include "hook_scripts.hpp"

namespace {

using namespace std::chrono_literals;
using namespace skav::hooks::persistent;
using skav::hooks::testing::python_hook;
using skav::hooks::testing::ScratchDir;

// The fixed hook name and version reappear in the expected JSON below. `reason` stays unset, which
// is why a declined result is summarised with "(no reason given)".
ProbeResult result(std::string ast, std::vector<std::string> stages, bool ready = true) {
  ProbeResult r;
  r.skav_ast = std::move(ast);
  r.hook = "h";
  r.version = "1.2";
  r.stages = std::move(stages);
  r.ready = ready;
  return r;
}

TEST(HookProbe, SchemaVersions) {
  using V = std::array<std::uint32_t, 3>;
  // Missing parts count as zero, parts after the third are dropped, and a leading plus is
  // accepted.
  EXPECT_EQ(parse_schema_version("1"), (V{1, 0, 0}));
  EXPECT_EQ(parse_schema_version("1.0.7"), (V{1, 0, 7}));
  EXPECT_EQ(parse_schema_version("+1.2.3.9"), (V{1, 2, 3}));
  // An empty part is refused, so "1." fails although "1" parses. 4294967296 is 2^32, one more than
  // a 32-bit part can hold.
  for (const char* bad : {"", "v1", "1.", "1.-1", "+", "4294967296", "1.x"})
    EXPECT_FALSE(parse_schema_version(bad)) << bad;
}

// Readiness is judged first, then the version, then the stages: version "9" with no stages is
// merely "declined" when the hook is not ready. A differing patch number is accepted (1.0.3), a
// differing minor is not (1.1), and an unreadable version counts as a mismatch.
TEST(HookProbe, Classification) {
  struct Case {
    ProbeResult r;
    std::string_view status;
  };
  const Case cases[] = {
      {result("1.0", {"transform"}), "ok"},
      {result("1", {"transform"}), "ok"},
      {result("1.0.3", {"pre-parse", "transform"}), "ok"},
      {result("1.1", {"transform"}), "ast-mismatch"},
      {result("2.0", {"transform"}), "ast-mismatch"},
      {result("v1", {"transform"}), "ast-mismatch"},
      {result("1.0", {"pre-parse"}), "stage-mismatch"},
      {result("1.0", {}), "stage-mismatch"},
      {result("9", {}, false), "declined"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(classify_probe(c.r, HookStage::Transform).table_status(), c.status) << c.r.skav_ast;

  ProbeReport declined{"h", "transform", "/h", std::nullopt,
                       classify_probe(result("1.0", {}, false), HookStage::Transform)};
  EXPECT_EQ(declined.summary_line(), "[skav] hook probe: stage=transform id=h declined: (no reason given)");
  // The stage at the head of the line is the report's own text, while the expected stage comes
  // from the classification. They differ here, so the line shows which is which.
  ProbeReport mismatch{"h", "transform", "/h", std::nullopt,
                       classify_probe(result("1.0", {"transform", "post-render"}), HookStage::PreParse)};
  EXPECT_EQ(mismatch.summary_line(),
            "[skav] hook probe: stage=transform id=h manifest/probe mismatch: expected stage pre-parse, declared "
            "[\"transform\", \"post-render\"]");
  ProbeReport ast{"h", "transform", "/h", std::nullopt, classify_probe(result("2.0", {}), HookStage::Transform)};
  EXPECT_EQ(ast.summary_line(),
            "[skav] hook probe: stage=transform id=h ast version mismatch: hook declared 2.0, skav speaks 1.0");
  EXPECT_TRUE(ast.outcome.failed());
  // A hook that declines has answered properly, so it does not count as a failure.
  EXPECT_FALSE(declined.outcome.failed());
}

TEST(HookProbe, ReportsAsJson) {
  ProbeReport ok{"h", "transform", "/h", std::nullopt,
                 classify_probe(result("1.0", {"transform"}), HookStage::Transform)};
  auto text = skav::json::to_compact(ok);
  ASSERT_TRUE(text);
  // A missing manifest path is written as null, whereas the unset `reason` inside the result is
  // left out altogether.
  EXPECT_EQ(*text,
            R"({"extension_id":"h","stage":"transform","path":"/h","manifest_path":null,"outcome":{"status":"ok",)"
            R"("result":{"skav_ast":"1.0","hook":"h","version":"1.2","stages":["transform"],"ready":true}}})");
  ProbeReport err{"h", "transform", "/h", "/h.toml", outcome::Failed{"boom"}};
  EXPECT_EQ(
      *skav::json::to_compact(err),
      R"({"extension_id":"h","stage":"transform","path":"/h","manifest_path":"/h.toml","outcome":{"status":"error","message":"boom"}})");
}

TEST(HookProbe, ProbesRealHooks) {
  ScratchDir d;
  // The handshake carries skav_ast as an integer, while a probe_result carries it as a string.
  // Scripts that answer the probe first block on `read l`, which waits for the request line.
  const std::string handshake = R"(echo '{"skav_ast":1,"hook":"t","version":"1","ready":true}')";
  struct Case {
    std::string script;
    std::string message;  // the start of the outcome, or its status
  };
  const std::vector<Case> cases = {
      {python_hook(), "ok"},
      {python_hook(
           R"({"type":"probe_result","skav_ast":"1.0","hook":"py","version":"1","ready":false,"reason":"busy"})"),
       "declined"},
      {"#!/bin/sh\n" + handshake + "\nread l\necho '{\"type\":\"result\"}'\nread l\n",
       "persistent hook handshake failed: hook returned `result` in response to probe; expected `probe_result`"},
      {"#!/bin/sh\n" + handshake + "\nread l\necho '{\"type\":\"error\",\"reason\":\"nope\",\"detail\":\"d\"}'\n",
       "hook reported error: nope (d)"},
      {"#!/bin/sh\n" + handshake + "\necho 'some trouble' >&2\nread l\nsleep 30\n",
       "probe exceeded deadline of 500ms; stderr: some trouble"},
      {"#!/bin/sh\n" + handshake + "\nread l\necho '{\"type\":\"probe_result\"}'\nsleep 30\n",
       "persistent hook json error: missing field `skav_ast`"},
      {"#!/bin/sh\necho '{\"skav_ast\":1,\"hook\":\"t\",\"version\":\"1\",\"ready\":false}'\n",
       "spawn: persistent hook handshake failed: hook reported ready=false"},
  };
  int i = 0;
  for (const Case& c : cases) {
    // Braced initialisers run left to right, so the id reads i before the script name increments
    // it. Both carry the same number, and each case gets its own file.
    ProbeTarget t{"t" + std::to_string(i), HookStage::Transform, d.script("h" + std::to_string(i++), c.script),
                  std::nullopt};
    // The short deadline also keeps the suite quick, since some scripts sleep for 30 seconds after
    // their last output.
    const ProbeOutcome o = probe_hook(t, std::nullopt, 500ms);
    if (const auto* f = std::get_if<outcome::Failed>(&o)) {
      EXPECT_EQ(f->message.rfind(c.message, 0), 0u) << f->message;
    } else {
      EXPECT_EQ(o.table_status(), c.message);
    }
  }
  // The file does not exist, so the failure comes from starting the process, before any handshake.
  // Only the start of the message is compared, as the rest comes from the system.
  const auto missing = probe_hook({"x", HookStage::Transform, "/nonexistent/hook", std::nullopt}, std::nullopt, 500ms);
  ASSERT_TRUE(std::holds_alternative<outcome::Failed>(missing));
  EXPECT_EQ(std::get<outcome::Failed>(missing).message.rfind("spawn: persistent hook io error: ", 0), 0u);
}

}  // namespace
