// Differential test against toml++: both readers must agree on accepting or
// refusing each document, and on the values of the accepted ones.
#include <toml++/toml.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/toml/toml.hpp"

namespace skav::toml {
namespace {

// Pads to two digits and expects no sign: convert writes the sign of an offset itself and passes
// magnitudes, as a width of two would turn -7 into "-7".
std::string two(int v) { return fmt::format("{:02}", v); }

// Writes the fraction as our reader keeps it in its text, without trailing zeros: 999999000
// nanoseconds give ".999999" and 500000000 give ".5".
std::string time_text(const ::toml::time& t) {
  std::string s = fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
  // Zero nanoseconds add no fraction at all. The guard also bounds the trimming loop below, since
  // a nonzero count leaves at least one digit that is not '0'.
  if (t.nanosecond) {
    // All nine digits are needed before trimming so that leading zeros keep their place: 5000000
    // becomes "005000000" and then ".005", not ".5".
    std::string frac = fmt::format("{:09}", t.nanosecond);
    while (frac.back() == '0') frac.pop_back();
    s += "." + frac;
  }
  return s;
}

// The zero padding matters because datetimes are compared as text: year 1979, month 5, day 27 must
// read "1979-05-27".
std::string date_text(const ::toml::date& d) { return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day); }

// Offsets of zero compare equal however they were written.
std::string normal_datetime(std::string s) {
  // convert spells a zero offset "Z", so both signed spellings are brought to that form. After one
  // replacement the text ends in "Z", and the second pass finds nothing.
  for (std::string_view zero : {"+00:00", "-00:00"}) {
    // Both spellings are six characters long. The size check comes first because size() - 6 would
    // wrap around on a shorter text and make compare throw.
    if (s.size() > 6 && s.compare(s.size() - 6, 6, zero) == 0) s = s.substr(0, s.size() - 6) + "Z";
  }
  return s;
}

// Rebuilds a toml++ node as one of our own values, recursing through tables and arrays, so that
// one comparison can cover the whole document. Each as_ call gives null for a node of another
// type, so the first one that matches decides the result.
Value convert(const ::toml::node& n) {
  if (auto* t = n.as_table()) {
    // The table gets the same origin whether the document wrote it as a header, a dotted key or an
    // inline table; the comparison is about content, not about how a table was made.
    Table out(Origin::Header);
    // toml++ keeps its tables sorted by key, so the entries arrive here in key order and not in
    // document order. The later comparison can hold only if it disregards the order of entries.
    for (auto&& [k, v] : *t) out.insert(std::string(k.str()), convert(v));
    return Value(std::move(out));
  }
  if (auto* a = n.as_array()) {
    Array out;
    for (auto&& v : *a) out.items().push_back(convert(v));
    return Value(std::move(out));
  }
  if (auto* s = n.as_string()) return Value(s->get());
  if (auto* i = n.as_integer()) return Value(static_cast<std::int64_t>(i->get()));
  if (auto* f = n.as_floating_point()) return Value(f->get());
  if (auto* b = n.as_boolean()) return Value(b->get());
  if (auto* d = n.as_date()) return Value(Datetime{DatetimeKind::LocalDate, date_text(d->get())});
  if (auto* t = n.as_time()) return Value(Datetime{DatetimeKind::LocalTime, time_text(t->get())});
  if (auto* dt = n.as_date_time()) {
    const auto& v = dt->get();
    // The separator is a "T" even where the document has a space or "t", which is also the
    // canonical text our reader gives.
    std::string s = date_text(v.date) + "T" + time_text(v.time);
    // Without an offset this is a local date-time, a kind of its own; it must not be given the "Z"
    // that a zero offset gets below.
    if (!v.offset) return Value(Datetime{DatetimeKind::LocalDateTime, s});
    // The offset is one signed count of minutes: -07:00 arrives as -420 and +05:30 as 330.
    int m = v.offset->minutes;
    if (m == 0) {
      s += "Z";
    } else {
      s += m < 0 ? "-" : "+";
      // The sign is already written, so it is dropped before the split into hours and minutes.
      // -420 becomes 420, then "07" and "00"; left negative, an offset of -330 would give both
      // parts a minus sign.
      m = m < 0 ? -m : m;
      s += two(m / 60) + ":" + two(m % 60);
    }
    return Value(Datetime{DatetimeKind::OffsetDateTime, s});
  }
  // Reached only by a node that none of the nine casts above matched.
  return Value();
}

// Copies our value with zero offsets in their "Z" form. Arrays and tables are rebuilt because a
// datetime may sit at any depth. Only our side needs this, since convert already writes "Z".
Value normalised(const Value& v) {
  switch (v.kind()) {
    case Kind::Datetime: {
      Datetime d = v.as_datetime();
      // Applied to each kind of datetime, but only offset ones can change: a local text such as
      // "1979-05-27T00:00:00" ends in ":00:00", which has no sign and so matches neither spelling.
      d.text = normal_datetime(d.text);
      return Value(std::move(d));
    }
    case Kind::Array: {
      Array out;
      for (const Value& item : v.as_array().items()) out.items().push_back(normalised(item));
      return Value(std::move(out));
    }
    case Kind::Table: {
      Table out;
      for (const Entry& e : v.as_table().entries()) out.insert(e.key, normalised(e.value));
      return Value(std::move(out));
    }
    // The remaining kinds hold no nested values and no datetime text, so a plain copy is enough.
    default: return v;
  }
}

// Documents both readers accept, covering the grammar.
const std::vector<std::string> kValid = {
    "",
    "\xEF\xBB\xBF"
    "a = 1\n",
    "# only a comment",
    "a = 1\r\nb = 2\r\n",
    "key = \"value\"\nbare_key-1 = 1\n\"quoted key\" = 2\n'literal key' = 3\n\"\" = 4\n",
    "1234 = 'numeric key'\n",
    "name.first = 'a'\nname.last = 'b'\nname . middle = 'c'\n",
    "site.\"google.com\" = true\n",
    "a.b.c = 1\na.d = 2\n",
    "str = \"I'm a string. \\\"You can quote me\\\". Name\\tJos\\u00E9\\nLocation\\tSF.\"\n",
    "e = \"\\b\\t\\n\\f\\r\\\"\\\\\\u0041\\U0001F600\"\n",
    "s = \"\"\"\nRoses are red\nViolets are blue\"\"\"\n",
    "s = \"\"\"\nThe quick brown \\\n\n\n  fox jumps over \\\n    the lazy dog.\"\"\"\n",
    "s = \"\"\"Here are two quotation marks: \"\". Simple enough.\"\"\"\n",
    "s = \"\"\"Here are fifteen quotation marks: \"\"\\\"\"\"\\\"\"\"\\\"\"\"\\\"\"\"\\\".\"\"\"\n",
    "s = \"\"\"\"This,\" she said, \"is just a pointless statement.\"\"\"\"\n",
    "s = '''\nThe first newline is\ntrimmed in raw strings.\n   All other whitespace\n   is preserved.\n'''\n",
    "s = '''Here are fifteen quotation marks: \"\"\"\"\"\"\"\"\"\"\"\"\"\"\"'''\n",
    "s = ''''That,' she said, 'is still pointless.''''\n",
    "s = 'C:\\Users\\nodejs\\templates'\nt = '<\\i\\c*\\s*>'\n",
    "s = \"\"\"a\r\nb\"\"\"\n",
    "s = \"tab\tinside\"\n",
    "i = [+99, 42, 0, -17, 1_000, 5_349_221, 53_49_221, 1_2_3_4_5]\n",
    "h = [0xDEADBEEF, 0xdeadbeef, 0xdead_beef, 0o01234567, 0o755, 0b11010110, 0x0, 0b0]\n",
    "m = [9223372036854775807, -9223372036854775808, 0x7FFFFFFFFFFFFFFF]\n",
    "f = [+1.0, 3.1415, -0.01, 5e+22, 1e06, -2E-2, 6.626e-34, 224_617.445_991_228, 0.0, -0.0, +0.0]\n",
    "f = [inf, +inf, -inf]\nn = [nan, +nan, -nan]\n",
    "f = [1e308, 2.2250738585072014e-308, 0.1, 123456789.123456789, 1e-400, -5e-999]\n",
    "b = [true, false]\n",
    "odt = [1979-05-27T07:32:00Z, 1979-05-27T00:32:00-07:00, 1979-05-27T00:32:00.999999-07:00, 1979-05-27 07:32:00Z]\n",
    "ldt = [1979-05-27T07:32:00, 1979-05-27T00:32:00.999999, 1979-05-27t07:32:00]\n",
    "ld = 1979-05-27\nlt = [07:32:00, 00:32:00.999999, 23:59:59.5]\n",
    "leap = 2000-02-29\n",
    "frac = 1979-05-27T07:32:00.123456789Z\n",
    "a = [ 1, 2, 3 ]\nb = [ \"red\", \"yellow\", \"green\" ]\nc = [ [ 1, 2 ], [3, 4, 5] ]\n",
    "d = [ \"all\", 'strings', \"\"\"are the same\"\"\", '''type''' ]\ne = [ [ 1, 2 ], [\"a\", \"b\", \"c\"] ]\n",
    "m = [ 0.1, 0.2, 0.5, 1, 2, 5 ]\nc = [ \"Foo Bar <foo@example.com>\", { name = \"Baz Qux\", email = "
    "\"bazqux@example.com\", url = \"https://example.com/bazqux\" } ]\n",
    "a = [\n  1,\n  2, # comment\n]\n",
    "a = [\n# c\n]\nb = [ ]\n",
    "[table]\n",
    "[table-1]\nkey1 = \"some string\"\nkey2 = 123\n\n[table-2]\nkey1 = \"another string\"\nkey2 = 456\n",
    "[dog.\"tater.man\"]\ntype.name = \"pug\"\n",
    "[a.b.c]\n[ d.e.f ]\n[ g .  h  . i ]\n[ j . \"ʞ\" . 'l' ]\n",
    "[x.y.z.w]\n[x]\n",
    "[fruit]\napple.color = \"red\"\napple.taste.sweet = true\n[fruit.apple.texture]\nsmooth = true\n",
    "[a]\n[a.b]\n[a.c]\nx = 1\n",
    "name = { first = \"Tom\", last = \"Preston-Werner\" }\npoint = { x = 1, y = 2 }\nanimal = { type.name = \"pug\" "
    "}\n",
    "e = {}\nn = { a = { b = { c = [] } } }\n",
    "[[products]]\nname = \"Hammer\"\nsku = 738594937\n\n[[products]]\n\n[[products]]\nname = \"Nail\"\nsku = "
    "284758393\ncolor = \"gray\"\n",
    "[[fruits]]\nname = \"apple\"\n[fruits.physical]\ncolor = \"red\"\n[[fruits.varieties]]\nname = \"red "
    "delicious\"\n[[fruits.varieties]]\nname = \"granny smith\"\n[[fruits]]\nname = "
    "\"banana\"\n[[fruits.varieties]]\nname = \"plantain\"\n",
    "points = [ { x = 1, y = 2, z = 3 },\n           { x = 7, y = 8, z = 9 } ]\n",
    "a = 1 # trailing comment\n[t] # header comment\n",
    "  indented = 1\n\t[ t ]\n  k = 2\n",
    "k = \"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"\n\"\xC3\xA9\" = 1\n",
    "a = \"# not a comment\"\n",
    "x = 1\n\n\n\ny = 2",
    "t = true\nf = false\ntrue = 1\nfalse = 2\ninf = 3\nnan = 4\n",
    "a.\"b.c\".d = 1\n",
    "[a]\nb.c = 1\nb.d = 2\n[a.b.e]\nf = 3\n",
    "a = [[1], [[2]], {x = [3]}]\n",
    "[[a]]\n[[a.b]]\n[a.b.c]\nd = 1\n",
    "s = '''\r\nline'''\n",
    "s = \"\"\"\\\n   \"\"\"\n",
    "s = \"\"\"a\\    \n  b\"\"\"\n",
    "ws = \" \t\"\n",
    "d = 1979-05-27T07:32:00+05:30\n",
    "i = 0\nj = +0\nk = -0\n",
    "a = \"\"\"\"\"\"\"\nb = ''''''''\n",
    "f = 0e0\ng = 0.0e-0\nh = 1_0.0_1e1_0\n",
};

// Documents both readers refuse.
const std::vector<std::string> kInvalid = {
    "a",
    "a =",
    "a = \n",
    "= 1\n",
    "a = 1 b = 2\n",
    "a = 1\na = 2\n",
    "a.b = 1\na.b = 2\n",
    "a = 1\na.b = 2\n",
    "[a]\n[a]\n",
    "[a]\nb = 1\n[a.b]\n",
    "a.b = 1\n[a]\n",
    "[fruit]\napple.color = 'red'\n[fruit.apple]\n",
    "a = {}\n[a]\n",
    "a = {}\na.b = 1\n",
    "a = { b = 1 }\n[a.c]\n",
    "a = []\n[[a]]\n",
    "[[a]]\n[a]\n",
    "[a]\n[[a]]\n",
    "a = { b = 1, b = 2 }\n",
    "a = { b = 1, }\n",
    "a = { b = 1\n}\n",
    "a = {\n}\n",
    "a = [1 2]\n",
    "a = [1,,2]\n",
    "a = [,]\n",
    "[]\n",
    "[a.]\n",
    "[.a]\n",
    "[a\n",
    "[[a]\n",
    "[ [a]]\n",
    "a = \"unterminated\n",
    "a = 'unterminated\n",
    "a = \"\"\"unterminated\n",
    "a = '''unterminated",
    "a = \"bad \\q escape\"\n",
    "a = \"\\uD800\"\n",
    "a = \"\\U00110000\"\n",
    "a = \"\\u12\"\n",
    "a = \"ctrl \x01 char\"\n",
    "a = 'ctrl \x7f char'\n",
    "# comment \x01\n",
    "a = 1\rb = 2\n",
    "a = \"\"\"\\ x\"\"\"\n",
    "a = 01\n",
    "a = 1__0\n",
    "a = _1\n",
    "a = 1_\n",
    "a = +0x1\n",
    "a = 0xG\n",
    "a = 0b2\n",
    "a = 0o8\n",
    "a = 9223372036854775808\n",
    "a = -9223372036854775809\n",
    "a = 0x8000000000000000\n",
    "a = 1.\n",
    "a = .1\n",
    "a = 1.e5\n",
    "a = 1e\n",
    "a = 1e_5\n",
    "a = 01.5\n",
    "a = 1._5\n",
    "a = infinity\n",
    "a = NaN\n",
    "a = Inf\n",
    "a = tru\n",
    "a = TRUE\n",
    "a = 1979-13-01\n",
    "a = 1979-02-30\n",
    "a = 1900-02-29\n",
    "a = 1979-05-27T25:00:00\n",
    "a = 1979-05-27T07:60:00\n",
    "a = 1979-05-27T07:32\n",
    "a = 07:32\n",
    "a = 1979-05-27T07:32:00.\n",
    "a = 1979-05-27T07:32:00+25:00\n",
    "a = 1979-5-27\n",
    "a = 07:32:00Z\n",
    "key with space = 1\n",
    "a = \"x\" \"y\"\n",
    "\"a\nb\" = 1\n",
    "[a] b = 1\n",
    "a.b.c = 1\na.b = 2\n",
    "[[a]]\nb = 1\n[a.b]\n",
    "a = [1]\n[a.b]\n",
    "x = 'a' # c\n'x' = 2\n",
    "a = \"\xC3\x28\"\n",
    "a = 1e400\n",
    "a = -1_000e1_000\n",
};

// Makes a document readable on one line of a failure message. Quotes and backslashes stay as they
// are, so the result is for the eye and is not meant to be pasted back as a C++ literal.
std::string show(const std::string& doc) {
  std::string out;
  // The bytes are read as unsigned: where char is signed, 0xC3 would be negative, pass the c <
  // 0x20 test and be formatted as a negative number. As it is, an "é" shows as \xc3\xa9.
  for (unsigned char c : doc) {
    if (c == '\n') out += "\\n";
    else if (c < 0x20 || c >= 0x7f) out += fmt::format("\\x{:02x}", c);
    else out += static_cast<char>(c);
  }
  return out;
}

// toml++ is built with exceptions; a refusal is its parse_error.
std::optional<::toml::table> oracle(const std::string& doc, std::string& why) {
  // The caller's text in why is written only on a refusal; after a success it keeps whatever it
  // held before.
  try {
    return ::toml::parse(doc);
  } catch (const ::toml::parse_error& e) {
    // The description is a view into the exception, which ends with this handler, so the text has
    // to be copied out.
    why = std::string(e.description());
    return std::nullopt;
  }
}

TEST(TomlOracle, AgreesOnValidDocuments) {
  for (const std::string& doc : kValid) {
    std::string why;
    auto theirs = oracle(doc, why);
    // An assertion, not an expectation, because theirs and ours are dereferenced below. The first
    // document that either reader refuses therefore ends the test, and the ones after it are not
    // tried.
    ASSERT_TRUE(theirs) << "oracle refuses " << show(doc) << ": " << why;
    auto ours = parse(doc);
    ASSERT_TRUE(ours) << "refused " << show(doc) << "\n" << ours.error().display();
    Value expected = convert(*theirs);
    // For the documents with nan this passes only if same_content counts two NaNs as equal, which
    // the == of floating point does not.
    EXPECT_TRUE(same_content(normalised(ours->root), expected))
        << show(doc) << "\nours:   " << inline_text(ours->root) << "\ntheirs: " << inline_text(expected);
  }
}

TEST(TomlOracle, AgreesOnInvalidDocuments) {
  // Only expectations here, as neither result is needed further on: one run reports every document
  // on which a reader strays.
  for (const std::string& doc : kInvalid) {
    std::string why;
    EXPECT_FALSE(oracle(doc, why)) << "oracle accepts " << show(doc);
    auto ours = parse(doc);
    EXPECT_FALSE(ours) << "accepted " << show(doc) << ": " << (ours ? inline_text(ours->root) : "");
  }
}

// Where this reader parts from toml++ on purpose.
TEST(TomlOracle, DeliberateDifferences) {
  std::string why;
  // A leap second is a valid RFC 3339 time; toml++ refuses it.
  const std::string leap = "t = 2016-12-31T23:59:60Z\n";
  // Such documents must stay out of the two lists above, which demand agreement. Both verdicts are
  // pinned, so a change in either reader shows up here.
  EXPECT_FALSE(oracle(leap, why));
  EXPECT_TRUE(parse(leap));
  // Dotted keys only extend tables that dotted keys made; toml++ also lets
  // them into a table a header named implicitly.
  const std::string implicit = "[a.b.c]\n[a]\nb.d = 1\n";
  // The first header creates a and b on the way to c; [a] then opens the parent, and b.d reaches
  // back into the b made by that first header.
  EXPECT_TRUE(oracle(implicit, why));
  EXPECT_FALSE(parse(implicit));
}

}  // namespace
}  // namespace skav::toml
