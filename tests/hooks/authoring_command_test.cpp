// `skav hook new` and `skav ecosystem check` end to end.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "commands/vault_fixture.hpp"

namespace {

using skav::testing::Vault;

TEST(HookNewCommand, TableAndJsonNameTheFourFiles) {
  Vault v;
  auto r = v.table({"hook", "new", "transform", "callouts"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string dir = v.root();
  EXPECT_EQ(r.out, "Scaffolded hook 'callouts' (transform):\n"
                   "  hook:     " + dir + "/.skav/hooks/transform.d/callouts.py\n"
                   "  manifest: " + dir + "/.skav/hooks/transform.d/callouts.py.toml\n"
                   "  input:    " + dir + "/tests/hook-fixtures/callouts/input.md\n"
                   "  expected: " + dir + "/tests/hook-fixtures/callouts/expected.json\n"
                   "\nRun `skav hook test callouts` to verify the scaffold.\n");

  r = v.json({"hook", "new", "pre-parse", "tidy", "--lang", "sh"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"hook_file\": \"" + dir + "/.skav/hooks/pre-parse.d/tidy.sh\",\n"
                   "  \"manifest_file\": \"" + dir + "/.skav/hooks/pre-parse.d/tidy.sh.toml\",\n"
                   "  \"fixture_input\": \"" + dir + "/tests/hook-fixtures/tidy/input.md\",\n"
                   "  \"fixture_expected\": \"" + dir + "/tests/hook-fixtures/tidy/expected.md\"\n}\n");
}

TEST(HookNewCommand, RefusalsAreErrors) {
  Vault v;
  ASSERT_EQ(v.table({"hook", "new", "transform", "x"}).status, 0);
  auto r = v.table({"hook", "new", "transform", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: refusing to overwrite existing file " + v.root() +
                       "/.skav/hooks/transform.d/x.py (pass --force to overwrite)\n");
  EXPECT_EQ(v.table({"hook", "new", "transform", "x", "--force"}).status, 0);
  r = v.table({"hook", "new", "transform", "a/b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: invalid hook name 'a/b': only ascii alphanumerics, '_', and '-' are allowed\n");
  r = skav::testing::run_skav({"--dir", v.root() + "/missing", "--format", "table", "hook", "new", "transform", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Cannot resolve vault directory: " + v.root() + "/missing"), std::string::npos) << r.err;
}

// Stand-in tools on the PATH skav sees: pandoc found, node missing.
TEST(EcosystemCommand, ReportsToolsAndFailsOnlyForAConfiguredMissingOne) {
  Vault v;
  v.write("Home.md", "# Home\n");
  v.write("bin/pandoc", "#!/bin/sh\necho 'pandoc 3.1.9'\n");
  ::chmod(v.path("bin/pandoc").c_str(), 0755);
  const std::vector<std::pair<std::string, std::string>> env = {{"PATH", v.path("bin") + ":/usr/bin:/bin"}};
  // node is in /usr/bin here; a PATH without it is the missing case.
  const std::vector<std::pair<std::string, std::string>> no_node = {{"PATH", v.path("bin")}};

  auto r = v.run({"--format", "table", "ecosystem", "check"}, no_node);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("| pandoc    | detected | pandoc 3.1.9 | 0                  | 0                 |"),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nNo ecosystem hooks configured in this vault.\n"
                       "To enable an ecosystem, add a manifest under .skav/hooks/:\n  "),
            std::string::npos) << r.out;

  v.write(".skav/hooks/transform.d/gfm.js", "#!/bin/sh\nexit 0\n");
  ::chmod(v.path(".skav/hooks/transform.d/gfm.js").c_str(), 0755);
  v.write(".skav/hooks/transform.d/gfm.js.toml", "ecosystem = \"remark\"\npackage = \"remark-gfm\"\n");
  v.write("node_modules/remark-gfm/package.json", "{}");
  r = v.run({"--json", "ecosystem", "check"}, no_node);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\"id\": \"remark\",\n      \"status\": \"missing\",\n      \"configured\": 1,\n"
                       "      \"available_plugins\": [\n        \"remark-gfm\"\n      ],\n      \"hint\": \"install Node.js"),
            std::string::npos) << r.out;
  EXPECT_NE(r.err.find("[skav] ecosystem remark: install Node.js (≥ 18): "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Error"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("\"hooks_configured_total\": 1\n}\n"), std::string::npos) << r.out;
}

// A new hook passes its own fixture out of the box, in every language and
// stage; a changed hook shows the diff; --update and `hook fixture` write
// the golden.
TEST(HookTestCommand, NewHooksPassAndChangedOnesShowTheirDiff) {
  Vault v;
  // Debian's interpreters first: a version manager's shims on the caller's
  // PATH can take seconds to start under load, past the handshake limit.
  const std::vector<std::pair<std::string, std::string>> env = {{"PATH", "/usr/bin:/bin"}};
  auto table = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--format", "table"});
    return v.run(std::move(args), env);
  };
  struct Case {
    std::string stage, name, lang;
  };
  for (const Case& c : {Case{"transform", "tpy", "py"}, Case{"transform", "tjs", "js"}, Case{"transform", "tsh", "sh"},
                        Case{"pre-parse", "ppy", "py"}, Case{"post-render", "rpy", "py"}}) {
    ASSERT_EQ(table({"hook", "new", c.stage, c.name, "--lang", c.lang}).status, 0) << c.name;
    auto r = table({"hook", "test", c.name});
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "ok: hook '" + c.name + "' matches golden\n") << c.name;
  }

  // A pre-parse hook that upper-cases nothing but the first line's text.
  v.write(".skav/hooks/pre-parse.d/ppy.py",
          "#!/usr/bin/env python3\nimport json, sys\n"
          "print(json.dumps({\"skav_ast\": 1, \"hook\": \"ppy\", \"version\": \"1\", \"ready\": True}), flush=True)\n"
          "for line in sys.stdin:\n    m = json.loads(line)\n    if m.get(\"type\") == \"shutdown\": break\n"
          "    p = m.get(\"payload\")\n    if isinstance(p, str): p = p.replace(\"# Hello\", \"# HELLO\")\n"
          "    print(json.dumps({\"type\": \"result\", \"payload\": p}), flush=True)\n");
  auto r = table({"hook", "test", "ppy"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "FAIL: hook 'ppy' output diverges from golden\n--- expected\n+++ actual\n- # Hello\n+ # HELLO\n");
  r = table({"hook", "test", "ppy", "--update"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "updated golden: " + v.root() + "/tests/hook-fixtures/ppy/expected.md\n");
  EXPECT_EQ(table({"hook", "test", "ppy"}).status, 0);

  v.write("notes/q2.md", "# Hello Q2\n");
  r = table({"hook", "fixture", "--from", "notes/q2", "--hook", "ppy"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "captured fixture for hook 'ppy' from page 'notes/q2':\n  input:    " + v.root() +
                       "/tests/hook-fixtures/ppy/input.md\n  expected: " + v.root() +
                       "/tests/hook-fixtures/ppy/expected.md\n");
  EXPECT_EQ(v.read("tests/hook-fixtures/ppy/expected.md"), "# HELLO Q2\n");

  r = table({"hook", "test", "nothere"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no hook named 'nothere' under .skav/hooks/{pre-parse,transform,post-render}.d/"),
            std::string::npos) << r.err;
  r = table({"hook", "fixture", "--from", "../outside", "--hook", "ppy"});
  EXPECT_EQ(r.status, 1);
}

}  // namespace
