/*
 * Checks how a hash prefix leads to a block of a page and how a range of lines becomes a one-line
 * excerpt. Excerpts are taken by line number, from a plain string as well as from a PageText built
 * once and asked many times. The lookup test puts small pages in a temporary directory, parses the
 * same text, and hands both the parsed files and the directory to find_block, whose variant result
 * tells one block, several candidates and no match apart.
 */
#include "scanner/block_lookup.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base_layers/temp_dir.hpp"
#include "scanner/page.hpp"

namespace skav::scanner {
namespace {

TEST(BlockExcerpt, LinesWithWhiteSpaceRunsAsOneBlank) {
  const std::string long_line(250, 'x');
  struct Case {
    const char* name;
    std::string text;
    // Both ends are included and lines count from 1, with 0 read as 1.
    std::uint32_t start, end;
    std::string expected;
  };
  const Case cases[] = {
      {"one_line", "a\n  b   c  \nd\n", 2, 2, "b c"},
      {"line_zero_is_the_first", "first\nsecond\n", 0, 1, "first"},
      {"lines_joined", "a\nb\n\tc\n", 1, 3, "a b c"},
      {"unicode_space", "a\u3000\u3000b", 1, 1, "a b"},
      {"end_before_start", "a\nb\n", 2, 1, ""},
      {"past_the_text", "a\n", 3, 4, ""},
      {"at_most_200_characters", long_line, 1, 1, std::string(200, 'x')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(block_excerpt(c.text, c.start, c.end), c.expected) << c.name;
    EXPECT_EQ(block_excerpt(PageText(c.text), c.start, c.end), c.expected) << c.name;
  }
}

// Excerpts of every block of a page read each line once: the last of many
// blocks is found through the line starts, not by scanning to it.
TEST(BlockExcerpt, EveryBlockOfALongPage) {
  std::string text;
  constexpr std::uint32_t kParagraphs = 20000;
  for (std::uint32_t i = 0; i < kParagraphs; ++i) text += "para " + std::to_string(i) + "\n\n";
  const PageText page(text);
  // One start at offset 0 and one after each of the 40,000 newlines make 40,001.
  EXPECT_EQ(page.line_starts.size(), 2 * kParagraphs + 1);
  for (std::uint32_t i = 0; i < kParagraphs; ++i)
    ASSERT_EQ(block_excerpt(page, 2 * i + 1, 2 * i + 1), "para " + std::to_string(i));
  EXPECT_EQ(block_excerpt(page, 2 * kParagraphs - 1, 2 * kParagraphs + 5), "para 19999");
}

struct Vault {
  TempDir dir;
  std::vector<types::ParsedFile> files;
  void add(const std::string& path, const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before any lookup.
    std::ofstream(dir / path) << text;
    files.push_back(scanner::parse_page(path, text, name));
  }
};

TEST(FindBlock, NamesThePlacesOfOneBlockOrTheCandidates) {
  Vault v;
  v.add("a.md", "Alpha", "# Title\n\nSame   text\n");
  v.add("b.md", "Beta", "Same text\n");
  const std::string same = v.files[1].merkle_leaves[0].hash.to_hex();

  const BlockSearch one = find_block(same.substr(0, 12), v.files, v.dir.path());
  ASSERT_TRUE(std::holds_alternative<found::Block>(one));
  const auto& block = std::get<found::Block>(one);
  EXPECT_EQ(block.hash, same);
  EXPECT_EQ(block.places, (std::vector<BlockPlace>{{"a.md", "Alpha", 3, 3, "paragraph", "Same text"},
                                                   {"b.md", "Beta", 1, 1, "paragraph", "Same text"}}));

  const BlockSearch heading = find_block(v.files[0].merkle_leaves[0].hash.to_hex(), v.files, v.dir.path());
  ASSERT_TRUE(std::holds_alternative<found::Block>(heading));
  EXPECT_EQ(std::get<found::Block>(heading).places.at(0).type, "heading-1");

  // Every hash starts with the empty prefix; the three leaves have two distinct hashes, hence two
  // candidates.
  const BlockSearch any = find_block("", v.files, v.dir.path());
  ASSERT_TRUE(std::holds_alternative<found::Several>(any));
  const auto& candidates = std::get<found::Several>(any).candidates;
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_LT(candidates[0].hash, candidates[1].hash);

  EXPECT_TRUE(std::holds_alternative<found::Nothing>(find_block("zzzzzzzz", v.files, v.dir.path())));
}

}  // namespace
}  // namespace skav::scanner
