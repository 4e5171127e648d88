// The structural diff of AST JSON: pairs by index, pre-order, attribute
// changes in key order with frontmatter last, and the two printed forms.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "hooks/ast/diff.hpp"
#include "hooks/ast/json.hpp"
#include "hooks/ast/parse.hpp"

namespace skav::hooks::ast {
namespace {

json::Value v(const std::string& text) { return json::from_text<json::Value>(text).value(); }

TEST(AstDiff, TableOfPairs) {
  struct Case {
    const char* before;
    const char* after;
    const char* text;  // the table-mode lines
  };
  const std::vector<Case> cases = {
      {R"({"type":"Document","children":[]})", R"({"type":"Document","children":[]})", ""},
      {R"({"type":"Heading","level":1,"position":{"start_line":2,"start_col":1}})",
       R"({"type":"Heading","level":2,"position":{"start_line":2,"start_col":1}})",
       "~ Heading (2:1) at \n    level: 1 \u2192 2\n"},
      // A changed type: removed then added, nothing below compared.
      {R"({"type":"D","children":[{"type":"Paragraph","children":[{"type":"Text"}]}]})",
       R"({"type":"D","children":[{"type":"Heading","children":[{"type":"Code"}]}]})",
       "- Paragraph at /children/0\n+ Heading at /children/0\n"},
      // Longer and shorter child lists; an untyped child on one side only.
      {R"({"type":"D","children":[{"type":"A"},{"type":"B"},3]})", R"({"type":"D","children":[{"type":"A"}]})",
       "- B at /children/1\n- ? at /children/2\n"},
      {R"({"type":"D","children":[]})", R"({"type":"D","children":[{"type":"A","position":{"start_line":4}}]})",
       "+ A at /children/0\n"},
      // Null against missing is no change; 1 against 1.0 is.
      {R"({"type":"T","a":null,"n":1})", R"({"type":"T","n":1.0})", "~ T at \n    n: 1 \u2192 1.0\n"},
      // Frontmatter comes after every other attribute; keys in byte order.
      {R"({"type":"Document","frontmatter":{"t":"a"},"z":1,"b":1})",
       R"({"type":"Document","frontmatter":{"t":"b"},"z":2,"b":2})",
       "~ Document at \n    b: 1 \u2192 2\n    z: 1 \u2192 2\n    frontmatter: {\"t\":\"a\"} \u2192 {\"t\":\"b\"}\n"},
      // Untyped objects compare; scalars and mixed pairs give nothing.
      {R"({"children":[{"x":1}]})", R"({"children":[{"x":2}]})", "~ ? at /children/0\n    x: 1 \u2192 2\n"},
      {"1", "2", ""},
      {R"({"children":[]})", "[1]", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(changes_to_text(diff_documents(v(c.before), v(c.after))), c.text) << c.before << " / " << c.after;
  }
}

TEST(AstDiff, PagesThroughTheParser) {
  const json::Value before = to_value(parse_page("# Title\n\nOne word here.\n"));
  const json::Value after = to_value(parse_page("# Title\n\nOne longer word here.\n"));
  const auto changes = diff_documents(before, after);
  ASSERT_EQ(changes.size(), 2u);  // the paragraph's span and its text
  EXPECT_EQ(changes[0].path, "/children/1");
  EXPECT_EQ(changes[0].node_type, "Paragraph");
  EXPECT_EQ(changes[1].path, "/children/1/children/0");
  ASSERT_EQ(changes[1].attr_changes.size(), 2u);
  EXPECT_EQ(changes[1].attr_changes[0].field, "position");
  EXPECT_EQ(changes[1].attr_changes[1].field, "text");
  EXPECT_EQ(changes[1].attr_changes[1].after, json::Value("One longer word here."));
  // A block inserted at the top shifts every pairing and ends with an addition.
  const auto shifted = diff_documents(before, to_value(parse_page("New\n\n# Title\n\nOne word here.\n")));
  ASSERT_FALSE(shifted.empty());
  EXPECT_EQ(shifted.back().kind, ChangeKind::Added);
  EXPECT_EQ(shifted.back().path, "/children/2");
}

TEST(AstDiff, JsonFormAndShortDisplay) {
  const auto changes = diff_documents(v(R"({"type":"T","position":{"start_line":3},"s":"a"})"),
                                      v(R"({"type":"T","position":{"start_line":3},"s":{"b":1,"a":2}})"));
  EXPECT_EQ(changes_to_json(changes),
            "[\n  {\n    \"kind\": \"modified\",\n    \"path\": \"\",\n    \"node_type\": \"T\",\n"
            "    \"start_line\": 3,\n    \"attr_changes\": [\n      {\n        \"field\": \"s\",\n"
            "        \"before\": \"a\",\n        \"after\": {\n          \"a\": 2,\n          \"b\": 1\n"
            "        }\n      }\n    ]\n  }\n]\n");
  EXPECT_EQ(changes_to_json({}), "[]\n");
  // A location needs both numbers.
  EXPECT_EQ(changes_to_text(changes).substr(0, 10), "~ T at \n  ");
  EXPECT_EQ(short_display(json::Value(std::string(200, 'x'))), "\"" + std::string(79, 'x') + "\u2026");
  // A cut inside a multi-byte character backs off to its start.
  std::string e(100, 'x');
  e.replace(78, 2, "\xc3\xa9");  // "é" at bytes 79-80 of the JSON text
  EXPECT_EQ(short_display(json::Value(e)), "\"" + std::string(78, 'x') + "\u2026");
}

TEST(AstDiff, DeepInputWalksWithoutRecursion) {
  std::string deep;
  for (int i = 0; i < 60; ++i) deep += R"({"type":"N","children":[)";
  std::string b = deep, a = deep;
  b += R"({"type":"L","x":1})";
  a += R"({"type":"L","x":2})";
  for (int i = 0; i < 60; ++i) b += "]}", a += "]}";
  const auto changes = diff_documents(v(b), v(a));
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].path.size(), 60 * std::string("/children/0").size());
}

}  // namespace
}  // namespace skav::hooks::ast
