// `skav ast sample` and `skav ast diff` run as a user would, outside any
// vault: stages, output forms, exit statuses and the errors naming files.
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_skav.hpp"

namespace skav::testing {
namespace {

// Gives each test an empty directory and runs the real command in it, which is why the tests can
// pass bare names such as p.md and find the same names in error messages.
class AstCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart, and the test name keeps tests within one process
    // apart.
    dir_ = std::filesystem::temp_directory_path() / ("skav-ast-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a run that died before TearDown may have left a directory of this
    // name behind.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before skav starts. Binary mode keeps the bytes exactly as given.
  std::string write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return (dir_ / name).string();
  }
  skav::testing::Run skav(std::vector<std::string> args) { return run_skav(args, {}, dir_.string()); }
  std::filesystem::path dir_;
};

TEST_F(AstCommand, SampleStages) {
  const std::string page = "---\ntitle: A\n---\n# Hi [[P]]";
  write("p.md", page);
  struct Case {
    std::vector<std::string> args;
    std::string out_prefix;
    bool newline_at_end;
  };
  // With no --stage the command prints the syntax tree as JSON. That is compact with no final
  // newline by default, and indented with one under --format table. The tree is long, so just its
  // beginning is compared.
  const std::vector<Case> cases = {
      {{"ast", "sample", "p.md", "--stage", "pre-parse"}, page, false},
      {{"ast", "sample", "p.md"}, R"({"ast_version":"1.0","children":[{"children":[{"position")", false},
      {{"--format", "table", "ast", "sample", "p.md"}, "{\n  \"ast_version\": \"1.0\",\n", true},
  };
  for (const Case& c : cases) {
    skav::testing::Run r = skav(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, c.out_prefix.size()), c.out_prefix);
    EXPECT_EQ(!r.out.empty() && r.out.back() == '\n', c.newline_at_end) << r.out;
  }
  // The loop compares a prefix, which would let extra text at the end pass. This checks the whole
  // output.
  EXPECT_EQ(skav({"ast", "sample", "p.md", "--stage", "pre-parse"}).out, page);
  skav::testing::Run post = skav({"ast", "sample", "p.md", "--stage", "post-render"});
  // The page renderer with no known pages: the wikilink is a missing-page link.
  EXPECT_EQ(post.status, 0) << post.err;
  EXPECT_EQ(post.out,
            "<h1 id=\"hi-p\"><a id=\"line-4\" class=\"line-anchor\"></a>Hi "
            "<a href=\"P/index.html\" class=\"link-error wikilink wikilink-dead\">P</a></h1>\n");
  skav::testing::Run missing = skav({"--format", "table", "ast", "sample", "nope.md"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("Cannot read page file: nope.md"), std::string::npos) << missing.err;
}

// Status 1 stands both for "the files differ" and for "a file could not be used", so the cases
// also look at standard error to tell the two apart.
TEST_F(AstCommand, DiffOutcomes) {
  write("a.json", R"({"type":"Document","children":[{"type":"Heading","level":1}]})");
  // There are two changes from a.json: the level goes from 1 to 2, and a position appears where
  // there was none. The table shows the absent side as null and prints the keys sorted, start_col
  // before start_line.
  write("b.json",
        R"({"type":"Document","children":[{"type":"Heading","level":2,"position":{"start_line":1,"start_col":1}}]})");
  write("two.json", "{} {}");
  write("bad.json", "{");
  // The brackets balance, so this is well-formed text, but 128 nested arrays are more than the
  // reader accepts and it is reported as invalid JSON.
  std::string deep = std::string(128, '[') + std::string(128, ']');
  write("deep.json", deep);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;  // a part of standard error
  };
  // When both files are absent, the first is named. A malformed first file with an absent second
  // reports the second, which shows that both are read before either is parsed. Two values in one
  // file, as in two.json, are refused.
  const std::vector<Case> cases = {
      {{"--format", "table", "ast", "diff", "a.json", "a.json"}, 0, "No AST differences.\n", ""},
      {{"--format", "json", "ast", "diff", "a.json", "a.json"}, 0, "[]\n", ""},
      {{"--format", "table", "ast", "diff", "a.json", "b.json"},
       1,
       "~ Heading at /children/0\n    level: 1 \u2192 2\n    position: null \u2192 "
       "{\"start_col\":1,\"start_line\":1}\n",
       ""},
      {{"--format", "json", "ast", "diff", "a.json", "b.json"}, 1, "", ""},
      {{"--format", "table", "ast", "diff", "none.json", "gone.json"}, 1, "", "Cannot read before file: none.json"},
      {{"--format", "table", "ast", "diff", "bad.json", "gone.json"}, 1, "", "Cannot read after file: gone.json"},
      {{"--format", "table", "ast", "diff", "two.json", "a.json"}, 1, "", "Before file is not valid JSON: two.json"},
      {{"--format", "table", "ast", "diff", "a.json", "deep.json"}, 1, "", "After file is not valid JSON: deep.json"},
  };
  for (const Case& c : cases) {
    skav::testing::Run r = skav(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[3] << " " << r.err;
    // An empty `out` means that the output is not compared in this loop, whereas an empty `err`
    // requires standard error to be empty.
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out);
    }
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
  }
  // This covers the output of the one case above that succeeds in finding differences as JSON but
  // leaves `out` blank. The expected opening is exactly 40 characters long.
  skav::testing::Run j = skav({"--format", "json", "ast", "diff", "a.json", "b.json"});
  EXPECT_EQ(j.out.substr(0, 40), "[\n  {\n    \"kind\": \"modified\",\n    \"path\"");
}

// Whatever nesting the command writes for 100 quote marks must stay within the depth that the diff
// will read back. The file is compared with itself, so an unreadable tree is what would make this
// fail.
TEST_F(AstCommand, SampleReadsBackThroughDiff) {
  write("p.md", "# T\n\n" + std::string(100, '>') + " deep [[x]]\n");
  skav::testing::Run s = skav({"ast", "sample", "p.md"});
  ASSERT_EQ(s.status, 0) << s.err;
  write("p.json", s.out);
  skav::testing::Run d = skav({"--format", "table", "ast", "diff", "p.json", "p.json"});
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(d.out, "No AST differences.\n");
}

}  // namespace
}  // namespace skav::testing
