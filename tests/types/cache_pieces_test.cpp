// A large index document is read in pieces on several threads; whatever
// the text holds, the result (record or error) is that of the one
// sequential read.
#include <string>

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "fixtures.hpp"
#include "types/cache.hpp"

namespace skav::types {
namespace {

// About 12 MB of pretty text: enough for several pieces.
CacheIndex large_index() {
  CacheIndex idx;
  for (int i = 0; i < 4000; ++i) {
    std::string path = "notes/page-" + std::to_string(i) + ".md";
    ParsedFile f = testing::sample_page(path);
    for (int k = 0; k < 6; ++k) f.links.insert(f.links.end(), f.links.begin(), f.links.begin() + 2);
    idx.files.emplace(path, std::move(f));
  }
  idx.vault_root_hash = std::string(64, 'a');
  return idx;
}

const std::string& large_text() {
  static const std::string text = *large_index().to_json();
  return text;
}

// Both reads of `text` agree: the same record, or the same error with the
// same position.
void expect_same_as_sequential(const std::string& text) {
  auto pieces = CacheIndex::from_json(text);
  auto sequential = CacheIndex::read_sequentially(text);
  ASSERT_EQ(pieces.has_value(), sequential.has_value());
  if (pieces) {
    EXPECT_TRUE(*pieces == *sequential);
  } else {
    EXPECT_EQ(pieces.error().display(), sequential.error().display());
  }
}

std::string replace_last(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.rfind(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(IndexPieces, LargeDocumentReadsBackWhole) {
  ASSERT_GT(large_text().size(), std::size_t{8} << 20);
  auto back = CacheIndex::from_json(large_text());
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_TRUE(*back == large_index());
}

TEST(IndexPieces, FaultsAnywhereReadAsTheSequentialReadReportsThem) {
  const std::string& t = large_text();
  const std::string tail_record = "\"notes/page-999.md\": {";
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"value out of range in a late record", replace_last(t, "\"line\": 7", "\"line\": -7")},
      {"syntax error in a late record", replace_last(t, "\"is_embed\": true,", "\"is_embed\": true")},
      {"unsafe path key", replace_last(t, tail_record, "\"../page-999.md\": {")},
      {"repeated path, later record wins", replace_last(t, tail_record, "\"notes/page-0.md\": {")},
      {"repeated top-level key", replace_last(t, "\n}", ",\n  \"version\": 2\n}")},
      {"unknown top-level key", replace_last(t, "\n}", ",\n  \"extra\": [\n    \"x\",\n    \"y\"\n  ]\n}")},
      {"trailing characters", t + " x"},
      {"cut short", t.substr(0, t.size() / 2)},
      {"one member not on a line of its own", replace_last(t, "\n    \"", " \"")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same_as_sequential(c.text);
  }
}

// The cut sequence inside a value that is not the files map: the piece
// before the cut reads across it, and the text is read sequentially.
TEST(IndexPieces, MemberLikeLinesOutsideTheFilesMap) {
  std::string extra = "  \"extra\": [\n    \"x\"";
  for (int i = 0; i < 400000; ++i) extra += ",\n    \"x\"";
  extra += "\n  ],\n";
  std::string text = large_text();
  text.insert(text.find("  \"files\""), extra);
  auto read = CacheIndex::from_json(text);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_TRUE(*read == large_index());
}

}  // namespace
}  // namespace skav::types
