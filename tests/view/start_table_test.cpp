#include "view/start_table.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/fs/fs.hpp"
#include "view/app_fixture.hpp"

namespace skav::view {
namespace {

using testing::frame;
using testing::VaultDir;

const fs::FileIdentity kIndex{
    .size = 10, .device = 2, .inode = 3, .mtime_sec = 4, .mtime_nsec = 5, .ctime_sec = 6, .ctime_nsec = 7};

// Two files share a name; a source outside the entries keeps its name.
const std::vector<scanner::PageEntry> kPages = {
    {"Home", "Home.md"}, {"Note", "a/Note.md"}, {"Note", "b/Note.md"}, {"日本語", "日本語.md"}};

std::vector<BacklinkEntry> backlinks(std::string_view page) {
  if (page == "Home") return {{"Note", 3}, {"日本語", 0}, {"Elsewhere", 9}};
  if (page == "Note") return {{"Home", 1}};
  return {};
}

std::string screen(ViewApp& app) {
  const tui::Buffer b = frame(app, 100, 20);
  std::string out;
  for (std::uint16_t y = 0; y < 20; ++y) out += b.row_text(y) + "\n";
  return out;
}

void put(const std::string& root, const std::string& bytes) {
  std::filesystem::create_directories(root + "/.skav");
  ASSERT_TRUE(StartTable::write(root, bytes));
}

TEST(StartTable, AnswersWhatTheLoadGaveWhileTheIndexIsTheSameFile) {
  VaultDir v;
  put(v.root(), StartTable::encode(kIndex, kPages, backlinks));
  auto t = StartTable::open(v.root(), kIndex);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->intact());
  // Names by case; a name two files share, or none, names no one page.
  EXPECT_EQ(t->only_named("HOME"), "Home");
  EXPECT_EQ(t->only_named("日本語"), "日本語");
  EXPECT_EQ(t->only_named("Note"), std::nullopt);
  EXPECT_EQ(t->only_named("Nobody"), std::nullopt);
  EXPECT_EQ(t->path_of("Note"), "a/Note.md");
  EXPECT_EQ(t->path_of("home"), std::nullopt);
  const BacklinkSource source = t->backlink_source();
  for (std::string_view page : {"Home", "Note", "日本語", "Nobody"}) EXPECT_EQ(source(page), backlinks(page)) << page;

  // Another index.json: no table.
  fs::FileIdentity touched = kIndex;
  touched.mtime_nsec += 1;
  EXPECT_FALSE(StartTable::open(v.root(), touched));
  std::filesystem::remove(StartTable::file_path(v.root()));
  EXPECT_FALSE(StartTable::open(v.root(), kIndex));
}

// A damaged table is refused, or found damaged by its checksum; its
// lookups stay inside the file either way.
TEST(StartTable, ADamagedTableIsRefusedOrFoundOut) {
  VaultDir v;
  const std::string bytes = StartTable::encode(kIndex, kPages, backlinks);
  std::vector<std::string> damaged = {bytes.substr(0, bytes.size() - 3), bytes.substr(0, 40)};
  for (std::size_t at = 0; at < bytes.size(); at += 7) {
    std::string bad = bytes;
    bad[at] = static_cast<char>(bad[at] ^ 0xff);
    damaged.push_back(bad);
  }
  for (const std::string& bad : damaged) {
    put(v.root(), bad);
    auto t = StartTable::open(v.root(), kIndex);
    if (!t) continue;
    EXPECT_FALSE(t->intact());
    for (std::string_view page : {"Home", "Note", "日本語"}) {
      (void)t->only_named(page);
      (void)t->path_of(page);
      (void)t->backlink_source()(page);
    }
  }
}

class ReplacePages : public ::testing::Test {
 protected:
  void SetUp() override {
    v.page("Home", "See [[Alpha]] and [[Beta]].\n");
    v.page("Alpha", "alpha one\n");
    v.write("old/Beta.md", "old beta\n");
    v.write("new/Beta.md", "new beta\n");
  }
  // A state made from a first list in which Beta lives at `beta`.
  ViewApp started_with(std::optional<std::string> beta) {
    AppOptions o = v.options("Home");
    if (beta) {
      o.page_names.insert("Beta");
      o.pages.push_back({"Beta", *beta});
    }
    o.backlink_source = [](std::string_view) { return std::vector<BacklinkEntry>{{"Old", 1}}; };
    ViewApp app = make_app(std::move(o));
    frame(app, 100, 20);
    return app;
  }
  VaultDir v;
};

TEST_F(ReplacePages, TheSameListKeepsTheScreenAndAnotherRedrawsWhatItChanges) {
  const BacklinkSource fresh = [](std::string_view page) {
    return page == "Home" ? std::vector<BacklinkEntry>{{"Alpha", 2}} : std::vector<BacklinkEntry>{};
  };
  ViewApp base = started_with("new/Beta.md");
  const std::string before = screen(base);
  ASSERT_NE(before.find("new beta"), std::string::npos) << before;

  // The same list: the screen stays, the backlinks come from the new source.
  ViewApp same = started_with("new/Beta.md");
  replace_pages(same, base.page_names, base.pages, fresh);
  EXPECT_EQ(same.preview_cache.count("Alpha"), 1u);
  const std::string after = screen(same);
  EXPECT_NE(after.find("← Alpha"), std::string::npos) << after;
  EXPECT_EQ(after.find("← Old"), std::string::npos) << after;

  // A first list without Beta, then the whole one: the dead link lives and
  // its card shows the page; one where Beta lived elsewhere drops only
  // that preview.
  for (std::optional<std::string> first : {std::optional<std::string>(), std::optional<std::string>("old/Beta.md")}) {
    ViewApp app = started_with(first);
    EXPECT_EQ(app.links[1].dead, !first);
    replace_pages(app, base.page_names, base.pages, fresh);
    EXPECT_FALSE(app.links[1].dead);
    EXPECT_EQ(app.preview_cache.count("Alpha"), 1u);
    EXPECT_EQ(screen(app), screen(same)) << first.value_or("none");
  }
}

}  // namespace
}  // namespace skav::view
