// What a person sees in a browser, for the tests: pages opened in Debian's
// headless chromium through tests/browser/page_check.mjs, and HTML checked
// by Debian's tidy. When chromium, node's playwright-core or tidy is
// missing the test is skipped with a message, except under CI (CI set),
// where a missing tool is a failure: the install script provides them.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "base/proc/proc.hpp"

namespace skav::testing {

inline std::string browser_script() { return std::string(SKAV_SOURCE_DIR) + "/tests/browser/page_check.mjs"; }

// Why the browser tools are unusable, or "" when they are ready.
inline std::string browser_missing() {
  if (!proc::is_executable("/usr/bin/chromium")) return "chromium is not installed";
  if (!std::filesystem::exists(std::string(SKAV_SOURCE_DIR) + "/tests/browser/node_modules/playwright-core"))
    return "tests/browser has no node_modules (npm ci in tests/browser)";
  return "";
}

#define SKAV_REQUIRE_BROWSER()                                   \
  do {                                                           \
    const std::string why_ = ::skav::testing::browser_missing(); \
    if (!why_.empty()) {                                         \
      if (std::getenv("CI")) FAIL() << why_;                     \
      GTEST_SKIP() << why_;                                      \
    }                                                            \
  } while (0)

struct PageReport {
  std::string target;
  std::vector<std::string> console_errors;
  std::vector<std::string> page_errors;
  std::vector<std::string> blocked;   // requests that would have left the machine
  std::vector<std::string> executed;  // trap calls: "alert:1", "trap:..."
  json::Value eval;                   // the value of the --eval expression
  json::Value scenario;               // what the scenario module returned
};

struct BrowserOptions {
  std::string eval{};            // a JavaScript expression evaluated after load
  std::string screenshot_dir{};  // page-<n>.png for the n-th target
  int wait_ms = 100;
  std::string scenario{};  // an ES module driving each page (see page_check.mjs)
};

// Opens each target (a file path or a loopback URL) in its own context.
inline std::vector<PageReport> open_in_browser(const std::vector<std::string>& targets, const BrowserOptions& o = {}) {
  proc::Command c("node");
  c.arg(browser_script());
  if (!o.eval.empty()) c.args({"--eval", o.eval});
  if (!o.screenshot_dir.empty()) c.args({"--screenshot", o.screenshot_dir});
  c.args({"--wait", std::to_string(o.wait_ms)});
  if (!o.scenario.empty()) c.args({"--scenario", o.scenario});
  c.args(targets);
  auto r = c.run();
  std::vector<PageReport> out;
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().error().report());
  if (!r) return out;
  EXPECT_TRUE(r->status.success()) << r->err;
  std::size_t start = 0;
  while (start < r->out.size()) {
    std::size_t end = r->out.find('\n', start);
    if (end == std::string::npos) end = r->out.size();
    const auto line = std::string_view(r->out).substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    auto v = json::from_text<json::Value>(line);
    EXPECT_TRUE(v.has_value()) << line;
    if (!v) continue;
    PageReport p;
    auto texts = [&](const char* key) {
      std::vector<std::string> t;
      if (const auto* a = v->find(key); a && a->is_array())
        for (const auto& e : a->as_array()) t.push_back(e.is_string() ? e.as_string() : "");
      return t;
    };
    if (const auto* t = v->find("target"); t && t->is_string()) p.target = t->as_string();
    p.console_errors = texts("console_errors");
    p.page_errors = texts("page_errors");
    p.blocked = texts("blocked");
    p.executed = texts("executed");
    if (const auto* e = v->find("eval")) p.eval = *e;
    if (const auto* e = v->find("scenario")) p.scenario = *e;
    out.push_back(std::move(p));
  }
  return out;
}

// tidy's errors for an HTML file ("" when it has none); warnings are not
// errors. Needs /usr/bin/tidy.
inline std::string html_errors(const std::string& path) {
  proc::Command c("/usr/bin/tidy");
  c.args({"-q", "-e", "-utf8", "--show-warnings", "no", path});
  auto r = c.run();
  if (!r) return "tidy did not run: " + r.error().error().report();
  if (r->status.code && *r->status.code < 2) return "";
  return r->err.empty() ? r->status.describe() : r->err;
}

#define SKAV_REQUIRE_TIDY()                                     \
  do {                                                          \
    if (!::skav::proc::is_executable("/usr/bin/tidy")) {        \
      if (std::getenv("CI")) FAIL() << "tidy is not installed"; \
      GTEST_SKIP() << "tidy is not installed";                  \
    }                                                           \
  } while (0)

}  // namespace skav::testing
