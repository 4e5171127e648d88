// The engine against python3-jinja2 on hand-picked and generated
// templates: the same output byte for byte, or both fail.
#include <gtest/gtest.h>

#include <random>

#include "template/environment.hpp"
#include "template/oracle_support.hpp"

namespace skav::templating {
namespace {

using testing::Case;

// Renders the same templates with this engine and with python3-jinja2 and demands that both
// succeed with equal output or both fail. Cases come from a hand-written table and from a seeded
// random grammar, and both draw on the one JSON context built here. The whole batch goes to the
// Python script in a single run, and result i is then held against the engine's own render of case
// i. Error texts are not compared, just the fact of failing. The random templates depend on the
// order in which the generator draws its numbers, so a change to one rule reshapes the templates
// that follow.
json::Value rich_context() {
  auto parsed = json::from_text<json::Value>(R"({
    "s": "Hello <World> & 'friends'/", "e": "", "n": 7, "neg": -3, "f": 2.5, "z": 0,
    "t": true, "no": false, "nil": null, "l": [3, 1, 2], "ls": ["b", "a", "C"], "emp": [],
    "d": {"a": 1, "b": "two", "c": [1, 2]},
    "pages": [{"title": "One", "tags": ["x", "y"], "n": 1}, {"title": "Two <2>", "tags": [], "n": 2}],
    "html": "<b>bold</b>", "uni": "\u00fcn\u00efc\u00f6d\u00e9 \u00df", "num_s": "42", "float_s": "3.75"
  })");
  return *parsed;
}

// Templates written by hand for the corners: whitespace, scoping,
// inheritance, macros, escaping.
std::vector<Case> hand_cases() {
  json::Value ctx = rich_context();
  // Each pair is a template name and its source, and the name matters because its extension
  // decides escaping: the first two rows print s and html under .html and .txt. A failing render
  // has no output to compare, so an expression that fails hides the others in its row. That is why
  // division by zero, as in n / z with z = 0, is best kept in a row of its own.
  std::vector<std::pair<std::string, std::string>> one = {
      {"t.html", "{{ s }}|{{ html }}|{{ html|safe }}|{{ s|safe }}"},
      {"t.txt", "{{ s }}|{{ html }}"},
      {"t.xml.j2", "{{ s }}"},
      {"t.htm", "{{ d }}|{{ pages }}|{{ ls }}"},
      {"t.html", "a\n{%- if t %}\n  b  \n{%- endif -%}\n  c\n"},
      {"t.html", "x  {{- n -}}  y\n\n"},
      {"t.html", "x\r\ny\rz\r\n"},
      {"t.html", "{# note #}a{#- x -#}  b {#- c #}"},
      {"t.html", "{% raw %}{{ n }}{% if %}{% endraw %}|{%- raw -%}  {{x}}  {%- endraw %}"},
      {"t.html",
       "{% for p in pages %}{{ loop.index }}/{{ loop.length }}:{{ p.title }}{{ ',' if not loop.last }}{% endfor %}"},
      {"t.html", "{% for x in emp %}no{% else %}empty{% endfor %}|{% for x in missing %}m{% else %}none{% endfor %}"},
      {"t.html", "{% for k, v in d.items() %}{{ k }}={{ v }};{% endfor %}|{% for k in d %}{{ k }}{% endfor %}"},
      {"t.html", "{% for x in l if x > 1 %}{{ x }}{{ loop.index0 }}{{ loop.revindex }}{% endfor %}"},
      {"t.html", "{% for x in l %}{{ loop.cycle('o', 'e') }}{{ loop.previtem }}-{{ loop.nextitem }};{% endfor %}"},
      {"t.html", "{% set c = 0 %}{% for x in l %}{% set c = c + x %}{{ c }}{% endfor %}{{ c }}"},
      {"t.html",
       "{% set ns = namespace(total=0) %}{% for x in l %}{% set ns.total = ns.total + x %}{% endfor %}{{ ns.total }}"},
      {"t.html",
       "{% if false %}{% elif n > 5 %}big{% else %}small{% endif %}{% if t %}{% set y = 1 %}{% endif %}{{ y }}"},
      {"t.html", "{% set a, b = [1, 2] %}{{ a }}{{ b }}{% set x %}<i>{{ s }}</i>{% endset %}{{ x }}"},
      {"t.html",
       "{% macro m(a, b='d') %}[{{ a }}|{{ b }}]{% endmacro %}{{ m(1) }}{{ m(1, 2) }}{{ m(b=3, a=4) }}{{ m() }}"},
      {"t.html", "{% macro m() %}{{ varargs }}{{ kwargs }}{% endmacro %}{{ m(1, 2, x=3) }}"},
      {"t.html", "{% macro m(a) %}{{ a }}{% endmacro %}{{ m(1, 2) }}"},
      {"t.html",
       "{% macro box(title) %}<div>{{ title }}:{{ caller() }}</div>{% endmacro %}{% call box(s) %}<b>{{ n }}</b>{% "
       "endcall %}"},
      {"t.html", "{% macro row(x) %}{{ caller(x * 2) }}{% endmacro %}{% call(v) row(n) %}[{{ v }}]{% endcall %}"},
      {"t.html", "{% macro m() %}{{ q }}{% endmacro %}{% set q = 5 %}{{ m() }}"},
      {"t.html",
       "{% macro fact(k) %}{% if k <= 1 %}1{% else %}{{ k }}*{{ fact(k - 1) }}{% endif %}{% endmacro %}{{ fact(5) }}"},
      {"t.html", "{% with a = 1, b = 2 %}{{ a + b }}{% endwith %}{{ a }}"},
      {"t.html", "{% filter upper %}a{{ s }}{% endfilter %}"},
      {"t.html", "{{ x.y }}"},
      {"t.html", "{{ d.missing }}|{{ d.missing|default('dflt') }}|{{ d.missing.more }}"},
      {"t.html", "{{ nil.x }}|{{ n.x }}|{{ s.x }}|{{ l['a'] }}|{{ l[10] }}|{{ s[100] }}"},
      {"t.html", "{{ missing }}|{{ missing|length }}|{{ missing|upper }}|{{ missing is defined }}|{{ missing ~ 'x' }}"},
      {"t.html", "{{ missing + 1 }}"},
      {"t.html", "{{ missing < 1 }}"},
      {"t.html", "{{ missing == missing }}{{ missing in l }}{{ 1 in missing }}"},
      {"t.html", "{{ missing.attr }}"},
      {"t.html", "{{ missing[0] }}"},
      {"t.html", "{{ missing() }}"},
      {"t.html",
       "{{ n + f }} {{ n - neg }} {{ n * f }} {{ n / 2 }} {{ n // 2 }} {{ neg // 2 }} {{ neg % 2 }} {{ f % 2 }} {{ 2 "
       "** 10 }} {{ 2 ** -1 }}"},
      {"t.html", "{{ 1e16 }} {{ 1e-5 }} {{ 0.1 + 0.2 }} {{ 3 / 1 }} {{ 1_000 }} {{ 1.5e3 }} {{ -0.0 }}"},
      {"t.html", "{{ n / z }}"},
      {"t.html", "{{ n // z }}"},
      {"t.html", "{{ 'a' ~ 1 ~ none ~ true }}|{{ 'x' * 3 }}|{{ 3 * 'y' }}|{{ [1] * 2 }}|{{ [1] + [2] }}|{{ s + e }}"},
      {"t.html", "{{ s + 1 }}"},
      {"t.html", "{{ 1 < 2 < 3 }}{{ 3 > 2 > 4 }}{{ 1 == 1.0 }}{{ true == 1 }}{{ 'a' < 'b' }}{{ [1, 2] < [1, 3] }}"},
      {"t.html", "{{ 1 < 'a' }}"},
      {"t.html",
       "{{ 'ell' in s }}{{ 2 in l }}{{ 'a' in d }}{{ 'z' not in d }}{{ not t }}{{ n and s }}{{ z or 'alt' }}"},
      {"t.html", "{{ n if t }}|{{ n if no }}|{{ n if no else 'other' }}"},
      {"t.html", "{{ s[1:4] }}|{{ l[::-1] }}|{{ ls[1:] }}|{{ uni[2:] }}|{{ l[-1] }}|{{ s[-2] }}"},
      {"t.html",
       "{{ true }}{{ false }}{{ none }}{{ True }}{{ None }}{{ [1, 'a', none, true, 1.5] }}{{ {'k': 'v', 'a': [1]} }}"},
      {"t.html", "{{ 'it''s' }}{{ \"q\\\"\" }}{{ 'a\\nb' }}{{ '\\u00e9' }}"},
      {"t.html", "{{ s|upper }}|{{ s|lower }}|{{ uni|upper }}|{{ 'hello WORLD'|capitalize }}|{{ n|upper }}"},
      {"t.html", "{{ s|length }}|{{ uni|length }}|{{ l|length }}|{{ d|count }}|{{ emp|length }}"},
      {"t.html", "{{ n|length }}"},
      {"t.html",
       "{{ missing|default('x') }}|{{ nil|default('x') }}|{{ e|default('x') }}|{{ e|default('x', true) }}|{{ missing|d "
       "}}|{{ z|default('y', boolean=true) }}"},
      {"t.html",
       "{{ 2.5|round }} {{ 3.5|round }} {{ -2.5|round }} {{ 2.675|round(2) }} {{ 5|round }} {{ 5.5|round(0, 'floor') "
       "}} {{ 2.561|round(1, 'ceil') }} {{ 1234.5|round(-2) }}"},
      {"t.html", "{{ n|round(1, 'wrong') }}"},
      {"t.html", "{{ s|round }}"},
      {"t.html",
       "{{ s|replace('l', 'L') }}|{{ s|replace('l', 'L', 1) }}|{{ 'abc'|replace('', '-') }}|{{ html|safe|replace('b', "
       "'<i>') }}|{{ s|replace('<', html|safe) }}"},
      {"t.html",
       "{{ 'abc'|int }} {{ '12'|int }} {{ '1.9'|int }} {{ 2.9|int }} {{ nil|int }} {{ ' 12 '|int }} {{ '0x1A'|int(0, "
       "16) }} {{ '0x1A'|int(base=16) }} {{ 'z'|int(5) }} {{ t|int }} {{ l|int }} {{ '1_0'|int }} {{ '-7'|int }}"},
      {"t.html", "{{ missing|int }}"},
      {"t.html",
       "{{ l|join }}|{{ ls|join(', ') }}|{{ pages|join('/', attribute='title') }}|{{ [html|safe, s]|join('&') }}|{{ "
       "[s, html]|join('&') }}|{{ missing|join }}"},
      {"t.html",
       "{{ l|min }} {{ l|max }} {{ ls|min }} {{ ls|max }} {{ ls|max(case_sensitive=true) }} {{ emp|max }} {{ "
       "pages|max(attribute='n') }} {{ d|min }} {{ 'aBc'|max }}"},
      {"t.html", "{{ [1, 'a']|min }}"},
      {"t.html",
       "{{ d|tojson }}|{{ s|tojson }}|{{ pages|tojson }}|{{ nil|tojson }}|{{ uni|tojson }}|{{ 'a</script>'|tojson "
       "}}|{{ [1.5, -2, true]|tojson }}"},
      {"t.txt", "{{ s|tojson }}|{{ {'b': 1, 'a': 2}|tojson }}"},
      {"t.html", "{{ missing|tojson }}"},
      {"t.html",
       "{{ n is defined }}{{ missing is undefined }}{{ nil is none }}{{ f is number }}{{ t is number }}{{ s is string "
       "}}{{ d is mapping }}{{ l is sequence }}{{ s is iterable }}{{ n is iterable }}"},
      {"t.html",
       "{{ n is odd }}{{ z is even }}{{ 9 is divisibleby 3 }}{{ 9 is divisibleby(4) }}{{ s is startingwith 'Hell' }}{{ "
       "s is startingwith('x') }}{{ n is startingwith '7' }}{{ s is endingwith '/' }}"},
      {"t.html",
       "{{ n is eq 7 }}{{ n is ne 7 }}{{ n is lt 8 }}{{ n is ge 7 }}{{ 2 is in l }}{{ n is not defined }}{{ not n is "
       "defined }}{{ t is true }}{{ 1 is true }}"},
      {"t.html", "{{ s is even }}"},
      {"t.html", "{{ missing is odd }}"},
      {"t.html",
       "{{ range(3)|join }}{{ range(1, 10, 3)|join(',') }}{{ range(5, 0, -2)|join(',') }}{{ range(0)|length }}"},
      {"t.html", "{{ dict(a=1, b=2) }}"},
      {"t.html",
       "{{ s.upper() }}{{ s.startswith('He') }}{{ ' x '.strip() }}{{ 'a,b'.split(',') }}{{ d.get('a') }}{{ d.get('q', "
       "'dflt') }}{{ d.keys()|join }}{{ d.values()|length }}"},
      {"t.html", "{{ n }}{{ n|unknown_filter }}"},
      {"t.html", "{{ n is unknown_test }}"},
      {"t.html", "{% if n %}unclosed"},
      {"t.html", "{% for x in l %}{% endif %}"},
      {"t.html", "{{ n + }}"},
      {"t.html", "{{ (n }}"},
      {"t.html", "{% unknowntag %}"},
      {"t.html", "{{ 'unterminated }}"},
      {"t.html", "{# unclosed comment"},
      {"t.html", "{{ n"},
      {"t.html", "{% endfor %}"},
      {"t.html", "{{ -n }}{{ +f }}{{ --n }}{{ -l[0] }}"},
      {"t.html", "{{ l.0 }}{{ pages.1.title }}"},
      {"t.html", "{{ 7 % 3 }}{{ -7 % 3 }}{{ 7 % -3 }}{{ 7.5 // 2 }}{{ -7.5 // 2 }}"},
      {"t.html", "{{ \"%\" }}{{ '{' }}{{ '}}' }}"},
      {"t.html", "{{ {'a': {'b': 1}} }}"},
  };
  std::vector<Case> cases;
  // The name serves twice, as the key in the one-entry template map and as the entry to render.
  for (auto& [name, src] : one) cases.push_back(Case{{{name, src}}, name, ctx});
  // Adds a case whose templates can reach one another by name through extends, include and import;
  // entry names the one that is rendered.
  auto multi = [&](std::map<std::string, std::string> t, std::string entry) {
    cases.push_back(Case{std::move(t), std::move(entry), ctx});
  };
  // The title block sits inside head, so a child can replace the title and still keep the title
  // tags that head writes around it.
  std::string base =
      "<html>{% block head %}<title>{% block title %}T{% endblock %}</title>{% endblock %}"
      "<body>{% block body %}base body{% endblock %}</body>{% block foot %}{{ s }}{% endblock %}</html>\n";
  // The word "ignored" stands outside any block after extends and is dropped. The title becomes 7,
  // and the body is "[base body]" followed by the escaped s, since super() yields the parent's
  // version of the block.
  multi({{"base.html", base},
         {"page.html",
          "{% extends 'base.html' %}ignored{% block title %}{{ n }}{% endblock %}"
          "{% block body %}[{{ super() }}]{{ s }}{% endblock %}"}},
        "page.html");
  // Here super() climbs two levels: leaf calls mid's body, which calls base's, giving
  // "leaf:mid:base bodyleafvar". The variable v is set at the child's top level, outside any
  // block, and must still be visible inside one.
  multi({{"base.html", base},
         {"mid.html", "{% extends 'base.html' %}{% block body %}mid:{{ super() }}{% endblock %}"},
         {"leaf.html",
          "{% extends 'mid.html' %}{% set v = 'leafvar' %}{% block body %}leaf:{{ super() }}{{ v }}{% endblock %}"}},
        "leaf.html");
  // A block without the scoped modifier doesn't see the loop variable around it. In the child's
  // block p is therefore undefined, and reaching for p.title fails.
  multi({{"base.html", "{% for p in pages %}{% block item %}{{ p }}{% endblock %}{% endfor %}"},
         {"child.html", "{% extends 'base.html' %}{% block item %}<{{ p.title }}>{% endblock %}"}},
        "child.html");
  // The same pair with scoped in the layout, which is enough: the overriding block need not repeat
  // the word. The output is "<One><Two &lt;2&gt;>".
  multi({{"base.html", "{% for p in pages %}{% block item scoped %}{{ p.title }}{% endblock %}{% endfor %}"},
         {"child.html", "{% extends 'base.html' %}{% block item %}<{{ p.title }}>{% endblock %}"}},
        "child.html");
  // The included part sees the loop's x, so the three rounds end in 3, 1 and 2. The missing name
  // adds nothing, and the list falls through to its second entry, where x is undefined because the
  // loop is over. Without context both s and x are undefined, which leaves "[]".
  multi({{"inc.html", "[{{ s }}{{ x }}]\n"},
         {"main.html",
          "{% for x in l %}{% include 'inc.html' %}{% endfor %}{% include 'nope.html' ignore missing %}"
          "{% include ['nope.html', 'inc.html'] %}{% include 'inc.html' without context %}"}},
        "main.html");
  multi({{"main.html", "{% include 'nope.html' %}"}}, "main.html");
  // Escaping follows the name of the template that holds the expression, not that of the entry:
  // html is escaped in main.html and written raw by inc.txt.
  multi({{"inc.txt", "{{ html }}"}, {"main.html", "{{ html }}{% include 'inc.txt' %}"}}, "main.html");
  // An import exposes macros and top-level variables alike, so m.value prints 3, while "from ...
  // import" binds the macro under a second name.
  multi({{"macros.html",
          "{% macro hi(who) %}hi {{ who }}{% endmacro %}{% macro _hidden() %}h{% endmacro %}{% set value = 3 %}"},
         {"main.html",
          "{% import 'macros.html' as m %}{{ m.hi(s) }}{{ m.value }}{% from 'macros.html' import hi as greet %}{{ "
          "greet('x') }}"}},
        "main.html");
  // Inclusion without end, and below it two templates that extend each other: neither can finish,
  // so both sides have to give up with an error.
  multi({{"self.html", "a{% include 'self.html' %}"}}, "self.html");
  multi({{"a.html", "{% extends 'b.html' %}"}, {"b.html", "{% extends 'a.html' %}"}}, "a.html");
  // Jinja2 refuses a template that extends twice, even when both tags name the same parent.
  multi({{"base.html", "{% block b %}B{% endblock %}"},
         {"twice.html", "{% extends 'base.html' %}{% extends 'base.html' %}"}},
        "twice.html");
  return cases;
}

// A small random grammar over the same context.
class Generator {
 public:
  // Within one build the same seed gives the same templates, which lets a reported case number be
  // found again. Adding or removing a draw shifts the cases after it.
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  // Depth 2 lets a statement hold others two levels down, where statement(0) ends the nesting.
  std::string template_source(int statements) {
    std::string s;
    for (int i = 0; i < statements; ++i) s += statement(2);
    return s;
  }

  // Several templates at once: a layout with nested blocks, a child that
  // overrides some of them (calling super() or not), a part to include in
  // its different forms, and a call block; escaping differs by name.
  Case layered(const json::Value& ctx) {
    // A third of the sets use .txt throughout, while the part's extension is drawn on its own, so
    // an escaping template may include a plain one and the other way round.
    const std::string ext = pick(3) == 0 ? ".txt" : ".html";
    const std::string base = "base" + ext, child = "child" + ext, part = pick(2) ? "part.txt" : "part.html";
    // Block c is nested in b. A child that overrides b without super() therefore makes c vanish,
    // along with its own override of c; with super() the layout's b runs again and c returns.
    std::string b = statement(1) + "{% block a %}" + statement(1) + "{% endblock %}" + statement(0) + "{% block b %}" +
                    statement(1) + "{% block c %}" + statement(0) + "{% endblock %}{% endblock %}" + statement(1);
    std::string c = "{% extends '" + base + "' %}";
    if (pick(3) == 0) c += "ignored text" + statement(0);
    // Each name is visited once and the grammar's statements hold no blocks, so the child can't
    // define a block twice. Half of the blocks are left to the layout, and half of the overrides
    // call super().
    for (const char* name : {"a", "b", "c"}) {
      if (pick(2)) continue;
      c += std::string("{% block ") + name + " %}" + statement(1) + (pick(2) ? "{{ super() }}" : "") + statement(0) +
           "{% endblock %}";
    }
    // PART and CHILD stand for names known only once the extensions are drawn. Including the child
    // pulls a complete extends chain into an include. The names starting with "nope" are in no
    // template map, so the plain include of one has to fail.
    static const char* const includes[] = {"{% include 'PART' %}",
                                           "{% include 'nope.html' ignore missing %}",
                                           "{% include ['nope.html', 'PART'] %}",
                                           "{% include 'PART' without context %}",
                                           "{% include 'PART' with context %}",
                                           "{% include 'CHILD' %}",
                                           "{% include 'nope.html' %}",
                                           "{% include ['nope.html', 'nope.txt'] ignore missing %}"};
    std::string inc = one_of(includes);
    for (auto [from, to] : {std::pair{"PART", part}, std::pair{"CHILD", child}}) {
      // Replacing the first match is enough, as each of these strings holds a placeholder at most
      // once.
      auto at = inc.find(from);
      if (at != std::string::npos) inc.replace(at, std::string_view(from).size(), to);
    }
    // The variable x is set before the include because the part ends by printing it: a form with
    // context shows the value, and "without context" shows nothing. The call block receives a as v
    // through caller(a), then prints it once more.
    std::string main = statement(1) + "{% set x = " + expr(1) + " %}" + inc +
                       "{% macro w(a) %}<{{ caller(a) }}|{{ a }}>{% endmacro %}{% call(v) w(" + expr(1) + ") %}" +
                       statement(1) + "{{ v }}{% endcall %}" + statement(0);
    // A quarter of the cases start at the child and test inheritance alone; main and the part are
    // then in the map but not reached.
    const std::string entry = pick(4) == 0 ? child : "main" + ext;
    return Case{{{base, b}, {child, c}, {part, statement(1) + "{{ x }}"}, {"main" + ext, main}}, entry, ctx};
  }

 private:
  // Gives 0 to n - 1, and n must not be zero. The standard fixes the number sequence of mt19937
  // but not that of its distributions, so the plain remainder keeps the draws the same across
  // standard libraries. The slight bias doesn't matter for choosing templates.
  std::size_t pick(std::size_t n) { return rng_() % n; }
  // The array's length is deduced, so a table can grow without a count to update. Listing an entry
  // twice would double its chance.
  template <std::size_t N>
  const char* one_of(const char* const (&items)[N]) {
    return items[pick(N)];
  }

  // Mixes context values, literals, undefined names and a safe string. Many combinations make no
  // sense, such as a list minus a mapping, and they are wanted: both sides then have to agree on
  // failing.
  std::string atom() {
    static const char* const atoms[] = {"s",
                                        "e",
                                        "n",
                                        "neg",
                                        "f",
                                        "z",
                                        "t",
                                        "no",
                                        "nil",
                                        "l",
                                        "ls",
                                        "emp",
                                        "d",
                                        "html",
                                        "uni",
                                        "missing",
                                        "d.a",
                                        "d.b",
                                        "d.c",
                                        "d.missing",
                                        "pages[0].title",
                                        "pages[1].tags",
                                        "l[1]",
                                        "l[-1]",
                                        "s[0]",
                                        "ls[1:]",
                                        "1",
                                        "2.5",
                                        "0",
                                        "-4",
                                        "'str'",
                                        "'<&>'",
                                        "[1, 2]",
                                        "{'k': 'v'}",
                                        "true",
                                        "none",
                                        "num_s",
                                        "float_s",
                                        "range(3)",
                                        "html|safe"};
    return one_of(atoms);
  }

  std::string filter() {
    static const char* const filters[] = {"upper",
                                          "lower",
                                          "capitalize",
                                          "length",
                                          "default('x')",
                                          "default('x', true)",
                                          "join(', ')",
                                          "join",
                                          "min",
                                          "max",
                                          "round",
                                          "round(1)",
                                          "round(1, 'floor')",
                                          "int",
                                          "replace('a', 'b')",
                                          "safe",
                                          "tojson",
                                          "count",
                                          "d"};
    return one_of(filters);
  }

  std::string test() {
    static const char* const tests[] = {"defined",  "undefined", "none", "number",  "string",        "mapping",
                                        "sequence", "iterable",  "even", "odd",     "divisibleby 3", "startingwith 'H'",
                                        "eq 7",     "in l",      "lt 3", "integer", "float",         "boolean",
                                        "true",     "false"};
    return one_of(tests);
  }

  // Each recursive call lowers the depth, so the expression ends in atoms. Binary operators, tests
  // and conditionals are put in parentheses, but "not", the minus sign and filters are not. How
  // those three bind to one another is thus compared too: in "not n|length" the filter applies
  // before the "not".
  std::string expr(int depth) {
    if (depth <= 0) return atom();
    switch (pick(10)) {
      case 0:
      case 1: return atom();
      case 2: {
        static const char* const ops[] = {
            "+", "-", "*", "/", "//", "%", "~", "==", "!=", "<", ">", "<=", ">=", "and", "or", "in", "not in"};
        return "(" + expr(depth - 1) + " " + one_of(ops) + " " + expr(depth - 1) + ")";
      }
      case 3: return "not " + expr(depth - 1);
      case 4:
      case 5: return expr(depth - 1) + "|" + filter();
      case 6: return "(" + expr(depth - 1) + " is " + test() + ")";
      case 7: return "(" + expr(depth - 1) + " if " + expr(depth - 1) + " else " + expr(depth - 1) + ")";
      case 8: return "[" + expr(depth - 1) + ", " + atom() + "]";
      default: return "-" + atom();
    }
  }

  // The pieces with blanks and newlines give the dashes drawn by open() and close() something to
  // strip, and those ending in a newline test what happens to it at the end of a template.
  std::string text() {
    static const char* const texts[] = {"a", " ", "\n", "  b\n", "<p>", "&", "x y", "\n\n", "\t"};
    return one_of(texts);
  }

  // open("{") gives "{{ " or, one time in four, "{{- ". The space is needed: without it the atom
  // -4 would follow as "{{-4", where the minus would be read as whitespace control and the value
  // would become 4.
  std::string open(const char* kind) {
    std::string s = "{";
    s += kind;
    if (pick(4) == 0) s += "-";
    return s + " ";
  }
  // The leading space keeps the brace that ends a mapping such as {'k': 'v'} apart from the
  // closing delimiter.
  std::string close(const char* kind) {
    std::string s = " ";
    if (pick(4) == 0) s += "-";
    return s + kind + "}";
  }

  std::string statement(int depth) {
    // At depth 0 the draw is limited to the first two cases, which hold no inner statement, so
    // nesting ends there. Otherwise 0 to 12 are possible, and 12 lands on the default.
    switch (depth <= 0 ? pick(2) : pick(13)) {
      case 0: return text();
      case 1: return open("{") + expr(2) + close("}");
      case 2:
        return open("%") + "if " + expr(2) + close("%") + statement(depth - 1) + open("%") + "elif " + expr(1) +
               close("%") + statement(depth - 1) + open("%") + "else" + close("%") + statement(depth - 1) + open("%") +
               "endif" + close("%");
      case 3: {
        // Covers lists, a mapping that yields its keys, a string that yields its characters, and
        // an undefined name, which loops zero times and so reaches the else branch and prints E.
        static const char* const seqs[] = {"l", "ls", "emp", "d", "pages", "s", "range(3)", "missing", "uni"};
        return open("%") + "for x in " + one_of(seqs) + close("%") + "{{ x }}{{ loop.index }}" + statement(depth - 1) +
               open("%") + "else" + close("%") + "E" + open("%") + "endfor" + close("%");
      }
      case 4: return open("%") + "set v = " + expr(2) + close("%") + "{{ v }}";
      case 5:
        // The default '<d>' is an ordinary string, not safe markup, so it has to come out escaped
        // under .html although it was written in the template itself.
        return "{% macro m(a, b='<d>') %}(" + statement(depth - 1) + "{{ a }}{{ b }}){% endmacro %}{{ m(" + expr(1) +
               ") }}";
      case 6: return "{# c #}" + text();
      // One filter meets the number 1, the string "two" and the list [1, 2] in turn; length, for
      // instance, fails on the first, and the whole render with it.
      case 7: return "{% for k, v in d.items() %}{{ k }}={{ v|" + filter() + " }}{% endfor %}";
      case 8: {
        // Filters that keep the body safe: jinja2 writes a filter block's
        // result unescaped (and fails on a number such as `length` gives),
        // where ours escapes a result that is no longer safe.
        static const char* const wrappers[] = {"upper", "lower",       "capitalize", "replace('a', '<')",
                                               "safe",  "default('x')"};
        return open("%") + "filter " + one_of(wrappers) + close("%") + statement(depth - 1) + open("%") + "endfilter" +
               close("%");
      }
      // The second print of w comes after endwith, where w must be back to what it was outside:
      // nothing, or the value of an enclosing with.
      case 9: return "{% with w = " + expr(1) + " %}" + statement(depth - 1) + "{{ w }}{% endwith %}{{ w }}";
      // The captured text is already escaped under .html, so it prints as it is and its length
      // counts entities: a printed "<" adds four characters.
      case 10: return "{% set sb %}" + statement(depth - 1) + "{% endset %}{{ sb }}|{{ sb|length }}";
      case 11:
        return "{% for x in l %}{{ loop.cycle('a', '<b>') }}{{ loop.first }}{{ loop.revindex0 }}" +
               statement(depth - 1) + "{% endfor %}{% raw %}{{ x }}{% endraw %}";
      default: return open("{") + expr(3) + close("}");
    }
  }

  std::mt19937 rng_;
};

TEST(TemplateOracle, HandWrittenAndGeneratedTemplatesMatchJinja) {
  SKAV_REQUIRE_ORACLE();
  std::vector<Case> cases = hand_cases();
  // A fixed seed makes a failure repeatable; another number explores other templates.
  Generator gen(20260101);
  json::Value ctx = rich_context();
  // Multiples of three use the .txt name, so 500 of the 1500 run without escaping and 1000 with
  // it.
  for (int i = 0; i < 1500; ++i) {
    const char* name = i % 3 == 0 ? "gen.txt" : "gen.html";
    cases.push_back(Case{{{name, gen.template_source(4)}}, name, ctx});
  }
  // These continue the same number stream, so changing the count above changes the layered cases
  // as well. They are the last 500 indices.
  for (int i = 0; i < 500; ++i) cases.push_back(gen.layered(ctx));
  // One script run takes the whole batch, and its results are matched to the cases by position.
  // Nothing may reorder the cases afterwards.
  auto oracle = testing::run_oracle(cases, std::string(SKAV_SOURCE_DIR) + "/tests/template/oracle.py");
  ASSERT_TRUE(oracle) << "the oracle script failed to run";
  int mismatches = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // A new Environment for each case is required: an Environment keeps compiled templates by
    // name, and the cases reuse names such as gen.html with different sources, so a shared one
    // would render a stale template.
    Environment env([&](std::string_view name) -> std::optional<std::string> {
      auto it = c.templates.find(std::string(name));
      if (it == c.templates.end()) return std::nullopt;
      return it->second;
    });
    auto ours = env.render(c.entry, c.context);
    const auto& want = (*oracle)[i];
    // If one side fails and the other doesn't, the first comparison is already false and *ours is
    // not read. If both fail, they count as the same whatever the messages say.
    bool same = ours.has_value() == want.ok && (!want.ok || *ours == want.out);
    // The counter moves on each mismatch, since !same is tested first, but just the first 40 are
    // written out.
    if (!same && ++mismatches <= 40) {
      std::string sources;
      for (const auto& [name, src] : c.templates) sources += "--- " + name + "\n" + src + "\n";
      ADD_FAILURE() << "case " << i << " (" << c.entry << ") templates:\n"
                    << sources << "jinja2 " << (want.ok ? "rendered:\n" : "failed: ") << want.out << "\nours "
                    << (ours ? "rendered:\n" + *ours : "failed: " + ours.error().message());
    }
  }
  // Gives the total, which the printed reports no longer show past 40.
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace skav::templating
