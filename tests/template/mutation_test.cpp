// Mutated templates: cut, doubled, spliced and salted with delimiters and
// broken UTF-8, from a fixed seed. Whatever the engine makes of them, it
// returns an output or an error that names a template and a line.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "template/builtin_themes.hpp"
#include "template/environment.hpp"

namespace skav::templating {
namespace {

// Feeds damaged templates to the engine for up to 4000 rounds and sorts the results into rendered
// and failed. The list here is built on first use and kept for the whole run, so the returned
// reference stays valid. mutate works on its own copy of one entry and may splice in pieces of the
// others, and the test then serves the outcome as both t.html and self.html. The random draws
// share one generator, so adding a seed changes which cases come up after it.
const std::vector<std::string>& seeds() {
  static const std::vector<std::string> s = [] {
    std::vector<std::string> v = {
        "{% for x in l %}{{ loop.index }}:{{ x|upper }}{% else %}none{% endfor %}",
        "{% if n > 1 %}a{% elif s is startingwith 'H' %}b{% else %}c{% endif %}",
        "{% macro m(a, b='x') %}[{{ a }}{{ b }}{{ caller() if caller }}]{% endmacro %}{% call m(1) %}in{% endcall %}{{ "
        "m(2, b=3) }}",
        "{% extends 'base.html' %}{% block body %}<{{ super() }}>{{ d.a }}{% endblock %}",
        "{% include 'part.html' ignore missing %}{% include ['nope.html', 'part.html'] %}{% import 'part.html' as p %}",
        "{% set ns = namespace(t=0) %}{% for x in range(5) %}{% set ns.t = ns.t + x %}{% endfor %}{{ ns.t }}",
        "{{ s|replace('l', 'L')|default('d', true)|length }} {{ d|tojson }} {{ l|join(', ') }} {{ f|round(1, 'floor') "
        "}}",
        "  {%- raw %}{{ x }}{% endraw -%}  {# note #} {{- s[1:3] ~ l[-1] -}}\n",
        "{% with a = [1, {'k': (2, 3)}] %}{{ a[1].k[0] if a else none }}{{ a is sequence }}{% endwith %}",
        "{% filter upper %}{{ html }}{{ html|safe }}{% endfilter %}{{ missing.attr }}",
    };
    // A real template of the default theme, large and many-featured.
    if (auto base = builtin_text("default/page.html")) v.emplace_back(*base);
    return v;
  }();
  return s;
}

std::string mutate(std::string s, std::mt19937& rng) {
  // The extends and include entries name files that the test's loader serves; self.html holds the
  // mutated source itself, so inserting that include can make a template include itself.
  static const char* const salt[] = {"{%",
                                     "%}",
                                     "{{",
                                     "}}",
                                     "{#",
                                     "#}",
                                     "-",
                                     "(",
                                     ")",
                                     "[",
                                     "]",
                                     "|",
                                     "'",
                                     "\"",
                                     "endif",
                                     "endfor",
                                     "{% endblock %}",
                                     "{% block b %}",
                                     "{% if",
                                     "\xff",
                                     "\xc3",
                                     "\xe2\x82",
                                     "" /* a NUL byte */,
                                     "\n",
                                     " is ",
                                     ".",
                                     ",",
                                     "=",
                                     "**",
                                     "{% extends 'base.html' %}",
                                     "{% include 'self.html' %}",
                                     "caller()",
                                     "super()"};
  // Plain modulo on mt19937 gives the same numbers with every standard library, which
  // std::uniform_int_distribution does not promise. The zero check avoids a division by zero.
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : rng() % n; };
  for (std::size_t k = 0, edits = 1 + pick(4); k < edits; ++k) {
    // The + 1 lets an edit land at the very end, and keeps an empty string valid with at = 0. For
    // "{{ x }}" with at = 5 and a draw of 9, len is cut to 2: erasing leaves "{{ x " and doubling
    // gives "{{ x }}}}".
    const std::size_t at = pick(s.size() + 1);
    const std::size_t len = std::min<std::size_t>(pick(12), s.size() - at);
    switch (pick(5)) {
      case 0: s.erase(at, len); break;
      case 1: s.insert(at, s.substr(at, len)); break;
      case 2: {
        const char* t = salt[pick(std::size(salt))];
        // A std::string built from a pointer stops at the first zero byte, so an entry starting
        // with one would insert nothing; the one-character form puts a real NUL into the source.
        s.insert(at, *t ? std::string(t) : std::string(1, '\0'));
        break;
      }
      case 3: {
        const std::string& other = seeds()[pick(seeds().size())];
        const std::size_t from = pick(other.size());
        // substr stops at the end of the other seed, so a piece may be shorter than the drawn 0 to
        // 39 bytes.
        s.insert(at, other.substr(from, pick(40)));
        break;
      }
      default:
        // Overwrites one byte with any value, valid UTF-8 or not; at may equal the size here, and
        // then the edit changes nothing.
        if (at < s.size()) s[at] = static_cast<char>(rng());
    }
  }
  return s;
}

TEST(TemplateMutations, NeverCrashAndFailWithNameAndLine) {
  // Supplies the names the handwritten seeds read from outside, such as s, l and d. The name
  // missing is left out, so missing.attr works on an undefined value.
  auto ctx = json::from_text<json::Value>(R"({"s": "Hello", "n": 3, "f": 2.5, "l": [1, 2], "d": {"a": "<x>"},
    "html": "<b>", "t": true})");
  ASSERT_TRUE(ctx);
  std::mt19937 rng(424242);
  int failed = 0, rendered = 0;
  for (int i = 0; i < 4000; ++i) {
    const std::string source = mutate(seeds()[rng() % seeds().size()], rng);
    std::map<std::string, std::string> files = {{"base.html", "<{% block body %}B{% endblock %}>"},
                                                {"part.html", "{{ s }}{% macro q() %}Q{% endmacro %}"},
                                                {"self.html", source},
                                                {"t.html", source}};
    // The loader holds files by reference, so the map must be declared before the environment. A
    // new environment each round keeps templates of an earlier round from being reused.
    Environment env([&](std::string_view name) -> std::optional<std::string> {
      auto it = files.find(std::string(name));
      if (it == files.end()) return std::nullopt;
      return it->second;
    });
    auto out = env.render("t.html", *ctx);
    if (out) {
      ++rendered;
      continue;
    }
    ++failed;
    EXPECT_FALSE(out.error().name().empty()) << out.error().message() << "\nsource:\n" << source;
    EXPECT_GE(out.error().line(), 1u) << out.error().message() << "\nsource:\n" << source;
    // The EXPECT checks do not stop the loop themselves. After an early break the totals below may
    // fall short too, so the first failure is the one to read.
    if (::testing::Test::HasFailure()) break;  // one broken case is enough to read
  }
  // The mutations reach both sides.
  EXPECT_GT(failed, 100);
  // Guards the mutator's balance: edits that broke nearly everything, or hardly anything, would
  // leave one side of the engine untested.
  EXPECT_GT(rendered, 100);
}

}  // namespace
}  // namespace skav::templating
