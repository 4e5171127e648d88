// A site too big for one listing: the home page lists a part of the pages
// and leads to the rest through its listing pages, every theme's search
// palette finds a word in a page body through the sharded index, and a
// page's sidebar stays as small as in a vault a ninth the size.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "base/text/text.hpp"
#include "site_crawl.hpp"
#include "support/browser.hpp"
#include "support/run_skav.hpp"
#include "support/static_server.hpp"
#include "support/temp_dir.hpp"

namespace skav::site {
namespace {

using skav::testing::run_skav;
using skav::testing::TempDir;
namespace stdfs = std::filesystem;

constexpr int kNotes = 450;

std::string read_site_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class BigSite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new TempDir();
    for (int i = 0; i < kNotes; ++i)
      tmp_->write(fmt::format("vault/{}Note {:03d}.md", i % 3 == 0 ? "field/" : "", i),
                  fmt::format("# Note {:03d}\n\nRiver stone and cloud, page {}.\n", i, i));
    tmp_->write(
        "vault/plants/Marsh.md",
        "# Marsh\n\nOpen water.\n\n## Wet ground\n\nThe **quillwort** grows under [[Note 001|the first note]].\n");
    for (const char* theme : {"default", "docs", "minimal", "fountain"}) {
      const auto built = run_skav({"--dir", tmp_->file("vault"), "build", "--theme", theme, "--out-dir",
                                   tmp_->file(std::string("site-") + theme)});
      ASSERT_EQ(built.status, 0) << theme << built.err;
    }
    // A vault a ninth the size, with three scenes of a screenplay.
    for (int i = 0; i < kNotes / 9; ++i)
      tmp_->write(fmt::format("small/{}Note {:03d}.md", i % 3 == 0 ? "field/" : "", i),
                  fmt::format("# Note {:03d}\n\nRiver stone and cloud, page {}.\n", i, i));
    tmp_->write("small/plants/Marsh.md", read_site_file(tmp_->file("vault/plants/Marsh.md")));
    for (int i = 1; i <= 3; ++i)
      tmp_->write(fmt::format("small/scenes/Scene {}.fountain", i), fmt::format("INT. ROOM {} - DAY\n\nRain.\n", i));
    for (const char* theme : {"default", "docs", "minimal", "fountain"}) {
      const auto built =
          run_skav({"--dir", tmp_->file("small"), "build", "--theme", theme, "--out-dir", small_site(theme)});
      ASSERT_EQ(built.status, 0) << theme << built.err;
    }
  }
  static void TearDownTestSuite() {
    delete tmp_;
    tmp_ = nullptr;
  }
  static std::string site(const std::string& theme) { return tmp_->file("site-" + theme); }
  static std::string small_site(const std::string& theme) { return tmp_->file("small-site-" + theme); }

  static TempDir* tmp_;
};
TempDir* BigSite::tmp_ = nullptr;

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Each theme's palette finds the one page whose body holds the word, with
// the text around it as the reader sees it and a link to its line.
TEST_F(BigSite, EveryPaletteFindsABodyWordThroughTheShardedIndex) {
  SKAV_REQUIRE_BROWSER();
  for (const char* theme : {"default", "docs", "minimal", "fountain"}) {
    auto server = testing::serve_dir(site(theme));
    ASSERT_TRUE(server) << theme;
    const auto searched = testing::open_in_browser(
        {server->base + "index.html"},
        {.scenario = std::string(SKAV_SOURCE_DIR) + "/tests/site/scenarios/palette_body_hit.mjs"});
    ASSERT_EQ(searched.size(), 1u) << theme;
    EXPECT_TRUE(searched[0].page_errors.empty()) << theme << ": " << searched[0].page_errors.front();
    const json::Value& got = searched[0].scenario;
    ASSERT_TRUE(got.is_array() && got.as_array().size() == 1) << theme << " " << json::to_compact(got).value_or("?");
    const json::Value& hit = got.as_array()[0];
    EXPECT_EQ(hit.find("name")->as_string(), "Marsh") << theme;
    ASSERT_TRUE(hit.find("context")->is_string()) << theme;
    EXPECT_EQ(hit.find("context")->as_string(), "The quillwort grows under the first note.") << theme;
    ASSERT_TRUE(hit.find("href")->is_string()) << theme;
    EXPECT_TRUE(hit.find("href")->as_string().ends_with("plants/marsh/index.html#line-5"))
        << theme << " " << hit.find("href")->as_string();
  }
}

// Every theme's home page holds a part of the listing, however big the
// vault, and the listing pages after it hold the rest; following them a
// reader reaches every page, and no reference of the site leads nowhere.
struct ListingCase {
  const char* theme;
  const char* entry;  // the markup that opens one listed page
};
const ListingCase kListings[] = {
    {"default", "class=\"skav-index-card card\""},
    {"docs", "class=\"skav-index-card card\""},
    {"minimal", "<a class=\"card\""},
    {"fountain", "<p class=\"action fn-sp-entry\">"},
};

TEST_F(BigSite, TheHomePageLeadsToEveryPageThroughItsListing) {
  // 451 pages: two full listing pages and one of 51.
  for (const ListingCase& c : kListings) {
    const std::string home = read_site_file(site(c.theme) + "/index.html");
    EXPECT_EQ(count_of(home, c.entry), 200u) << c.theme;
    EXPECT_EQ(count_of(read_site_file(site(c.theme) + "/_pages/2/index.html"), c.entry), 200u) << c.theme;
    EXPECT_EQ(count_of(read_site_file(site(c.theme) + "/_pages/3/index.html"), c.entry), 51u) << c.theme;
    EXPECT_FALSE(stdfs::exists(site(c.theme) + "/_pages/4")) << c.theme;
    // Neither the listing nor the sidebar names every page.
    EXPECT_EQ(count_of(home, "note-4"), 0u) << c.theme;
    EXPECT_EQ(crawl::broken_references(site(c.theme)), std::vector<std::string>{}) << c.theme;
  }
  SKAV_REQUIRE_BROWSER();
  std::set<std::string> every;
  for (int i = 0; i < kNotes; ++i)
    every.insert(fmt::format("/{}note-{:03d}/index.html", i % 3 == 0 ? "field/" : "", i));
  every.insert("/plants/marsh/index.html");
  for (const ListingCase& c : kListings) {
    auto server = testing::serve_dir(site(c.theme));
    ASSERT_TRUE(server) << c.theme;
    const auto walked =
        testing::open_in_browser({server->base + "index.html"},
                                 {.scenario = std::string(SKAV_SOURCE_DIR) + "/tests/site/scenarios/listing_walk.mjs"});
    ASSERT_EQ(walked.size(), 1u) << c.theme;
    EXPECT_TRUE(walked[0].page_errors.empty()) << c.theme << ": " << walked[0].page_errors.front();
    const json::Value& got = walked[0].scenario;
    const json::Value* pages = got.find("pages");
    const json::Value* places = got.find("places");
    ASSERT_TRUE(pages && pages->is_array() && places && places->is_array())
        << c.theme << " " << json::to_compact(got).value_or("?");
    std::set<std::string> reached;
    for (const auto& h : pages->as_array()) reached.insert(h.as_string());
    EXPECT_EQ(reached, every) << c.theme;
    EXPECT_EQ(pages->as_array().size(), every.size()) << c.theme << ": a page listed twice";
    std::vector<std::string> seen;
    for (const auto& p : places->as_array()) seen.push_back(p.is_string() ? text::to_lower(p.as_string()) : "none");
    EXPECT_EQ(seen, (std::vector<std::string>{"page 1 of 3", "page 2 of 3", "page 3 of 3"})) << c.theme;
  }
}

// How many links of a page at `depth` lead to the root's notes, with the
// slashes as they are or escaped.
std::size_t root_note_links(const std::string& html, int depth) {
  std::string plain = "\"", escaped = "\"";
  for (int i = 0; i < depth; ++i) {
    plain += "../";
    escaped += "..&#x2f;";
  }
  return count_of(html, plain + "note-") + count_of(html, escaped + "note-");
}

// A page's sidebar holds its own part of the folder tree, up to a bound:
// its size does not follow the vault's, and it names no page of another
// folder; the rest of the tree comes from the one shared tree file, which
// leads a reader to a page of another folder.
struct SidebarCase {
  const char* theme;
  bool tree;  // the theme's sidebar is the folder tree
};
const SidebarCase kSidebars[] = {{"default", true}, {"docs", false}, {"minimal", true}, {"fountain", true}};

TEST_F(BigSite, APageHoldsItsOwnPartOfTheTreeAndTheSharedTreeTheRest) {
  for (const SidebarCase& c : kSidebars) {
    // The same page in a vault nine times the size.
    const std::size_t big = read_site_file(site(c.theme) + "/plants/marsh/index.html").size();
    const std::size_t small = read_site_file(small_site(c.theme) + "/plants/marsh/index.html").size();
    ASSERT_GT(small, 0u) << c.theme;
    EXPECT_LT(big, small + small / 10) << c.theme << ": " << big << " bytes against " << small;
    // A page of the field folder names none of the root's pages.
    const std::string field = read_site_file(site(c.theme) + "/field/note-000/index.html");
    EXPECT_EQ(root_note_links(field, 2), 0u) << c.theme;
    if (!c.tree) continue;
    // At the root, 302 entries: 200 shown and a way to the rest.
    const std::string root = read_site_file(site(c.theme) + "/note-001/index.html");
    EXPECT_EQ(count_of(root, "… 102 more"), 1u) << c.theme;
    EXPECT_LE(root_note_links(root, 1), 200u) << c.theme;
    EXPECT_GE(root_note_links(root, 1), 190u) << c.theme;
  }
  SKAV_REQUIRE_BROWSER();
  for (const SidebarCase& c : kSidebars) {
    if (!c.tree) continue;
    auto server = testing::serve_dir(site(c.theme));
    ASSERT_TRUE(server) << c.theme;
    const auto reached = testing::open_in_browser(
        {server->base + "plants/marsh/index.html"},
        {.scenario = std::string(SKAV_SOURCE_DIR) + "/tests/site/scenarios/sidebar_tree_reach.mjs"});
    ASSERT_EQ(reached.size(), 1u) << c.theme;
    EXPECT_TRUE(reached[0].page_errors.empty()) << c.theme << ": " << reached[0].page_errors.front();
    const json::Value& got = reached[0].scenario;
    const json::Value* path = got.find("path");
    const json::Value* heading = got.find("heading");
    ASSERT_TRUE(path && path->is_string() && heading && heading->is_string())
        << c.theme << " " << json::to_compact(got).value_or("?");
    EXPECT_EQ(path->as_string(), "/field/note-003/index.html") << c.theme;
    EXPECT_EQ(heading->as_string(), "Note 003") << c.theme;
  }
}

// A screenplay's scene links lead to the scenes before and after it, and a
// page of prose has none.
TEST_F(BigSite, TheSceneLinksLeadToTheNeighbouringScenes) {
  // The markup carries the two neighbours, not the list of every page.
  const std::string middle = read_site_file(small_site("fountain") + "/scenes/scene-2/index.html");
  EXPECT_EQ(count_of(middle, "class=\"sp-scene-link"), 2u);
  EXPECT_EQ(root_note_links(middle, 2), 0u);
  SKAV_REQUIRE_BROWSER();
  struct Step {
    const char* page;
    const char* shown;  // the navigation as the reader sees it; "" for none
    const char* prev;   // the title reached through "previous"; "" for none
    const char* next;
  };
  const Step steps[] = {
      {"scenes/scene-1", "Scene 2 ›", "", "Scene 2"},
      {"scenes/scene-2", "‹ Scene 1 Scene 3 ›", "Scene 1", "Scene 3"},
      {"scenes/scene-3", "‹ Scene 2", "Scene 2", ""},
      {"note-001", "", "", ""},
  };
  auto server = testing::serve_dir(small_site("fountain"));
  ASSERT_TRUE(server);
  std::vector<std::string> targets;
  for (const Step& s : steps) targets.push_back(server->base + s.page + "/index.html");
  const auto walked = testing::open_in_browser(
      targets, {.scenario = std::string(SKAV_SOURCE_DIR) + "/tests/site/scenarios/scene_steps.mjs"});
  ASSERT_EQ(walked.size(), std::size(steps));
  auto text = [](const json::Value* v) { return v && v->is_string() ? v->as_string() : std::string(); };
  for (std::size_t i = 0; i < walked.size(); ++i) {
    const json::Value& got = walked[i].scenario;
    EXPECT_TRUE(walked[i].page_errors.empty()) << steps[i].page << ": " << walked[i].page_errors.front();
    EXPECT_EQ(text(got.find("shown")), steps[i].shown) << steps[i].page << " " << json::to_compact(got).value_or("?");
    EXPECT_EQ(text(got.find("prev")), steps[i].prev) << steps[i].page;
    EXPECT_EQ(text(got.find("next")), steps[i].next) << steps[i].page;
  }
}

}  // namespace
}  // namespace skav::site
