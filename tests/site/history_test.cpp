// The build's view of the vault history: history-index.json as the build
// writes it (each page's entry made on every core) is the document the
// history service writes on one thread.
#include "site/history.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "history/service.hpp"
#include "support/temp_dir.hpp"
#include "vault/reindex.hpp"

namespace skav::site {
namespace {

using skav::testing::TempDir;

TEST(BuildHistory, IndexDocumentIsTheServicesDocument) {
  TempDir t;
  // More pages than one batch of the parallel walk, linking each other.
  constexpr int kPages = 600;
  for (int i = 0; i < kPages; ++i)
    t.write(fmt::format("vault/p/Page {:03}.md", i),
            fmt::format("Page {} links [[Page {:03}]].\n", i, (i * 7) % kPages));
  t.write("vault/Ümlaut \"quoted\".md", "A name the JSON escapes.\n");
  auto indexed = vault::reindex({.open = {.dir = t.file("vault")}});
  ASSERT_TRUE(indexed) << indexed.error().report();

  const BuildHistory history = BuildHistory::load(t.file("vault"));
  ASSERT_FALSE(history.empty());
  // Out of name order, a name twice, names without a page, the escaped one.
  std::vector<std::string> names = {"Ümlaut \"quoted\"", "Nothing here"};
  for (int i = kPages - 1; i >= 0; --i) names.push_back(fmt::format("Page {:03}", i));
  names.push_back("Page 005");
  names.push_back("Also missing");

  const auto built = history.index_document(names);
  const auto serviced = history::export_history_index(t.file("vault"), names);
  ASSERT_TRUE(built.has_value());
  ASSERT_TRUE(serviced.has_value());
  EXPECT_EQ(*built, *serviced);
  EXPECT_NE(built->find(R"("Page 599":{"created_at")"), std::string::npos);
  EXPECT_EQ(built->find("Nothing here"), std::string::npos);

  // No page with a history: the pages' entry is empty, the vault's stays.
  const auto none = history.index_document({"Nothing here"});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->starts_with(R"({"pages":{},"vault":{)")) << *none;
  EXPECT_EQ(*none, *history::export_history_index(t.file("vault"), {"Nothing here"}));
}

TEST(BuildHistory, NoHistoryNoIndexDocument) {
  TempDir t;
  t.write("vault/a.md", "a\n");
  const BuildHistory history = BuildHistory::load(t.file("vault"));
  EXPECT_TRUE(history.empty());
  EXPECT_FALSE(history.index_document({"a"}).has_value());
}

}  // namespace
}  // namespace skav::site
