/*
 * Checks how pages and hooks that expect different parsers are matched, reported and rendered.
 * Small builders make pages and hooks in memory for find_mixed_parser_conflicts, and described
 * flattens its findings into strings that a failed comparison can print. The rendering tests
 * compare report text, mostly in full, while the driver test lays out a vault on disk and takes
 * check_mixed_parsers from hook manifests and page frontmatter to findings and warnings.
 */
#include "hooks/mixed_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hooks/hook_vault.hpp"
#include "hooks/pages.hpp"
#include "scanner/frontmatter.hpp"

namespace skav::hooks::composition {
namespace {

using testing::HookVault;

MixedParserPage page(std::string path, std::string parser) {
  // The struct takes the parser before the path, the reverse of this helper; both are strings, so
  // a swap would still compile.
  return MixedParserPage{std::move(parser), std::move(path), json::Value(json::Value::Object{}), ""};
}

MixedParserHook hook(std::string name, std::string ecosystem, HookStage stage = HookStage::Transform,
                     predicate::SelectSpec spec = {}) {
  auto s = predicate::compile_selector(spec);
  EXPECT_TRUE(s);
  return MixedParserHook{std::move(name), std::move(ecosystem), std::move(*s), stage};
}

std::vector<std::string> described(const std::vector<MixedParserConflict>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) {
    out.push_back(c.page + " " + c.page_parser + " " + c.hook + " " + std::string(config::to_string(c.stage)) + " " +
                  c.expected_parser);
  }
  return out;
}

TEST(MixedParserCheck, Findings) {
  struct Row {
    const char* name;
    std::vector<MixedParserPage> pages;
    std::vector<MixedParserHook> hooks;
    std::vector<std::string> found;
  };
  std::vector<Row> rows;
  rows.push_back({"pandoc page, pandoc hook", {page("a.md", "pandoc")}, {}, {}});
  rows.back().hooks.push_back(hook("p", "pandoc"));
  rows.push_back(
      {"commonmark page, remark and pandoc", {page("a.md", "commonmark")}, {}, {"a.md commonmark p transform pandoc"}});
  rows.back().hooks.push_back(hook("r", "remark"));
  rows.back().hooks.push_back(hook("p", "pandoc"));
  rows.push_back({"exact comparison", {page("a.md", "CommonMark")}, {}, {"a.md CommonMark m transform commonmark"}});
  rows.back().hooks.push_back(hook("m", "mdbook"));
  // Neither ecosystem has an expected parser, so even the unknown parser x gives no finding.
  // pandocx shows that the ecosystem name must match as a whole.
  rows.push_back({"outside the check", {page("a.md", "x")}, {}, {}});
  rows.back().hooks.push_back(hook("n", "pandocx"));
  rows.back().hooks.push_back(hook("s", "skav-native"));
  rows.push_back({"excluded page", {page("a.md", "x")}, {}, {}});
  rows.back().hooks.push_back(hook("p", "pandoc", HookStage::Transform, {.exclude = {"a.md"}}));
  // One page: post-render first, then pre-parse, then transform.
  rows.push_back({"sorted",
                  {page("a-b.md", "x"), page("a/b.md", "x")},
                  {},
                  {"a/b.md x pr post-render pandoc", "a/b.md x pp pre-parse pandoc", "a/b.md x t transform pandoc"}});
  rows.back().hooks.push_back(hook("t", "pandoc", HookStage::Transform, {.include = {"a/*"}}));
  rows.back().hooks.push_back(hook("pp", "pandoc", HookStage::PreParse, {.include = {"a/*"}}));
  rows.back().hooks.push_back(hook("pr", "pandoc", HookStage::PostRender, {.include = {"a/*"}}));
  for (const Row& r : rows) {
    EXPECT_EQ(described(find_mixed_parser_conflicts(r.pages, r.hooks)), r.found) << r.name;
  }
  std::vector<MixedParserHook> two;
  two.push_back(hook("b", "remark"));
  two.push_back(hook("a", "remark"));
  // Comparing by path component puts the directory a before a-b.md, although the character - sorts
  // below /. Within a page the hooks come out as a, b despite being added in reverse.
  EXPECT_EQ(described(find_mixed_parser_conflicts({page("b.md", "x"), page("a-b.md", "x"), page("a/b.md", "x")}, two)),
            (std::vector<std::string>{"a/b.md x a transform commonmark", "a/b.md x b transform commonmark",
                                      "a-b.md x a transform commonmark", "a-b.md x b transform commonmark",
                                      "b.md x a transform commonmark", "b.md x b transform commonmark"}));
}

TEST(MixedParserCheck, TheRenderedWarning) {
  const MixedParserConflict c{"notes/x.md", "commonmark", "callouts", "pandoc", "pandoc", HookStage::Transform};
  EXPECT_EQ(render_mixed_parser_warnings({c}),
            "[skav] mixed-parser configuration on notes/x.md:\n"
            "  page parser: commonmark (resolved from frontmatter / [parse] config)\n"
            "  hook 'callouts' (transform): ecosystem = \"pandoc\" (expects parser \"pandoc\")\n"
            "  selected parser \"commonmark\" \u2260 expected parser \"pandoc\"\n"
            "\n"
            "  Likely cause: ecosystem adapters operate on their native AST shape; running them \n"
            "  on a page produced by a different parser yields undefined output.\n"
            "  Hint: pick one: set `parser: pandoc` in the page's frontmatter, \n"
            "  move the page out of the hook's selector scope, \n"
            "  or remove / disable the 'callouts' hook for pages using \"commonmark\". \n"
            "  Under `skav build --strict-parsers` this warning is fatal.\n");
  const std::string one = mixed_parser_report(c).render(1);
  // The same conflict given twice collapses into a single warning, identical to the report at
  // verbosity 1.
  EXPECT_EQ(render_mixed_parser_warnings({c, c}), one);
  // One warning per hook: the other pages it meets are counted and named.
  MixedParserConflict other = c, next = c;
  other.hook = "footnotes";
  next.page = "notes/y.md";
  // c appears twice but its page is counted once, so the callouts warning names 1 more page,
  // notes/y.md, and footnotes gets a warning of its own.
  const std::vector<MixedParserConflict> many = {c, other, c, next};
  const std::string grouped = render_mixed_parser_warnings(many);
  EXPECT_EQ(grouped.find("[skav] mixed-parser configuration on notes/x.md:\n"), 0u);
  EXPECT_NE(grouped.find("  the same on 1 more page(s): notes/y.md\n"), std::string::npos);
  EXPECT_EQ(grouped.find("mixed-parser configuration on notes/y.md"), std::string::npos);
  EXPECT_NE(grouped.find("hook 'footnotes'"), std::string::npos);
  EXPECT_EQ(mixed_parser_report(c).render(0), "[skav] mixed-parser configuration on notes/x.md:\n");
}

TEST(HookFailureReport, RenderingAtEachVerbosity) {
  // The continuation line is indented by seven spaces, the width of "[skav] ", and the colon goes
  // after the last line.
  EXPECT_EQ(HookFailureReport("one\ntwo").render(0), "[skav] one\n       two:\n");
  EXPECT_EQ(HookFailureReport("t").with_context("c").with_detail("d").render(1), "[skav] t:\n  c\n  d\n");
  EXPECT_EQ(HookFailureReport("t").with_hint("h").render(1), "[skav] t:\n  Hint: h\n");
  // An empty hint replaces the earlier one and leaves no hint line.
  EXPECT_EQ(HookFailureReport("t").with_hint("first").with_hint("").render(1), "[skav] t:\n");
}

TEST(MixedParserCheck, TheDriverOverAVault) {
  HookVault v;
  // The directory gives the stage, and the number before the dash is no part of the hook name:
  // transform.d/10-filter is reported as filter in stage transform.
  v.hook("transform.d/10-filter");
  v.write(".skav/hooks/transform.d/10-filter.toml",
          "ecosystem = 'pandoc'\nexec = 'pandoc-filter'\n[select]\ninclude = ['notes/**']\n");
  v.hook("transform.d/20-broken");
  // Its manifest does not load for the adapter reader (unknown key), so the
  // default selection stands; the ecosystem comes from the plan.
  v.write(".skav/hooks/transform.d/20-broken.toml", "ecosystem = 'remark'\n");
  v.hook("pre-parse.d/bad-glob");
  v.write(".skav/hooks/pre-parse.d/bad-glob.toml", "ecosystem = 'mdbook'\nexec = 'x'\n[select]\ninclude = ['[']\n");
  v.write("notes/a.md", "---\nparser: pandoc\n---\nbody\n");
  v.write("notes/b.md", "plain\n");
  v.write("c.md", "---\nparser: pandoc\n---\n");
  std::vector<std::string> warnings;
  // gone.md does not exist and adds neither a finding nor a warning. notes/b.md names no parser
  // and falls to commonmark, which conflicts with filter but suits the remark hook.
  auto found = check_mixed_parsers(v.root(), std::nullopt, {"notes/a.md", "notes/b.md", "c.md", "gone.md"}, warnings);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(described(*found), (std::vector<std::string>{"c.md pandoc broken transform commonmark",
                                                         "notes/a.md pandoc broken transform commonmark",
                                                         "notes/b.md commonmark filter transform pandoc"}));
  // A bad glob drops only its own hook; the others are still checked.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("warning: skipping mixed-parser check for hook 'bad-glob': invalid include glob", 0), 0u)
      << warnings[0];

  // A [parse] table that does not load fails the whole call, unlike a bad glob.
  v.write(".skav/config.toml", "[parse]\ndefault = 5\n");
  auto bad = check_mixed_parsers(v.root(), std::nullopt, {"c.md"}, warnings);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("failed to load [parse] config: ", 0), 0u) << bad.error().message();

  v.write(".skav/hooks/transform.d/10-filter.toml", "before = 1\n");
  // Emptied so that the count below covers this call alone. The broken config is still in place,
  // yet the result is an empty success with a warning: a composition failure ends the check before
  // the config error can surface.
  warnings.clear();
  auto unplanned = check_mixed_parsers(v.root(), std::nullopt, {"c.md"}, warnings);
  ASSERT_TRUE(unplanned);
  EXPECT_TRUE(unplanned->empty());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("warning: hook composition failed during mixed-parser check: ", 0), 0u);
}

TEST(SelectorPages, BodiesAfterTheFrontmatter) {
  // Blank space before the opening fence and a carriage return after the closing one are accepted;
  // a block that is never closed is body from its first character.
  for (auto [text, body] : std::vector<std::pair<std::string, std::string>>{
           {"---\na: 1\n---\nbody", "body"},
           {"  \n---\na: 1\n---\r\nbody", "body"},
           {"---\na: 1\n---", ""},
           {"no block", "no block"},
           {"---\nunclosed", "---\nunclosed"},
       }) {
    EXPECT_EQ(strip_frontmatter(text), body) << text;
  }
  EXPECT_TRUE(path_less("a/b.md", "a-b.md"));
  EXPECT_FALSE(path_less("a-b.md", "a/b.md"));
  EXPECT_TRUE(path_less("a", "a/b"));
  // Backslashes become slashes, and an invalid byte becomes U+FFFD, which takes three bytes in
  // UTF-8.
  EXPECT_EQ(slash_path_texts({"notes\\a.md", "x/\xff.md"}),
            (std::vector<std::string>{"notes/a.md", "x/\xef\xbf\xbd.md"}));
}

}  // namespace
}  // namespace skav::hooks::composition
