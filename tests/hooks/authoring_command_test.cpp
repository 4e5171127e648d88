// `skav hook new`, `hook test`, `hook watch` and `ecosystem check` end to end.
#include <sys/stat.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "commands/vault_fixture.hpp"

namespace {

using skav::testing::Vault;

// The expected file depends on the stage: a transform hook works on the syntax tree and gets
// expected.json, while a pre-parse hook works on text and gets expected.md. The manifest's name is
// the whole hook file name with .toml added, and Python is used when no --lang is given.
TEST(HookNewCommand, TableAndJsonNameTheFourFiles) {
  Vault v;
  auto r = v.table({"hook", "new", "transform", "callouts"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string dir = v.root();
  EXPECT_EQ(r.out,
            "Scaffolded hook 'callouts' (transform):\n"
            "  hook:     " +
                dir +
                "/.skav/hooks/transform.d/callouts.py\n"
                "  manifest: " +
                dir +
                "/.skav/hooks/transform.d/callouts.py.toml\n"
                "  input:    " +
                dir +
                "/tests/hook-fixtures/callouts/input.md\n"
                "  expected: " +
                dir +
                "/tests/hook-fixtures/callouts/expected.json\n"
                "\nRun `skav hook test callouts` to verify the scaffold.\n");

  // The same command with JSON output gives the four paths as values, so a script can pick them up
  // without reading the table's wording.
  r = v.json({"hook", "new", "pre-parse", "tidy", "--lang", "sh"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"hook_file\": \"" + dir +
                       "/.skav/hooks/pre-parse.d/tidy.sh\",\n"
                       "  \"manifest_file\": \"" +
                       dir +
                       "/.skav/hooks/pre-parse.d/tidy.sh.toml\",\n"
                       "  \"fixture_input\": \"" +
                       dir +
                       "/tests/hook-fixtures/tidy/input.md\",\n"
                       "  \"fixture_expected\": \"" +
                       dir + "/tests/hook-fixtures/tidy/expected.md\"\n}\n");
}

TEST(HookNewCommand, RefusalsAreErrors) {
  Vault v;
  // The first call has to succeed, because the refusal below depends on the files it leaves
  // behind.
  ASSERT_EQ(v.table({"hook", "new", "transform", "x"}).status, 0);
  auto r = v.table({"hook", "new", "transform", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: refusing to overwrite existing file " + v.root() +
                       "/.skav/hooks/transform.d/x.py (pass --force to overwrite)\n");
  // With --force the same four files may be written again, so the refusal above is about existing
  // files and not about the name.
  EXPECT_EQ(v.table({"hook", "new", "transform", "x", "--force"}).status, 0);
  // The name becomes part of several paths, so a slash in it would place files in other
  // directories.
  r = v.table({"hook", "new", "transform", "a/b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: invalid hook name 'a/b': only ascii alphanumerics, '_', and '-' are allowed\n");
  // Calls run_skav directly so that --dir can name a directory that does not exist.
  r = skav::testing::run_skav({"--dir", v.root() + "/missing", "--format", "table", "hook", "new", "transform", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Cannot resolve vault directory: " + v.root() + "/missing"), std::string::npos) << r.err;
}

// Stand-in tools on the PATH skav sees: pandoc found, node missing.
TEST(EcosystemCommand, ReportsToolsAndFailsOnlyForAConfiguredMissingOne) {
  Vault v;
  v.write("Home.md", "# Home\n");
  // The script prints a version line whatever its arguments are, and that line is what must appear
  // in the table. It needs the execute bit, set next, to be found as a program.
  v.write("bin/pandoc", "#!/bin/sh\necho 'pandoc 3.1.9'\n");
  ::chmod(v.path("bin/pandoc").c_str(), 0755);
  const std::vector<std::pair<std::string, std::string>> env = {{"PATH", v.path("bin") + ":/usr/bin:/bin"}};
  // node is in /usr/bin here; a PATH without it is the missing case.
  const std::vector<std::pair<std::string, std::string>> no_node = {{"PATH", v.path("bin")}};

  // The status is 0 although tools are missing from this PATH, because no hook in the vault asks
  // for one.
  auto r = v.run({"--format", "table", "ecosystem", "check"}, no_node);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("| pandoc    | detected | pandoc 3.1.9 | 0                  | 0                 |"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nNo ecosystem hooks configured in this vault.\n"
                       "To enable an ecosystem, add a manifest under .skav/hooks/:\n  "),
            std::string::npos)
      << r.out;

  // The script and its manifest together make remark a configured ecosystem. Its count goes to 1,
  // and the missing node now turns into a failure.
  v.write(".skav/hooks/transform.d/gfm.js", "#!/bin/sh\nexit 0\n");
  ::chmod(v.path(".skav/hooks/transform.d/gfm.js").c_str(), 0755);
  v.write(".skav/hooks/transform.d/gfm.js.toml", "ecosystem = \"remark\"\npackage = \"remark-gfm\"\n");
  // An empty package.json is enough for the plugin to be listed, even while node itself is
  // missing.
  v.write("node_modules/remark-gfm/package.json", "{}");
  r = v.run({"--json", "ecosystem", "check"}, no_node);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(
      r.out.find("\"id\": \"remark\",\n      \"status\": \"missing\",\n      \"configured\": 1,\n"
                 "      \"available_plugins\": [\n        \"remark-gfm\"\n      ],\n      \"hint\": \"install Node.js"),
      std::string::npos)
      << r.out;
  // The hint goes to standard error, while the full report still goes to standard output. A failed
  // check is a result and not a breakdown of the command, so the usual "Error" prefix must not
  // appear.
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
  // The arguments are taken by value because the global options are inserted in front of them,
  // ahead of the subcommand.
  auto table = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--format", "table"});
    return v.run(std::move(args), env);
  };
  struct Case {
    std::string stage, name, lang;
  };
  // Each case uses a different name, because `hook test` is given just the name and has to find
  // the stage by itself.
  for (const Case& c : {Case{"transform", "tpy", "py"}, Case{"transform", "tjs", "js"}, Case{"transform", "tsh", "sh"},
                        Case{"pre-parse", "ppy", "py"}, Case{"post-render", "rpy", "py"}}) {
    ASSERT_EQ(table({"hook", "new", c.stage, c.name, "--lang", c.lang}).status, 0) << c.name;
    // Nothing is edited between the two commands, so a failure here means that the skeleton and
    // the fixture written with it disagree.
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
  // The replacement script sends its handshake line first, then one reply for each request. It
  // flushes every line, because Python buffers output to a pipe and skav would be left waiting for
  // text still held in the script.
  auto r = table({"hook", "test", "ppy"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "FAIL: hook 'ppy' output diverges from golden\n--- expected\n+++ actual\n- # Hello\n+ # HELLO\n");
  // --update stores what the hook produces now as the new expected output. The plain run after it
  // passes for that reason, with the hook itself unchanged.
  r = table({"hook", "test", "ppy", "--update"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "updated golden: " + v.root() + "/tests/hook-fixtures/ppy/expected.md\n");
  EXPECT_EQ(table({"hook", "test", "ppy"}).status, 0);

  // The page is named without its extension in the next command. The hook replaces "# Hello"
  // wherever it occurs, so "# Hello Q2" is captured as "# HELLO Q2".
  v.write("notes/q2.md", "# Hello Q2\n");
  r = table({"hook", "fixture", "--from", "notes/q2", "--hook", "ppy"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "captured fixture for hook 'ppy' from page 'notes/q2':\n  input:    " + v.root() +
                       "/tests/hook-fixtures/ppy/input.md\n  expected: " + v.root() +
                       "/tests/hook-fixtures/ppy/expected.md\n");
  // The captured page has replaced the fixture made by the scaffold, so the expected file holds
  // the new page's text and not the earlier greeting.
  EXPECT_EQ(v.read("tests/hook-fixtures/ppy/expected.md"), "# HELLO Q2\n");

  r = table({"hook", "test", "nothere"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no hook named 'nothere' under .skav/hooks/{pre-parse,transform,post-render}.d/"),
            std::string::npos)
      << r.err;
  // The page must lie inside the vault, so a path that climbs out of it is refused.
  r = table({"hook", "fixture", "--from", "../outside", "--hook", "ppy"});
  EXPECT_EQ(r.status, 1);
}

// A Pandoc hook scaffolded for pre-parse runs the page through the real
// pandoc and its Lua filter, in both skeleton languages that shell out.
TEST(HookTestCommand, PandocHooksRunThroughPandocAndItsLuaFilter) {
  // The test fails when pandoc is absent instead of being skipped, so a machine that was not set
  // up cannot look like a passing one.
  ASSERT_TRUE(skav::proc::is_executable("/usr/bin/pandoc")) << "pandoc is missing: run scripts/install-deps.sh";
  Vault v;
  const std::vector<std::pair<std::string, std::string>> env = {{"PATH", "/usr/bin:/bin"}};
  // The environment is a parameter here because the last run needs a search path without pandoc.
  auto table = [&](std::vector<std::string> args, const std::vector<std::pair<std::string, std::string>>& e) {
    args.insert(args.begin(), {"--format", "table"});
    return v.run(std::move(args), e);
  };
  for (const std::string lang : {"py", "sh"}) {
    SCOPED_TRACE(lang);
    const std::string name = "pandoc-" + lang;
    ASSERT_EQ(table({"hook", "new", "pre-parse", name, "--lang", lang, "--ecosystem", "pandoc"}, env).status, 0);
    // The filter as scaffolded leaves the sample page as it was, so the golden matches before
    // anything is edited.
    auto r = table({"hook", "test", name}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ok: hook '" + name + "' matches golden\n");

    // What the filter does shows in the output; frontmatter and wikilinks,
    // which pandoc would escape, come through unchanged.
    v.write(".skav/hooks/pre-parse.d/filters/" + name + ".lua",
            "function Str(el)\n  return pandoc.Str(el.text:upper())\nend\n");
    // Changing the Lua file alone changes the output. The hook script is not touched, which shows
    // that it really hands the page to the filter.
    r = table({"hook", "test", name}, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("- # Hello\n+ # HELLO\n"), std::string::npos) << r.err;
    // This page has a wikilink in the frontmatter and another in the text. The filter upper-cases
    // ordinary words, so the result should be SEE and NOW around an untouched [[Other Page]].
    v.write("tests/hook-fixtures/" + name + "/input.md", "---\ntitle: [[Kept]]\n---\nSee [[Other Page]] now.\n");
    // The expected file still belongs to the old input, so it has to be written anew before it can
    // be read back.
    ASSERT_EQ(table({"hook", "test", name, "--update"}, env).status, 0);
    EXPECT_EQ(v.read("tests/hook-fixtures/" + name + "/expected.md"),
              "---\ntitle: [[Kept]]\n---\nSEE [[Other Page]] NOW.\n");
  }

  // Without pandoc on the search path the hook says so instead of passing
  // the page through untouched.
  v.write("bin/.keep", "");
  // Python is linked into the otherwise bare directory so that the hook can still start. Without
  // the link the run could fail for want of an interpreter and never reach the search for pandoc.
  ASSERT_EQ(::symlink("/usr/bin/python3", v.path("bin/python3").c_str()), 0);
  auto r = table({"hook", "test", "pandoc-py"}, {{"PATH", v.path("bin")}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("pandoc not found on the search path"), std::string::npos) << r.err;
}

// The tools as this machine has them: Debian's pandoc and node, no mdBook,
// and a real remark plugin installed from tests/hooks/remark's lockfile.
TEST(EcosystemCommand, ReportsTheInstalledPandocNodeAndRemarkPlugins) {
  // The path starts from the source tree fixed at build time, so the test does not depend on the
  // directory it is run from.
  const std::string fixture = std::string(SKAV_SOURCE_DIR) + "/tests/hooks/remark/node_modules";
  ASSERT_TRUE(std::filesystem::is_directory(fixture + "/remark-gfm")) << "run scripts/install-deps.sh";
  // The expected version is asked of the program itself, so the test keeps working when the
  // installed pandoc is upgraded.
  auto version = skav::proc::Command("/usr/bin/pandoc").arg("--version").run();
  ASSERT_TRUE(version.has_value());
  // pandoc prints several lines for --version, and the report shows the first.
  const std::string pandoc_line = version->out.substr(0, version->out.find('\n'));

  Vault v;
  v.write("Home.md", "# Home\n");
  // A link is enough here: both node and the check look for node_modules in the vault's root, and
  // the installed packages need not be copied.
  std::filesystem::create_directory_symlink(fixture, v.path("node_modules"));
  // The plugin is a real ES module that node loads.
  auto loaded = skav::proc::Command("/usr/bin/node")
                    .args({"--input-type=module", "-e", "import gfm from 'remark-gfm'; console.log(typeof gfm)"})
                    .cwd(v.root())
                    .run();
  // run() may fail to start the program at all, so there has to be a result before its output can
  // be read.
  ASSERT_TRUE(loaded.has_value());
  // An import that fails leaves standard output empty, and node's own message is then shown with
  // the failure.
  EXPECT_EQ(loaded->out, "function\n") << loaded->err;

  auto r = v.run({"--json", "ecosystem", "check"}, {{"PATH", "/usr/bin:/bin"}});
  // mdBook is missing on this machine, but no hook is configured for it, so the check still
  // succeeds.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"id\": \"pandoc\",\n      \"status\": \"detected\",\n      \"version\": \"" + pandoc_line +
                       "\",\n      \"executable\": \"/usr/bin/pandoc\","),
            std::string::npos)
      << r.out;
  EXPECT_NE(
      r.out.find("\"id\": \"mdbook\",\n      \"status\": \"missing\",\n      \"configured\": 0,\n"
                 "      \"available_plugins\": [],\n      \"hint\": \"install mdbook (≥ 0.4): `cargo install mdbook`"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"id\": \"remark\",\n      \"status\": \"detected\",\n      \"version\": \"v"),
            std::string::npos)
      << r.out;
  // The three plugins are expected in alphabetical order, and the closing bracket in the text
  // means that no further one may follow them.
  EXPECT_NE(r.out.find("\"available_plugins\": [\n        \"remark-gfm\",\n        \"remark-parse\",\n"
                       "        \"remark-stringify\"\n      ]"),
            std::string::npos)
      << r.out;

  // The table has to agree with the JSON about the same machine: the same pandoc line, and mdbook
  // as missing.
  r = v.run({"--format", "table", "ecosystem", "check"}, {{"PATH", "/usr/bin:/bin"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("| pandoc    | detected | " + pandoc_line), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("| mdbook    | missing "), std::string::npos) << r.out;
}

// `hook watch` over real saves: the hook restarts after each save, by
// rename as editors do and in place, and is sent no page. Lines are read as they
// come; the deadline only keeps a broken run from hanging the suite.
class WatchRun {
 public:
  // Starts the command with both outputs on pipes and in a process group of its own, since the
  // watcher starts the hook as a further process that must end with it. A constructor cannot use
  // ASSERT, so a failed start leaves child_ empty and wait_for then returns false.
  WatchRun(const Vault& v) {
    skav::proc::Command c(SKAV_BINARY);
    c.args({"--format", "table", "-d", v.root(), "hook", "watch", "tidy"})
        .env("PATH", "/usr/bin:/bin")
        .stdout_mode(skav::proc::Stdio::Pipe)
        .stderr_mode(skav::proc::Stdio::Pipe)
        .process_group(true);
    auto child = c.spawn();
    EXPECT_TRUE(child.has_value());
    if (child) child_.emplace(std::move(*child));
  }

  // Reads until `out` and `err` hold the texts (from the start of the run).
  bool wait_for(const std::string& out_text, const std::string& err_text = "") {
    if (!child_) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (out.find(out_text) == std::string::npos || err.find(err_text) == std::string::npos) {
      // The time left is worked out again on each pass, so the 60 seconds limit the whole wait and
      // not each single read.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      // Both pipes are watched even when just one text is awaited. If standard error were left
      // unread, the command could block once that pipe was full.
      pollfd fds[2] = {{child_->stdout_pipe().get(), POLLIN, 0}, {child_->stderr_pipe().get(), POLLIN, 0}};
      // A timeout or an interrupting signal goes back to the top, where the texts and the deadline
      // are checked again.
      if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      for (int i = 0; i < 2; ++i) {
        // A closed pipe may report POLLHUP without POLLIN. Testing for both lets the read below
        // see the end of the output instead of looping until the deadline.
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) return false;  // the command ended
        (i == 0 ? out : err).append(buf, static_cast<std::size_t>(n));
      }
    }
    return true;
  }

  // These are public so that a failed wait can print everything received so far.
  std::string out, err;

 private:
  std::optional<skav::proc::Child> child_;  // killed with its group when dropped
};

TEST(HookWatchCommand, RestartsTheHookAfterEverySave) {
  Vault v;
  const std::vector<std::pair<std::string, std::string>> env = {{"PATH", "/usr/bin:/bin"}};
  // The hook must exist before the watcher starts, because `hook watch` is given it by name.
  ASSERT_EQ(v.run({"hook", "new", "pre-parse", "tidy"}, env).status, 0);
  const std::string hook = v.path(".skav/hooks/pre-parse.d/tidy.py");
  const std::string original = v.read(".skav/hooks/pre-parse.d/tidy.py");
  // Builds a hook that behaves differently by inserting a line in front of the one that sends the
  // result. If the scaffold no longer contains that line, find returns npos and replace throws, so
  // the test cannot go on with an unchanged script.
  const std::string shouting = [&] {
    std::string s = original;
    const std::string line = "    send({\"type\": \"result\", \"payload\": payload,";
    s.replace(s.find(line), line.size(),
              "    payload = payload.upper() if isinstance(payload, str) else payload\n" + line);
    return s;
  }();

  WatchRun run(v);
  const std::string started = "Watching hook 'tidy' (Ctrl-C to stop)\n[skav] hook spawned\n";
  // The first save has to wait for this. A change made before the watcher is ready could go
  // unnoticed, and the restart would never come.
  ASSERT_TRUE(run.wait_for(started)) << run.out << run.err;

  // The new text goes to a second file in the same directory, which is made executable before the
  // rename. The hook's path thus never holds a half-written script or one that cannot be run.
  v.write(".skav/hooks/pre-parse.d/.tidy.py.new", shouting);
  ::chmod(v.path(".skav/hooks/pre-parse.d/.tidy.py.new").c_str(), 0755);
  std::filesystem::rename(v.path(".skav/hooks/pre-parse.d/.tidy.py.new"), hook);
  // The expected text begins with the startup lines, so the restart has to follow them directly
  // with nothing else printed in between.
  ASSERT_TRUE(run.wait_for(started + "[skav] change detected, restarting\n[skav] hook spawned\n"))
      << run.out << run.err;

  v.write(".skav/hooks/pre-parse.d/tidy.py", original);  // in place: same file, mode kept
  // Both restarts are spelled out, because the text of a single one is already in `out` and would
  // match at once.
  ASSERT_TRUE(run.wait_for(started + "[skav] change detected, restarting\n[skav] hook spawned\n"
                                     "[skav] change detected, restarting\n[skav] hook spawned\n"))
      << run.out << run.err;
  // A test run would mention the golden in its verdict, so the word's absence from both outputs
  // shows that restarting the hook does not run its fixture.
  EXPECT_EQ(run.out.find("golden"), std::string::npos) << run.out;
  EXPECT_EQ(run.err.find("golden"), std::string::npos) << run.err;
}

}  // namespace
