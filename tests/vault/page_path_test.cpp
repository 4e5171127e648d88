// Which vault-relative names may stand for a page file: the on-disk half
// of the page gate, over every kind of link and reserved folder.
#include "vault/page_path.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "commands/vault_fixture.hpp"

namespace skav {
namespace {

namespace sfs = std::filesystem;

struct PathCase {
  std::string rel;
  bool stays;
};

// A vault with plain pages and folders, links that stay inside it, links
// out of it, links into its reserved folders and a site written into it.
void linked_vault(const testing::Vault& v, const testing::Vault& outside) {
  outside.write("s.md", "outside\n");
  outside.write("sub/t.md", "outside\n");
  v.write("Home.md", "# Home\n");
  v.write("notes/deep/Page.md", "# Page\n");
  v.write(".skav/x.md", "x\n");
  v.write(".git/x.md", "x\n");
  v.write("site/.skav-site", "built\n");
  v.write("site/index.md", "x\n");
  v.write("site/sub/x.md", "x\n");
  v.write("notes/site2/.skav-site", "built\n");
  v.write("notes/site2/x.md", "x\n");
  sfs::create_symlink(outside.path("s.md"), v.path("Leak.md"));
  sfs::create_directory_symlink(outside.root(), v.path("linkdir"));
  sfs::create_directory_symlink(outside.path("sub"), v.path("notes/linksub"));
  sfs::create_symlink("Home.md", v.path("Inner.md"));
  sfs::create_directory_symlink("notes", v.path("innerdir"));
  sfs::create_symlink(".skav/x.md", v.path("ToSkav.md"));
  sfs::create_directory_symlink(".git", v.path("togit"));
  sfs::create_directory_symlink("site", v.path("tosite"));
  sfs::create_symlink("site/index.md", v.path("ToSite.md"));
  sfs::create_symlink("nowhere.md", v.path("Dangling.md"));
  sfs::create_symlink("../" + sfs::path(v.root()).filename().string() + "/Home.md", v.path("Around.md"));
}

const std::vector<PathCase>& path_cases() {
  static const std::vector<PathCase> cases = {
      {"Home.md", true},
      {"notes/deep/Page.md", true},
      {"notes/deep", true},
      {"New.md", true},
      {"notes/New.md", true},
      {"fresh/folder/New.md", true},
      {"Inner.md", true},
      {"innerdir/deep/Page.md", true},
      {"innerdir/New.md", true},
      {"Around.md", true},
      {"", false},
      {"/etc/passwd", false},
      {"../x.md", false},
      {"notes/../Home.md", false},
      {"./Home.md", false},
      {"notes//Page.md", false},
      {"notes\\Page.md", false},
      {".skav/x.md", false},
      {".git/x.md", false},
      {".GIT/x.md", false},
      {"notes/.Skav/x.md", false},
      {"Leak.md", false},
      {"linkdir/s.md", false},
      {"linkdir/New.md", false},
      {"linkdir/sub/t.md", false},
      {"notes/linksub/t.md", false},
      {"ToSkav.md", false},
      {"togit/x.md", false},
      {"togit/New.md", false},
      {"Dangling.md", false},
      {"site/index.md", false},
      {"site/sub/x.md", false},
      {"site/New.md", false},
      {"site/sub/New.md", false},
      {"notes/site2/x.md", false},
      {"tosite/index.md", false},
      {"tosite/New.md", false},
      {"ToSite.md", false},
  };
  return cases;
}

TEST(PagePath, StaysInVaultOnlyWhereItsLinksAndFoldersAllow) {
  testing::Vault v, outside;
  linked_vault(v, outside);
  const fs::ConfinedRoot held(v.root());
  for (const PathCase& c : path_cases()) {
    EXPECT_EQ(vault::stays_in_vault(v.root(), c.rel), c.stays) << c.rel;
    EXPECT_EQ(vault::stays_in_vault(held, c.rel), c.stays) << "held: " << c.rel;
  }
}

// The root named through a link of its own, or relative to the working
// folder, is the same vault.
TEST(PagePath, TheRootMayBeNamedThroughALinkOrRelatively) {
  testing::Vault v, outside, holder;
  linked_vault(v, outside);
  sfs::create_directory_symlink(v.root(), holder.path("vault"));
  const sfs::path before = sfs::current_path();
  sfs::current_path(sfs::path(v.root()).parent_path());
  const std::string relative = sfs::path(v.root()).filename().string();
  for (const std::string& root : {holder.path("vault"), relative}) {
    const fs::ConfinedRoot held(root);
    for (const PathCase& c : path_cases()) {
      EXPECT_EQ(vault::stays_in_vault(root, c.rel), c.stays) << root << " " << c.rel;
      EXPECT_EQ(vault::stays_in_vault(held, c.rel), c.stays) << "held: " << root << " " << c.rel;
    }
  }
  sfs::current_path(before);
}

// A site written after the first look, or a link swapped in for a page,
// is seen at the next one.
TEST(PagePath, EachLookSeesTheDiskAsItIsNow) {
  testing::Vault v, outside;
  outside.write("s.md", "outside\n");
  v.write("out/Page.md", "# Page\n");
  v.write("Swap.md", "# Swap\n");
  const fs::ConfinedRoot held(v.root());
  EXPECT_TRUE(vault::stays_in_vault(v.root(), "out/Page.md"));
  EXPECT_TRUE(vault::stays_in_vault(held, "Swap.md"));
  v.write("out/.skav-site", "built\n");
  sfs::remove(v.path("Swap.md"));
  sfs::create_symlink(outside.path("s.md"), v.path("Swap.md"));
  for (const std::string rel : {"out/Page.md", "Swap.md"}) {
    EXPECT_FALSE(vault::stays_in_vault(v.root(), rel)) << rel;
    EXPECT_FALSE(vault::stays_in_vault(held, rel)) << "held: " << rel;
  }
}

}  // namespace
}  // namespace skav
