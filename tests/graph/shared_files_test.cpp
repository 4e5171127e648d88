#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "graph/shared_files.hpp"

namespace skav::graph {
namespace {

// The files of each shared name in scan order, and the one a link from a
// page reaches, still right once the page list it was made from is gone.
TEST(SharedFiles, KeepsEachSharedNamesFilesAndAnswersWithoutThePageList) {
  std::optional<SharedFiles> shared;
  {
    const std::vector<scanner::PageEntry> pages = {{"Setup", "en/Setup.md"},     {"Solo", "Solo.md"},
                                                   {"Setup", "fr/Setup.md"},     {"Index", "en/Index.md"},
                                                   {"Setup", "fr/old/Setup.md"}, {"Index", "fr/Index.md"}};
    shared.emplace(pages);
  }
  EXPECT_FALSE(shared->shared("Solo"));
  EXPECT_TRUE(shared->shared("Setup"));
  EXPECT_TRUE(shared->shared("Index"));
  struct Case {
    std::string name, text, from;
    std::optional<std::size_t> file;
  };
  const std::vector<Case> cases = {
      {"Setup", "Setup", "en/Guide.md", 0},
      {"Setup", "Setup", "fr/Guide.md", 2},  // "fr" and "fr/old" tie: the one in fewer folders
      {"Setup", "Setup", "fr/old/Guide.md", 4},
      {"Setup", "fr/old/Setup", "en/Guide.md", 4},
      {"Setup", "Setup", "Top.md", 2},  // of those in the fewest folders, the last
      {"Index", "Index", "fr/old/Guide.md", 5},
      {"Solo", "Solo", "en/Guide.md", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(shared->file_reached(c.name, c.text, c.from), c.file) << c.text << " " << c.from;
}

// A tie between files of the linking page's own folder goes to the last
// of those, never to a file further away.
TEST(SharedFiles, TieAmongTheNearestStaysAmongThem) {
  const SharedFiles shared({{"S", "pt-br/Sync/S.md"}, {"S", "pt-br/Outros/S.md"}, {"S", "pt/Sync/S.md"}});
  EXPECT_EQ(shared.file_reached("S", "S", "pt-br/Equipes/Page.md"), 1u);
  EXPECT_EQ(shared.file_reached("S", "S", "pt/Other/Page.md"), 2u);
  EXPECT_EQ(shared.file_reached("S", "S", "Top.md"), 2u);
}

}  // namespace
}  // namespace skav::graph
