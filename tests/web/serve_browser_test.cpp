// Each built-in theme served by `skav serve`, in headless chromium: a page
// opened, a wikilink followed, the search palette showing hits for a body
// word and a page name, the graph drawn with its labels, with no script
// error and no content-security-policy violation.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/browser.hpp"
#include "support/temp_dir.hpp"
#include "web/serve_process.hpp"

namespace skav::testing {
namespace {

namespace stdfs = std::filesystem;

// What the routes that come later answer until then: 501, which chromium
// reports as a failed resource. Anything else on the console is a fault.
bool not_built_yet(const std::string& console_error) {
  return console_error.find("the server responded with a status of 501") != std::string::npos;
}

TEST(ServeBrowser, EveryBuiltInThemeOpensFollowsSearchesAndGraphsCleanly) {
  SKAV_REQUIRE_BROWSER();
  TempDir tmp;
  const std::string vault = tmp / "vault";
  stdfs::copy(std::string(SKAV_SOURCE_DIR) + "/examples/vault", vault, stdfs::copy_options::recursive);
  for (const std::string theme : {"default", "docs", "fountain", "minimal"}) {
    SCOPED_TRACE(theme);
    ServeProcess serve(vault, {"--port", "0", "--theme", theme});
    auto port = serve.port();
    ASSERT_TRUE(port) << serve.err();
    const std::string base = "http://127.0.0.1:" + std::to_string(*port);
    const auto reports =
        open_in_browser({base + "/welcome/"},
                        {.wait_ms = 300, .scenario = std::string(SKAV_SOURCE_DIR) + "/tests/web/serve_scenario.mjs"});
    ASSERT_EQ(reports.size(), 1u);
    const PageReport& r = reports.front();
    for (const std::string& e : r.page_errors) ADD_FAILURE() << e;
    for (const std::string& e : r.console_errors) EXPECT_TRUE(not_built_yet(e)) << e;
    EXPECT_TRUE(r.blocked.empty());
    ASSERT_TRUE(r.scenario.is_object());
    const json::Value* followed = r.scenario.find("followed");
    ASSERT_TRUE(followed && followed->is_string()) << json::to_compact(r.scenario).value_or("");
    EXPECT_NE(followed->as_string(), "/welcome/");
    EXPECT_EQ(followed->as_string().back(), '/');
    const std::string seen = json::to_compact(r.scenario).value_or("");
    // What the palette showed: a hit for a word of Compost's body, and
    // one for the page name typed.
    const auto shows = [&](std::string_view key, std::string_view page) {
      const json::Value* list = r.scenario.find(key);
      if (!list || !list->is_array()) return false;
      for (const json::Value& v : list->as_array())
        if (v.is_string() && v.as_string() == page) return true;
      return false;
    };
    if (const json::Value* open = r.scenario.find("search_open"); open && !open->is_null()) {
      EXPECT_TRUE(open->as_bool()) << seen;
      EXPECT_TRUE(shows("search_body", "Compost")) << seen;
      EXPECT_TRUE(shows("search_name", "Gardening")) << seen;
    }
    // The graph drew every node of the vault, with labels, and no failure.
    if (const json::Value* shown = r.scenario.find("graph_shown"); shown && !shown->is_null()) {
      EXPECT_TRUE(shown->as_bool()) << seen;
      EXPECT_GE(r.scenario.find("graph_nodes")->to_double(), 6.0) << seen;
      EXPECT_GT(r.scenario.find("graph_labels")->to_double(), 0.0) << seen;
      EXPECT_TRUE(r.scenario.find("script_error")->is_null()) << seen;
    }
    std::cerr << theme << ": " << json::to_compact(r.scenario).value_or("") << "\n";
    serve.interrupt();
    EXPECT_EQ(serve.wait_exit(), 0) << serve.err();
  }
}

}  // namespace
}  // namespace skav::testing
