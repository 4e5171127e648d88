// reason export over small vaults, running the real binary.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/fixtures/reason/reason_fixture.hpp"
#include "support/json_member.hpp"

namespace skav::testing {
namespace {

// Exports the theory held in small vaults as TVL and as JSON and checks the printed text, in
// places byte for byte and in places by fragments looked up with has(). A test fills its own Vault
// with write() or a fixture copy, calls run() and then reads status, out and err. Three tests
// share kPage, so the labels, counts and source lines they expect derive from that one string. The
// round-trip test feeds exported TVL back in as input and compares the two listings through
// statements(). The cache test depends on the order of its runs, since the last one must find what
// the one before it stored.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Fence on line 3, so block line n is file line 3 + n.
const char* kPage =
    "# Rules\n"
    "\n"
    "```tvl\n"
    "(given (not bird))\n"
    "(given a)\n"
    "(normally r1 (and (a) (not (b))) (c))\n"
    "(always s1 (a) (not (d)))\n"
    "(except d1 (b) (c))\n"
    "(prefer r1 d1)\n"
    "```\n";

TEST(ReasonExport, TvlWithProvenance) {
  Vault v;
  v.write("Rules.md", kPage);
  auto r = v.run({"reason", "export", "--as", "tvl"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The header counts follow from kPage: r1 and s1 are the two rules, while d1 is counted apart as
  // a defeater. Parentheses round a lone atom disappear, so (and (a) (not (b))) comes out as (and
  // a (not b)). The preference gets no provenance line of its own.
  EXPECT_EQ(r.out, "; Theory extracted from vault: " + v.root() +
                       "\n"
                       "; 1 source files, 2 facts, 2 rules, 1 defeaters\n"
                       ";\n"
                       "; --- From: Rules.md:4 ---\n"
                       "(given (not bird))\n"
                       "; --- From: Rules.md:5 ---\n"
                       "(given a)\n"
                       "; --- From: Rules.md:6 ---\n"
                       "(normally r1\n"
                       "  (and a (not b))\n"
                       "  c)\n"
                       "; --- From: Rules.md:7 ---\n"
                       "(always s1\n"
                       "  a\n"
                       "  (not d))\n"
                       "; --- From: Rules.md:8 ---\n"
                       "(except d1\n"
                       "  b\n"
                       "  c)\n"
                       "(prefer r1 d1)\n");
}

// The listing without its comments: what the parser reads.
std::string statements(const std::string& listing) {
  std::string out;
  std::size_t at = 0;
  while (at < listing.size()) {
    std::size_t end = listing.find('\n', at);
    // A last line without a newline runs to the end of the text; at then becomes size + 1, which
    // ends the loop.
    if (end == std::string::npos) end = listing.size();
    const std::string line = listing.substr(at, end - at);
    // A semicolon counts as a comment mark in the first column alone. Indented lines such as "
    // c)" are kept with their indentation, so a change of layout between two listings also shows
    // up as a difference.
    if (!line.empty() && line[0] != ';') out += line + "\n";
    at = end + 1;
  }
  return out;
}

// Every fixture vault exported as TVL, and that text read back as the only
// rule file of a new vault, exports the same statements again: nothing is
// lost or read differently on the way (an empty body, a literal with
// arguments, a label clash).
TEST(ReasonExport, TvlReadsBackAsTheSameTheory) {
  std::vector<std::filesystem::path> vaults;
  for (const auto& group :
       std::filesystem::directory_iterator(std::string(SKAV_SOURCE_DIR) + "/tests/commands/fixtures"))
    if (group.is_directory())
      for (const auto& vault : std::filesystem::directory_iterator(group.path()))
        if (vault.is_directory()) vaults.push_back(vault.path());
  // Without a lower bound, a fixture tree with few or no vaults would let the loop below pass
  // having checked next to nothing.
  ASSERT_GE(vaults.size(), 10u);
  // A failed ASSERT inside the lambda returns from the lambda, not from the test, so the remaining
  // vaults are still checked.
  auto check = [](const Vault& v, const std::string& name) {
    auto first = v.run({"reason", "export", "--as", "tvl"});
    ASSERT_EQ(first.status, 0) << name << first.err;
    Vault again;
    again.write("theory.tvl", first.out);
    auto second = again.run({"reason", "export", "--as", "tvl"});
    ASSERT_EQ(second.status, 0) << name << second.err;
    // The raw listings cannot match, because the header names the vault root and the provenance
    // lines name theory.tvl instead of the first source files. Hence the comparison of statements
    // alone.
    EXPECT_EQ(statements(second.out), statements(first.out)) << name << "\n" << first.out;
    auto diagnostics = again.run({"reason", "export"});
    EXPECT_FALSE(has(diagnostics.out, "TVL parse error")) << name << "\n" << first.out << diagnostics.out;
  };
  for (const auto& path : vaults) {
    Vault v;
    // Work is done on a copy, so a cache written by the run does not end up in the fixture
    // directory.
    std::filesystem::copy(path, v.root(), std::filesystem::copy_options::recursive);
    check(v, path.filename().string());
  }
  Vault written;
  written.write("Quakers.md",
                "# Quakers\n\n```tvl\n(given (quaker nixon))\n(given republican nixon)\n"
                "(normally r1 (quaker ?x) (pacifist ?x))\n(normally r2 (republican ?x) (not (pacifist ?x)))\n"
                "(normally r3 (and) flies)\n(always (and) (calm))\n```\n");
  // Defines r1 a second time with another body and head, which creates the label clash checked
  // below.
  written.write("More.md", "```tvl\n(normally f1 (calm) (quiet))\n(normally r1 (calm) (still))\n```\n");
  check(written, "written");
  auto tvl = written.run({"reason", "export", "--as", "tvl"});
  EXPECT_TRUE(has(tvl.out, "; --- From: Quakers.md:4 ---\n(given (quaker nixon))\n")) << tvl.out;
  // The page writes this fact as (given republican nixon); the export uses the parenthesised form
  // for both spellings.
  EXPECT_TRUE(has(tvl.out, "; --- From: Quakers.md:5 ---\n(given (republican nixon))\n")) << tvl.out;
  EXPECT_TRUE(has(tvl.out, "(normally r3 (and) flies)\n")) << tvl.out;
  EXPECT_TRUE(has(tvl.out, "(normally r2\n  (republican ?x)\n  (not (pacifist ?x)))\n")) << tvl.out;
  // More.md comes later and takes the label r1; the facts follow the rule f1.
  EXPECT_TRUE(has(tvl.out, "(normally r1\n  calm\n  still)\n; --- From: Quakers.md:4 ---\n(given (quaker nixon))\n"))
      << tvl.out;
  // The losing rule survives as a comment line, so statements() drops it and the second vault
  // never sees the clash.
  EXPECT_TRUE(has(tvl.out, "; replaced by a later rule with its label: (normally r1 ")) << tvl.out;
}

TEST(ReasonExport, TvlWithConclusions) {
  Vault v;
  v.write("Rules.md", kPage);
  auto r = v.run({"reason", "export", "--as", "tvl", "--with-conclusions"});
  // Conclusions write negation as ~bird, whereas the statement above them has (not bird).
  EXPECT_TRUE(has(r.out, "(prefer r1 d1)\n\n; --- Conclusions ---\n; +D ~bird\n")) << r.out;
  EXPECT_TRUE(has(r.out, "\n; -d c\n")) << r.out;  // ~b is not provable
  EXPECT_EQ(r.out.back(), '\n');
  // No conclusions at all: the heading and nothing after it.
  Vault broken;
  // The form is never closed, so the block yields no statement, yet the export still succeeds.
  broken.write("B.md", "```tvl\n(given\n```\n");
  auto b = broken.run({"reason", "export", "--as", "tvl", "--with-conclusions"});
  EXPECT_EQ(b.status, 0);
  EXPECT_TRUE(has(b.out, ";\n\n; --- Conclusions ---\n")) << b.out;
  // The heading with the newline before and after it is 23 characters long, so this proves that
  // nothing follows it.
  EXPECT_EQ(b.out.substr(b.out.size() - 23), "\n; --- Conclusions ---\n");
}

TEST(ReasonExport, JsonIsTheDefaultWhateverTheGlobalFormat) {
  Vault v;
  v.write("Rules.md", kPage);
  // The first command line asks for a table globally and gives no --as; the second names json
  // outright. Both must satisfy the same checks.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--format", "table", "reason", "export"},
                                               std::vector<std::string>{"reason", "export", "--as", "json"}}) {
    auto r = v.run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // Searching backwards from position 0 can match at the start alone, which makes this a prefix
    // test.
    EXPECT_EQ(
        r.out.rfind("{\n  \"facts\": [\n    {\n      \"literal\": \"~bird\",\n      \"source_file\": \"Rules.md\",\n"
                    "      \"source_line\": 4,\n      \"source_page\": \"Rules\"\n    },",
                    0),
        0u)
        << r.out;
    // Body literals in rule-language form, heads with "~".
    EXPECT_TRUE(has(r.out,
                    "      \"label\": \"r1\",\n      \"rule_type\": \"Defeasible\",\n      \"body\": [\n"
                    "        \"a\",\n        \"(not b)\"\n      ],\n      \"head\": \"c\","))
        << r.out;
    EXPECT_TRUE(
        has(r.out, "\"rule_type\": \"Strict\",\n      \"body\": [\n        \"a\"\n      ],\n      \"head\": \"~d\","))
        << r.out;
    // Diagnostics come straight after superiority here because conclusions were not asked for.
    EXPECT_TRUE(has(r.out,
                    "\"superiority\": [\n    {\n      \"superior\": \"r1\",\n      \"inferior\": \"d1\"\n    }\n  ],\n"
                    "  \"diagnostics\": ["))
        << r.out;
    EXPECT_FALSE(has(r.out, "\"conclusions\""));
    EXPECT_TRUE(has(r.out,
                    "  \"summary\": {\n    \"fact_count\": 2,\n    \"rule_count\": 2,\n    \"defeater_count\": 1,\n"
                    "    \"superiority_count\": 1,\n    \"source_file_count\": 1,\n    \"definitely_provable\": "))
        << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - 6), "  }\n}\n");
  }
}

TEST(ReasonExport, JsonWithConclusions) {
  Vault v;
  copy_reason_fixture(v, "birds");
  auto r = v.run({"reason", "export", "--with-conclusions"});
  EXPECT_EQ(r.status, 0);
  // A missing "conclusions" key would give npos, the largest size, and fail the second comparison.
  EXPECT_LT(r.out.find("\"superiority\""), r.out.find("\"conclusions\""));
  EXPECT_LT(r.out.find("\"conclusions\""), r.out.find("\"diagnostics\""));
  const auto j = parse_json(r.out);
  // In the reasoning's order, each with its sources.
  EXPECT_EQ(conclusion_literals(j).size(), 12u);
  EXPECT_TRUE(
      has(r.out,
          "\"literal\": \"flies(tweety)\",\n      \"conclusion_type\": \"+d\",\n      \"proof_sources\": [\n"
          "        {\n          \"page\": \"Birds\",\n          \"path\": \"Birds.md\",\n          \"line\": 8,\n"
          "          \"rule_label\": \"r1\",\n          \"contribution\": \"defeasible_rule\"\n        },\n"
          "        {\n          \"page\": \"Birds\",\n          \"path\": \"Birds.md\",\n          \"line\": 6,\n"
          "          \"rule_label\": null,\n          \"contribution\": \"fact\"\n        }\n"))
      << r.out;
}

TEST(ReasonExport, ParseErrorsAreOnlyDiagnostics) {
  Vault v;
  copy_reason_fixture(v, "broken");
  auto r = v.run({"reason", "export"});
  EXPECT_EQ(r.status, 0);
  const auto j = parse_json(r.out);
  // Must stop the test on failure, since the next line indexes the first element.
  ASSERT_EQ(member(j, "diagnostics").as_array().size(), 1u);
  EXPECT_EQ(member(member(j, "diagnostics").as_array()[0], "line").as_u64(), 9u);
}

TEST(ReasonExport, VaultWithoutRuleBlocks) {
  Vault v;
  v.write("A.md", "# A\n");
  auto j = v.run({"reason", "export", "--with-conclusions"});
  EXPECT_EQ(j.status, 0);
  // Without rule blocks the keys come in alphabetical order, unlike the usual output that starts
  // with facts, and there is no conclusions key despite the flag.
  EXPECT_EQ(
      j.out,
      "{\n  \"diagnostics\": [],\n  \"facts\": [],\n  \"rules\": [],\n  \"summary\": {\n    \"defeater_count\": 0,\n"
      "    \"fact_count\": 0,\n    \"rule_count\": 0,\n    \"source_file_count\": 0,\n    \"superiority_count\": 0\n"
      "  },\n  \"superiority\": []\n}\n");
  auto t = v.run({"reason", "export", "--as", "tvl", "--with-conclusions"});
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(t.out,
            "; Theory extracted from vault: " + v.root() + "\n; 0 source files, 0 facts, 0 rules, 0 defeaters\n");
  // Neither of the two runs above may leave a theory cache behind when there is nothing to cache.
  EXPECT_FALSE(v.exists(".skav/theory.json"));
}

TEST(ReasonExport, RuleFileAndCacheAgree) {
  Vault v;
  copy_reason_fixture(v, "rulefile");
  // This run bypasses the cache and serves as the reference. The next one stores the theory and
  // the third reads it, so the order matters.
  auto cold = v.run({"--no-cache", "reason", "export", "--with-conclusions"});
  auto first = v.run({"reason", "export", "--with-conclusions"});
  auto warm = v.run({"--verbose", "reason", "export", "--with-conclusions"});
  // Proves that the third run used the cache; otherwise equal output would say nothing about
  // cached data.
  EXPECT_TRUE(has(warm.err, "Theory cache hit")) << warm.err;
  EXPECT_EQ(first.out, cold.out);
  EXPECT_EQ(warm.out, cold.out);
  EXPECT_TRUE(has(cold.out, "\"source_file\": \"rules/access.tvl\",\n      \"source_line\": 4,")) << cold.out;
}

}  // namespace
}  // namespace skav::testing
