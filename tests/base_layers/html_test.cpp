#include "base/html/html.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using skav::html::encode_slug;
using skav::html::html_escape;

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

// The escape looks for the four characters many bytes at a time; the
// plain way, a byte at a time, gives the same text for every place and
// mix of them, on both sides of every step boundary.
TEST(Html, EscapeOfLongTextIsTheByteByByteEscape) {
  auto plain = [](const std::string& in) {
    std::string out;
    for (char c : in) {
      if (c == '&') out += "&amp;";
      else if (c == '<') out += "&lt;";
      else if (c == '>') out += "&gt;";
      else if (c == '"') out += "&quot;";
      else out += c;
    }
    return out;
  };
  const std::string alphabet = "ab&<>\"'\xC3\xA9 \n";
  std::uint32_t seed = 5;
  for (std::size_t n = 0; n < 80; ++n)
    for (int round = 0; round < 20; ++round) {
      std::string in;
      for (std::size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        // Mostly plain letters, so runs of every length come up.
        in += (seed >> 16) % 4 == 0 ? alphabet[(seed >> 8) % alphabet.size()] : char('a' + (seed >> 20) % 26);
      }
      EXPECT_EQ(html_escape(in), plain(in)) << in;
    }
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
      // A server reads "+" in a page address as a space.
      {"c++/a+b", "c%2B%2B/a%2Bb"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_slug(c.in), c.out) << c.in;
}

}  // namespace

#include <fstream>

#include "support/browser.hpp"
#include "temp_dir.hpp"

namespace {

// Hostile text placed in content and in attributes through the two forms
// stays text in a real browser, and the page is valid HTML.
TEST(Html, HostileTextStaysTextInABrowser) {
  SKAV_REQUIRE_BROWSER();
  SKAV_REQUIRE_TIDY();
  const std::vector<std::string> hostile = {"<script>alert(1)</script>", "\"><img src=x onerror=alert(2)>",
                                            "<svg onload=alert(3)>", "' onmouseover='alert(4)", "&lt;b&gt;"};
  std::string body;
  for (const auto& h : hostile) {
    body += "<p title=\"" + html_escape(h) + "\">" + html_escape(h) + "</p>\n";
    body += "<a href=\"/" + html_escape(encode_slug(h)) + "/\">" + html_escape(h) + "</a>\n";
  }
  TempDir dir;
  const std::string file = dir.path() + "/page.html";
  std::ofstream(file)
      << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>t</title></head><body>\n"
      << body << "</body></html>\n";
  EXPECT_EQ(skav::testing::html_errors(file), "");
  const auto reports = skav::testing::open_in_browser(
      {file}, {.eval = "[...document.querySelectorAll('p')].map(p => p.textContent + '|' + p.title).join('\\n')"});
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].executed.empty()) << reports[0].executed.front();
  EXPECT_TRUE(reports[0].page_errors.empty());
  std::string expected;
  for (const auto& h : hostile) expected += (expected.empty() ? "" : "\n") + h + "|" + h;
  ASSERT_TRUE(reports[0].eval.is_string());
  EXPECT_EQ(reports[0].eval.as_string(), expected);
}

}  // namespace
