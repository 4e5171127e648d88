/*
 * Pins down the naming rules of a built site and the check on where that site may be written. The
 * first three tests are plain tables: slugs to their relative root or their folders, and names to
 * whether the build claims them. The last test needs real folders, since dot segments, a page's
 * folder and a symlink are weighed against a vault on disk.
 */
#include "site/layout.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

namespace skav::site {
namespace {

using skav::testing::TempDir;

TEST(Layout, RootPrefixOfSlugs) {
  struct Case {
    const char* slug;
    // One step up per slash plus one for the page's own folder: a/b has one slash and gives two
    // steps. A trailing slash counts too, so a/b/ gives three.
    const char* root;
  } cases[] = {{"", "./"}, {"notes", "../"}, {"a/b", "../../"}, {"a/b/", "../../../"}, {"a/b/c", "../../../"}};
  for (const auto& c : cases) EXPECT_EQ(page_root_path(c.slug), c.root) << c.slug;
}

TEST(Layout, FolderPathsOfSlugs) {
  // Only parents count, each once: a/b/c gives a and a/b, a/d gives a again, and e gives nothing.
  EXPECT_EQ(folder_paths({"a/b/c", "a/d", "e", "a/b/f"}), (std::vector<std::string>{"a", "a/b"}));
  EXPECT_TRUE(folder_paths({"x", "y"}).empty());
}

TEST(Layout, ReservedNames) {
  for (const char* name : {"index.html", "sitemap.xml", "pages.json", "_static", "_headers", "robots.txt", "og.png"})
    EXPECT_TRUE(is_reserved_root_name(name)) << name;
  for (const char* name : {"notes", "static", "index"}) EXPECT_FALSE(is_reserved_root_name(name)) << name;
  for (const char* seg : {"index.html", "index.md", "og.png", "_history.html"})
    EXPECT_TRUE(is_page_output_name(seg)) << seg;
  EXPECT_FALSE(is_page_output_name("indexes"));
  // Only the listing folders and the search files are the build's own.
  for (const char* rel : {"_pages/2", "_pages/2/index.html", "_pages/31/"}) EXPECT_TRUE(listing_number(rel)) << rel;
  // Listing numbers start at 2 and take no leading zero, so 1 and 02 are refused.
  for (const char* rel : {"_pages/x", "_pages/1", "_pages/02", "_pages/", "pages/2", "_pages"})
    EXPECT_FALSE(listing_number(rel)) << rel;
  for (const char* rel : {"_search/meta.json", "_search/0.json", "_search/17.json"})
    EXPECT_TRUE(is_search_file(rel)) << rel;
  for (const char* rel : {"_search", "_search/index.html", "_search/x.json", "_search/0.json/a"})
    EXPECT_FALSE(is_search_file(rel)) << rel;
}

TEST(Layout, OutputPlacesThatAreRefused) {
  TempDir tmp;
  tmp.write("vault/.skav/config.toml", "");
  tmp.write("vault/notes/a.md", "a");
  tmp.write("pub/robots.txt", "");
  const std::vector<types::ParsedFile> files = {types::ParsedFile{.path = "notes/a.md"}};
  // The vault itself and whatever contains it are refused, however spelled; a page-free subfolder
  // such as dist is fine.
  const std::string v = tmp.file("vault");
  struct Case {
    std::string out;
    std::optional<std::string> pub;
    bool ok;
  } cases[] = {
      {v + "/dist", std::nullopt, true},
      {tmp.file("elsewhere/site"), std::nullopt, true},
      {v, std::nullopt, false},
      {v + "/.", std::nullopt, false},
      {v + "/dist/..", std::nullopt, false},
      {tmp.path(), std::nullopt, false},
      {"/", std::nullopt, false},
      {v + "/notes", std::nullopt, false},  // holds a page
      {tmp.file("pub"), tmp.file("pub"), false},
      {tmp.file("pub/site"), tmp.file("pub"), false},
      {tmp.file("site"), tmp.file("pub"), true},
  };
  for (const auto& c : cases) {
    const Status s = check_output_location(v, c.out, c.pub, files);
    EXPECT_EQ(static_cast<bool>(s), c.ok) << c.out << (s ? "" : ": " + s.error().report());
  }
  // Through a link to the vault, too.
  ASSERT_EQ(::symlink(v.c_str(), tmp.file("alias").c_str()), 0);
  EXPECT_FALSE(check_output_location(v, tmp.file("alias"), std::nullopt, files));
}

}  // namespace
}  // namespace skav::site
