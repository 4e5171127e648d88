// Reads that name the failing value's place.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.hpp"

namespace skav::json {
namespace {

// user_id and role must be present, while scope may be left out or null; the cases below rely on
// role being required.
struct Entry {
  std::string user_id;
  std::string role;
  std::optional<std::string> scope;
};
// Gives the reader the field names and their order. The order counts too, since records can also
// be read from arrays.
constexpr auto json_shape(Of<Entry>) {
  return record<Entry>("Entry", field("user_id", &Entry::user_id), field("role", &Entry::role),
                       field("scope", &Entry::scope));
}
struct Table {
  std::optional<std::vector<Entry>> permissions;
  std::optional<std::string> remove_user;
};
constexpr auto json_shape(Of<Table>) {
  return record<Table>("Table", field("permissions", &Table::permissions), field("remove_user", &Table::remove_user));
}

// about_record separates the two kinds of failure: true when valid JSON does not fit the record,
// false when the text itself is malformed, such as `tru`, text after the end or empty input. A
// missing field is blamed on the record that lacks it, so the path stops at `permissions[0]`.
// Records given as arrays contribute an index, hence `[0][0]`.
TEST(TrackedRead, NamesThePathOfTheInnermostValue) {
  struct Case {
    std::string text;
    std::string path;
    bool about_record;
  };
  const std::vector<Case> cases = {
      {R"({"permissions":[{"user_id":"ann","role":"reader","scope":7}]})", "permissions[0].scope", true},
      {R"({"permissions":[{"user_id":"ann"}]})", "permissions[0]", true},
      {R"({"permissions":[{"user_id":"a","role":"r"},{"user_id":1}]})", "permissions[1].user_id", true},
      {R"({"remove_user":"bob","permissions":"all"})", "permissions", true},
      {R"({"x":[1,{"y":tru}]})", "x[1].y", false},
      {R"({"remove_user":"a"} x)", "", false},
      {R"([["a","b","c"]])", "[0][0]", true},
      {"", "", false},
  };
  for (const Case& c : cases) {
    auto r = from_text_tracked<Table>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().path, c.path) << c.text << ": " << r.error().qualified();
    EXPECT_EQ(r.error().about_record, c.about_record) << c.text << ": " << r.error().qualified();
  }
}

TEST(TrackedRead, QualifiesTheMessageWithThePath) {
  // The path is put in front of the usual message and position; column 41 is the 5 itself.
  auto r = from_text_tracked<Table>(R"({"permissions":[{"user_id":"ann","role":5}]})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().qualified(),
            "permissions[0].role: invalid type: integer `5`, expected a string at line 1 column 41");
  auto ok = from_text_tracked<Table>(R"({"permissions":[{"user_id":"ann","role":"reader"}],"extra":[1,{"x":null}]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->permissions->at(0).role, "reader");
}

}  // namespace
}  // namespace skav::json
