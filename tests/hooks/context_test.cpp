/*
 * Checks the JSON context and extra environment variables prepared for lifecycle hooks. A shared
 * fixture writes a small vault to disk and builds matching parsed files and a link graph;
 * build_context turns these into a context, and a setter for the hook point then fills in its own
 * fields and returns the environment. Serialisation comes last, because the setters change what is
 * written. The tests cover page data and statistics, key order at the different hook points, the
 * inherited hook depth, and merging of extra JSON from the command line.
 */
#include "hooks/lifecycle/context.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "hook_scripts.hpp"
#include "support/json_member.hpp"

namespace {

using namespace skav::hooks::lifecycle;
using skav::hooks::testing::ScratchDir;
namespace json = skav::json;
namespace config = skav::config;
namespace types = skav::types;

// Uses one string for both the resolved and the raw target, as these tests involve no aliases or
// headings.
types::WikiLink link(const std::string& target, std::uint32_t line) {
  types::WikiLink l;
  l.target_page = target;
  l.raw_target = target;
  l.line = line;
  return l;
}

types::ParsedFile file(const std::string& path, const std::string& name) {
  types::ParsedFile f;
  f.path = path;
  f.page_name = name;
  return f;
}

// The parsed files are made by hand, not parsed from the disk copies, so the two can disagree on
// purpose. Frontmatter is the part that has to come from disk.
struct Fixture {
  ScratchDir dir;
  std::vector<types::ParsedFile> files;
  skav::graph::LinkGraph graph;

  Fixture() {
    dir.write("a.md", "---\ntitle: Alpha\ntags: [x]\n---\nSee [[b]] and [[b]] and [[missing]].\n");
    dir.write("b.md", "No frontmatter.\n");
    // The block between the fences is not usable YAML, which exercises the fallback to empty
    // frontmatter.
    dir.write("notes/Big Idea.md", "---\n: : bad\n---\n");
    types::ParsedFile a = file("a.md", "a");
    // Repeats the link to b, so the tests can tell whether links are counted or merely collected
    // as a set.
    a.links = {link("b", 4), link("b", 4), link("missing", 4)};
    types::ParsedFile b = file("b.md", "b");
    types::ParsedFile c = file("notes/Big Idea.md", "Big Idea");
    c.diagnostics.push_back({types::DiagnosticLevel::Warning, "odd", "notes/Big Idea.md", 2, 1});
    // Has no file on disk, standing for a page removed after it was parsed.
    types::ParsedFile gone = file("gone.md", "gone");
    files = {a, b, c, gone};
    graph = skav::graph::LinkGraph::build(files, skav::graph::build_target_map(files));
  }
  config::HookContext build(std::string_view point) const {
    return build_context(point, dir.path(), "default", "0.6.1", files, graph);
  }
};

// Collects the top-level keys by scanning the text itself, since the tests care about their
// written order. It needs compact JSON: a key is recognised by a colon directly after its closing
// quote. For example, {"a":"x","b":{"c":1}} gives a and b, as x has no colon after it and c lies
// at depth 2.
std::vector<std::string> keys_of(const std::string& compact) {
  auto v = json::from_text<json::Value>(compact);
  std::vector<std::string> out;
  // The direct form keeps declaration order; read the raw keys in order.
  std::size_t depth = 0, pos = 0;
  bool in_string = false;
  std::string cur;
  for (; pos < compact.size(); ++pos) {
    const char c = compact[pos];
    if (in_string) {
      // Takes the escaped character along with its backslash, so an escaped quote does not end the
      // string early. Escapes are copied as written, not decoded.
      if (c == '\\') {
        cur += c;
        cur += compact[++pos];
        continue;
      }
      if (c == '"') {
        in_string = false;
        if (depth == 1 && pos + 1 < compact.size() && compact[pos + 1] == ':') out.push_back(cur);
        continue;
      }
      cur += c;
      continue;
    }
    // Brackets are counted outside strings only, so a brace inside a value cannot upset the depth.
    if (c == '"') {
      in_string = true;
      cur.clear();
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return out;
}

// Absent, malformed and unreadable frontmatter all end up as an empty object, so a hook script can
// look up fields without first testing for null.
TEST(HookContext, PagesStatsAndHistoryOfTheVault) {
  Fixture f;
  const config::HookContext ctx = f.build("post-index");
  EXPECT_EQ(ctx.hook_depth, 0u);
  EXPECT_TRUE(ctx.history.is_null());
  EXPECT_EQ(ctx.stats.total_pages, 4u);
  // Repeated and dead links both count: two to b and one to missing.
  EXPECT_EQ(ctx.stats.total_links, 3u);
  EXPECT_EQ(ctx.stats.dead_links, 1u);
  ASSERT_EQ(ctx.pages.size(), 4u);
  const config::HookPage& a = ctx.pages[0];
  EXPECT_EQ(a.name, "a");
  EXPECT_EQ(a.slug, "a");
  EXPECT_EQ(skav::testing::member(a.frontmatter, "title").as_string(), "Alpha");
  EXPECT_EQ(a.outlinks.size(), 3u);
  // Counts occurrences and does not compare lists, so the order of outlinks stays unpinned.
  EXPECT_EQ(std::count(a.outlinks.begin(), a.outlinks.end(), "b"), 2);
  EXPECT_EQ(std::count(a.outlinks.begin(), a.outlinks.end(), "missing"), 1);
  EXPECT_TRUE(a.is_orphan);
  EXPECT_TRUE(a.backlinks.empty());
  const config::HookPage& b = ctx.pages[1];
  // One entry per link, not per linking page, so a appears twice.
  EXPECT_EQ(b.backlinks, (std::vector<std::string>{"a", "a"}));
  EXPECT_FALSE(b.is_orphan);
  EXPECT_TRUE(b.frontmatter.is_object() && b.frontmatter.as_object().empty());
  // The slug keeps the directory, lowercases the name and turns the space into a dash.
  EXPECT_EQ(ctx.pages[2].slug, "notes/big-idea");
  EXPECT_TRUE(ctx.pages[2].frontmatter.as_object().empty());
  EXPECT_TRUE(ctx.pages[3].frontmatter.as_object().empty());  // the file is gone
}

// Pins the exact key order at each hook point, along with the variables its setter returns.
TEST(HookContext, EachPointSetsItsFieldsAndEnvironment) {
  Fixture f;
  // The fill callback applies the setter to a freshly built context and returns the environment to
  // compare.
  struct Case {
    std::string point;
    std::function<ExtraEnv(config::HookContext&)> fill;
    std::vector<std::string> keys;
    ExtraEnv env;
  };
  const std::vector<std::string> base = {"hook", "vault_root", "theme", "skav_version", "pages", "stats", "history"};
  // Fields of some points sit between history and user (mid), while others follow hook_depth
  // (tail). The user and hook_depth keys are present in both cases.
  const auto with = [&](std::vector<std::string> mid, std::vector<std::string> tail = {}) {
    std::vector<std::string> k = base;
    k.insert(k.end(), mid.begin(), mid.end());
    k.push_back("user");
    k.push_back("hook_depth");
    k.insert(k.end(), tail.begin(), tail.end());
    return k;
  };
  config::HookSaved saved{"a.md", "a", 42, {}};
  config::HookAccessRequest req{"u1", "Una", "a", "2024-05-01T09:30:00Z"};
  // Page a is violated twice, so the expected variable reads "a,a,b": pages are listed per
  // violation without removing duplicates, and the count of 3 matches that list.
  config::HookAclViolations viol{{{"a", "u1", "read", "r"}, {"a", "u2", "edit", "r"}, {"b", "u1", "read", "r"}}};
  // The depth of "0" expected in three rows relies on SKAV_HOOK_DEPTH not being set in the test
  // process.
  const std::vector<Case> cases = {
      {"pre-build", [](auto& c) { return set_pre_build(c, "/out"); }, with({"out_dir"}), {{"SKAV_OUT_DIR", "/out"}}},
      {"post-build",
       [](auto& c) { return set_post_build(c, "/out"); },
       with({"out_dir", "pages_rendered"}),
       {{"SKAV_OUT_DIR", "/out"}}},
      {"post-index", [](auto& c) { return set_post_index(c); }, with({}), {}},
      {"post-check",
       [&](auto& c) { return set_post_check(c, check_findings(f.files, f.graph)); },
       with({"diagnostics"}),
       {}},
      {"pre-serve", [](auto& c) { return set_pre_serve(c, 8080); }, with({"port"}), {{"SKAV_PORT", "8080"}}},
      {"on-save",
       [&](auto& c) { return set_on_save(c, saved, std::nullopt); },
       with({"saved"}),
       {{"SKAV_SAVED_FILE", "a.md"}, {"SKAV_SAVED_PAGE", "a"}, {"SKAV_HOOK_DEPTH", "0"}}},
      {"on-access-request",
       [&](auto& c) {
         return set_on_access_request(c, req, config::HookUser{"u1", "Una", false, {"reader"}, {}});
       },
       with({}, {"access_request"}),
       {{"SKAV_ACCESS_REQUEST_USER", "u1"}, {"SKAV_ACCESS_REQUEST_PAGE", "a"}, {"SKAV_HOOK_DEPTH", "0"}}},
      {"on-acl-violation",
       [&](auto& c) { return set_on_acl_violation(c, viol); },
       with({}, {"acl_violations"}),
       {{"SKAV_ACL_VIOLATION_COUNT", "3"}, {"SKAV_ACL_VIOLATION_PAGES", "a,a,b"}, {"SKAV_HOOK_DEPTH", "0"}}},
      {"on-agent",
       [](auto& c) {
         return set_on_agent(c, {"tidy", {"a"}, 100});
       },
       with({}, {"agent"}),
       {{"SKAV_AGENT_TASK", "tidy"}}},
  };
  for (const Case& c : cases) {
    // Setters modify the context, so a new one is built per case to keep fields of one point out
    // of the next.
    config::HookContext ctx = f.build(c.point);
    const ExtraEnv env = c.fill(ctx);
    EXPECT_EQ(env, c.env) << c.point;
    auto text = ctx.to_json();
    ASSERT_TRUE(text) << c.point;
    EXPECT_EQ(keys_of(*text), c.keys) << c.point << ": " << text->substr(0, 300);
    EXPECT_NE(text->find("\"hook\":\"" + c.point + "\""), std::string::npos);
  }

  config::HookContext post_index = f.build("post-index");
  set_post_index(post_index);
  // The fixture passes "default" as the theme, so the empty string shows that the setter clears
  // it. The key itself is still written.
  EXPECT_EQ(post_index.theme, "");
  config::HookContext post_build = f.build("post-build");
  set_post_build(post_build, "/out");
  EXPECT_EQ(post_build.pages_rendered, 4u);
  config::HookContext check = f.build("post-check");
  set_post_check(check, check_findings(f.files, f.graph));
  EXPECT_EQ(check.diagnostics->dead_links.size(), 1u);
  EXPECT_EQ(check.diagnostics->syntax_errors.size(), 1u);
  // Nothing links to a, Big Idea or gone; b is the one page with incoming links.
  EXPECT_EQ(check.diagnostics->orphans.size(), 3u);
  auto user_null = f.build("post-index").to_json();
  // Without a user the key is written as null and not left out, which keeps the shape stable for
  // scripts.
  EXPECT_NE(user_null->find("\"user\":null,\"hook_depth\":0"), std::string::npos);
}

TEST(HookContext, InheritedDepthIsCarried) {
  Fixture f;
  ::setenv("SKAV_HOOK_DEPTH", "3", 1);
  // The variable is set before the context is built and cleared before the checks, so a failed
  // check cannot leak it into other tests that expect depth 0.
  config::HookContext ctx = f.build("on-save");
  const ExtraEnv env = set_on_save(ctx, {"a.md", "a", 1, {}}, std::nullopt);
  ::unsetenv("SKAV_HOOK_DEPTH");
  EXPECT_EQ(ctx.hook_depth, 3u);
  // The depth is passed on unchanged, 3 in and 3 out; this step does not increment it.
  EXPECT_EQ(env.back(), (std::pair<std::string, std::string>{"SKAV_HOOK_DEPTH", "3"}));
}

TEST(HookContext, ExtraJsonMerges) {
  Fixture f;
  config::HookContext ctx = f.build("post-build");
  // The arguments are joined with a space before parsing, so JSON that the shell split into pieces
  // still works.
  auto extra = parse_extra_json({"{\"out_dir\":", "\"site\"}"});
  ASSERT_TRUE(extra) << extra.error().report();
  // No setter ran on this context, so the out_dir value found below can come only from the extra
  // JSON.
  auto text = ctx.to_merged_json(*extra);
  ASSERT_TRUE(text);
  auto v = json::from_text<json::Value>(*text);
  ASSERT_TRUE(v);
  EXPECT_EQ(skav::testing::member(*v, "out_dir").as_string(), "site");
  EXPECT_EQ(keys_of(*text).front(), "history");  // sorted

  // Valid JSON that is not an object is refused, since its values would have no keys to merge
  // under.
  auto arr = parse_extra_json({"[1,2]"});
  ASSERT_FALSE(arr);
  EXPECT_EQ(arr.error().message(), "extra JSON after -- must be an object, got: [1,2]");
  auto bad = parse_extra_json({"a", "b"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid JSON after --: a b");
  // The chain holds the outer message and the underlying cause.
  EXPECT_EQ(bad.error().chain().size(), 2u);
  // No arguments at all means nothing to merge, which is a success and not a parse error.
  EXPECT_TRUE(parse_extra_json({})->empty());
}

}  // namespace
