// The report commands' outputs, messages and exit statuses on small vaults.
#include <gtest/gtest.h>

#include "vault_fixture.hpp"

namespace skav::testing {
namespace {

const char* kHint = "\n\nHint: run `skav list` to see all pages, or use --fuzzy for approximate matching.\n";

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
  auto none = v.table({"similar", "zzz", "--limit", "0"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "No similar pages found for 'zzz'.\n");
  EXPECT_EQ(v.json({"similar", "zzz", "--limit", "0"}).out,
            "{\n  \"query\": \"zzz\",\n  \"threshold\": 12,\n  \"results\": []\n}\n");
}

TEST(PageNotFound, HintInTableEnvelopeInJson) {
  Vault v;
  v.write("Alpha.md", "x\n");
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"links", "Nope"}, {"backlinks", "Nope"}, {"path", "Nope", "Alpha"}, {"path", "Alpha", "Nope"}}) {
    auto t = v.table(cmd);
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.out, "");
    EXPECT_EQ(t.err, std::string("Page not found: 'Nope'") + kHint) << cmd[0];
    auto j = v.json(cmd);
    EXPECT_EQ(j.status, 1);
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
  auto t = v.table({"backlinks", "Project Plan", "--depth", "0"});
  EXPECT_EQ(t.out,
            "Backlinks to 'Project Plan':\n"
            "+-----+--------+------+\n"
            "| Hop | Source | Line |\n"
            "+=====+========+======+\n"
            "+-----+--------+------+\n");
}

TEST(Path, NoPathWithinDepth) {
  Vault v;
  v.write("A.md", "x\n");
  v.write("B.md", "x\n");
  auto t = v.table({"path", "a", "b", "--max-depth", "0"});
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.out, "");
  EXPECT_EQ(t.err,
            "No path found from 'A' to 'B' within 0 hops.\n\n"
            "Hint: try increasing --max-depth (currently 0) to search further.\n");
  auto j = v.json({"path", "a", "b"});
  EXPECT_EQ(j.status, 1);
  EXPECT_EQ(j.err, "{\n  \"error\": \"No path found from 'A' to 'B' within 10 hops\",\n  \"code\": 1\n}\n");
}

TEST(Export, NodesSortedWithPaths) {
  Vault v;
  v.write("beta.md", "x\n");
  v.write("Alpha.md", "x\n");
  auto j = v.json({"export"});
  EXPECT_EQ(j.status, 0);
  EXPECT_EQ(j.out,
            "{\n  \"nodes\": [\n    {\n      \"page\": \"Alpha\",\n      \"path\": \"Alpha.md\"\n    },\n"
            "    {\n      \"page\": \"beta\",\n      \"path\": \"beta.md\"\n    }\n  ],\n  \"edges\": [],\n"
            "  \"node_count\": 2,\n  \"edge_count\": 0\n}\n");
  EXPECT_EQ(v.table({"export"}).out,
            "Graph: 2 nodes, 0 edges\n\n+--------+--------+\n| Source | Target |\n+========+========+\n"
            "+--------+--------+\n");
}

TEST(At, NoHistoryFailsWithContext) {
  Vault v;
  v.write("A.md", "x\n");
  auto r = v.table({"--at", "HEAD~1", "export"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: opening jj workspace for --at query\n\nCaused by:\n    ", 0), 0u) << r.err;
  EXPECT_FALSE(v.exists(".skav/index.json"));
}

}  // namespace
}  // namespace skav::testing
