// reason status over small vaults, running the real binary.
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/fixtures/reason/reason_fixture.hpp"
#include "support/json_member.hpp"

namespace skav::testing {
namespace {

// Runs the real binary over small vaults and checks exit status, standard output, standard error
// and the files left under .skav. Most tests fill a Vault from a fixture or with written pages,
// run a command through table, json or run, and then match raw text with status_has or walk the
// parsed JSON. Raw text is used where order, spacing or wording matters, parsed members where only
// a value does. The cache tests depend on the order of runs against one Vault: an earlier run
// stores what a later one reads, and edits between runs must make the stored result unusable. The
// last group checks that links, check and what-if draw on the same rule blocks.
bool status_has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(ReasonStatus, TableOfTheBirdsVault) {
  Vault v;
  copy_reason_fixture(v, "birds");
  auto r = v.table({"reason", "status"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Searching backwards from position 0 can only match at position 0, so this demands that the
  // output starts with the theory line and nothing is printed before it.
  EXPECT_EQ(r.out.rfind("Theory: 3 facts, 2 rules, 0 defeaters, 1 superiority relations from 2 files\n\n+-----", 0), 0u)
      << r.out;
  // The padding is part of the check: a column is as wide as its longest cell, here 13 characters
  // for flies(tweety) and 27 for the two Penguins sources.
  EXPECT_TRUE(status_has(r.out, "| Tag | Literal       | Sources                     |\n")) << r.out;
  // A source that is a labelled rule carries its label in parentheses after page and line; the
  // fact that fed the rule follows without one.
  EXPECT_TRUE(status_has(r.out, "| +d  | flies(tweety) | Birds:8 (r1), Birds:6       |\n")) << r.out;
  EXPECT_TRUE(status_has(r.out, "| +d  | ~flies(opus)  | Penguins:7 (r2), Penguins:6 |\n")) << r.out;
  // The three facts count under both +D and +d. The two rule results, flies(tweety) and
  // ~flies(opus), bring +d to 5 and are -D, as is the beaten flies(opus), which is also the single
  // -d: 3 + 3 + 5 + 1 = 12.
  EXPECT_TRUE(status_has(r.out, "+\n\nConclusions: 3 +D, 3 -D, 5 +d, 1 -d (12 total)\n")) << r.out;
  // r2 beats r1, so flies(opus) is settled; no diagnostics either.
  EXPECT_FALSE(status_has(r.out, "Unresolved conflicts")) << r.out;
  EXPECT_FALSE(status_has(r.out, "Diagnostics")) << r.out;
  // Sorted by type, then by literal.
  EXPECT_LT(r.out.find("| +D  | bird(opus)"), r.out.find("| +D  | bird(tweety)"));
  // By literal alone flies would come before penguin, so this pair shows that the type outranks
  // the literal.
  EXPECT_LT(r.out.find("| +D  | penguin(opus)"), r.out.find("| -D  | flies(opus)"));
}

TEST(ReasonStatus, JsonReport) {
  Vault v;
  copy_reason_fixture(v, "rulefile");
  auto r = v.json({"reason", "status"});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto j = parse_json(r.out);
  std::vector<std::string> keys;
  for (const auto& [k, _] : j.as_object()) keys.push_back(k);
  // Compared as raw text so that member order and indentation are fixed along with the values.
  EXPECT_TRUE(status_has(r.out,
                         "{\n  \"theory\": {\n    \"facts\": 2,\n    \"rules\": 2,\n    \"defeaters\": 1,\n"
                         "    \"superiority_relations\": 0,\n    \"source_files\": 1\n  },\n  \"conclusions\": ["))
      << r.out;
  EXPECT_LT(r.out.find("\"conclusions\""), r.out.find("\"summary\""));
  // The closing quote in the search text keeps it from matching the summary's diagnostic_errors
  // and diagnostic_warnings members.
  EXPECT_LT(r.out.find("\"summary\""), r.out.find("\"diagnostics\""));
  EXPECT_FALSE(status_has(r.out, "\"snapshot\""));
  EXPECT_EQ(r.out.back(), '\n');
  const auto& s = member(j, "summary");
  // Holds because no filter is given; with filters the list shrinks while the total stays, as the
  // Filters test shows.
  EXPECT_EQ(member(s, "total").as_u64(), member(j, "conclusions").as_array().size());
  EXPECT_EQ(member(s, "diagnostic_warnings").as_u64(), 1u);  // suspended(?x) is concluded nowhere
  // A rule file's lines are its own lines.
  EXPECT_TRUE(status_has(r.out,
                         "\"message\": \"Body literal 'suspended(?x)' in rule 'd1' appears in no rule head or fact "
                         "(possible typo)\",\n      \"file\": \"rules/access.tvl\",\n      \"line\": 6,"))
      << r.out;
  // For a rule file the page is the bare name without directory or extension, while the path keeps
  // both.
  EXPECT_TRUE(status_has(r.out,
                         "\"page\": \"access\",\n          \"path\": \"rules/access.tvl\",\n          \"line\": 5,\n"
                         "          \"rule_label\": \"r1\",\n          \"contribution\": \"defeasible_rule\""))
      << r.out;
}

TEST(ReasonStatus, Filters) {
  Vault v;
  copy_reason_fixture(v, "birds");
  // The unfiltered list is the baseline. A literal appears once for each tag it holds, which is
  // why bird(tweety) occurs twice in one of the cases below.
  const auto all = conclusion_literals(parse_json(v.json({"reason", "status"}).out));
  ASSERT_EQ(all.size(), 12u);
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> literals;
  };
  const std::vector<Case> cases = {
      {{"--positive", "--negative"}, all},
      {{"--definite", "--defeasible"}, all},
      {{"--negative", "--defeasible"}, {"flies(opus)"}},
      {{"--positive", "--definite"}, {"bird(opus)", "bird(tweety)", "penguin(opus)"}},
      {{"--literal", "fl", "--defeasible", "--positive"}, {"flies(tweety)", "~flies(opus)"}},
      {{"--literal", "fl*", "--definite"}, {"flies(opus)", "flies(tweety)"}},
      {{"--literal", "?flies*", "--definite"}, {"~flies(opus)"}},
      {{"--literal", "bird(\?\?\?\?\?\?)"}, {"bird(tweety)", "bird(tweety)"}},
      {{"--literal", "Bird"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"reason", "status"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = v.json(args);
    EXPECT_EQ(r.status, 0);
    const auto j = parse_json(r.out);
    // Comparing whole vectors checks the order and the repeats as well as which literals are
    // present.
    EXPECT_EQ(conclusion_literals(j), c.literals) << ::testing::PrintToString(c.args);
    // The counts always describe every conclusion.
    EXPECT_EQ(member(member(j, "summary"), "total").as_u64(), 12u);
  }
  // A filter without matches swaps the table for a sentence, but the count line below it still
  // covers all 12 conclusions.
  auto none = v.table({"reason", "status", "--literal", "nothing"});
  EXPECT_TRUE(status_has(
      none.out, "files\n\nNo conclusions match the given filters.\n\nConclusions: 3 +D, 3 -D, 5 +d, 1 -d (12 total)\n"))
      << none.out;
}

TEST(ReasonStatus, ParseErrorsReportThenExitTwo) {
  Vault v;
  copy_reason_fixture(v, "broken");
  auto r = v.table({"reason", "status"});
  // Status 2 means a report was printed although a block failed to parse; NoRuleBlocks gets status
  // 1 and no report.
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_TRUE(status_has(r.out, "Theory: 1 facts, 1 rules, 0 defeaters, 0 superiority relations from 1 files\n"))
      << r.out;
  // The two line numbers have different origins: 9 is a line of the page, 2 is a line within the
  // block's own text.
  EXPECT_TRUE(status_has(
      r.out, "Diagnostics: 1 errors, 0 warnings\n\nDiagnostics:\n  [ERROR] Broken.md:9: TVL parse error at line 2: "))
      << r.out;
  auto j = v.json({"reason", "status"});
  EXPECT_EQ(j.status, 2);
  EXPECT_EQ(member(member(parse_json(j.out), "summary"), "diagnostic_errors").as_u64(), 1u);
  // Every block broken: still a report, still status 2.
  v.remove("Good.md");
  auto only = v.table({"reason", "status"});
  // A block that fails to parse still counts as a block, so this vault does not fall into the
  // status 1 case of NoRuleBlocks.
  EXPECT_EQ(only.status, 2);
  // The same sentence appears when there are no conclusions at all, even though no filter was
  // passed.
  EXPECT_TRUE(status_has(only.out, "No conclusions match the given filters.\n")) << only.out;
}

TEST(ReasonStatus, NoRuleBlocks) {
  Vault v;
  v.write("A.md", "# A\n\nNo rules, only [[B]].\n");
  auto t = v.table({"reason", "status"});
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.out, "");
  EXPECT_EQ(t.err, "No TVL blocks found in vault.\n");
  // JSON mode puts its error object on standard error too, so standard output stays empty in both
  // modes. Its message lacks the full stop that the plain text ends with.
  auto j = v.json({"reason", "status"});
  EXPECT_EQ(j.status, 1);
  EXPECT_EQ(j.out, "");
  EXPECT_EQ(j.err, "{\n  \"error\": \"No TVL blocks found in vault\",\n  \"code\": 1\n}\n");
}

TEST(ReasonStatus, WarningsAndConflicts) {
  Vault v;
  v.write("A.md", "# A\n\n```tvl\n(given (bird))\n(normally r1 (bird) (not (bird)))\n(prefer r1 r9)\n```\n");
  auto r = v.table({"reason", "status"});
  // Neither a warning nor an unresolved conflict raises the exit status; both only show in the
  // report.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(status_has(r.out,
                         "Unresolved conflicts: 1\nDiagnostics: 0 errors, 1 warnings\n\nDiagnostics:\n"
                         "  [WARN] :0: Superiority references undefined rule label 'r9'\n"))
      << r.out;
  // The rule on this second page concludes bird with always, which is enough to settle the
  // conflict on the first page. The conflict line then disappears instead of reading 0.
  v.write("B.md", "```tvl\n(always s1 (bird) (bird))\n```\n");
  EXPECT_FALSE(status_has(v.table({"reason", "status"}).out, "Unresolved conflicts"));
}

TEST(ReasonStatus, VerboseReportsTheTheoryCache) {
  Vault v;
  copy_reason_fixture(v, "birds");
  // This has to be the first run on the vault: with nothing stored yet it must miss, and it leaves
  // behind the theory.json that the warm run needs.
  auto cold = v.table({"--verbose", "reason", "status"});
  EXPECT_EQ(cold.status, 0);
  EXPECT_TRUE(status_has(cold.err,
                         "TVL blocks extracted: 2\nSource files with TVL: 2\n"
                         "Theory: 3 facts, 2 rules, 0 defeaters, 1 superiority relations\nTVL parse time: "))
      << cold.err;
  EXPECT_TRUE(status_has(cold.err, "ms\nTotal elapsed: ")) << cold.err;
  EXPECT_TRUE(status_has(cold.err, "tier1_hits: ")) << cold.err;
  EXPECT_TRUE(status_has(cold.err, "tier2_misses: ")) << cold.err;
  EXPECT_TRUE(status_has(cold.err, "theory_cache_hit: false\ntheory_cache_miss: true\n")) << cold.err;
  EXPECT_FALSE(status_has(cold.err, "Theory cache hit"));
  EXPECT_TRUE(v.exists(".skav/theory.json"));

  auto warm = v.table({"--verbose", "reason", "status"});
  EXPECT_TRUE(status_has(warm.err, "Theory cache hit — re-reasoning from cached theory\nTVL blocks extracted: 2\n"))
      << warm.err;
  // A hit neither parses nor builds a theory, so these two figures are exactly 0ms and can be
  // compared literally, unlike those of a cold run.
  EXPECT_TRUE(status_has(warm.err, "TVL parse time: 0ms\nTheory construction time: 0ms\n")) << warm.err;
  EXPECT_TRUE(status_has(warm.err, "theory_cache_hit: true\ntheory_cache_miss: false\n")) << warm.err;

  // A changed rule makes the next run reason afresh.
  v.write("Penguins.md", v.read("Penguins.md") + "\n```tvl\n(given (penguin pingu))\n```\n");
  auto edited = v.table({"--verbose", "reason", "status"});
  EXPECT_TRUE(status_has(edited.err, "theory_cache_miss: true")) << edited.err;
  // The new fact reaches the report itself, which shows that the miss led to fresh conclusions and
  // not just to a different cache line.
  EXPECT_TRUE(status_has(edited.out, "penguin(pingu)"));
}

// Each step of a fresh build prints a figure of its own, on a line of its
// own; only the shape of the lines is checked, never the figures.
TEST(ReasonStatus, VerboseStepTimesAreLinesOfTheirOwn) {
  Vault v;
  copy_reason_fixture(v, "birds");
  // Without the cache, then a first build that writes it, then a hit.
  const std::vector<std::vector<std::string>> runs = {{"--no-cache", "--verbose", "reason", "status"},
                                                      {"--verbose", "reason", "status"},
                                                      {"--verbose", "reason", "status"}};
  for (const auto& args : runs) {
    auto r = v.table(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // The leading newline ties the first figure to the start of a line, and the unbroken pattern
    // allows nothing between the four lines. The cache hit passes as well, since 0ms fits
    // [0-9]+ms.
    static const std::regex kSteps(
        "\nTVL parse time: [0-9]+ms\nTheory construction time: [0-9]+ms\nReasoning time: [0-9]+ms\n"
        "Total elapsed: [0-9]+ms\n");
    EXPECT_TRUE(std::regex_search(r.err, kSteps)) << args[0] << "\n" << r.err;
  }
}

// A hit reads the small side file only while theory.json is the one it
// was written beside; otherwise, or when the side file is damaged, the hit
// reads theory.json itself, whose diagnostics it then reports.
TEST(ReasonStatus, TheSideFileServesOnlyTheTheoryCacheItWasWrittenBeside) {
  Vault v;
  v.write("A.md", "# A\n\n```tvl\n(given (bird))\n(normally r1 (bird) (flies))\n```\n");
  // An ordinary run stores both theory.json and theory.reuse; the cases below tamper with copies
  // of this pair.
  auto first = v.table({"reason", "status"});
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_TRUE(v.exists(".skav/theory.reuse"));
  EXPECT_EQ(v.table({"reason", "status"}).out, first.out);

  const std::string stored = v.read(".skav/theory.json");
  const std::string none = "\"diagnostics\": []";
  // Must stop the test on failure, because replace below throws when given npos as its position.
  ASSERT_NE(stored.find(none), std::string::npos) << stored;
  std::string edited = stored;
  // The planted warning is a marker that exists only in theory.json. Whether it shows up in a
  // report therefore tells which of the two files the hit was read from.
  edited.replace(edited.find(none), none.size(),
                 "\"diagnostics\": [{\"level\": \"Warning\", \"message\": \"planted\", \"file\": \"A.md\", "
                 "\"line\": 4, \"column\": 0}]");
  const std::string side = v.read(".skav/theory.reuse");
  // Everything after the naming line, taken before the warning was planted and so without any
  // diagnostics.
  const std::string no_diagnostics = side.substr(side.find('\n') + 1);
  // The line a side file names its theory.json by.
  auto naming = [&] {
    // The struct keyword is needed because the function stat hides the type of the same name.
    struct ::stat st {};
    // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
    // lambda that returns a string.
    EXPECT_EQ(::stat(v.path(".skav/theory.json").c_str(), &st), 0);
    // Size, device, inode and both times with their nanoseconds identify one particular state of
    // the file, so even a rewrite in place within the same second yields a different line.
    return fmt::format("skav theory reuse 1 {} {} {} {} {} {} {}\n", st.st_size, st.st_dev, st.st_ino,
                       st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  };
  enum class Side { Old, Naming, NamingGarbled };
  // planted says whether the warning should be reported: true where the side file must be passed
  // over in favour of theory.json, false where its own body, which has no diagnostics, is used.
  const struct {
    const char* name;
    Side side;
    bool planted;
  } cases[] = {
      {"theory.json rewritten under an old side file", Side::Old, true},
      {"a side file naming it is believed", Side::Naming, false},
      {"a garbled side file naming it", Side::NamingGarbled, true},
  };
  for (const auto& c : cases) {
    // Written before naming() is called, because that line has to describe the file as this write
    // leaves it.
    v.write(".skav/theory.json", edited);
    switch (c.side) {
      case Side::Old: v.write(".skav/theory.reuse", side); break;
      case Side::Naming: v.write(".skav/theory.reuse", naming() + no_diagnostics); break;
      case Side::NamingGarbled:
        // The first line is right and only the body is cut to half, so the damage must be noticed
        // from the contents and not from a mismatch of names.
        v.write(".skav/theory.reuse", naming() + no_diagnostics.substr(0, no_diagnostics.size() / 2));
        break;
    }
    auto r = v.table({"--verbose", "reason", "status"});
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    // All three cases remain cache hits; a rejected side file changes what is read, not whether
    // the cache answers.
    EXPECT_TRUE(status_has(r.err, "theory_cache_hit: true")) << c.name << ": " << r.err;
    EXPECT_EQ(status_has(r.out, "[WARN] A.md:4: planted"), c.planted) << c.name << ": " << r.out;
  }
}

TEST(ReasonStatus, NoCacheNeverWritesTheTheoryCache) {
  Vault v;
  copy_reason_fixture(v, "variables");
  // The second round is the telling one: had the first stored anything usable, it would report a
  // hit.
  for (int i = 0; i < 2; ++i) {
    auto r = v.table({"--no-cache", "--verbose", "reason", "status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(status_has(r.err, "theory_cache_miss: true")) << r.err;
  }
  EXPECT_FALSE(v.exists(".skav/theory.json"));
  EXPECT_FALSE(v.exists(".skav/theory.reuse"));
  EXPECT_FALSE(v.exists(".skav/theory.status"));
}

// The status stored beside the theory cache answers only for the blocks it
// was made from: an edited, moved or added block is reasoned over again.
TEST(ReasonStatus, TheStoredStatusAnswersOnlyForItsOwnBlocks) {
  Vault v;
  v.write("A.md", "# A\n\n```tvl\n(given (bird))\n(normally r1 (bird) (flies))\n```\n");
  ASSERT_EQ(v.run({"--json", "reason", "status"}).status, 0);
  ASSERT_TRUE(v.exists(".skav/theory.status"));
  // Each text builds on the one before: the first reverses the rule's conclusion, the second moves
  // the same block down two lines so that only its position differs, the third adds a second
  // block.
  const char* edits[] = {
      "# A\n\n```tvl\n(given (bird))\n(normally r1 (bird) (not (flies)))\n```\n",
      "# A\n\nMoved down.\n\n```tvl\n(given (bird))\n(normally r1 (bird) (not (flies)))\n```\n",
      "# A\n\nMoved down.\n\n```tvl\n(given (bird))\n(normally r1 (bird) (not (flies)))\n```\n\n"
      "```tvl\n(given (penguin))\n```\n",
  };
  for (const char* text : edits) {
    v.write("A.md", text);
    // The order matters: this run must miss and store its result, the next must be answered from
    // that result, and the run without the cache gives the output both are held to.
    auto fresh = v.run({"--verbose", "--json", "reason", "status"});
    EXPECT_TRUE(status_has(fresh.err, "theory_cache_miss: true")) << text << fresh.err;
    auto served = v.run({"--verbose", "--json", "reason", "status"});
    EXPECT_TRUE(status_has(served.err, "theory_cache_hit: true")) << text << served.err;
    auto cold = v.run({"--no-cache", "--json", "reason", "status"});
    EXPECT_EQ(fresh.out, cold.out) << text;
    EXPECT_EQ(served.out, cold.out) << text;
  }
}

// Served from the theory cache, a run prints exactly what a cold one does,
// also for rules with variables, arithmetic, modalities and time windows.
TEST(ReasonStatus, WarmAndColdRunsAgree) {
  for (const char* fixture : {"variables", "birds", "rulefile", "broken"}) {
    Vault v;
    copy_reason_fixture(v, fixture);
    // Both modes share one vault, so in the JSON round the cache may already hold what the table
    // round stored, and the output must still match the cold run.
    for (const bool json : {false, true}) {
      std::vector<std::string> args = {json ? "--json" : "--format=table", "reason", "status"};
      // Puts the extra options ahead of the mode and the subcommand, since the options varied here
      // are global ones.
      auto with = [&](std::vector<std::string> extra) {
        extra.insert(extra.end(), args.begin(), args.end());
        return v.run(extra);
      };
      auto cold = with({"--no-cache"});
      auto first = with({});
      auto warm = with({"--verbose"});
      // A vault with a block that does not parse is reasoned over afresh.
      const bool fresh = std::string(fixture) != "broken";
      EXPECT_EQ(status_has(warm.err, "theory_cache_hit: true"), fresh) << fixture << warm.err;
      EXPECT_EQ(first.out, cold.out) << fixture;
      // The warm run can be compared although it is verbose, because the extra lines go to
      // standard error.
      EXPECT_EQ(warm.out, cold.out) << fixture;
      EXPECT_EQ(warm.status, cold.status) << fixture;
    }
  }
}

// A block that does not parse has no structure to compare, so the cache
// never answers for it: each edit of the broken text is reported as it
// now reads, as a run without the cache and check report it.
TEST(ReasonStatus, AnEditedUnparsableBlockIsReportedAsItNowReads) {
  Vault v;
  // A page that parses, so there is a valid theory in the vault next to the broken block.
  v.write("Good.md", "# Good\n\n```tvl\n(given (p a))\n```\n");
  // The third text returns to the first, so an answer kept from two edits ago would be as wrong as
  // one from the last edit if it were mixed up with a2 or a4.
  const char* texts[] = {
      "(normally a2 (p ?x) (div 1 2 3) (q ?x))",
      "(normally a4 (p ?x) (bind x 1) (q ?x))",
      "(normally a2 (p ?x) (div 1 2 3) (q ?x))",
  };
  for (const char* text : texts) {
    v.write("Notes.md", std::string("# Notes\n\n```tvl\n") + text + "\n```\n");
    // "(normally " is 10 characters long, so the two characters from index 10 are the label, a2 or
    // a4.
    const std::string label = std::string(text).substr(10, 2);
    // Round 0 follows the edit directly; round 1 runs after round 0 had its chance to store
    // something.
    for (int round = 0; round < 2; ++round) {
      auto cached = v.json({"reason", "status"});
      auto cold = v.json({"--no-cache", "reason", "status"});
      EXPECT_EQ(cached.out, cold.out) << text << " round " << round;
      EXPECT_EQ(cached.status, cold.status) << text;
      EXPECT_TRUE(status_has(cached.out, "(normally " + label)) << text << "\n" << cached.out;
      const std::string other = label == "a2" ? "(normally a4" : "(normally a2";
      EXPECT_FALSE(status_has(cached.out, other)) << text << "\n" << cached.out;
    }
    auto check = v.json({"check", "--tvl"});
    EXPECT_TRUE(status_has(check.out, "(normally " + label)) << text << "\n" << check.out;
  }
}

TEST(ReasonStatus, GeneratedLabelsOfTwoPagesStayApart) {
  Vault v;
  copy_reason_fixture(v, "variables");
  const auto j = parse_json(v.json({"reason", "status", "--defeasible", "--positive"}).out);
  const auto literals = conclusion_literals(j);
  // These literals come from rules whose labels are generated. If two pages were given the same
  // label, one rule would take the other's place, a literal would go missing and the rule count
  // below would fall short of 4.
  for (const char* lit : {"[O]report(carol)", "badge(carol)", "hot(monday)", "fahrenheit(monday, 90)"})
    EXPECT_NE(std::find(literals.begin(), literals.end(), lit), literals.end()) << lit;
  EXPECT_EQ(member(member(j, "theory"), "rules").as_u64(), 4u);
}

}  // namespace
}  // namespace skav::testing

// The other commands that reason over the vault's rule blocks.
namespace skav::testing {
namespace {

TEST(VaultReasoningElsewhere, LinksWithConclusions) {
  Vault v;
  copy_reason_fixture(v, "birds");
  auto r = v.json({"links", "Notes", "--with-conclusions"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(status_has(r.out,
                         "\"conclusions\": [\n        {\n          \"literal\": \"bird(opus)\",\n"
                         "          \"conclusion_type\": \"+D\",\n          \"contribution\": \"fact\"\n        },"))
      << r.out;
  EXPECT_TRUE(status_has(r.out,
                         "\"literal\": \"flies(tweety)\",\n          \"conclusion_type\": \"+d\",\n"
                         "          \"contribution\": \"defeasible_rule\""))
      << r.out;
  auto t = v.table({"links", "Birds", "--with-conclusions"});
  // The cell lists a literal once per tag and holds positive conclusions only: ~flies(opus) is
  // also -D in this vault, yet that is not shown.
  EXPECT_TRUE(status_has(t.out, "| +D penguin(opus), +d penguin(opus), +d ~flies(opus) |")) << t.out;
}

TEST(VaultReasoningElsewhere, CheckReportsRuleDiagnostics) {
  Vault v;
  copy_reason_fixture(v, "broken");
  auto r = v.json({"check", "--tvl"});
  // check answers the broken fixture with status 1, where reason status gives 2 for the same
  // vault.
  EXPECT_EQ(r.status, 1);
  const auto j = parse_json(r.out);
  const auto& d = member(j, "tvl_diagnostics").as_array();
  // Has to be an ASSERT, as the lines below index the first element.
  ASSERT_EQ(d.size(), 1u) << r.out;
  EXPECT_EQ(member(d[0], "file").as_string(), "Broken.md");
  EXPECT_EQ(member(d[0], "line").as_u64(), 9u);
  EXPECT_EQ(member(d[0], "message").as_string().rfind("TVL parse error at line 2: ", 0), 0u);
  EXPECT_EQ(member(member(j, "summary"), "tvl_errors").as_u64(), 1u);
  v.remove("Broken.md");
  EXPECT_EQ(v.json({"check", "--tvl"}).status, 0);
}

TEST(VaultReasoningElsewhere, CheckSaysWhatTheRuleTextIs) {
  struct Case {
    const char* name;
    const char* block;
    const char* message;  // the start of the only rule diagnostic
    const char* warning;  // a line standard error holds exactly once, or nothing
  };
  // A null message leaves the diagnostics unchecked and a null warning leaves standard error
  // unchecked. In the first case ?y occurs in the rule's head but not in its body, which makes the
  // rule unsafe although it parses.
  const Case cases[] = {
      {"an unsafe rule is named", "(given (p a))\n(normally r2 (p ?x) (q ?y))",
       "TVL theory construction failed: torvane-core reasoning failed: validation error: Unsafe rule 'r2'", nullptr},
      {"circular superiority is said once",
       "(given a)\n(normally r1 a b)\n(normally r2 a (not b))\n(prefer r1 r2)\n(prefer r2 r1)", nullptr,
       "Warning: circular superiority detected: prefer(r2,r1) conflicts with existing prefer(r1,r2)\n"},
      {"one parse error prefix", "(given a)\n(normally", "TVL parse error at line 2: ", nullptr},
  };
  for (const Case& c : cases) {
    Vault v;
    v.write("Rules.md", std::string("# Rules\n\n```tvl\n") + c.block + "\n```\n");
    auto r = v.json({"check", "--tvl"});
    const auto j = parse_json(r.out);
    const auto& d = member(j, "tvl_diagnostics").as_array();
    if (c.message) {
      ASSERT_EQ(d.size(), 1u) << c.name << "\n" << r.out;
      EXPECT_EQ(member(d[0], "message").as_string().rfind(c.message, 0), 0u) << c.name << "\n" << r.out;
    }
    if (c.warning) {
      const std::size_t first = r.err.find(c.warning);
      EXPECT_NE(first, std::string::npos) << c.name << "\n" << r.err;
      // Searching on from just past the first match proves that the warning is not repeated.
      EXPECT_EQ(r.err.find(c.warning, first + 1), std::string::npos) << c.name << "\n" << r.err;
      // The clash is found when the second prefer meets the first, so the warning must not also
      // appear with the two rules the other way round.
      EXPECT_EQ(r.err.find("prefer(r1,r2) conflicts"), std::string::npos) << c.name << "\n" << r.err;
    }
  }
}

// A reasoner that refuses the vault's rules fails the command with its
// causes: status 1, the same text in both modes.
TEST(VaultReasoningElsewhere, AFailedRunEndsWithOneInEitherMode) {
  Vault v;
  // The block parses, so this is a refusal by the reasoner and ends with 1, not with the 2 of a
  // parse error.
  v.write("Rules.md", "# Rules\n\n```tvl\n(given (p a))\n(normally r2 (p ?x) (q ?y))\n```\n");
  const std::string shown =
      "Error: torvane-core reasoning failed\n\nCaused by:\n    validation error: Unsafe rule 'r2': variable ?y in "
      "head but not in body\n";
  // The hypothesis given to what-if is valid in itself; the run fails on the vault's own rule.
  // JSON mode prints the same plain text here, not an error object as it does in NoRuleBlocks.
  for (const auto& r :
       {v.table({"reason", "status"}), v.json({"reason", "status"}), v.table({"reason", "what-if", "(given (p b))"})}) {
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, shown);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace skav::testing
