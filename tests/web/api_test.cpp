// The API envelope, the shared error answers and the small conversions.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "web/api.hpp"
#include "web/routes/conversions.hpp"

namespace skav::web {
namespace {

// Compares envelope texts byte for byte, so a change of key order or spacing fails here, and
// checks the status codes of the shared refusals and the edge cases of the conversions. Item and
// its shape exist only to give the envelope a list to write.
struct Item {
  std::string name;
  std::string slug;
};
constexpr auto json_shape(json::Of<Item>) {
  return json::record<Item>("PageListItem", json::field("name", &Item::name), json::field("slug", &Item::slug));
}

TEST(Api, WritesTheEnvelopeCompactly) {
  EXPECT_EQ(api_success_text(std::vector<Item>{}), R"({"ok":true,"data":[]})");
  EXPECT_EQ(api_success_text(std::vector<Item>{{"A", "a"}}), R"({"ok":true,"data":[{"name":"A","slug":"a"}]})");
  // A reply without a payload still carries the "data" key, with null.
  EXPECT_EQ(api_success_text(Empty{}), R"({"ok":true,"data":null})");
  EXPECT_EQ(read_denied().body,
            R"({"ok":false,"error":{"code":"ACL_DENIED","message":"you do not have read access to this page"}})");
  EXPECT_EQ(read_denied().status, 403);
  EXPECT_EQ(edit_denied().status, 403);
  EXPECT_EQ(invalid_token().status, 401);
  EXPECT_EQ(invalid_token().headers.get("Content-Type"), "application/json");
  // The proof appears only when there is one; the refusal above has no such key.
  EXPECT_EQ(api_error_text({"NOT_FOUND", "no page", {"a", "b"}}),
            R"({"ok":false,"error":{"code":"NOT_FOUND","message":"no page","proof":["a","b"]}})");
}

TEST(Api, HistoryFailuresAnswer404WhenTheyNameACode) {
  struct Case {
    std::string text;
    int status;
  };
  // The code may follow a prefix, as in "while reading: PAGE_NOT_FOUND: Home", but must be in
  // capitals: the lower-case text gives 500.
  const std::vector<Case> cases = {
      {"SNAPSHOT_NOT_FOUND: no snapshots available", 404},
      {"NO_HISTORY: No history available.", 404},
      {"while reading: PAGE_NOT_FOUND: Home", 404},
      {"cannot open repository", 500},
      {"snapshot_not_found: lower case", 500},
  };
  for (const Case& c : cases) {
    http::Response r = history_error_response(Error(c.text));
    EXPECT_EQ(r.status, c.status) << c.text;
    // Whichever code was found, the reply says NOT_FOUND or INTERNAL_ERROR and keeps the whole
    // text as its message.
    EXPECT_EQ(r.body, R"({"ok":false,"error":{"code":")" +
                          std::string(c.status == 404 ? "NOT_FOUND" : "INTERNAL_ERROR") + R"(","message":")" + c.text +
                          R"("}})")
        << c.text;
  }
  // Only the outermost message counts.
  EXPECT_EQ(history_error_response(Error("NO_HISTORY: x").context("listing")).status, 500);
}

TEST(Conversions, HeaderFlagsAuthorsAndText) {
  // An absent header stays distinct from one that says no, so a caller can apply its own default.
  EXPECT_EQ(header_flag(std::nullopt), std::nullopt);
  for (const char* yes : {"1", "true", "TRUE", "True"}) EXPECT_EQ(header_flag(yes), true) << yes;
  // The whole value has to match: "11" and "truee" don't count, and neither does an empty header.
  for (const char* no : {"yes", "0", "11", "", "truee"}) EXPECT_EQ(header_flag(no), false) << no;
  EXPECT_EQ(author_or_system(std::nullopt), "system");
  EXPECT_EQ(author_or_system(std::string("ann")), "ann");
  // The byte 0xFF can't occur in UTF-8 and is replaced by U+FFFD, three bytes long.
  EXPECT_EQ(lossy_text(std::string("a\xFF")), "a\xEF\xBF\xBD");
  EXPECT_TRUE(collect_page_slugs({}).empty());
}

}  // namespace
}  // namespace skav::web
