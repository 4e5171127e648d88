// `skav cap audit-diff` end to end: refs mode on git repositories made
// here, and the fixture and corpus modes on the corpus in audit_corpus/.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "support/git.hpp"
#include "support/run_skav.hpp"
#include "support/temp_dir.hpp"

namespace skav::testing {
namespace {

// SKAV_SOURCE_DIR must expand to a string literal, as it is joined to the next literal at compile
// time.
const std::string kCorpus = SKAV_SOURCE_DIR "/tests/cap/audit_corpus";
const std::string kHead = "[skav cap audit-diff] ";

// With -A the deletion of a file is staged too, which the refs test needs when it removes gone.md.
void commit(const TempDir& repo, const std::string& message) {
  git(repo.path(), {"add", "-A"});
  git(repo.path(), {"commit", "-q", "-m", message});
}

// Puts the vault directory and the subcommand before the caller's arguments. The list is taken by
// value, so the caller's own refs stay unchanged.
testing::Run audit(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"-d", dir, "cap", "audit-diff"});
  return run_skav(args);
}

TEST(CapAuditDiffRefs, FindsScriptInANonAsciiNameAndExitsOne) {
  TempDir repo;
  git(repo.path(), {"init", "-q"});
  repo.write("a.md", "See [x](http://example.org/).\n");
  repo.write("gone.md", "[kept](https://kept.example/)\n");
  commit(repo, "one");
  testing::Run clean = audit(repo.path(), {"HEAD", "HEAD"});
  EXPECT_EQ(clean.status, 0) << clean.err;
  EXPECT_EQ(clean.out, kHead + "no findings\n");

  std::filesystem::remove(repo.file("gone.md"));
  repo.write("café.md", "Hello\n<script>alert(1)</script>\n");
  repo.write("a.md", "See [x](https://WWW.Example.ORG/b) and [k](https://kept.example/x).\n");
  repo.write("notes.txt", "<script>not a page</script>\n");
  commit(repo, "two");
  // One script block gives two equal lines, since the Markdown parser and the scan for opening
  // tags each report it. The text in notes.txt adds nothing.
  const std::string want =
      kHead + "2 finding(s)\n  café.md:2 sanitiser-stripped <script>\n  café.md:2 sanitiser-stripped <script>\n";
  // OLD_REF alone compares with HEAD.
  for (const std::vector<std::string>& refs : {std::vector<std::string>{"HEAD~1", "HEAD"}, {"HEAD~1"}}) {
    testing::Run r = audit(repo.path(), refs);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
  }
}

TEST(CapAuditDiffRefs, AVaultBelowTheRepositoryRootIsReadFromItsOwnTree) {
  TempDir repo;
  git(repo.path(), {"init", "-q"});
  // This file lies outside the vault, so its iframe must not appear in the report.
  repo.write("outside.md", "<iframe src=x>\n");
  repo.write("vault/sub/page.md", "fine\n");
  commit(repo, "one");
  repo.write("vault/sub/page.md", "[j](javascript:void(0))\n");
  commit(repo, "two");
  testing::Run r = audit(repo.file("vault"), {"HEAD~1"});
  EXPECT_EQ(r.status, 1);
  // Paths are relative to the vault, without "vault/". The single link is reported twice: the line
  // scan stops at "(", and the parser gives the whole destination.
  EXPECT_EQ(r.out, kHead +
                       "2 finding(s)\n  sub/page.md:1 dangerous-scheme javascript: javascript:void\n"
                       "  sub/page.md:1 dangerous-scheme javascript: javascript:void(0)\n");
}

TEST(CapAuditDiffRefs, FailuresAreErrorsNotEmptyAudits) {
  TempDir repo;
  git(repo.path(), {"init", "-q"});
  repo.write("a.md", "<script>x</script>\n");
  commit(repo, "one");
  // Findings also exit with 1, so the status alone cannot tell a failed audit from a finished one.
  // The empty standard output and the message on standard error make the difference.
  testing::Run missing = audit(repo.path(), {"no-such-ref"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "Error: git ls-tree failed for ref no-such-ref\n");

  // After "--" the last argument is taken as a ref and not as an option, so it reaches the check
  // that refuses a leading hyphen.
  testing::Run option = audit(repo.path(), {"--", "HEAD", "--output=x"});
  EXPECT_NE(option.status, 0);
  EXPECT_EQ(option.out, "");
  EXPECT_NE(option.err.find("a ref may not begin with"), std::string::npos) << option.err;

  TempDir plain;
  testing::Run not_git = audit(plain.path(), {"HEAD"});
  EXPECT_EQ(not_git.status, 1);
  EXPECT_EQ(not_git.err, "Error: git ls-tree failed for ref HEAD\n");

  testing::Run none = audit(repo.path(), {});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "Error: audit-diff requires <OLD_REF> <NEW_REF> or --corpus/--corpus-root\n");
  testing::Run unresolved = audit(repo.file("nowhere"), {"HEAD"});
  EXPECT_EQ(unresolved.status, 1);
  // A result of 0 means that the error begins with this text; more may follow it.
  EXPECT_EQ(unresolved.err.find("Error: Cannot resolve vault directory: " + repo.file("nowhere") + "\n"), 0u)
      << unresolved.err;
}

TEST(CapAuditDiffCorpus, TheShippedCorpusPasses) {
  testing::Run r = run_skav({"cap", "audit-diff", "--corpus-root", kCorpus});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(kCorpus + "/fixtures")) {
    names.push_back(e.path().filename().string());
  }
  // The directory iterator gives names in no fixed order, while the command prints them sorted.
  // Reading the names from disk lets a new fixture join without a change here.
  std::sort(names.begin(), names.end());
  std::string want;
  for (const std::string& n : names) want += kHead + "PASS " + n + "\n";
  want += kHead + std::to_string(names.size()) + " fixture(s) OK\n";
  EXPECT_EQ(r.out, want);
}

TEST(CapAuditDiffCorpus, FixtureModePrintsTheReport) {
  testing::Run r = run_skav({"cap", "audit-diff", "--corpus", kCorpus + "/fixtures/004-javascript-with-parens"});
  // In fixture mode findings do not fail the run; only an expected kind that was not found does.
  // The report also ends with an additional blank line, unlike in refs mode.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kHead +
                       "2 finding(s)\n  js.md:1 dangerous-scheme javascript: javascript:void\n"
                       "  js.md:1 dangerous-scheme javascript: javascript:void(0)\n\n");
  testing::Run hidden = run_skav({"cap", "audit-diff", "--corpus", kCorpus + "/fixtures/009-hidden-and-ignored"});
  EXPECT_EQ(hidden.out, kHead + "no findings\n\n");
}

// --json: each mode prints one document on standard output.
TEST(CapAuditDiffJson, EachModePrintsOneDocument) {
  TempDir repo;
  git(repo.path(), {"init", "-q"});
  repo.write("a.md", "Plain.\n");
  commit(repo, "one");
  repo.write("a.md", "Plain.\n<script>alert(1)</script>\n");
  commit(repo, "two");
  testing::Run refs = audit(repo.path(), {"--json", "HEAD~1", "HEAD"});
  EXPECT_EQ(refs.status, 1) << refs.err;
  auto found = json::from_text<json::Value>(refs.out);
  ASSERT_TRUE(found) << refs.out;
  // In refs mode "ok" is false as soon as there are findings. The fixture below has two findings
  // and is still "ok", because its list of misses is empty.
  EXPECT_FALSE(found->find("ok")->as_bool());
  const auto& findings = found->find("findings")->as_array();
  ASSERT_FALSE(findings.empty());
  EXPECT_EQ(findings[0].find("path")->as_string(), "a.md");
  EXPECT_EQ(findings[0].find("line")->as_u64(), 2u);
  EXPECT_EQ(findings[0].find("kind")->as_string(), "sanitiser-stripped");

  testing::Run fixture =
      run_skav({"--json", "cap", "audit-diff", "--corpus", kCorpus + "/fixtures/004-javascript-with-parens"});
  EXPECT_EQ(fixture.status, 0) << fixture.err;
  auto one = json::from_text<json::Value>(fixture.out);
  ASSERT_TRUE(one) << fixture.out;
  EXPECT_TRUE(one->find("ok")->as_bool());
  EXPECT_EQ(one->find("findings")->as_array().size(), 2u);
  EXPECT_TRUE(one->find("misses")->as_array().empty());

  testing::Run corpus = run_skav({"--json", "cap", "audit-diff", "--corpus-root", kCorpus});
  EXPECT_EQ(corpus.status, 0) << corpus.err;
  auto all = json::from_text<json::Value>(corpus.out);
  ASSERT_TRUE(all) << corpus.out;
  EXPECT_TRUE(all->find("ok")->as_bool());
  EXPECT_FALSE(all->find("fixtures")->as_array().empty());
}

TEST(CapAuditDiffCorpus, MissesFailTheGate) {
  TempDir root;
  // No fixtures/ directory: the root's own subdirectories; a file beside
  // them is ignored.
  root.write("notes.txt", "not a fixture\n");
  root.write("a-found/new/p.md", "<div onclick=x>hi</div>\n");
  // Comment lines and blank lines in expected.txt are skipped, so only raw-html is expected here.
  root.write("a-found/expected.txt", "# comment\n\nraw-html\n");
  root.write("b-missed/new/p.md", "plain\n");
  // The page has no findings, so all three entries are missed. The blanks around dynamic-uri are
  // trimmed, and RAW-HTML counts as an entry of its own beside raw-html.
  root.write("b-missed/expected.txt", "raw-html\nRAW-HTML\n  dynamic-uri  \n");
  // Without expected.txt nothing can be missed, so this fixture passes although its page has a
  // script block.
  root.write("c-no-expected/new/p.md", "<script>x</script>\n");
  testing::Run r = run_skav({"cap", "audit-diff", "--corpus-root", root.path()});
  EXPECT_EQ(r.status, 1);
  // A miss does not stop the run: c-no-expected is still checked after b-missed. The closing
  // "fixture(s) OK" line is left out when the gate fails.
  EXPECT_EQ(r.out, kHead + "PASS a-found\n" + kHead +
                       "MISS b-missed\n  - expected finding kind `raw-html` not detected\n"
                       "  - expected finding kind `RAW-HTML` not detected\n"
                       "  - expected finding kind `dynamic-uri` not detected\n" +
                       kHead + "PASS c-no-expected\n");
  EXPECT_EQ(r.err, kHead + "corpus regression — gate FAILED\n");

  testing::Run one = run_skav({"cap", "audit-diff", "--corpus", root.file("b-missed")});
  EXPECT_EQ(one.status, 1);
  // For a single fixture the misses go to standard error, whereas the corpus run lists them on
  // standard output.
  EXPECT_EQ(one.out, kHead + "no findings\n\n");
  EXPECT_EQ(one.err,
            kHead + "CORPUS MISS: 3 expected marker(s) not detected\n  - raw-html\n  - RAW-HTML\n  - dynamic-uri\n");

  // A fixture without new/ stops the corpus; a root without subdirectories
  // has no fixtures.
  root.write("d-broken/baseline/p.md", "x\n");
  testing::Run broken = run_skav({"cap", "audit-diff", "--corpus-root", root.path()});
  EXPECT_EQ(broken.status, 1);
  // This error is all that standard error holds: the line about the failed gate is not printed,
  // although b-missed still has its misses.
  EXPECT_EQ(broken.err, "Error: corpus fixture missing `new/` dir: " + root.file("d-broken") + "\n");
  TempDir empty;
  empty.write("file.md", "x\n");
  // A root with no fixtures is an error, so a wrong path cannot pass as a corpus with nothing to
  // miss.
  testing::Run none = run_skav({"cap", "audit-diff", "--corpus-root", empty.path()});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "Error: no fixtures found under " + empty.path() + "\n");
}

}  // namespace
}  // namespace skav::testing
