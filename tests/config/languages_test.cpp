/*
 * Checks how a page gets its language: tags are validated and given a writing direction, a page's
 * own tag is weighed against its top folder, and the folder map is loaded from the vault's
 * configuration. The map used for lookup has the same shape as the one the loader returns.
 */
#include "config/languages.hpp"

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace skav::config {
namespace {

using testing::TempDir;

TEST(Languages, TagsAndTheirDirection) {
  struct Case {
    const char* tag;
    bool valid;
    const char* dir;
  };
  // An explicit script outranks the language: az-Arab is rtl and ar-Latn is ltr. Letter case and
  // region don't matter, as AR-EG shows.
  const Case cases[] = {
      {"ar", true, "rtl"},         {"he", true, "rtl"},      {"fa-IR", true, "rtl"},
      {"ur", true, "rtl"},         {"AR-EG", true, "rtl"},   {"az-Arab", true, "rtl"},
      {"ku-Arab-IQ", true, "rtl"}, {"ar-Latn", true, "ltr"}, {"en", true, "ltr"},
      {"ja", true, "ltr"},         {"zh-TW", true, "ltr"},   {"zh-Hant-TW", true, "ltr"},
      {"", false, "ltr"},          {"e", false, "ltr"},      {"en_US", false, "ltr"},
      {"en-", false, "ltr"},       {"12", false, "ltr"},     {"en-toolongsubtag", false, "ltr"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(valid_language_tag(c.tag), c.valid) << c.tag;
    // Direction is checked only for valid tags, so the "ltr" in the invalid rows is never
    // compared.
    if (c.valid) {
      EXPECT_EQ(language_direction(c.tag), c.dir) << c.tag;
    }
  }
}

TEST(Languages, FrontmatterThenTopFolder) {
  const FolderLanguages folders = {{"ar", "ar"}, {"zh-TW", "zh-TW"}};
  EXPECT_EQ(page_language(std::nullopt, "ar/Home.md", folders), "ar");
  // Folder names match regardless of case, and the result is the configured tag, not the folder's
  // spelling.
  EXPECT_EQ(page_language(std::nullopt, "zh-tw/guide/Page.md", folders), "zh-TW");
  EXPECT_EQ(page_language("he", "ar/Home.md", folders), "he");
  // An invalid frontmatter tag is passed over and the folder decides.
  EXPECT_EQ(page_language("not a tag", "ar/Home.md", folders), "ar");
  EXPECT_EQ(page_language(std::nullopt, "Home.md", folders), std::nullopt);
  // Only the first path component counts, so a nested `ar` gives no language.
  EXPECT_EQ(page_language(std::nullopt, "docs/ar/Home.md", folders), std::nullopt);
}

TEST(Languages, ConfigurationKeyIsReadAndChecked) {
  struct Case {
    const char* toml;
    const char* error;  // nullptr: reads
    std::size_t count = 0;
  };
  const Case cases[] = {
      {"", nullptr, 0},
      {"[vault]\nvisibility = \"public\"\n", nullptr, 0},
      {"[vault.languages]\nar = \"ar\"\n\"zh-TW\" = \"zh-TW\"\n", nullptr, 2},
      {"[vault.languages]\nar = \"ar arabic\"\n", "'ar arabic' for folder 'ar' is not a language tag"},
      {"[vault.languages]\n\"a/b\" = \"ar\"\n", "'a/b' is not one top-level folder"},
      {"[vault.languages]\n\"..\" = \"ar\"\n", "'..' is not one top-level folder"},
      {"[vault]\nlanguages = [\"ar\"]\n", "is invalid"},
  };
  for (const Case& c : cases) {
    // A fresh directory per row keeps one configuration from leaking into the next.
    TempDir tmp;
    tmp.write(".skav/config.toml", c.toml);
    auto got = load_folder_languages(tmp.path());
    if (!c.error) {
      ASSERT_TRUE(got) << c.toml << got.error().report();
      EXPECT_EQ(got->size(), c.count) << c.toml;
    } else {
      ASSERT_FALSE(got) << c.toml;
      EXPECT_NE(got.error().report().find(c.error), std::string::npos) << c.toml << got.error().report();
    }
  }
}

}  // namespace
}  // namespace skav::config
