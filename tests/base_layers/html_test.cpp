#include "base/html/html.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using skav::web::html_escape;
using skav::web::context::encode_slug;

struct Pair {
  std::string in, out;
};

TEST(Html, EscapeReplacesTheFourCharactersOnce) {
  const std::vector<Pair> cases = {
      {"", ""},
      {"a < b && c > \"d\"", "a &lt; b &amp;&amp; c &gt; &quot;d&quot;"},
      {"&lt;", "&amp;lt;"},  // an entity in the text shows literally
      {"it's", "it's"},
      {"héllo", "héllo"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_escape(c.in), c.out) << c.in;
}

TEST(Html, EncodeSlugKeepsSlashesAndUtf8AndEncodesWhatBreaksAnAttribute) {
  const std::vector<Pair> cases = {
      {"", ""},
      {"Q&A? 100%", "Q%26A%3F%20100%25"},
      {"notes/c#/intro", "notes/c%23/intro"},
      {"café/naïve", "café/naïve"},
      {"a\"b'c<d>e`f", "a%22b%27c%3Cd%3Ee%60f"},
      {"tab\tnl\ndel\x7F", "tab%09nl%0Adel%7F"},
      {"javascript:alert(1)", "javascript:alert(1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_slug(c.in), c.out) << c.in;
}

}  // namespace
