// The example vault served by `skav serve`, in headless chromium, as its
// first reader meets it: the full-page graph draws every node with its
// label (two dead links differing only in case included), the print view
// loads with nothing missing, and the home, page, graph, history and
// editor pages run without a console error.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "support/browser.hpp"
#include "support/temp_dir.hpp"
#include "web/serve_process.hpp"

namespace skav::testing {
namespace {

namespace stdfs = std::filesystem;

// Shows the example vault to headless chromium and checks what the browser reports back. Each test
// starts its own server through ServedExample, writes a small script into the same temporary
// directory, and hands its path to open_in_browser along with the addresses to visit. The value a
// script returns comes back as the report's scenario, and the checks on nodes, fonts and text read
// from that. Errors that the browser collects by itself go through expect_clean. The server is
// never asked to stop: it is killed when the fixture is destroyed.
std::string scenario_file(const TempDir& tmp, const std::string& name, const std::string& body) {
  const std::string path = tmp / name;
  std::ofstream(path) << "export default async (page, { target }) => {\n" << body << "\n};\n";
  return path;
}

// The example vault, and a page whose two dead links differ only in case.
struct ServedExample {
  // Declared first because vault is built from it, and so destroyed last: the server is gone
  // before its directory is.
  TempDir tmp;
  std::string vault = tmp / "vault";
  std::unique_ptr<ServeProcess> serve;
  std::string base;
  ServedExample() {
    stdfs::copy(std::string(SKAV_SOURCE_DIR) + "/examples/vault", vault, stdfs::copy_options::recursive);
    // Written before the server starts, so that both spellings are in the vault it first reads.
    std::ofstream(vault + "/Styling.md") << "# Styling\n\nSee [[Custom CSS]], also written [[custom CSS]]. "
                                            "Back to [[Welcome]].\n";
    serve = std::make_unique<ServeProcess>(vault, std::vector<std::string>{"--port", "0"});
    auto port = serve->port();
    EXPECT_TRUE(port) << serve->err();
    // A constructor cannot use gtest's ASSERT macros, so a failed start is only recorded above;
    // port 0 then stands in, and the page checks fail in turn.
    base = "http://127.0.0.1:" + std::to_string(port.value_or(0));
  }
};

// Each fault is a non-fatal failure of its own, so one run lists them all, with the page they came
// from.
void expect_clean(const PageReport& r) {
  for (const std::string& e : r.page_errors) ADD_FAILURE() << r.target << ": " << e;
  for (const std::string& e : r.console_errors) ADD_FAILURE() << r.target << " console: " << e;
  EXPECT_TRUE(r.blocked.empty()) << r.target;
}

TEST(ServeReader, TheGraphPageDrawsEveryNodeWithItsLabel) {
  SKAV_REQUIRE_BROWSER();
  ServedExample s;
  // The wait ends when the renderer has drawn a label or the page shows a script error. A timeout
  // is swallowed on purpose: the evaluation after it then returns empty lists, and the checks
  // below report what was missing.
  const std::string graph = scenario_file(s.tmp, "graph.mjs", R"(
  await page.waitForFunction(() => {
    const g = window.__skavGraph, r = g && g.getRenderer();
    return (r && r.displayedNodeLabels.size > 0) || document.querySelector(".skav-script-error");
  }, null, { timeout: 20000 }).catch(() => {});
  return page.evaluate(() => {
    const g = window.__skavGraph, r = g && g.getRenderer();
    const e = document.querySelector(".skav-script-error");
    return { nodes: r ? r.getGraph().nodes() : [], labels: r ? [...r.displayedNodeLabels] : [],
             error: e ? e.textContent : null };
  });)");
  const auto reports = open_in_browser({s.base + "/_graph"}, {.wait_ms = 100, .scenario = graph});
  ASSERT_EQ(reports.size(), 1u);
  expect_clean(reports[0]);
  const json::Value& got = reports[0].scenario;
  // Must hold before the lookups below, which dereference what find returns.
  ASSERT_TRUE(got.is_object()) << s.serve->err();
  EXPECT_TRUE(got.find("error")->is_null()) << got.find("error")->as_string();
  std::vector<std::string> nodes;
  for (const json::Value& n : got.find("nodes")->as_array()) nodes.push_back(n.as_string());
  // Existing pages are keyed in lower case, as "styling" is for Styling.md, while the two dead
  // links keep the spelling of their links and stay separate nodes.
  for (const std::string key : {"Custom CSS", "custom CSS", "Worm Farm", "compost", "styling", "welcome"})
    EXPECT_NE(std::find(nodes.begin(), nodes.end(), key), nodes.end()) << key;
  // Labels drawn, each a node's (sigma leaves out those that would overlap).
  const auto& labels = got.find("labels")->as_array();
  // Without this the loop below would pass on a graph that drew no labels at all.
  EXPECT_FALSE(labels.empty());
  for (const json::Value& l : labels)
    EXPECT_NE(std::find(nodes.begin(), nodes.end(), l.as_string()), nodes.end()) << l.as_string();
}

TEST(ServeReader, ThePrintViewLoadsWithNothingMissing) {
  SKAV_REQUIRE_BROWSER();
  ServedExample s;
  // The page has already loaded when the scenario starts, so the listener would have missed its
  // requests; the reload repeats them. Faces still "unloaded" are left out, as the browser fetches
  // only those the text uses. Both lists are sorted because responses arrive in no fixed order.
  const std::string print = scenario_file(s.tmp, "print.mjs", R"(
  const missing = [], fonts = [];
  page.on("response", (r) => {
    const at = new URL(r.url()).pathname;
    if (r.status() >= 400) missing.push(r.status() + " " + at);
    if (at.endsWith(".woff2")) fonts.push(r.status() + " " + at);
  });
  await page.reload({ waitUntil: "load" });
  await page.evaluate(() => document.fonts.ready);
  // A face the browser could not read has status "error" and the page falls
  // back to another font.
  const faces = await page.evaluate(() => [...document.fonts].filter((f) => /Courier Prime/.test(f.family))
                                              .map((f) => f.weight + " " + f.style + " " + f.status));
  return { missing, fonts: fonts.sort(), faces: faces.filter((f) => !f.endsWith("unloaded")).sort() };)");
  const auto reports = open_in_browser({s.base + "/_print"}, {.wait_ms = 100, .scenario = print});
  ASSERT_EQ(reports.size(), 1u);
  expect_clean(reports[0]);
  const json::Value& got = reports[0].scenario;
  ASSERT_TRUE(got.is_object()) << s.serve->err();
  EXPECT_TRUE(got.find("missing")->as_array().empty()) << json::to_compact(got).value_or("");
  // The screenplay faces the page asks for are there.
  EXPECT_EQ(json::to_compact(*got.find("fonts")).value_or(""),
            R"(["200 /_static/CourierPrime-Bold.woff2","200 /_static/CourierPrime-Regular.woff2"])");
  // ... and the browser draws with them.
  EXPECT_EQ(json::to_compact(*got.find("faces")).value_or(""), R"(["400 normal loaded","700 normal loaded"])");
}

TEST(ServeReader, TheMainPagesRunWithoutAConsoleError) {
  SKAV_REQUIRE_BROWSER();
  ServedExample s;
  // Each page says what it is, so that a blank page does not pass.
  const std::string look = scenario_file(s.tmp, "look.mjs", R"(
  await page.waitForTimeout(500);
  return page.evaluate(() => ({ title: document.title, main: (document.querySelector("main") || document.body).innerText.length,
                                error: (document.querySelector(".skav-script-error") || {}).textContent || null }));)");
  const std::vector<std::string> paths = {"/",         "/welcome/",         "/_graph",
                                          "/_history", "/welcome/_history", "/edit/welcome"};
  std::vector<std::string> targets;
  for (const std::string& p : paths) targets.push_back(s.base + p);
  const auto reports = open_in_browser(targets, {.wait_ms = 300, .scenario = look});
  // Fewer reports than paths would mean that some page was never checked by the loop.
  ASSERT_EQ(reports.size(), paths.size());
  for (const PageReport& r : reports) {
    SCOPED_TRACE(r.target);
    expect_clean(r);
    ASSERT_TRUE(r.scenario.is_object());
    EXPECT_FALSE(r.scenario.find("title")->as_string().empty());
    EXPECT_GT(r.scenario.find("main")->to_double(), 0.0);
    EXPECT_TRUE(r.scenario.find("error")->is_null()) << json::to_compact(r.scenario).value_or("");
  }
}

}  // namespace
}  // namespace skav::testing
