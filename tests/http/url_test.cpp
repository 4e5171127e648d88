// Decoding the parts of a request target: a path keeps "+", a page address
// and a form field read it as a space, and "%2B" is a plus in all three,
// each decoded once.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/url.hpp"

namespace skav::http {
namespace {

struct Row {
  std::string in;
  std::optional<std::string> path, page;
};

TEST(Url, PathsKeepPlusAndPageAddressesReadItAsASpace) {
  const std::vector<Row> rows = {
      {"Opening+Scene", "Opening+Scene", "Opening Scene"},
      {"a%2Bb", "a+b", "a+b"},
      {"a%2bb", "a+b", "a+b"},
      {"c%2B%2B+notes", "c+++notes", "c++ notes"},
      // Decoded once: an escape of "%" stays an escape.
      {"100%252B", "100%2B", "100%2B"},
      {"caf%C3%A9/x", "caf\xC3\xA9/x", "caf\xC3\xA9/x"},
      {"50%", "50%", "50%"},
      {"a%00b", std::nullopt, std::nullopt},
      {"a%FFb", std::nullopt, std::nullopt},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(decode_path(r.in), r.path) << r.in;
    EXPECT_EQ(decode_page_address(r.in), r.page) << r.in;
  }
}

TEST(Url, FormFieldsReadPlusAsASpaceAndEscapedPlusAsAPlus) {
  const std::vector<FormPair> pairs = form_pairs("q=a+b&page=a%2Bb&raw=x+y%2B");
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].value, "a b");
  EXPECT_EQ(pairs[1].value, "a+b");
  EXPECT_EQ(pairs[2].value, "x y+");
  EXPECT_EQ(pairs[2].raw, "x+y%2B");
}

}  // namespace
}  // namespace skav::http
