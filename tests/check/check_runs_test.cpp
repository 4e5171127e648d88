// `check` answers alike whether its rule-block findings are reasoned afresh
// (first run, --no-cache) or reused from .skav/ (warm), warnings on
// standard error included, and follows an edit of a rule block.
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/vault_fixture.hpp"

namespace skav::testing {
namespace {

// Each rule is preferred over the other, so the two prefer forms close a circle. The block itself
// parses; the circle is reported as a warning on standard error, which is why the tests compare
// that stream too.
constexpr const char* kCircular =
    "```tvl\n(given a)\n(normally r1 a b)\n(normally r2 a (not b))\n(prefer r1 r2)\n(prefer r2 r1)\n```\n";
// The conclusion uses ?y, which no condition of the rule binds, so there is no value to put there
// when the rule fires on (p a).
constexpr const char* kUnsafe = "```tvl\n(given (p a))\n(normally r2 (p ?x) (q ?y))\n```\n";

// Rule blocks in many pages, one pair of them preferring each other across
// pages, a rule file, dead links.
void generated_vault(const Vault& v) {
  for (int i = 0; i < 40; ++i) {
    // Since 7 and 40 share no factor, the targets are a permutation of the pages: 0 links to 3, 1
    // to 10, and every page is linked from exactly one other.
    std::string text = fmt::format("# Page {}\n\nSee [[Page {}]].\n\n", i, (i * 7 + 3) % 40);
    if (i % 4 == 0) text += fmt::format("```tvl\n(given (bird p{}))\n(normally r{} (bird ?x) (flies ?x))\n```\n", i, i);
    if (i % 10 == 0) text += fmt::format("A dead one: [[Nowhere {}]].\n", i);
    // Even numbers land in top/, so every page with a rule block (0, 4, ... 36) is there. The
    // edits further down rely on these paths to overwrite an existing page.
    v.write(fmt::format("{}/Page {}.md", i % 2 ? "notes" : "top", i), text);
  }
  v.write("top/Pref A.md", "# Pref A\n\n```tvl\n(prefer r0 r4)\n```\n");
  v.write("top/Pref B.md", "# Pref B\n\n```tvl\n(prefer r4 r0)\n```\n");
  v.write("rules/base.tvl", "(normally fly (bird ?x) (flies ?x))\n");
}

struct Case {
  const char* name;
  void (*make)(const Vault&);
};
const Case kCases[] = {
    {"circular superiority in one block",
     [](const Vault& v) { v.write("Loop.md", std::string("# Loop\n\n") + kCircular); }},
    {"a theory that cannot be built",
     [](const Vault& v) {
       v.write("Bad.md", std::string("# Bad\n\n") + kUnsafe);
       v.write("Good.md", "# Good\n\n[[Bad]]\n\n```tvl\n(given (p b))\n```\n");
     }},
    {"a block that does not parse",
     [](const Vault& v) { v.write("Odd.md", "# Odd\n\n```tvl\n(given (a)) (frob\n```\n"); }},
    {"the example vault",
     [](const Vault& v) {
       namespace stdfs = std::filesystem;
       // Copying keeps the .skav/ folder that a run writes out of the source tree.
       stdfs::copy(stdfs::path(SKAV_SOURCE_DIR) / "examples" / "vault", v.root(), stdfs::copy_options::recursive);
     }},
    {"a generated vault", generated_vault},
};

void expect_same(const Run& a, const Run& b, const std::string& what) {
  EXPECT_EQ(a.out, b.out) << what;
  EXPECT_EQ(a.err, b.err) << what;
  EXPECT_EQ(a.status, b.status) << what;
}

Run check(const Vault& v, bool json, std::vector<std::string> extra = {}) {
  // Flags passed in extra end up before the subcommand, as in "--no-cache check".
  extra.push_back("check");
  return json ? v.json(std::move(extra)) : v.table(std::move(extra));
}

TEST(CheckRuns, WarmNoCacheAndFirstRunAnswerAlike) {
  for (const Case& c : kCases) {
    for (bool json : {true, false}) {
      const std::string what = fmt::format("{} ({})", c.name, json ? "json" : "table");
      Vault v;
      c.make(v);
      // The qualified name is needed: inside a TEST body, plain Run would find the member function
      // of gtest's Test class.
      const skav::testing::Run first = check(v, json);
      // Without this file the warm runs below would have nothing to reuse and their comparisons
      // would prove nothing, so the test stops here.
      ASSERT_TRUE(v.exists(".skav/check-rules.json")) << what;
      expect_same(check(v, json), first, what + " warm");
      expect_same(check(v, json), first, what + " warm again");
      // Removing the file first makes the later absence check meaningful: if it exists after
      // --no-cache, that run wrote it.
      v.remove(".skav/check-rules.json");
      expect_same(check(v, json, {"--no-cache"}), first, what + " --no-cache");
      EXPECT_FALSE(v.exists(".skav/check-rules.json")) << what << ": --no-cache writes nothing";
      expect_same(check(v, json), first, what + " rebuilt");
    }
  }
}

TEST(CheckRuns, TheWarningOfACircularPairIsSaidOnceWhateverReadsThePage) {
  Vault v;
  v.write("Loop.md", std::string("# Loop\n\n") + kCircular);
  const skav::testing::Run first = check(v, true);
  EXPECT_EQ(first.err, "Warning: circular superiority detected: prefer(r2,r1) conflicts with existing prefer(r1,r2)\n");
  expect_same(check(v, true), first, "warm");
  // A page read again by the scan says the warning there; the replay does
  // not say it twice.
  v.set_mtime("Loop.md", 1'000'000'000);
  expect_same(check(v, true), first, "page read again");
}

TEST(CheckRuns, AnswersFollowAnEditedRuleBlock) {
  const std::vector<std::pair<std::string, std::string>> edits = {
      {"top/Page 8.md", std::string("# Page 8\n\n") + kUnsafe},
      {"top/Page 8.md", std::string("# Page 8\n\n") + kCircular},
      {"top/Pref B.md", "# Pref B\n\nNo rules here now.\n"},
      {"top/Page 0.md", "# Page 0\n\n\n```tvl\n(given (bird p0))\n(normally r0 (bird ?x) (flies ?x))\n```\n"},
      {"notes/New.md", "# New\n\n```tvl\n(prefer r8 r12)\n(prefer r12 r8)\n```\n"},
  };
  for (const auto& [page, text] : edits) {
    SCOPED_TRACE(page + ": " + text);
    Vault v, fresh;
    generated_vault(v);
    generated_vault(fresh);
    // The first run fills the caches and the second uses them, so the edit meets a warm vault. The
    // other vault has not been checked before it gives the expected answer.
    check(v, true);
    check(v, true);
    v.write(page, text);
    fresh.write(page, text);
    const skav::testing::Run expected = check(fresh, true, {"--no-cache"});
    expect_same(check(v, true), expected, "edited");
    expect_same(check(v, true), expected, "edited, warm");
  }
}

TEST(CheckRuns, ACorruptFindingsFileIsRebuilt) {
  for (const char* text : {"", "{\"format\": 1, \"key\": \"ab", "{}", "[1, 2, 3]"}) {
    SCOPED_TRACE(text);
    Vault v;
    generated_vault(v);
    const skav::testing::Run first = check(v, false);
    v.write(".skav/check-rules.json", text);
    // Standard error and exit status are compared as well, so a damaged file must be replaced
    // without a message to the user.
    expect_same(check(v, false), first, "corrupt");
    expect_same(check(v, false), first, "rebuilt");
  }
}

}  // namespace
}  // namespace skav::testing
