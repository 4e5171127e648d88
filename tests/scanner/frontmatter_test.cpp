/*
 * Checks that the YAML block at the top of a page is found, typed and turned into a JSON value,
 * and that bad input yields an empty object instead of an error. The parser reports malformed or
 * oversized YAML only through a warning on standard error, so the table test captures that stream
 * around each call. Two further tests cover the byte offsets of the block and the quick look at a
 * page's first bytes that decides whether a block is possible.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scanner/frontmatter.hpp"

namespace skav::scanner {
namespace {

using json::Value;

Value obj(std::initializer_list<std::pair<const std::string, Value>> kv) { return Value(Value::Object(kv)); }

struct Case {
  const char* name;
  std::string text;
  Value expected;
  // A missing or unclosed block gives an empty object in silence; only YAML that is refused gives
  // a warning as well.
  bool warns;
};

TEST(Frontmatter, ValuesAndTyping) {
  // Plain scalars follow YAML's core schema: 0x1F becomes 31, ~ becomes null, while yes and the
  // quoted 12 stay strings. In the first alias bomb each level holds ten copies of the one before,
  // from 10 values in a to 1,000,000 in f, so a few lines of text would grow without bound if
  // expansion were not limited.
  std::vector<Case> cases = {
      {"simple", "---\ntitle: A\n---\nBody", obj({{"title", "A"}}), false},
      {"leading blank lines", "\n\n  ---\ntitle: A\n---\n", obj({{"title", "A"}}), false},
      {"core schema", "---\nn: 12\nneg: -3\nf: 1.5\nb: true\nnul: ~\nq: \"12\"\nhex: 0x1F\ns: yes\n---\n",
       obj({{"n", 12}, {"neg", -3}, {"f", 1.5}, {"b", true}, {"nul", nullptr}, {"q", "12"}, {"hex", 31}, {"s", "yes"}}),
       false},
      {"lists and maps", "---\ntags: [a, b]\nm:\n  k: v\n---\n",
       obj({{"tags", Value::Array{"a", "b"}}, {"m", obj({{"k", "v"}})}}), false},
      {"not a mapping", "---\n- a\n---\n", obj({}), false},
      {"empty block", "---\n---\n", obj({}), false},
      {"no closing line", "---\ntitle: A\n", obj({}), false},
      {"no opening", "title: A\n---\n", obj({}), false},
      {"malformed", "---\ntitle: [unclosed\n---\n", obj({}), true},
      {"alias bomb",
       "---\na: &a [x, x, x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
       "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\nd: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
       "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\nf: [*e, *e, *e, *e, *e, *e, *e, *e, *e, *e]\n---\n",
       obj({}), true},
      {"CRLF line ends", "---\r\ntitle: A\r\ntags:\r\n  - x\r\n  - y\r\n---\r\nBody\r\n",
       obj({{"title", "A"}, {"tags", Value::Array{"x", "y"}}}), false},
      {"CRLF flow list last", "---\r\ntags: [a, b]\r\n---\r\n", obj({{"tags", Value::Array{"a", "b"}}}), false},
      // YAML's one-letter escapes decode to their UTF-8 characters, beside
      // text that holds the same bytes inside its own characters.
      {"escapes stay UTF-8", "---\nd: \"a\\_b\\Nc\\Ld\\Pe à…\"\n---\n",
       obj({{"d", "a\u00A0b\u0085c\u2028d\u2029e à…"}}), false},
      // Few values, but each alias copies 64 KB: 2,000 copies are 128 MB.
      {"alias bomb by bytes",
       "---\na: &a " + std::string(65536, 'x') + "\nb: [" +
           [] {
             std::string s;
             // The list adds only 2 + 1,999 * 4 = 7,998 bytes of text, so a limit on the input's
             // length would not catch it.
             for (int i = 0; i < 2000; ++i) s += i ? ", *a" : "*a";
             return s;
           }() +
           "]\n---\n",
       obj({}), true},
      {"large frontmatter without aliases", "---\na: " + std::string(3u << 20, 'y') + "\n---\n",
       obj({{"a", std::string(3u << 20, 'y')}}), false},
      // Many values but no alias: the text itself pays for each of them.
      {"100,000 plain keys",
       "---\n" +
           [] {
             std::string s;
             // The keys must differ, or fewer than 100,000 entries would remain to compare.
             for (int i = 0; i < 100000; ++i) s += "k" + std::to_string(i) + ": 1\n";
             return s + "---\n";
           }(),
       [] {
         Value::Object o;
         for (int i = 0; i < 100000; ++i) o["k" + std::to_string(i)] = 1;
         return Value(std::move(o));
       }(),
       false},
      {"a flow list of 200,000 values",
       "---\na: [" +
           [] {
             std::string s;
             for (int i = 0; i < 200000; ++i) s += i ? ",1" : "1";
             return s;
           }() +
           "]\n---\n",
       obj({{"a", Value::Array(200000, Value(1))}}), false},
      {"deep flow nesting", "---\na: " + std::string(100000, '[') + "\n---\n", obj({}), true},
      {"deep block nesting",
       [] {
         std::string s = "---\n";
         // Line i is indented by i spaces, which makes each key the child of the one above, 2,000
         // levels deep. The text is about 2 MB, less than the 3 MB scalar accepted above, so it is
         // the depth that is refused.
         for (int i = 0; i < 2000; ++i) s += std::string(static_cast<std::size_t>(i), ' ') + "k:\n";
         return s + "---\n";
       }(),
       obj({}), true},
      {"compact sequence nesting",
       "---\na:\n" +
           [] {
             std::string s;
             // Each dash opens a sequence inside the previous one, so a single line nests 5,000
             // deep without growing indentation.
             for (int i = 0; i < 5000; ++i) s += "- ";
             return s + "x\n---\n";
           }(),
       obj({}), true},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    Value v = parse_frontmatter(c.text);
    // This also ends the capture, which must happen before the next round starts another.
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(v, c.expected) << c.name;
    EXPECT_EQ(!err.empty(), c.warns) << c.name << ": " << err;
    if (c.warns) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(err.rfind("Warning: malformed frontmatter YAML: ", 0), 0u) << c.name;
    }
  }
}

TEST(Frontmatter, BlockBounds) {
  auto b = find_frontmatter("---\ntitle: A\n---\nBody");
  ASSERT_TRUE(b);
  // The offsets are half-open. The YAML part runs from the newline after the opening dashes, at 3,
  // to the newline before the closing ones, at 12; the block ends at 16, just past the closing
  // dashes and before their newline.
  EXPECT_EQ(b->yaml_start, 3u);
  EXPECT_EQ(b->yaml_end, 12u);
  EXPECT_EQ(b->block_end, 16u);
  EXPECT_FALSE(find_frontmatter("---"));
}

// A head rules frontmatter out only when it shows enough of the text; every
// text with a block passes whatever its cut.
TEST(Frontmatter, HeadsRuleOutOnlyWhatTheyShow) {
  struct Case {
    // The first bytes of a page, cut at any point, even inside a character.
    std::string_view head;
    bool may;
  };
  const Case cases[] = {
      {"# Title\n\nBody text", false},
      {"---\ntitle: A\n", true},
      {"  \n\t---\ntags: [a]", true},
      {"\xE2\x80\x83---\ntags: [a]", true},  // U+2003 is white space
      {"", true},                            // an empty head tells nothing
      {"      ", true},                      // nor does white space alone
      {"    --", true},                      // "---" cut off
      {"    \xE2\x80", true},                // white space cut mid-character
      {"Text that starts at once", false},
  };
  for (const Case& c : cases) EXPECT_EQ(may_hold_frontmatter(c.head), c.may) << c.head;
  const std::string page = "\n\n---\ntitle: A\n---\nBody";
  // The loop includes both the empty head and the whole page. A false answer at any cut would make
  // a caller miss frontmatter that is there.
  for (std::size_t cut = 0; cut <= page.size(); ++cut)
    EXPECT_TRUE(may_hold_frontmatter(std::string_view(page).substr(0, cut))) << cut;
}

}  // namespace
}  // namespace skav::scanner
