/*
 * Checks how TOML text turns into C++ values and what is reported when it does not fit. Each
 * sample type has a toml_shape overload taking Of<T>, which ties keys or names to members, and the
 * reader picks that overload for the type it is asked for. from_toml<T> goes from text to value in
 * one call and can point at a place in the text. parse followed by from_value reads a tree that is
 * already built, and its errors give a key path instead. Wording is compared exactly, so changing
 * a message, a field order or a record name here changes expected text.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/toml/toml.hpp"
#include "support/json_member.hpp"

namespace skav::toml::testing {

enum class Visibility { Public, Private };
// The order of the names is the order in which an unknown variant error lists them. Two names are
// joined as `public` or `private`, while three or more are introduced by "one of".
inline auto toml_shape(Of<Visibility>) {
  return enumeration(named(Visibility::Public, "public"), named(Visibility::Private, "private"));
}

enum class AstType { SkavExt, Mdast };
inline auto toml_shape(Of<AstType>) {
  // Two names lead to Mdast, so both "mdast" and "mdast-ext" read as the same value. Errors still
  // list all three names.
  return enumeration(named(AstType::SkavExt, "skav-ext"), named(AstType::Mdast, "mdast"),
                     named(AstType::Mdast, "mdast-ext"));
}

struct VaultConfig {
  std::optional<Visibility> visibility;
};
inline auto toml_shape(Of<VaultConfig>) {
  // Without deny_unknown_fields, keys that match no field are skipped. Since visibility is
  // optional too, an empty table or a date still gives a VaultConfig, with nothing in it.
  return record<VaultConfig>("VaultConfig", field("visibility", &VaultConfig::visibility));
}

struct SplitKeyConfig {
  bool enabled = false;
  std::optional<std::string> second_factor;
};
inline auto toml_shape(Of<SplitKeyConfig>) {
  // A missing enabled keeps the member's initial false because the field is marked defaulted.
  // second_factor needs no such mark: being optional, it simply stays empty.
  return record<SplitKeyConfig>("SplitKeyConfig", field("enabled", &SplitKeyConfig::enabled).defaulted(),
                                field("second_factor", &SplitKeyConfig::second_factor));
}

struct AccessConfig {
  std::optional<std::string> grants_file_external;
  std::optional<SplitKeyConfig> split_key;
};
inline auto toml_shape(Of<AccessConfig>) {
  return record<AccessConfig>("AccessConfig", field("grants_file_external", &AccessConfig::grants_file_external),
                              field("split_key", &AccessConfig::split_key));
}

struct Lens {
  std::optional<VaultConfig> vault;
  std::optional<AccessConfig> access;
};
inline auto toml_shape(Of<Lens>) {
  // The first argument is free text and need not match the C++ type. It is the name shown in
  // errors such as "expected struct SplitKeyConfig".
  return record<Lens>("SkavConfigLens", field("vault", &Lens::vault), field("access", &Lens::access));
}

struct ParserRule {
  std::string pattern;
  std::string parser;
};
inline auto toml_shape(Of<ParserRule>) {
  // Both members are plain strings without defaulted, so leaving one out is an error. Field order
  // matters as well: an array such as ['*.md', 'pandoc'] fills pattern first and parser second.
  return record<ParserRule>("ParserRule", field("pattern", &ParserRule::pattern), field("parser", &ParserRule::parser))
      .deny_unknown_fields();
}

struct ParseConfig {
  std::optional<std::string> default_parser;
  std::vector<ParserRule> rule;
};
inline auto toml_shape(Of<ParseConfig>) {
  // The key is "default", a reserved word in C++ that cannot name a member. Errors quote the key,
  // not default_parser.
  return record<ParseConfig>("ParseConfig", field("default", &ParseConfig::default_parser),
                             field("rule", &ParseConfig::rule).defaulted())
      .deny_unknown_fields();
}

struct ParseConfigFile {
  std::optional<ParseConfig> parse;
};
inline auto toml_shape(Of<ParseConfigFile>) {
  // Strictness belongs to one record and does not spread upwards: a stray top-level table is
  // skipped here, while a stray key inside [parse] is an error.
  return record<ParseConfigFile>("ParseConfigFile", field("parse", &ParseConfigFile::parse));
}

struct Numbers {
  std::optional<std::uint32_t> small;
  std::optional<std::uint64_t> big;
  std::optional<std::string> text;
  std::vector<std::string> names;
  std::optional<AstType> ast;
  std::optional<float> bound;
};
inline auto toml_shape(Of<Numbers>) {
  // Every field may be absent, so a one-line text can exercise a single field without missing
  // field errors from the others.
  return record<Numbers>("Numbers", field("small", &Numbers::small), field("big", &Numbers::big),
                         field("text", &Numbers::text), field("names", &Numbers::names).defaulted(),
                         field("ast", &Numbers::ast), field("bound", &Numbers::bound));
}

struct Grant {
  std::string id;
  std::uint32_t version = 0;
};
inline auto toml_shape(Of<Grant>) {
  // Neither field is optional or defaulted, so empty text fails, and the error names id, the first
  // one listed.
  return record<Grant>("Grant", field("id", &Grant::id), field("version", &Grant::version)).deny_unknown_fields();
}
struct GrantsFile {
  std::optional<std::uint32_t> version;
  std::vector<Grant> grant;
};
inline auto toml_shape(Of<GrantsFile>) {
  return record<GrantsFile>("GrantsFile", field("version", &GrantsFile::version),
                            field("grant", &GrantsFile::grant).defaulted())
      .deny_unknown_fields();
}

struct Empty {};
// A strict record with no fields has nothing to suggest, so its unknown field error ends in "there
// are no fields" instead of a list.
inline auto toml_shape(Of<Empty>) { return record<Empty>("Empty").deny_unknown_fields(); }

struct Inner {
  std::string name;
};
// name is required. With [inner.deeper] the inner table exists without a header of its own, so its
// missing name has no text to point at and the error gives "in `inner`" instead.
inline auto toml_shape(Of<Inner>) { return record<Inner>("Inner", field("name", &Inner::name)); }
struct Outer {
  std::optional<Inner> inner;
  std::optional<Inner> other;
};
inline auto toml_shape(Of<Outer>) {
  return record<Outer>("Outer", field("inner", &Outer::inner), field("other", &Outer::other));
}

template <class T>
std::string error_of(std::string_view text) {
  auto r = from_toml<T>(text);
  return r ? "read" : r.error().display();
}

// One row of the table. name becomes part of the test's name, so it must be unique and made of
// letters, digits or underscores.
struct Case {
  const char* name;
  std::string (*read)(std::string_view);
  const char* text;
  const char* display;
};

class RecordError : public ::testing::TestWithParam<Case> {};

TEST_P(RecordError, DisplaysAsGiven) { EXPECT_EQ(GetParam().read(GetParam().text), GetParam().display); }

// Lines and columns count from 1, and the carets cover the offending piece. In visibility =
// "Public" the value follows 13 characters, so it is at column 14, and eight carets cover the word
// with its quotes. What is marked depends on the error: the key for an unknown field, the value
// for a wrong type, the [[parse.rule]] header for a field missing from that table. A syntax error
// is reported even when it sits in a table that the record would skip.
INSTANTIATE_TEST_SUITE_P(
    Table, RecordError,
    ::testing::Values(
        Case{"CaseSensitiveVariant", error_of<Lens>, "[vault]\nvisibility = \"Public\"\n",
             "TOML parse error at line 2, column 14\n"
             "  |\n"
             "2 | visibility = \"Public\"\n"
             "  |              ^^^^^^^^\n"
             "unknown variant `Public`, expected `public` or `private`\n"},
        Case{"BooleanForU32", error_of<GrantsFile>, "# grants\n\nversion = true\n",
             "TOML parse error at line 3, column 11\n"
             "  |\n"
             "3 | version = true\n"
             "  |           ^^^^\n"
             "invalid type: boolean `true`, expected u32\n"},
        Case{"UnknownKeyInRejectingRecord", error_of<ParseConfigFile>, "[parse]\ndefault = 'x'\nrules = []\n",
             "TOML parse error at line 3, column 1\n"
             "  |\n"
             "3 | rules = []\n"
             "  | ^^^^^\n"
             "unknown field `rules`, expected `default` or `rule`\n"},
        Case{"MissingFieldAtArrayTable", error_of<ParseConfigFile>, "[[parse.rule]]\npattern = '*.md'\n",
             "TOML parse error at line 1, column 1\n"
             "  |\n"
             "1 | [[parse.rule]]\n"
             "  | ^^^^^^^^^^^^^^\n"
             "missing field `parser`\n"},
        Case{"MissingFieldAtRoot", error_of<Grant>, "",
             "TOML parse error at line 1, column 1\n"
             "  |\n"
             "1 | \n"
             "  | ^\n"
             "missing field `id`\n"},
        Case{"MissingFieldInImplicitTable", error_of<Outer>, "[inner.deeper]\nx = 1\n",
             "missing field `name`\n"
             "in `inner`\n"},
        Case{"ShortArrayForm", error_of<ParseConfigFile>, "[parse]\nrule = [['*.md', 'pandoc'], ['x']]\n",
             "TOML parse error at line 2, column 29\n"
             "  |\n"
             "2 | rule = [['*.md', 'pandoc'], ['x']]\n"
             "  |                             ^^^^^\n"
             "invalid length 1, expected struct ParserRule with 2 elements\n"},
        Case{"ErrorInSecondArrayTable", error_of<GrantsFile>,
             "[[grant]]\nid = 'a'\nversion = 1\n\n[[grant]]\nid = 'b'\nversion = -1\n",
             "TOML parse error at line 7, column 11\n"
             "  |\n"
             "7 | version = -1\n"
             "  |           ^^\n"
             "invalid value: integer `-1`, expected u32\n"},
        Case{"DatetimeIntoRejectingRecord", error_of<Lens>, "[access]\nsplit_key = 1979-05-27\n[parse]\n", "read"},
        Case{"DatetimeIntoRejectingRecordFails", error_of<GrantsFile>, "grant = [1979-05-27]\n",
             "TOML parse error at line 1, column 10\n"
             "  |\n"
             "1 | grant = [1979-05-27]\n"
             "  |          ^^^^^^^^^^\n"
             "unknown field `$__toml_private_datetime`, expected `id` or `version`\n"},
        Case{"RecordWithoutFields", error_of<Empty>, "x = 1\n",
             "TOML parse error at line 1, column 1\n"
             "  |\n"
             "1 | x = 1\n"
             "  | ^\n"
             "unknown field `x`, there are no fields\n"},
        Case{"ScalarForRecord", error_of<Lens>, "[access]\nsplit_key = true\n",
             "TOML parse error at line 2, column 13\n"
             "  |\n"
             "2 | split_key = true\n"
             "  |             ^^^^\n"
             "invalid type: boolean `true`, expected struct SplitKeyConfig\n"},
        Case{"SyntaxErrorElsewhere", error_of<ParseConfigFile>, "[parse]\n[vault]\nvisibility = \n",
             "TOML parse error at line 3, column 14\n"
             "  |\n"
             "3 | visibility = \n"
             "  |              ^\n"
             "expected a value, found a newline\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct MessageCase {
  const char* text;
  const char* message;
};

TEST(TomlRecord, ValueMessages) {
  const MessageCase cases[] = {
      {"small = -1", "invalid value: integer `-1`, expected u32"},
      {"small = 4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"small = 1.0", "invalid type: floating point `1.0`, expected u32"},
      {"small = 1e16", "invalid type: floating point `10000000000000000.0`, expected u32"},
      {"small = 1.5e-7", "invalid type: floating point `0.00000015`, expected u32"},
      {"small = -inf", "invalid type: floating point `-inf`, expected u32"},
      {"small = '1'", "invalid type: string \"1\", expected u32"},
      {"big = -5", "invalid value: integer `-5`, expected u64"},
      {"text = 1979-05-27T07:32:00Z", "invalid type: map, expected a string"},
      {"text = [1]", "invalid type: sequence, expected a string"},
      {"text = {}", "invalid type: map, expected a string"},
      {"small = \"\"\"a\"b\\\\c\nd\t\\u0001'\"\"\"",
       "invalid type: string \"a\\\"b\\\\c\\nd\\t\\u{1}'\", expected u32"},
      {"names = 'x'", "invalid type: string \"x\", expected a sequence"},
      {"names = ['a', 2]", "invalid type: integer `2`, expected a string"},
      {"ast = 'mdast-x'", "unknown variant `mdast-x`, expected one of `skav-ext`, `mdast`, `mdast-ext`"},
      {"ast = {}", "wanted exactly 1 element, found 0 elements"},
      {"ast = { mdast = {}, skav-ext = {} }", "wanted exactly 1 element, more than 1 element"},
      {"ast = { mdast = { a = 1 } }", "expected empty table"},
      {"ast = { mdast = [1] }", "expected empty array"},
      {"ast = { mdast = 1 }", "expected table, found integer"},
      {"ast = { mdast = 1979-05-27 }", "expected table, found datetime"},
      {"ast = { nope = {} }", "unknown variant `nope`, expected one of `skav-ext`, `mdast`, `mdast-ext`"},
      {"ast = 5", "wanted string or table"},
      {"ast = ['mdast']", "wanted string or table"},
      {"bound = 'x'", "invalid type: string \"x\", expected f32"},
  };
  for (const auto& c : cases) {
    auto r = from_toml<Numbers>(c.text);
    // Stops the test here if the text was accepted, since the next lines call error(), which needs
    // a failed result.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
    // The message leaves out the position, so its presence is checked separately. It holds for
    // these inputs because the fault lies in text that was written out.
    EXPECT_TRUE(r.error().span()) << c.text;
  }
}

TEST(TomlRecord, AcceptedForms) {
  // The array fills VaultConfig by position, so its first element is visibility. The bare
  // [access.split_key] header is enough to make split_key present, with its fields at their
  // defaults.
  auto lens = from_toml<Lens>("vault = [\"public\"]\n[access.split_key]\n");
  ASSERT_TRUE(lens) << lens.error().display();
  EXPECT_EQ(lens->vault->visibility, Visibility::Public);
  ASSERT_TRUE(lens->access->split_key);
  EXPECT_FALSE(lens->access->split_key->enabled);
  EXPECT_FALSE(lens->access->split_key->second_factor);

  // An empty array still counts as a record that was given: vault is set, and the optional field
  // it did not reach stays empty.
  auto empty_vault = from_toml<Lens>("vault = []\n");
  ASSERT_TRUE(empty_vault);
  ASSERT_TRUE(empty_vault->vault);
  EXPECT_FALSE(empty_vault->vault->visibility);

  // Three ways to write a variant as a table with one key. Inline table, dotted key and header all
  // lead to Visibility::Private, whether the value under the key is {} or [].
  for (const char* text : {"[vault]\nvisibility = { private = {} }\n", "vault.visibility = { private = [] }\n",
                           "[vault.visibility]\nprivate = {}\n"}) {
    auto r = from_toml<Lens>(text);
    ASSERT_TRUE(r) << text << r.error().display();
    EXPECT_EQ(r->vault->visibility, Visibility::Private) << text;
  }

  // Unknown keys of any shape pass a skipping record; keys match exactly.
  auto skipped = from_toml<Lens>(
      "[access]\nother = { deep = [[1], {x = 1979-05-27}] }\nGrants_File_External = 'x'\n"
      "[access.more.even.deeper]\n");
  ASSERT_TRUE(skipped) << skipped.error().display();
  // Grants_File_External differs from the field's key in case alone, so it is skipped as unknown
  // and the field stays empty.
  EXPECT_FALSE(skipped->access->grants_file_external);

  auto quoted = from_toml<Lens>("[access]\n\"grants_file_external\" = ''\n");
  ASSERT_TRUE(quoted);
  // An empty string is a value, not an absence. The comparison fails if the optional is unset, so
  // this also proves that the quoted key matched the field.
  EXPECT_EQ(quoted->access->grants_file_external, std::string());

  // Array and table forms may be mixed in one list. The third element of the first rule is dropped
  // here, whereas the free-form rules below reject surplus elements.
  auto rules = from_toml<ParseConfigFile>(
      "[parse]\ndefault = 'pandoc'\nrule = [['a', 'b', 'ignored'], { pattern = 'c', parser = 'd' }]\n");
  ASSERT_TRUE(rules) << rules.error().display();
  ASSERT_EQ(rules->parse->rule.size(), 2u);
  EXPECT_EQ(rules->parse->rule[0].parser, "b");
  EXPECT_EQ(rules->parse->rule[1].pattern, "c");

  // Upper limits: 4294967295 is the largest u32, and 9223372036854775807 is the largest signed
  // 64-bit integer, although big is unsigned. bound = 2 shows that an integer may fill a float,
  // while the reverse is refused.
  auto numbers = from_toml<Numbers>("small = 4294967295\nbig = 9223372036854775807\nast = 'mdast-ext'\nbound = 2\n");
  ASSERT_TRUE(numbers);
  EXPECT_EQ(*numbers->small, 4294967295u);
  EXPECT_EQ(*numbers->big, 9223372036854775807u);
  EXPECT_EQ(numbers->ast, AstType::Mdast);
  EXPECT_EQ(numbers->bound, 2.0f);

  // A date is offered to a record as a map with one special key. VaultConfig skips that key and is
  // read as empty; a strict record such as Grant reports it as an unknown field.
  auto dt_record = from_toml<Lens>("vault = 1979-05-27\n");
  ASSERT_TRUE(dt_record);
  EXPECT_FALSE(dt_record->vault->visibility);
}

// Reading free-form values: byte order, datetimes as text, no positions.
struct Select {
  std::optional<std::vector<std::string>> include;
  std::vector<std::string> exclude;
};
inline auto toml_shape(Of<Select>) {
  // include is optional, so an absent list can be told from an empty one. For exclude both cases
  // give an empty vector.
  return record<Select>("SelectWire", field("include", &Select::include),
                        field("exclude", &Select::exclude).defaulted())
      .deny_unknown_fields();
}
struct Ordering {
  std::vector<std::string> before;
  std::vector<std::string> after;
};
inline auto toml_shape(Of<Ordering>) {
  // before comes first, so [['a'], ['b']] puts a into before and b into after.
  return record<Ordering>("OrderingWire", field("before", &Ordering::before).defaulted(),
                          field("after", &Ordering::after).defaulted())
      .deny_unknown_fields();
}
struct Wire {
  std::optional<AstType> ast_type;
  std::optional<std::string> extension_id;
  std::vector<std::string> after;
  std::optional<Ordering> ordering;
  std::optional<Select> select;
};
inline auto toml_shape(Of<Wire>) {
  return record<Wire>("ManifestWire", field("ast_type", &Wire::ast_type), field("extension_id", &Wire::extension_id),
                      field("after", &Wire::after).defaulted(), field("ordering", &Wire::ordering),
                      field("select", &Wire::select))
      .deny_unknown_fields();
}

// Marks parse failures with "syntax: ", so a mistake in a test's text cannot pass for a reading
// error. The second step works on the parsed root under the free-form rules.
std::string free_form_error(std::string_view text) {
  auto table = parse(text);
  if (!table) return "syntax: " + table.error().display();
  auto r = from_value<Wire>(table->root, MapRules::free_form());
  return r ? "read" : r.error().display();
}

TEST(TomlRecord, FreeFormRules) {
  EXPECT_EQ(free_form_error("[select]\ninclude = '*.md'\n"),
            "invalid type: string \"*.md\", expected a sequence\nin `select.include`\n");
  // Keys are visited in byte order and the first fault ends the read. Here after precedes zz, so
  // its wrong type is reported before the unknown key is reached. In the next check aa precedes
  // after, so the unknown key wins although it is written second.
  EXPECT_EQ(free_form_error("zz = 1\nafter = 5\n"), "invalid type: integer `5`, expected a sequence\nin `after`\n");
  EXPECT_EQ(free_form_error("after = 5\naa = 1\n"),
            "unknown field `aa`, expected one of `ast_type`, `extension_id`, `after`, `ordering`, `select`\n");
  // Under these rules an enum must be a string, and the message differs from the "wanted string or
  // table" that from_toml gives for a number.
  EXPECT_EQ(free_form_error("ast_type = 1\n"), "invalid type: unit variant, expected string only\nin `ast_type`\n");
  EXPECT_EQ(free_form_error("ordering = [[], [], []]\n"),
            "invalid length 3, expected fewer elements in array\nin `ordering`\n");
  // A date acts as a plain string here, not as a map, so the record refuses it for its type
  // instead of naming an unknown key.
  EXPECT_EQ(free_form_error("ordering = 1979-05-27\n"),
            "invalid type: string \"1979-05-27\", expected struct OrderingWire\nin `ordering`\n");

  auto table = parse("extension_id = 1979-05-27\nordering = [['a'], ['b']]\n");
  ASSERT_TRUE(table);
  auto wire = from_value<Wire>(table->root, MapRules::free_form());
  ASSERT_TRUE(wire) << wire.error().display();
  // The same treatment lets a string field take a date and keep its text. Under from_toml a text
  // field given a datetime fails with "invalid type: map".
  EXPECT_EQ(wire->extension_id, "1979-05-27");
  EXPECT_EQ(wire->ordering->before, std::vector<std::string>{"a"});
  EXPECT_EQ(wire->ordering->after, std::vector<std::string>{"b"});
}

TEST(TomlRecord, FreeFormValueKeepsEverything) {
  auto doc = parse("options = { b = 1, a = [1979-05-27, 'x'] }\n");
  ASSERT_TRUE(doc);
  // No MapRules are passed, and the target holds Value, so nested content is kept as parsed: the
  // date inside the array is still a datetime, not a string.
  auto r = from_value<std::map<std::string, Value>>(doc->root);
  ASSERT_TRUE(r);
  const Value& options = r->at("options");
  ASSERT_TRUE(options.is_table());
  // b is written first in the text, so finding a at the front shows that sorted_entries orders by
  // key.
  EXPECT_EQ(options.as_table().sorted_entries()[0]->key, "a");
  EXPECT_TRUE(skav::testing::member(options.as_table(), "a").as_array().items()[0].is_datetime());
  // A hand-built Value has no source text, so the wrong type is checked by message alone.
  auto not_map = from_value<Table>(Value(1));
  ASSERT_FALSE(not_map);
  EXPECT_EQ(not_map.error().message(), "invalid type: integer `1`, expected a map");
}

}  // namespace skav::toml::testing
