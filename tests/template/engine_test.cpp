// The engine's behaviour, one table per area. The oracle test compares the
// same ground with python3-jinja2 where it is installed; these hold without.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/json/json.hpp"
#include "template/environment.hpp"
#include "template/render_source.hpp"

namespace skav::templating {
namespace {

namespace fs = std::filesystem;
using Kind = TemplateError::Kind;

using testing::render_source;

// Pins down the template engine's behaviour with tables of sources and their exact output or
// error, so that it is tested even without Python. Most tables render against the small JSON
// context built here, through a helper that takes a source directly. Error tables check the kind,
// and often the template name and line as well. Later tests supply several templates through a
// loader, which is how inheritance, includes, recursion limits, name checks, directory access and
// caching across threads are reached.
json::Value context() {
  // The string s holds the five characters that get escaped besides plain letters, so it appears
  // in many rows as a&lt;b&gt;&amp;&#x27;c&#x27;&#x2f;. The list l is unsorted, which tells loop
  // order apart from sorted order.
  return *json::from_text<json::Value>(R"({
    "s": "a<b>&'c'/", "n": 7, "f": 2.5, "z": 0, "t": true, "nil": null, "e": "",
    "l": [3, 1, 2], "ls": ["b", "a", "C"], "d": {"a": 1, "b": "two"},
    "pages": [{"title": "One", "n": 1}, {"title": "Two", "n": 2}], "html": "<b>x</b>"
  })");
}

// A source that must render, with its exact output; sources that must fail belong in the error
// tables.
struct Row {
  const char* source;
  const char* want;
};

// Renders each row as a .html template (escaping on) against context().
void check_rows(const std::vector<Row>& rows, const char* name = "t.html") {
  Environment env;
  json::Value ctx = context();
  for (const auto& row : rows) {
    auto r = render_source(env, name, row.source, ctx);
    // ASSERT_TRUE leaves just this helper, so the rows after a failed render are skipped while the
    // calling test goes on. A wrong output is reported and the next row still runs.
    ASSERT_TRUE(r) << row.source << "\n" << r.error().message();
    EXPECT_EQ(*r, row.want) << row.source;
  }
}

TEST(TemplateEngine, Filters) {
  // Some results need a second look. The lengths "93320" are 9, 3, 3, 2 and 0, counted in
  // characters, not bytes. Halves round to the even neighbour, so 2.5 gives 2.0 and 3.5 gives 4.0,
  // while 2.675 gives 2.67 because its binary value lies just below the half. An integer stays
  // one: 5 gives 5. Replacing the empty string puts the dash around each character. Letter case is
  // ignored by max, which picks C, unless case_sensitive makes it b. The tojson output sorts its
  // keys and isn't escaped again.
  check_rows({
      {"{{ s|safe }}", "a<b>&'c'/"},
      {"{{ 5|safe }}{{ missing|safe }}", "5"},
      {"{{ s|length }}{{ 'ünï'|length }}{{ l|length }}{{ d|count }}{{ missing|length }}", "93320"},
      {"{{ missing|default('x') }}|{{ nil|default('x') }}|{{ e|default('x') }}|{{ e|default('x', true) }}|{{ missing|d "
       "}}",
       "x|None||x|"},
      {"{{ 2.5|round }} {{ 3.5|round }} {{ 2.675|round(2) }} {{ 5|round }} {{ 2.51|round(1, 'floor') }} {{ "
       "2.51|round(1, 'ceil') }}",
       "2.0 4.0 2.67 5 2.5 2.6"},
      {"{{ 'AbC'|lower }}{{ 'straße'|upper }}{{ 'hELLO wORLD'|capitalize }}{{ n|upper }}", "abcSTRASSEHello world7"},
      {"{{ 'aXa'|replace('a', 'b') }}|{{ 'aaa'|replace('a', 'b', 2) }}|{{ 'ab'|replace('', '-') }}", "bXb|bba|-a-b-"},
      {"{{ html|safe|replace('x', '<i>') }}|{{ s|replace('<', html|safe) }}",
       "<b>&lt;i&gt;</b>|a<b>x</b>b&gt;&amp;&#x27;c&#x27;&#x2f;"},
      {"{{ '12'|int }} {{ '1.9'|int }} {{ 2.9|int }} {{ 'x'|int }} {{ 'x'|int(5) }} {{ nil|int }} {{ "
       "'0x1A'|int(base=16) }} {{ ' -3 '|int }} {{ t|int }}",
       "12 1 2 0 5 0 26 -3 1"},
      {"{{ l|join }}|{{ ls|join(', ') }}|{{ pages|join('/', attribute='title') }}|{{ [html|safe, '<']|join }}|{{ "
       "missing|join }}",
       "312|b, a, C|One&#x2f;Two|<b>x</b>&lt;|"},
      {"{{ l|min }}{{ l|max }}{{ ls|min }}{{ ls|max }}{{ ls|max(case_sensitive=true) }}{{ []|max }}|{{ "
       "pages|max(attribute='n') }}",
       "13aCb|{&#x27;n&#x27;: 2, &#x27;title&#x27;: &#x27;Two&#x27;}"},
      {"{{ d|tojson }}|{{ 'a</script>'|tojson }}|{{ \"it's & me\"|tojson }}|{{ {'b': [1, 2.5, none, true], 'a': "
       "'é'}|tojson }}",
       "{\"a\":1,\"b\":\"two\"}|\"a\\u003c/script\\u003e\"|\"it\\u0027s \\u0026 "
       "me\"|{\"a\":\"é\",\"b\":[1,2.5,null,true]}"},
  });
}

// Wrong operand types, a bad rounding mode, surplus arguments and unknown keywords all count as
// InvalidOperation. So does an undefined value given to tojson, whereas the same value given to
// int is reported as Undefined further down.
TEST(TemplateEngine, FilterErrors) {
  Environment env;
  json::Value ctx = context();
  for (const char* source :
       {"{{ n|length }}", "{{ s|round }}", "{{ n|round(1, 'odd') }}", "{{ n|join }}", "{{ [1, 'a']|min }}",
        "{{ missing|tojson }}", "{{ s|upper(1) }}", "{{ s|replace('a', 'b', bad=1) }}"}) {
    auto r = render_source(env, "t.html", source, ctx);
    ASSERT_FALSE(r) << source;
    EXPECT_EQ(r.error().kind(), Kind::InvalidOperation) << source << ": " << r.error().message();
    EXPECT_EQ(r.error().name(), "t.html");
    EXPECT_EQ(r.error().line(), 1u);
  }
}

TEST(TemplateEngine, Tests) {
  // Two pairs are easily confused. A boolean passes as a number and true == 1 holds, yet "1 is
  // true" is False, because that test asks for the boolean itself. And startingwith doesn't
  // convert its operand, so the number 7 doesn't start with '7'. In the last row "not" applies to
  // the whole test: not (missing is defined) is True.
  check_rows({
      {"{{ n is defined }}{{ missing is defined }}{{ missing is undefined }}{{ nil is none }}", "TrueFalseTrueTrue"},
      {"{{ n is number }}{{ f is number }}{{ t is number }}{{ s is number }}{{ missing is number }}",
       "TrueTrueTrueFalseFalse"},
      {"{{ s is startingwith 'a<' }}{{ s is startingwith('x') }}{{ n is startingwith '7' }}{{ s is endingwith '/' }}",
       "TrueFalseFalseTrue"},
      {"{{ s is string }}{{ d is mapping }}{{ l is sequence }}{{ n is iterable }}{{ n is integer }}{{ f is float }}{{ "
       "t is boolean }}",
       "TrueTrueTrueFalseTrueTrueTrue"},
      {"{{ n is odd }}{{ z is even }}{{ 2.5 is odd }}{{ 9 is divisibleby 3 }}{{ 9 is divisibleby(4) }}",
       "TrueTrueFalseTrueFalse"},
      {"{{ n is eq 7 }}{{ n is ne 7 }}{{ n is lt 8 }}{{ n is ge 8 }}{{ 2 is in l }}{{ t is true }}{{ 1 is true }}",
       "TrueFalseTrueFalseTrueTrueFalse"},
      {"{{ n is not defined }}{{ not missing is defined }}", "FalseTrue"},
  });
}

TEST(TemplateEngine, Expressions) {
  // Arithmetic follows Python: -7 // 2 rounds down to -4, -7 % 3 takes the divisor's sign and
  // gives 2, and 3 / 1 is the float 3.0. A chain such as 3 > 2 > 4 means 3 > 2 and 2 > 4, hence
  // False. The operators "and" and "or" return an operand rather than a boolean, so "n and s"
  // prints s. Adjacent strings join, which turns 'it''s' into its. A tuple doesn't equal a list
  // with the same items.
  check_rows({
      {"{{ n + f }} {{ n - 10 }} {{ n * 2 }} {{ n / 2 }} {{ n // 2 }} {{ -7 // 2 }} {{ -7 % 3 }} {{ 2 ** 10 }} {{ 2 ** "
       "-1 }}",
       "9.5 -3 14 3.5 3 -4 2 1024 0.5"},
      {"{{ 1e16 }} {{ 1e-5 }} {{ 0.1 + 0.2 }} {{ 3 / 1 }} {{ 1_000 }}", "1e+16 1e-05 0.30000000000000004 3.0 1000"},
      {"{{ 'a' ~ 1 ~ none ~ true }}|{{ 'x' * 3 }}|{{ [1] + [2] }}|{{ 'a' + 'b' }}", "a1NoneTrue|xxx|[1, 2]|ab"},
      {"{{ 1 < 2 < 3 }}{{ 3 > 2 > 4 }}{{ 1 == 1.0 }}{{ true == 1 }}{{ 'a' < 'b' }}{{ (1, 2) == [1, 2] }}",
       "TrueFalseTrueTrueTrueFalse"},
      {"{{ 'b' in s }}{{ 2 in l }}{{ 'a' in d }}{{ 'z' not in d }}{{ n and s }}{{ z or 'alt' }}{{ not t }}",
       "TrueTrueTrueTruea&lt;b&gt;&amp;&#x27;c&#x27;&#x2f;altFalse"},
      {"{{ n if t }}|{{ n if z }}|{{ n if z else 'no' }}", "7||no"},
      {"{{ s[1:4] }}|{{ l[::-1] }}|{{ l[-1] }}|{{ ls.1 }}|{{ pages[1].title }}|{{ d['b'] }}",
       "&lt;b&gt;|[2, 1, 3]|2|a|Two|two"},
      {"{{ [1, 'a', none, true] }}{{ (1,) }}{{ {'k': 'v'} }}{{ range(2) }}",
       "[1, &#x27;a&#x27;, None, True](1,){&#x27;k&#x27;: &#x27;v&#x27;}range(0, 2)"},
      {"{{ 'it''s' }}{{ \"q\\\"\" }}{{ '\\u00e9\\n' }}", "itsq&quot;é\n"},
      {"{{ s.upper() }}{{ ' x '.strip() }}{{ 'a,b'.split(',') }}{{ d.get('q', 'none') }}{{ d.keys()|join }}",
       "A&lt;B&gt;&amp;&#x27;C&#x27;&#x2f;x[&#x27;a&#x27;, &#x27;b&#x27;]noneab"},
      {"{{ dict(a=1) }}{{ range(1, 10, 4)|join(',') }}", "{&#x27;a&#x27;: 1}1,5,9"},
      // A zero float remainder takes the divisor's sign.
      {"{{ -1 % 1.0 }} {{ 3.0 % -1 }} {{ -0.0 % 1 }} {{ -7.5 % 2 }} {{ 7.5 % -2 }}", "0.0 -0.0 0.0 0.5 -0.5"},
      {"{% macro m() %}{{ caller }}{% endmacro %}{{ m }}|{% call m() %}{% endcall %}",
       "&lt;Macro &#x27;m&#x27;&gt;|&lt;Macro anonymous&gt;"},
  });
}

TEST(TemplateEngine, Statements) {
  // Scoping explains several results. A set inside a for lasts for one round, so c prints 3, 1, 2
  // and is 0 again afterwards: "3120". A namespace attribute survives the rounds and reaches 6,
  // and a set inside an if stays visible after it. A loop's condition filters before loop.length
  // is taken: x > 1 leaves 3 and 2, each printed with length 2, so "3222". A macro looks up outer
  // names when called, so q may be set after the macro.
  check_rows({
      {"{% if z %}a{% elif n > 5 %}b{% else %}c{% endif %}", "b"},
      {"{% for p in pages %}{{ loop.index }}{{ loop.index0 }}{{ loop.revindex }}{{ loop.first }}{{ loop.last }}{{ "
       "loop.length }}{% endfor %}",
       "102TrueFalse2"
       "211FalseTrue2"},
      {"{% for x in l %}{{ loop.cycle('o', 'e') }}{{ loop.previtem }}-{{ loop.nextitem }};{% endfor %}",
       "o-1;e3-2;o1-;"},
      {"{% for x in [] %}a{% else %}empty{% endfor %}{% for x in missing %}m{% endfor %}", "empty"},
      {"{% for k, v in d.items() %}{{ k }}={{ v }};{% endfor %}{% for k in d %}{{ k }}{% endfor %}", "a=1;b=two;ab"},
      {"{% for x in l if x > 1 %}{{ x }}{{ loop.length }}{% endfor %}", "3222"},
      {"{% set c = 0 %}{% for x in l %}{% set c = c + x %}{{ c }}{% endfor %}{{ c }}", "3120"},
      {"{% set ns = namespace(total=0) %}{% for x in l %}{% set ns.total = ns.total + x %}{% endfor %}{{ ns.total }}",
       "6"},
      {"{% if t %}{% set y = 1 %}{% endif %}{{ y }}{% set a, b = [1, 2] %}{{ a }}{{ b }}", "112"},
      {"{% set x %}<i>{{ s }}</i>{% endset %}{{ x }}{% set y | upper %}q{% endset %}{{ y }}",
       "<i>a&lt;b&gt;&amp;&#x27;c&#x27;&#x2f;</i>Q"},
      {"{% macro m(a, b='d') %}[{{ a }}|{{ b }}]{% endmacro %}{{ m(1) }}{{ m(1, 2) }}{{ m(b=3, a=4) }}{{ m() }}",
       "[1|d][1|2][4|3][|d]"},
      {"{% macro m() %}{{ varargs }}{{ kwargs }}{% endmacro %}{{ m(1, 2, x=3) }}", "(1, 2){&#x27;x&#x27;: 3}"},
      {"{% macro box(t) %}<div>{{ t }}:{{ caller() }}</div>{% endmacro %}{% call box(s) %}<b>{{ n }}</b>{% endcall %}",
       "<div>a&lt;b&gt;&amp;&#x27;c&#x27;&#x2f;:<b>7</b></div>"},
      {"{% macro row(x) %}{{ caller(x * 2) }}{% endmacro %}{% call(v) row(n) %}[{{ v }}]{% endcall %}", "[14]"},
      {"{% macro m() %}{{ q }}{% endmacro %}{% set q = 5 %}{{ m() }}", "5"},
      {"{% macro f(k) %}{% if k <= 1 %}1{% else %}{{ k }}*{{ f(k - 1) }}{% endif %}{% endmacro %}{{ f(4) }}",
       "4*3*2*1"},
      {"{% with a = 1, b = 2 %}{{ a + b }}{% endwith %}{{ a }}", "3"},
      {"{% filter upper %}a{{ n }}{% endfilter %}", "A7"},
      {"{% raw %}{{ n }}{% if %}{% endraw %}", "{{ n }}{% if %}"},
  });
}

TEST(TemplateEngine, WhitespaceControl) {
  // A dash strips all whitespace on its side, newlines included. In the first row "\n  b" after
  // the if tag stays, while the blanks before and after endif go, leaving "a\n  bc". A newline
  // right after a tag without a dash is kept. Exactly one newline is dropped at the end of a
  // template, so "a\n\n" gives "a\n", and both "\r\n" and a lone "\r" become "\n".
  check_rows({
      {"a\n{%- if t %}\n  b  \n{%- endif -%}\n  c", "a\n  bc"},
      {"x  {{- n -}}  y", "x7y"},
      {"x  {%+ if t %}y{% endif %}", "x  y"},
      {"a {#- note -#} b", "ab"},
      {"a\n", "a"},
      {"a\n\n", "a\n"},
      {"a\r\nb\rc\r\n", "a\nb\nc"},
      {"{% if t %}\nx\n{% endif %}\n", "\nx\n"},
      {"{%- raw -%}  {{x}}  {%- endraw %}", "{{x}}"},
  });
}

TEST(TemplateEngine, EscapingFollowsTheTemplateName) {
  struct NameRow {
    const char* name;
    bool escapes;
  };
  // A final .j2, .jinja or .jinja2 is set aside first, and the extension before it decides:
  // a.html.j2 escapes, a.j2 has none left and doesn't. Otherwise the last extension counts, so
  // a.html.txt is plain and a.j2.html escapes. A bare "html" has no extension at all.
  for (auto [name, escapes] : std::initializer_list<NameRow>{{"a.html", true},
                                                             {"a.htm", true},
                                                             {"a.xml", true},
                                                             {"a.html.j2", true},
                                                             {"a.xml.jinja2", true},
                                                             {"a.htm.jinja", true},
                                                             {"a.txt", false},
                                                             {"a.j2", false},
                                                             {"a.html.txt", false},
                                                             {"a.j2.html", true},
                                                             {"html", false}}) {
    // Both the rule and a real render are checked, so the two can't drift apart.
    EXPECT_EQ(autoescape_for(name), escapes) << name;
    Environment env;
    auto r = render_source(env, name, "{{ s }}", context());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, escapes ? "a&lt;b&gt;&amp;&#x27;c&#x27;&#x2f;" : "a<b>&'c'/") << name;
  }
  // Only `safe` (and what the engine marks safe itself) passes unescaped.
  check_rows(
      {{"{{ html }}{{ html|safe }}{{ html|safe ~ '<' }}{{ [html]|join }}{{ html|tojson }}",
        "&lt;b&gt;x&lt;&#x2f;b&gt;<b>x</b><b>x</b>&lt;&lt;b&gt;x&lt;&#x2f;b&gt;\"\\u003cb\\u003ex\\u003c/b\\u003e\""},
       // A filter block's result is escaped unless the filter keeps it
       // safe: joining the body's characters with a context value must
       // not let that value through raw.
       // (upper keeps its escaped input safe, entities and all).
       {"{% filter join(html) %}ab{% endfilter %}|{% filter upper %}{{ s }}{% endfilter %}",
        "a&lt;b&gt;x&lt;&#x2f;b&gt;b|A&LT;B&GT;&AMP;&#X27;C&#X27;&#X2F;"}});
}

TEST(TemplateEngine, UndefinedValuesAreLenientUntilReachedInto) {
  // An undefined value prints as nothing, is false, loops zero times and has length 0. A missing
  // attribute or an index out of range gives such a value rather than an error. Inside a list it
  // shows as Undefined, because a list prints its items in their quoted form.
  check_rows({
      {"[{{ missing }}][{{ d.missing }}][{{ nil.x }}][{{ n.x }}][{{ l[10] }}][{{ s[99] }}]", "[][][][][][]"},
      {"{% if missing %}y{% else %}n{% endif %}{% for x in missing %}i{% endfor %}{{ missing ~ 'x' }}", "nx"},
      {"{{ missing|default('d') }}{{ d.missing|default('e') }}{{ missing is defined }}{{ missing == missing }}",
       "deFalseTrue"},
      {"{{ missing|length }}{{ missing|upper }}{{ missing in l }}{{ 1 in missing }}", "0FalseFalse"},
      {"{{ [missing] }}", "[Undefined]"},
  });
  Environment env;
  // Going one step further from an undefined value is what fails: d.missing prints nothing, but
  // d.missing.x is an error. The last source shows that an if condition gets no exemption.
  for (const char* source : {"{{ missing.x }}", "{{ d.missing.x }}", "{{ missing[0] }}", "{{ missing + 1 }}",
                             "{{ missing < 1 }}", "{{ missing() }}", "{{ -missing }}", "{{ missing is odd }}",
                             "{{ missing|int }}", "{% if missing.x %}{% endif %}"}) {
    auto r = render_source(env, "t.html", source, context());
    ASSERT_FALSE(r) << source;
    EXPECT_EQ(r.error().kind(), Kind::Undefined) << source << ": " << r.error().message();
  }
  auto r = render_source(env, "page.html", "line one\n{{ d.missing.x }}", context());
  ASSERT_FALSE(r);
  // The full text is fixed here: the kind, the name that was undefined, then template and line. It
  // names 'missing', the part that had no value, not the x that was asked of it.
  EXPECT_EQ(r.error().message(), "undefined value: 'missing' is undefined (in page.html:2)");
}

TEST(TemplateEngine, MalformedTemplatesFailWithNameAndLine) {
  // The source is a std::string because some rows are assembled at run time.
  struct ErrRow {
    std::string source;
    Kind kind;
    std::size_t line;
  };
  // Five thousand open parentheses, and below them 300 nested ifs, would drive a parser that
  // recurses without limit deep into its stack. They must come back as ordinary Syntax errors.
  std::string deep(5000, '(');
  std::string deep_if;
  for (int i = 0; i < 300; ++i) deep_if += "{% if t %}";
  // The line is where the trouble shows, so a wrong end tag is reported on its own line. The later
  // rows guard against small sources with huge effects: doubling 'ab' 40 times would give 2^41
  // characters, and the two nested loops would run ten billion rounds. Other rows refuse values
  // that would outgrow their scope or contain themselves: a namespace stored in itself, directly
  // or inside lists, a macro called after the loop round that defined it, and lists nested 300
  // deep.
  std::vector<ErrRow> rows = {
      {"a\n{% if n %}unclosed", Kind::Syntax, 2},
      {"{% for x in l %}\n{% endif %}", Kind::Syntax, 2},
      {"{{ n + }}", Kind::Syntax, 1},
      {"\n\n{{ (n }}", Kind::Syntax, 3},
      {"{% unknowntag %}", Kind::Syntax, 1},
      {"{{ 'unterminated }}", Kind::Syntax, 1},
      {"x\n{# unclosed", Kind::Syntax, 2},
      {"{{ n", Kind::Syntax, 1},
      {"{% endfor %}", Kind::Syntax, 1},
      {"{% block a %}{% endblock %}{% block a %}{% endblock %}", Kind::Syntax, 1},
      {"{% macro m(a=1, b) %}{% endmacro %}", Kind::Syntax, 1},
      {"\n{{ n|nosuchfilter }}", Kind::UnknownFilter, 2},
      {"{{ n is nosuchtest }}", Kind::UnknownTest, 1},
      {"{{ n @ 1 }}", Kind::Syntax, 1},
      {"ok\n\xff\xfe", Kind::Syntax, 2},
      {"{{ " + deep + " }}", Kind::Syntax, 1},
      {deep_if, Kind::Syntax, 1},
      {"{{ n / z }}", Kind::InvalidOperation, 1},
      {"{{ s + 1 }}", Kind::InvalidOperation, 1},
      {"{{ 1 < 'a' }}", Kind::InvalidOperation, 1},
      {"{% for x in n %}{% endfor %}", Kind::InvalidOperation, 1},
      {"{% macro m(a) %}{% endmacro %}{{ m(1, 2) }}", Kind::InvalidOperation, 1},
      {"{% macro m(a) %}{% endmacro %}{{ m(b=2) }}", Kind::InvalidOperation, 1},
      {"{{ range(1000000) }}", Kind::InvalidOperation, 1},
      {"{{ 'x' * 1000000000 }}", Kind::InvalidOperation, 1},
      {"{{ [1] * 100000000 }}", Kind::InvalidOperation, 1},
      {"{% set ns = namespace(s='ab') %}{% for i in range(40) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}",
       Kind::InvalidOperation, 1},
      {"{% set ns = namespace(l=[1]) %}{% for i in range(40) %}{% set ns.l = ns.l + ns.l %}{% endfor %}",
       Kind::InvalidOperation, 1},
      {"{% for i in range(100000) %}{% for j in range(100000) %}{{ "
       "'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx' }}{% endfor %}{% endfor %}",
       Kind::InvalidOperation, 1},
      {"{% set ns = namespace() %}{% set ns.me = ns %}{{ ns }}", Kind::InvalidOperation, 1},
      {"{% set ns = namespace() %}{% set ns.l = [1, [ns]] %}", Kind::InvalidOperation, 1},
      {"{% set ns = namespace() %}{% for i in [1] %}{% macro m() %}{% endmacro %}{% set ns.m = m %}{% endfor %}{{ "
       "ns.m() }}",
       Kind::InvalidOperation, 1},
      {"{% set ns = namespace(v=1) %}{% for i in range(300) %}{% set ns.v = [ns.v] %}{% endfor %}",
       Kind::InvalidOperation, 1},
      {"{% set x = 1 %}{% set x.y = 2 %}", Kind::InvalidOperation, 1},
      {"{{ super() }}", Kind::Undefined, 1},
      {"\n{% call nosuch(1) %}x{% endcall %}", Kind::Undefined, 2},
      {"{% set n = 1 %}\n\n{% call n() %}x{% endcall %}", Kind::InvalidOperation, 3},
  };
  // One Environment serves the whole table, so a failed row must leave nothing behind that
  // disturbs the next.
  Environment env;
  for (const auto& row : rows) {
    auto r = render_source(env, "bad.html", row.source, context());
    ASSERT_FALSE(r) << row.source;
    EXPECT_EQ(r.error().kind(), row.kind) << row.source << ": " << r.error().message();
    EXPECT_EQ(r.error().name(), "bad.html") << row.source;
    EXPECT_EQ(r.error().line(), row.line) << row.source << ": " << r.error().message();
  }
}

// An environment over a map of sources.
Loader map_loader(std::map<std::string, std::string> sources) {
  // The closure owns the map, so the loader stays valid after the caller's temporary is gone. An
  // unknown name gives nullopt, which the engine takes as "not found".
  return [sources = std::move(sources)](std::string_view name) -> std::optional<std::string> {
    // The map is keyed by std::string and has no lookup by string_view, hence the conversion.
    auto it = sources.find(std::string(name));
    if (it == sources.end()) return std::nullopt;
    return it->second;
  };
}

TEST(TemplateEngine, InheritanceIncludesAndImports) {
  // Grouped by feature: a three-level chain, a block in a loop without and with scoped, the forms
  // of include, and imports. The names sit in one map because the templates look each other up
  // while rendering.
  Environment env(map_loader({
      {"base.html", "<t>{% block title %}T{% endblock %}</t>{% block body %}base{% endblock %}\n"},
      {"mid.html", "{% extends 'base.html' %}{% block body %}mid[{{ super() }}]{% endblock %}"},
      {"leaf.html", "{% extends 'mid.html' %}{% set v = 'leaf' %}ignored{% block title %}{{ v }}{% endblock %}"},
      {"loop.html", "{% for p in pages %}{% block item %}{{ p }}{% endblock %}{% endfor %}"},
      {"child.html", "{% extends 'loop.html' %}{% block item %}<{{ p }}>{% endblock %}"},
      {"scoped_base.html", "{% for p in pages %}{% block item scoped %}{% endblock %}{% endfor %}"},
      {"scoped.html", "{% extends 'scoped_base.html' %}{% block item %}<{{ p.title }}>{% endblock %}"},
      {"inc.html", "[{{ x }}]"},
      {"inc.txt", "{{ html }}"},
      {"includes.html",
       "{% for x in l %}{% include 'inc.html' %}{% endfor %}{% include 'nope.html' ignore missing %}"
       "{% include ['nope.html', 'inc.html'] %}{% include 'inc.html' without context %}{% include 'inc.txt' %}"},
      {"macros.html",
       "{% macro hi(who) %}hi {{ who }}{% endmacro %}{% macro _private() %}{% endmacro %}{% set value = 3 %}"},
      {"imports.html",
       "{% import 'macros.html' as m %}{{ m.hi('a') }}{{ m.value }}{{ m._private }}"
       "{% from 'macros.html' import hi as greet %}{{ greet('b') }}"},
      {"missing.html", "a\n{% include 'nope.html' %}"},
  }));
  struct NamedRow {
    const char* name;
    const char* want;
  };
  // In leaf.html the title prints v, set outside the block, and the body goes through mid to base:
  // "mid[base]". Without scoped the block can't see p, so child.html prints "<>" once for each of
  // the two pages. For includes.html the loop gives [3][1][2], the absent name nothing, and the
  // next two "[]" because x is gone; inc.txt then writes html raw under its own name. The
  // underscore macro isn't exported, so m._private prints nothing.
  for (auto [name, want] : std::initializer_list<NamedRow>{
           {"leaf.html", "<t>leaf</t>mid[base]"},
           {"child.html",
            "<>"
            "<>"},
           {"scoped.html", "<One><Two>"},
           {"includes.html", "[3][1][2][][]<b>x</b>"},
           {"imports.html", "hi a3hi b"},
       }) {
    auto r = env.render(name, context());
    ASSERT_TRUE(r) << name << ": " << r.error().message();
    EXPECT_EQ(*r, want) << name;
  }
  auto r = env.render("missing.html", context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::NotFound);
  // The error points to the template that holds the include tag and to that tag's line, not to the
  // name that couldn't be found.
  EXPECT_EQ(r.error().name(), "missing.html");
  EXPECT_EQ(r.error().line(), 2u);
  EXPECT_FALSE(env.render("nope.html", context()));
}

// After `extends`, a child's own top level writes nothing: its output
// expressions are not evaluated, but its statements still run.
TEST(TemplateEngine, ChildTopLevelAfterExtendsOnlyRunsStatements) {
  // The expression 1 / 0 works as a probe: it fails wherever it is evaluated, so "<B>" proves that
  // it was skipped.
  const std::string base = "<{% block b %}B{% endblock %}>";
  struct Row {
    const char* child;
    const char* want;  // nullptr: the render fails
  } rows[] = {
      {"{% extends 'base.html' %}text{{ 1 / 0 }}{{ missing.x }}", "<B>"},
      {"{% extends 'base.html' %}{% if t %}{{ 1 / 0 }}{% endif %}{% for x in l %}{{ x.y.z }}{% endfor %}", "<B>"},
      {"{% extends 'base.html' %}{% filter upper %}{{ 1 / 0 }}{% endfilter %}{% with a = 1 %}{{ 1 / 0 }}{% endwith %}",
       "<B>"},
      {"{% extends 'base.html' %}{% set v = 'V' %}{% block b %}{{ v }}{% endblock %}", "<V>"},
      {"{{ 'before' }}{% extends 'base.html' %}after", "before<B>"},
      {"{% if t %}{% extends 'base.html' %}{% endif %}{{ 1 / 0 }}", "<B>"},
      {"{% if no %}{% extends 'base.html' %}{% endif %}{{ 'own' }}", "own"},
      {"{% extends 'base.html' %}{% set a = 1 / 0 %}", nullptr},
      {"{% extends 'base.html' %}{% for x in 1 / 0 %}{% endfor %}", nullptr},
      {"{% extends 'base.html' %}{% if 1 / 0 %}{% endif %}", nullptr},
      {"{% extends 'base.html' %}{% filter upper %}{% set a = 1 / 0 %}{% endfilter %}", nullptr},
      {"{% extends 'base.html' %}{% set a %}{{ 1 / 0 }}{% endset %}", nullptr},
  };
  for (const Row& row : rows) {
    // Each row needs its own Environment, since child.html changes from row to row and a compiled
    // template is cached by name.
    Environment env(map_loader({{"base.html", base}, {"child.html", row.child}}));
    auto r = env.render("child.html", context());
    if (row.want) {
      // The argument of value_or is built even when the render succeeded, so it must check r
      // before asking for the error.
      EXPECT_EQ(r.value_or("failed: " + (r ? "" : r.error().message())), row.want) << row.child;
    } else {
      EXPECT_FALSE(r) << row.child;
    }
  }
}

TEST(TemplateEngine, SelfReferenceStopsAtTheDepthLimit) {
  // Four ways to recurse without end: an include, two templates extending each other, an import
  // and a macro. Each has to stop at a limit with an error rather than run out of stack.
  Environment env(map_loader({
      {"self.html", "a{% include 'self.html' %}"},
      {"a.html", "{% extends 'b.html' %}"},
      {"b.html", "{% extends 'a.html' %}"},
      {"import.html", "{% import 'import.html' as me %}"},
      {"macro.html", "{% macro m() %}{{ m() }}{% endmacro %}{{ m() }}"},
  }));
  for (const char* name : {"self.html", "a.html", "import.html", "macro.html"}) {
    auto r = env.render(name, context());
    ASSERT_FALSE(r) << name;
    // Either kind is accepted, as the templates reach their limits by different routes.
    EXPECT_TRUE(r.error().kind() == Kind::TooDeep || r.error().kind() == Kind::InvalidOperation)
        << name << ": " << r.error().message();
    EXPECT_FALSE(r.error().name().empty()) << name;
  }
  // 64 nested macro calls are allowed, one more is not.
  Environment calls(map_loader(
      {{"n.html", "{% macro m(k) %}{% if k > 0 %}{{ m(k - 1) }}{% else %}ok{% endif %}{% endmacro %}{{ m(depth) }}"}}));
  json::Value ctx = json::Value::Object{};
  // The macro calls itself down to k = 0, so a depth of 63 makes 64 nested calls and passes, while
  // 64 makes 65 and fails.
  ctx["depth"] = 63;
  EXPECT_EQ(calls.render("n.html", ctx).value_or("failed"), "ok");
  ctx["depth"] = 64;
  EXPECT_FALSE(calls.render("n.html", ctx));
}

TEST(TemplateEngine, RegisteredFiltersAndGlobals) {
  Environment env;
  // A filter receives the piped value apart from its arguments, so 'ab'|twice arrives with an
  // empty span.
  env.add_filter("twice", [](const Value& v, std::span<const Value> args) -> TResult<Value> {
    if (!args.empty()) return template_fail(Kind::InvalidOperation, "twice takes no arguments");
    return Value(v.to_str() + v.to_str());
  });
  // A global given as a plain string is treated like a context value: escaped under .html unless
  // the template applies safe.
  env.add_global("site", Value("<S>"));
  auto r = render_source(env, "t.html", "{{ 'ab'|twice }}{{ site }}{{ site|safe }}", context());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "abab&lt;S&gt;<S>");
  auto bad = render_source(env, "t.html", "\n{{ 'ab'|twice(1) }}", context());
  ASSERT_FALSE(bad);
  // The filter gives just its reason; the engine adds the kind in front and the template and line
  // behind.
  EXPECT_EQ(bad.error().message(), "invalid operation: twice takes no arguments (in t.html:2)");
}

TEST(TemplateEngine, LoaderNamesAreChecked) {
  // Two dots in a row are refused anywhere, even in the harmless a..b.html, as are a leading
  // slash, a backslash, a NUL byte and the empty name. The NUL row passes its length explicitly,
  // since a string_view made from the bare literal would end at "a" and be accepted.
  for (auto [name, ok] : std::initializer_list<std::pair<std::string_view, bool>>{{"page.html", true},
                                                                                  {"sub/page.html", true},
                                                                                  {"a..b.html", false},
                                                                                  {"../x.html", false},
                                                                                  {"/etc/passwd", false},
                                                                                  {"sub\\x.html", false},
                                                                                  {std::string_view("a\0b", 3), false},
                                                                                  {"", false}}) {
    EXPECT_EQ(acceptable_name(name), ok) << name;
  }
  // Counts the loader's calls. It has to stay at 0, which shows that a bad name is refused before
  // the loader is asked, both for the entry and for an include.
  int asked = 0;
  Environment env([&](std::string_view) -> std::optional<std::string> {
    ++asked;
    return std::string("x");
  });
  EXPECT_FALSE(env.render("../secret.html", context()));
  EXPECT_FALSE(render_source(env, "t.html", "{% include '/etc/passwd' %}", context()));
  EXPECT_EQ(asked, 0);
}

TEST(TemplateEngine, DirectoryLoaderStaysInsideItsRoot) {
  // The process id keeps test runs going on at the same time out of each other's directory; a
  // leftover from an earlier run is removed first.
  fs::path dir = fs::temp_directory_path() / ("skav-tmpl-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "theme" / "sub");
  // Binary mode writes the bytes as given, which matters for the lone 0xff that makes bad.html
  // invalid UTF-8.
  auto write = [](const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; };
  write(dir / "theme" / "page.html", "page");
  write(dir / "theme" / "sub" / "part.html", "part");
  write(dir / "theme" / "bad.html", "\xff");
  write(dir / "outside.html", "secret");
  // Both links lie inside the root and differ in their target: this one leads out and must be
  // refused, the next one stays inside and must load. Checking the requested name alone couldn't
  // tell them apart.
  fs::create_symlink(dir / "outside.html", dir / "theme" / "link.html");
  fs::create_symlink(dir / "theme" / "page.html", dir / "theme" / "inner.html");
  Loader load = directory_loader((dir / "theme").string());
  EXPECT_EQ(load("page.html").value_or("-"), "page");
  EXPECT_EQ(load("sub/part.html").value_or("-"), "part");
  EXPECT_EQ(load("inner.html").value_or("-"), "page");
  EXPECT_FALSE(load("link.html"));
  EXPECT_FALSE(load("../outside.html"));
  EXPECT_FALSE(load("bad.html"));
  // A directory has an acceptable name but is no template, so it loads as nothing.
  EXPECT_FALSE(load("sub"));
  EXPECT_FALSE(load("none.html"));
  fs::remove_all(dir);
}

TEST(TemplateEngine, CompiledTemplatesAreSharedAcrossThreads) {
  // Atomic because the loader runs on several threads at once. Eight threads and two templates put
  // the ceiling at 16 loads, reached if each thread compiles both before a cached copy is there.
  std::atomic<int> loads{0};
  Environment env([&](std::string_view name) -> std::optional<std::string> {
    ++loads;
    if (name == "base.html") return std::string("<{% block b %}{% endblock %}>");
    return std::string(
        "{% extends 'base.html' %}{% block b %}{{ n }}{% for x in l %}{{ x }}{% endfor %}{% endblock %}");
  });
  json::Value ctx = context();
  std::vector<std::thread> threads;
  // Sized before the threads start: each one writes its own slot, and the vector never grows under
  // them.
  std::vector<std::string> outs(8);
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop changes it while the thread runs.
    threads.emplace_back([&, i] {
      for (int k = 0; k < 200; ++k) {
        auto r = env.render("page.html", ctx);
        // Keeping the error text in place of the output lets the comparison below show why a
        // render failed.
        outs[i] = r ? *r : r.error().message();
      }
    });
  }
  // The outputs may be read only after the joins, which order the threads' writes before the
  // checks.
  for (auto& t : threads) t.join();
  for (const auto& o : outs) EXPECT_EQ(o, "<7312>");
  auto a = env.get_template("page.html");
  auto b = env.get_template("page.html");
  ASSERT_TRUE(a && b);
  // Equal pointers show that both calls return the one cached compilation, not two equal copies.
  EXPECT_EQ(a->get(), b->get());
  // Each name is compiled at most once per racing thread, and then cached.
  EXPECT_LE(loads.load(), 16);
}

}  // namespace
}  // namespace skav::templating
