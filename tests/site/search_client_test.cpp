#include "site/search/client_search.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json/json.hpp"
#include "site_fixture.hpp"

namespace skav::site {
namespace {

std::vector<std::string> tokens(std::string_view prose) {
  std::vector<std::string> out;
  for_each_search_token(prose, [&](std::string_view t) { out.emplace_back(t); });
  return out;
}

TEST(SearchTokens, RunsOfLettersAndDigitsFullyLowerCased) {
  struct Case {
    const char* prose;
    std::vector<std::string> want;
  } cases[] = {
      {"Ünïcode 42 x-ray", {"ünïcode", "42", "x", "ray"}},
      {"", {}},
      {"--- ,;!", {}},
      {"CamelCase_snake", {"camelcase", "snake"}},
      {"İstanbul ΣΟΦΟΣ", {"i̇stanbul", "σοφος"}},
      {"東京タワー２", {"東京タワー２"}},
      {"a\xff" "b", {"a", "b"}},  // an ill-formed byte separates
  };
  for (const auto& c : cases) EXPECT_EQ(tokens(c.prose), c.want) << c.prose;
}

TEST(SearchSections, HeadingsSplitTextOutsideFrontmatterAndCode) {
  using S = SearchSection;
  struct Case {
    const char* name;
    const char* text;
    std::vector<S> want;
  } cases[] = {
      {"frontmatter, fence and heading",
       "---\ntitle: x\n---\nIntro  line\n```\ncode\n```\n## Setup\nstep one\n\nstep two\n",
       {S{"", 1, "Intro  line"}, S{"Setup", 8, "step one step two"}}},
      {"heading only", "# Title", {S{"Title", 1, ""}}},
      {"nothing", "", {}},
      {"blank lines only", "\n  \n\n", {}},
      {"hashes that are text", "####### seven\n#\nend", {S{"", 1, "####### seven # end"}}},
      {"comments and tildes", "<!-- note -->\n~~~\nhidden\n~~~\nshown\r\n", {S{"", 1, "shown"}}},
      {"later rule is text", "a\n---\nb", {S{"", 1, "a --- b"}}},
      {"unclosed frontmatter hides everything", "---\n# H\ntext", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(search_sections(c.text), c.want) << c.name;
}

TEST(SearchIndex, EveryFieldOfASmallVault) {
  auto site = testing::load_site({
      {"alpha.md", "---\ntags: [x]\n---\n# Alpha\nThe quick fox `inline code` and [[Beta]].\n\n```\nnot prose\n```\n"},
      {"notes/beta.md", "Beta fox fox\n"},
      {"a \"q\" <b>.md", "</script><script>alert(1)</script>\n"},
  });
  auto text = search_index_json(*site->index, site->root());
  ASSERT_TRUE(text) << text.error().report();
  EXPECT_EQ(text->find('\n'), std::string::npos);
  EXPECT_TRUE(text->starts_with("{\"avgDl\":")) << *text;
  auto doc = json::from_text<json::Value>(*text);
  ASSERT_TRUE(doc) << doc.error().display();

  const auto& docs = doc->find("docs")->as_array();
  ASSERT_EQ(docs.size(), site->index->files().size());
  std::uint64_t total = 0;
  StringMap<std::uint64_t> df;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const auto& file = site->index->files()[i];
    const auto& d = docs[i];
    EXPECT_EQ(d.find("n")->as_string(), file.page_name);
    EXPECT_EQ(d.find("s")->as_string(), *site->index->slug_of(file.page_name));
    std::uint64_t sum = 0;
    for (const auto& [term, n] : d.find("tf")->as_object()) {
      sum += n.as_u64();
      ++df[term];
    }
    EXPECT_EQ(d.find("dl")->as_u64(), sum) << file.page_name;
    total += sum;
    if (file.page_name == "alpha") {
      const auto& tf = d.find("tf")->as_object();
      EXPECT_EQ(tf.at("fox").as_u64(), 1u);
      EXPECT_EQ(tf.count("inline"), 0u);  // inline code is not prose
      EXPECT_EQ(tf.count("prose"), 0u);   // nor is a fenced block
      EXPECT_EQ(tf.count("tags"), 0u);    // nor the frontmatter
      const auto& secs = d.find("secs")->as_array();
      ASSERT_EQ(secs.size(), 1u);
      EXPECT_EQ(secs[0].find("h")->as_string(), "Alpha");
      EXPECT_EQ(secs[0].find("l")->as_u64(), 4u);
      EXPECT_EQ(secs[0].find("t")->as_string(), "The quick fox `inline code` and [[Beta]].");
    }
    if (file.page_name == "beta") EXPECT_EQ(d.find("s")->as_string(), "notes/beta");
    if (file.page_name == "a \"q\" <b>") {
      // Hostile text stays data: the JSON holds it escaped, and it reads back whole.
      EXPECT_EQ(d.find("secs")->as_array()[0].find("t")->as_string(), "</script><script>alert(1)</script>");
    }
  }
  EXPECT_DOUBLE_EQ(doc->find("avgDl")->to_double(), double(total) / double(docs.size()));
  const auto& df_json = doc->find("df")->as_object();
  EXPECT_EQ(df_json.size(), df.size());
  for (const auto& [term, n] : df) EXPECT_EQ(df_json.at(term).as_u64(), n) << term;
  EXPECT_EQ(df_json.at("fox").as_u64(), 2u);
  // Keys of every object in byte order: "dl" < "n" < "s" < "secs" < "tf".
  EXPECT_NE(text->find("{\"dl\":"), std::string::npos);
  EXPECT_NE(text->find(",\"n\":\"beta\",\"s\":\"notes/beta\",\"secs\":[{\"h\":\"\",\"l\":1,\"t\":\"Beta fox fox\"}],"
                       "\"tf\":{\"beta\":1,\"fox\":2}}"),
            std::string::npos)
      << *text;
}

TEST(SearchIndex, AnUnreadablePageIsListedEmpty) {
  auto site = testing::load_site({{"gone.md", "words here\n"}, {"kept.md", "kept\n"}});
  std::filesystem::remove(site->dir.file("gone.md"));
  auto text = search_index_json(*site->index, site->root());
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("{\"dl\":0,\"n\":\"gone\",\"s\":\"gone\",\"secs\":[],\"tf\":{}}"), std::string::npos) << *text;
  EXPECT_NE(text->find("\"avgDl\":0.5,"), std::string::npos) << *text;
}

TEST(SearchIndex, AnEmptyVaultAndTheWrittenFile) {
  auto site = testing::load_site({});
  testing::TempDir out_dir;
  auto out = OutputDir::open(out_dir.file("site"));
  ASSERT_TRUE(out);
  auto text = write_search_index(*site->index, site->root(), *out);
  ASSERT_TRUE(text) << text.error().report();
  EXPECT_EQ(*text, R"({"avgDl":0.0,"df":{},"docs":[]})");
  EXPECT_EQ(out_dir.read("site/search-index.json"), *text);
}

}  // namespace
}  // namespace skav::site
