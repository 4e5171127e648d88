// The report commands' outputs, messages and exit statuses on small vaults.
#include <gtest/gtest.h>

#include "vault_fixture.hpp"

namespace skav::testing {
namespace {

// Everything that follows the quoted name in the `links` and `backlinks` table error, blank line
// included. The tests compare stderr in full, so a change to the wording or a newline fails them.
const char* kHint = "\n\nHint: run `skav list` to see all pages, or use --fuzzy for approximate matching.\n";

// With a threshold of 0 only an equal name can pass, so this pins that case, the underscore and
// the exclamation mark add no distance: `PROJECT_plan!` is 0 away from `Project Plan`, while
// Gardening is left out.
TEST(Similar, TableJsonAndNoMatch) {
  Vault v;
  v.write("Project Plan.md", "x\n");
  v.write("Gardening.md", "x\n");
  auto t = v.table({"similar", "PROJECT_plan!", "--threshold", "0"});
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(t.out,
            "Similar pages to 'PROJECT_plan!':\n"
            "+--------------+----------+-----------------+\n"
            "| Page         | Distance | Path            |\n"
            "+==============+==========+=================+\n"
            "| Project Plan | 0        | Project Plan.md |\n"
            "+--------------+----------+-----------------+\n");
  auto j = v.json({"similar", "project plan", "--threshold", "0", "--limit", "1"});
  EXPECT_EQ(j.out,
            "{\n  \"query\": \"project plan\",\n  \"threshold\": 0,\n  \"results\": [\n    {\n"
            "      \"page\": \"Project Plan\",\n      \"distance\": 0,\n      \"path\": \"Project Plan.md\"\n"
            "    }\n  ]\n}\n");
  // A limit of 0 forces an empty answer whatever the distances are. That still counts as success,
  // with status 0, and the JSON keeps its shape with an empty array. The 12 in it is the threshold
  // reported when none is given.
  auto none = v.table({"similar", "zzz", "--limit", "0"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "No similar pages found for 'zzz'.\n");
  EXPECT_EQ(v.json({"similar", "zzz", "--limit", "0"}).out,
            "{\n  \"query\": \"zzz\",\n  \"threshold\": 12,\n  \"results\": []\n}\n");
}

TEST(PageNotFound, HintInTableEnvelopeInJson) {
  Vault v;
  v.write("Alpha.md", "x\n");
  // Alpha exists, so Nope is the only name that can fail. `path` is tried with it at both ends,
  // because start and target must each be checked.
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"links", "Nope"}, {"backlinks", "Nope"}, {"path", "Nope", "Alpha"}, {"path", "Alpha", "Nope"}}) {
    auto t = v.table(cmd);
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.out, "");
    // `path` has no --fuzzy: its hint points to `similar` instead.
    const std::string hint = cmd[0] == "path" ? "\n\nHint: run `skav list` to see all pages, or `skav similar 'Nope'` "
                                                "for the names close to it.\n"
                                              : kHint;
    EXPECT_EQ(t.err, std::string("Page not found: 'Nope'") + hint) << cmd[0];
    auto j = v.json(cmd);
    EXPECT_EQ(j.status, 1);
    // In JSON mode the error object goes to stderr without the hint, and its `code` repeats the
    // exit status.
    EXPECT_EQ(j.err, "{\n  \"error\": \"Page not found: 'Nope'\",\n  \"code\": 1\n}\n");
  }
}

TEST(Links, ResolvesCaseInsensitivelyAndFuzzily) {
  Vault v;
  v.write("Project Plan.md", "x\n");
  auto exact = v.json({"links", "project plan"});
  EXPECT_EQ(exact.status, 0) << exact.err;
  EXPECT_EQ(exact.out, "{\n  \"page\": \"Project Plan\",\n  \"depth\": 1,\n  \"links\": []\n}\n");
  // Not a name, a slug or a path, but close by signature.
  EXPECT_EQ(v.json({"links", "plan project"}).status, 1);
  auto fuzzy = v.json({"links", "plan project", "--fuzzy"});
  EXPECT_EQ(fuzzy.status, 0);
  EXPECT_NE(fuzzy.out.find("\"page\": \"Project Plan\""), std::string::npos);
  // An empty result still prints the title, header and borders with status left unharmed; the lone
  // page has nothing linking to it, so there are no rows.
  auto t = v.table({"backlinks", "Project Plan", "--depth", "0"});
  EXPECT_EQ(t.out,
            "Backlinks to 'Project Plan':\n"
            "+-----+--------+------+\n"
            "| Hop | Source | Line |\n"
            "+=====+========+======+\n"
            "+-----+--------+------+\n");
}

// --fuzzy answers for a near name only, and says which page it took.
TEST(Links, FuzzyNamesThePageItTookAndRefusesFarOnes) {
  Vault v;
  for (const char* name : {"Herbs", "v0.12.3", "Project Plan", "Compost", "Garden Planning", "Reading-List"})
    v.write(std::string(name) + ".md", "x\n");
  struct Case {
    const char* asked;
    const char* taken;  // nullptr: refused
  };
  // Near misses are a dropped letter (`Herb`, `Compst`), a difference of case and hyphen
  // (`readinglist`), or a whole word of the name: `Plan` must take Project Plan although Garden
  // Planning also contains those letters. Very short names, a name with no close page and one of
  // punctuation alone must be refused.
  const Case cases[] = {
      {"abc", nullptr},  // was Herbs
      {"Plan", "Project Plan"},
      {"ab", nullptr},
      {"x", nullptr},
      {"Herb", "Herbs"},
      {"Compst", "Compost"},
      {"Projct Plan", "Project Plan"},
      {"Garden Planing", "Garden Planning"},
      {"readinglist", "Reading-List"},
      {"alpah", nullptr},
      {"!!!", nullptr},
  };
  for (const Case& c : cases) {
    for (const char* command : {"links", "backlinks"}) {
      const auto j = v.json({command, c.asked, "--fuzzy"});
      if (!c.taken) {
        EXPECT_EQ(j.status, 1) << c.asked << j.out;
        EXPECT_EQ(j.out, "") << c.asked;
        const auto t = v.table({command, c.asked, "--fuzzy"});
        // The refusal has its own hint, since advising --fuzzy to someone who already passed it
        // would not help.
        EXPECT_EQ(t.err, std::string("Page not found: '") + c.asked +
                             "'\n\nHint: no page name is near enough to stand for it; run `skav similar '" + c.asked +
                             "'` to see the nearest names, or `skav list` to see all pages.\n")
            << c.asked;
        continue;
      }
      EXPECT_EQ(j.status, 0) << c.asked << j.err;
      // `asked` sits between `page` and `depth` and appears only when another page stood in, so a
      // JSON reader can tell a substitution from an exact answer.
      EXPECT_NE(j.out.find(std::string("{\n  \"page\": \"") + c.taken + "\",\n  \"asked\": \"" + c.asked +
                           "\",\n  \"depth\": 1,"),
                std::string::npos)
          << c.asked << j.out;
      // The note goes to stderr even in JSON mode, which keeps stdout a single parseable document.
      EXPECT_EQ(j.err, std::string("Note: no page is named '") + c.asked + "'; --fuzzy answers for '" + c.taken +
                           "', the nearest name\n")
          << c.asked;
    }
  }
  // A name found as it is takes no note and no "asked".
  const auto exact = v.json({"links", "herbs", "--fuzzy"});
  EXPECT_EQ(exact.err, "");
  EXPECT_EQ(exact.out.find("\"asked\""), std::string::npos) << exact.out;
}

TEST(Path, NoPathWithinDepth) {
  Vault v;
  v.write("A.md", "x\n");
  v.write("B.md", "x\n");
  // The pages hold no links, so no depth could succeed. The message uses the resolved names A and
  // B, not the typed lower case, and repeats the limit in both sentences.
  auto t = v.table({"path", "a", "b", "--max-depth", "0"});
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.out, "");
  EXPECT_EQ(t.err,
            "No path found from 'A' to 'B' within 0 hops.\n\n"
            "Hint: try increasing --max-depth (currently 0) to search further.\n");
  // Without --max-depth the limit reported is 10. The JSON error drops the closing full stop and
  // the hint.
  auto j = v.json({"path", "a", "b"});
  EXPECT_EQ(j.status, 1);
  EXPECT_EQ(j.err, "{\n  \"error\": \"No path found from 'A' to 'B' within 10 hops\",\n  \"code\": 1\n}\n");
}

TEST(Export, NodesSortedWithPaths) {
  Vault v;
  // beta is written first so that creation order cannot pass for sorted order.
  v.write("beta.md", "x\n");
  v.write("Alpha.md", "x\n");
  auto j = v.json({"export"});
  EXPECT_EQ(j.status, 0);
  EXPECT_EQ(j.out,
            "{\n  \"nodes\": [\n    {\n      \"page\": \"Alpha\",\n      \"path\": \"Alpha.md\"\n    },\n"
            "    {\n      \"page\": \"beta\",\n      \"path\": \"beta.md\"\n    }\n  ],\n  \"edges\": [],\n"
            "  \"node_count\": 2,\n  \"edge_count\": 0\n}\n");
  // The table form lists edges only; the two nodes show up just in the count line.
  EXPECT_EQ(v.table({"export"}).out,
            "Graph: 2 nodes, 0 edges\n\n+--------+--------+\n| Source | Target |\n+========+========+\n"
            "+--------+--------+\n");
}

TEST(At, NoHistoryFailsWithContext) {
  Vault v;
  v.write("A.md", "x\n");
  auto r = v.table({"--at", "HEAD~1", "export"});
  EXPECT_EQ(r.status, 1);
  // Only the start is compared, so the text of the underlying cause may vary.
  EXPECT_EQ(r.err.rfind("Error: opening jj workspace for --at query\n\nCaused by:\n    ", 0), 0u) << r.err;
  // The failure has to come before the live vault is loaded, as a load would leave this cache file
  // behind.
  EXPECT_FALSE(v.exists(".skav/index.json"));
}

}  // namespace
}  // namespace skav::testing
