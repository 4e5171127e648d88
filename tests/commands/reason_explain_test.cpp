// reason explain: proof trees located in the vault, the answer for a
// literal without a positive proof, the four output shapes, and the pieces
// (tree builder, sentences, DOT writer) on their own.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/fixtures/reason/reason_fixture.hpp"
#include "main/commands/dot.hpp"
#include "main/commands/proof_tree.hpp"
#include "reason/vault_reasoning.hpp"
#include "support/json_member.hpp"
#include "torvane/core/reason/explanation.hpp"

namespace skav::testing {
namespace {

namespace tc = torvane::core;

// Copies the contents of the fixture directory, subdirectories included, straight into the vault
// root. No overwrite option is set, so a file already there makes the copy throw and the test
// fail.
void copy_explain_fixture(const Vault& v, const std::string& name) {
  std::filesystem::copy(std::string(SKAV_SOURCE_DIR) + "/tests/commands/fixtures/reason_explain/" + name, v.root(),
                        std::filesystem::copy_options::recursive);
}

// The shell's "command -v" ends with 0 only when dot is on the PATH. Callers use this to leave out
// the rendering checks on machines without Graphviz.
bool have_dot() { return std::system("command -v dot >/dev/null 2>&1") == 0; }

// Renders DOT text with Graphviz; true when it is accepted.
bool renders(const Vault& v, const std::string& dot_text) {
  // Both the graph and its picture land inside the vault directory, so call this after the
  // commands whose output is under test.
  v.write("graph.dot", dot_text);
  // The single quotes keep blanks in the vault path together for the shell; a path holding a
  // single quote would break the command.
  const std::string cmd = "dot -Tsvg '" + v.path("graph.dot") + "' -o '" + v.path("graph.svg") + "' 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

// Each level of the proof is indented two more blanks, premises below the rule that uses them. The
// numbers after the page are lines of the fixture page, so an edit there must be carried into all
// the expected texts of this chain.
constexpr const char* kTravelsTable = R"X(Explanation for 'travels':
  Conclusion: +d travels

  Proof tree:
  travels (defeasible) via s2 [strict]  [[Flight]]:10
    migrates (defeasible) via r4 [defeasible]  [[Flight]]:9
      flies (defeasible) via r1 [defeasible]  [[Flight]]:8
        bird (definite) via __fact_1 [fact]  [[Flight]]:6
        wings (definite) via __fact_2 [fact]  [[Flight]]:7
)X";

// The same proof in sentences. Rules end in "because:" and are followed by their premises one
// level deeper, while facts end in a full stop and close their branch.
constexpr const char* kTravelsNatural = R"X(The literal 'travels' is defeasibly provable (+d).

Proof:
'travels' follows strictly from rule 's2' (from [[Flight]]:10), because:
  'migrates' is normally concluded by rule 'r4' (from [[Flight]]:9), because:
    'flies' is normally concluded by rule 'r1' (from [[Flight]]:8), because:
      'bird' is an established fact (from [[Flight]]:6).
      'wings' is an established fact (from [[Flight]]:7).
)X";

// One counter numbers rules and premises together, depth first. The conclusion is named by its
// literal and uses a number only for its rule; each of the four nodes below takes two, one for the
// literal and one for its rule, so the numbers run from 0 to 8. In this raw string \n is a
// backslash and an n, which Graphviz turns into a line break.
constexpr const char* kTravelsDot = R"X(digraph explanation {
  rankdir=BT;
  node [shape=box, fontname="Helvetica"];
  edge [fontname="Helvetica", fontsize=10];

  "travels" [label="+d\ntravels", style=filled, fillcolor=lightgreen];
  rule_0 [label="s2\n[strict]\n[[Flight]]:10"];
  rule_0 -> "travels";
  lit_1 [label="migrates\n[[Flight]]:9"];
  lit_1 -> rule_0;
  rule_2 [label="r4\n[defeasible]\n[[Flight]]:9"];
  rule_2 -> lit_1;
  lit_3 [label="flies\n[[Flight]]:8"];
  lit_3 -> rule_2;
  rule_4 [label="r1\n[defeasible]\n[[Flight]]:8"];
  rule_4 -> lit_3;
  lit_5 [label="bird\n[[Flight]]:6"];
  lit_5 -> rule_4;
  rule_6 [label="__fact_1\n[fact]\n[[Flight]]:6"];
  rule_6 -> lit_5;
  lit_7 [label="wings\n[[Flight]]:7"];
  lit_7 -> rule_4;
  rule_8 [label="__fact_2\n[fact]\n[[Flight]]:7"];
  rule_8 -> lit_7;
}
)X";

// A literal without a positive proof has no tree. Listed instead are the rules whose head is its
// complement, here r1 for flies.
constexpr const char* kNotFliesTable = R"X(Explanation for '~flies':
  Conclusion: -d ~flies

  Defeat chain:
    r1 [Defeasible]: bird, wings => flies  ([[Flight]]:8)
)X";

constexpr const char* kNotFliesNatural = R"X(The literal '~flies' is defeasibly not provable.
It is blocked by the following rule(s):
  - Rule 'r1' from [[Flight]]:8
)X";

// The conclusion's node name holds the tag as well as the literal, and the edge must repeat
// exactly that name or Graphviz would create a second node.
constexpr const char* kNotFliesDot = R"X(digraph explanation {
  rankdir=BT;
  node [shape=box];
  "-d\n~flies" [style=filled, fillcolor=lightcoral];
  "r1" -> "-d\n~flies" [label="defeats"];
  "r1" [label="r1\n[[Flight]]:8"];
}
)X";

// The X in the delimiter is needed here: the text contains a closing parenthesis followed by a
// quote, after "rule(s", which would end a plain raw string early.
constexpr const char* kNotFliesJson = R"X({
  "literal": "~flies",
  "conclusion_type": "-d",
  "explanation": "'~flies' is defeasibly not provable (-d): defeated by 1 rule(s)",
  "sources": [],
  "defeat_chain": [
    {
      "rule_label": "r1",
      "rule_type": "Defeasible",
      "head": "flies",
      "body": [
        "bird",
        "wings"
      ],
      "source": {
        "page": "Flight",
        "path": "Flight.md",
        "line": 8
      }
    }
  ]
}
)X";

TEST(ReasonExplain, OutputShapesOverAChainOfRules) {
  Vault v;
  copy_explain_fixture(v, "chain");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The depth counts levels below the conclusion: 0 prints the conclusion alone, 1 adds its direct
  // premises. The last case gives no --as and expects JSON.
  const std::vector<Case> cases = {
      {{"travels", "--as", "table"}, kTravelsTable},
      {{"travels", "--as", "natural"}, kTravelsNatural},
      {{"travels", "--as", "dot"}, kTravelsDot},
      {{"travels", "--as", "table", "--depth", "1"},
       "Explanation for 'travels':\n  Conclusion: +d travels\n\n  Proof tree:\n"
       "  travels (defeasible) via s2 [strict]  [[Flight]]:10\n"
       "    migrates (defeasible) via r4 [defeasible]  [[Flight]]:9\n"},
      {{"travels", "--as", "table", "--depth", "0"},
       "Explanation for 'travels':\n  Conclusion: +d travels\n\n  Proof tree:\n"
       "  travels (defeasible) via s2 [strict]  [[Flight]]:10\n"},
      {{"~flies", "--as", "table"}, kNotFliesTable},
      {{"~flies", "--as", "natural"}, kNotFliesNatural},
      {{"~flies", "--as", "dot"}, kNotFliesDot},
      {{"~flies"}, kNotFliesJson},
  };
  // Each case runs twice, once per global output mode, and both runs must give the same text.
  for (const Case& c : cases) {
    std::vector<std::string> args = {"reason", "explain"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // --as alone decides the shape: the global output mode does not.
    for (const auto& run : {v.table(args), v.json(args)}) {
      EXPECT_EQ(run.status, 0) << c.args[0] << run.err;
      EXPECT_EQ(run.out, c.out) << c.args[0];
    }
  }
  // The constants are rendered, not the output, which is enough because the loop has already shown
  // the two to be equal. Without Graphviz the rest of the test still counts.
  if (have_dot()) {
    EXPECT_TRUE(renders(v, kTravelsDot));
    EXPECT_TRUE(renders(v, kNotFliesDot));
  }
}

TEST(ReasonExplain, JsonReportOfAProof) {
  Vault v;
  copy_explain_fixture(v, "chain");
  // JSON is expected although table mode is used, since explain falls back to JSON when --as is
  // absent.
  auto run = v.table({"reason", "explain", "flies", "--depth", "1"});
  ASSERT_EQ(run.status, 0) << run.err;
  const json::Value r = parse_json(run.out);
  EXPECT_EQ(member(r, "literal").as_string(), "flies");
  EXPECT_EQ(member(r, "conclusion_type").as_string(), "+d");
  EXPECT_EQ(r.find("snapshot"), nullptr);
  EXPECT_TRUE(member(r, "conflicts_resolved").as_array().empty());
  EXPECT_TRUE(member(r, "blocked_alternatives").as_array().empty());
  const json::Value& tree = member(r, "proof_tree");
  // The rule text is in the form used in the vault, with prefix "and" and bracketed literals, not
  // the arrow form of the defeat chain.
  EXPECT_EQ(member(member(tree, "rule"), "rule_text").as_string(), "(normally r1 (and (bird) (wings)) (flies))");
  const auto& body = member(tree, "body").as_array();
  ASSERT_EQ(body.size(), 2u);
  // The facts sit at the depth bound: they keep rule and source, lose body.
  EXPECT_EQ(member(member(body[1], "rule"), "label").as_string(), "__fact_2");
  EXPECT_EQ(member(member(body[1], "source"), "line").to_double(), 7);
  EXPECT_TRUE(member(body[1], "body").as_array().empty());
  EXPECT_EQ(run.out.find("\"snapshot\""), std::string::npos);

  // The key order of the report and of a tree node.
  const auto at = [&](const char* key) { return run.out.find(key); };
  // Each lookup finds the first occurrence, so from "derivation" to "body" it is the root node
  // that is measured. A missing key gives npos, the largest value, and fails wherever it stands on
  // the left.
  EXPECT_LT(at("\"literal\""), at("\"conclusion_type\""));
  EXPECT_LT(at("\"conclusion_type\""), at("\"proof_tree\""));
  EXPECT_LT(at("\"derivation\""), at("\"source\""));
  EXPECT_LT(at("\"source\""), at("\"rule\""));
  EXPECT_LT(at("\"rule\""), at("\"body\""));
  EXPECT_LT(at("\"body\""), at("\"conflicts_resolved\""));
  EXPECT_LT(at("\"conflicts_resolved\""), at("\"blocked_alternatives\""));

  // At a snapshot the report names it.
  ASSERT_EQ(v.table({"index"}).status, 0);
  auto past = v.table({"--at", "HEAD", "reason", "explain", "flies"});
  ASSERT_EQ(past.status, 0) << past.err;
  const json::Value p = parse_json(past.out);
  ASSERT_NE(p.find("snapshot"), nullptr) << past.out;
  EXPECT_FALSE(member(member(p, "snapshot"), "change_id").as_string().empty());
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // The search resumes one character after each match, so overlapping matches count too: "aa" is
  // found twice in "aaa". The texts counted in these tests cannot overlap themselves.
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Facts a0 and b0, then at each step two rules from (and a<i> b<i>), one
// to a<i+1> and one to b<i+1>: the tree below a<n> has 2^(n+1) - 1 nodes,
// its proof graph 2n + 2. The fence is on line 3: rule ra<i> is on line
// 6 + 2i, rb<i> on 7 + 2i.
std::string diamond_page(int steps) {
  std::string page = "# Diamond\n\n```tvl\n(given a0)\n(given b0)\n";
  for (int i = 0; i < steps; ++i)
    page += fmt::format("(normally ra{0} (and a{0} b{0}) a{1})\n(normally rb{0} (and a{0} b{0}) b{1})\n", i, i + 1);
  return page + "```\n";
}

// A chain of strict rules c0 -> c1 -> ... -> c<n>.
std::string chain_page(int steps) {
  std::string page = "# Chain\n\n```tvl\n(given c0)\n";
  for (int i = 0; i < steps; ++i) page += fmt::format("(always s{0} c{0} c{1})\n", i, i + 1);
  return page + "```\n";
}

TEST(ReasonExplain, SharedAndDeepProofsAreCutNotRepeated) {
  Vault v;
  // With 22 steps the full tree would have 2^23 - 1 = 8388607 nodes, while its proof graph has 46.
  // The test therefore also fails, by time or memory, if the whole tree is built before it is cut.
  v.write("Diamond.md", diamond_page(22));
  auto table = v.table({"reason", "explain", "a22", "--depth", "1", "--as", "table"});
  ASSERT_EQ(table.status, 0) << table.err;
  // The page lines follow from the formula above: ra21 is on 6 + 42 = 48, ra20 on 46 and rb20 on
  // 47.
  EXPECT_EQ(table.out,
            "Explanation for 'a22':\n  Conclusion: +d a22\n\n  Proof tree:\n"
            "  a22 (defeasible) via ra21 [defeasible]  [[Diamond]]:48\n"
            "    a21 (defeasible) via ra20 [defeasible]  [[Diamond]]:46\n"
            "    b21 (defeasible) via rb20 [defeasible]  [[Diamond]]:47\n");
  // JSON says where the depth cut the tree.
  auto shallow = v.table({"reason", "explain", "a22", "--depth", "1"});
  ASSERT_EQ(shallow.status, 0) << shallow.err;
  const json::Value tree = member(parse_json(shallow.out), "proof_tree");
  // Only nodes that lost their premises carry the mark. The root printed both of its own, so it
  // has none.
  EXPECT_EQ(tree.find("cut"), nullptr);
  for (const auto& child : member(tree, "body").as_array())
    EXPECT_EQ(member(child, "cut").as_string(), "depth") << shallow.out;
  // Deeper than the node bound: 10000 nodes, and the marks of the cut.
  for (const char* form : {"json", "table", "natural", "dot"}) {
    // Depth 16 asks for 2^17 - 1 = 131071 nodes, well beyond the bound. Depth 12, with 8191, would
    // still fit and show no cut.
    auto deep = v.table({"reason", "explain", "a22", "--depth", "16", "--as", form});
    ASSERT_EQ(deep.status, 0) << form << deep.err;
    const std::string marker = "... (proof cut here: too many nodes to print)";
    if (std::string(form) == "json") {
      // Each tree node writes this key once, so counting it counts the nodes: the bound is met
      // exactly.
      EXPECT_EQ(count(deep.out, "\"derivation\""), 10000u);
      EXPECT_GT(count(deep.out, "\"cut\": \"node_limit\""), 0u);
    } else if (std::string(form) == "dot") {
      // DOT writes several lines for a node, so the line bound of the other two text forms is not
      // applied to it.
      EXPECT_GT(count(deep.out, marker), 0u) << form;
    } else {
      EXPECT_GT(count(deep.out, marker), 0u) << form;
      // One line per node, plus room for marks on at most half as many lines and a few lines of
      // heading. A mark under every cut premise would go past this.
      EXPECT_LT(count(deep.out, "\n"), 10000u + 10000u / 2 + 10) << form;
    }
  }

  // Deeper than the step bound: cut with a mark, never an error.
  Vault c;
  // A vault of its own, with 1100 steps so that the proof is longer than the step bound of 1000
  // while its nodes stay far below 10000. Only the step bound can cut it.
  c.write("Chain.md", chain_page(1100));
  auto one = c.table({"reason", "explain", "c1100", "--depth", "1", "--as", "table"});
  ASSERT_EQ(one.status, 0) << one.err;
  // The conclusion by s1099 and its premise by s1098, and nothing deeper.
  EXPECT_EQ(count(one.out, " via s"), 2u) << one.out;
  auto full = c.table({"reason", "explain", "c1100", "--depth", "100000"});
  ASSERT_EQ(full.status, 0) << full.err;
  // The conclusion plus 1000 steps below it. The depth asked for is larger than the chain, so it
  // plays no part in the cut.
  EXPECT_EQ(count(full.out, "\"derivation\""), 1001u);
  EXPECT_EQ(count(full.out, "\"cut\": \"step_limit\""), 1u);
  auto text = c.table({"reason", "explain", "c1100", "--depth", "100000", "--as", "natural"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(count(text.out, "... (proof cut here: too many steps from the conclusion)\n"), 1u);
}

// Rules with variables are explained through their ground instances, which
// keep the vault's label and point to where the rule is written; the defeat
// chain finds rules whose instance has the complementary head. A second run
// answers the same from the theory cache.
TEST(ReasonExplain, RulesWithVariables) {
  Vault v;
  copy_reason_fixture(v, "birds");
  // The first command of round 0 must be the first to reason over this vault, since the cache line
  // is expected only in round 1. A reasoning command added before the loop would fill the cache
  // and break that check.
  for (int round = 0; round < 2; ++round) {
    auto run = v.table({"-v", "reason", "explain", "flies(tweety)", "--as", "table"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "Explanation for 'flies(tweety)':\n  Conclusion: +d flies(tweety)\n\n  Proof tree:\n"
              "  flies(tweety) (defeasible) via r1 [defeasible]  [[Birds]]:8\n"
              "    bird(tweety) (definite) via __fact_2 [fact]  [[Birds]]:6\n");
    // Compares two truths: the message is present exactly when this is the second round. It needs
    // -v and goes to standard error, so the table above stays the same.
    EXPECT_EQ(run.err.find("Theory cache hit") != std::string::npos, round == 1) << run.err;

    const json::Value opus = parse_json(v.table({"reason", "explain", "~flies(opus)"}).out);
    const json::Value* tree = opus.find("proof_tree");
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(member(member(*tree, "rule"), "label").as_string(), "r2");
    // The variable of the written rule has been replaced by opus, while the label r2 is kept.
    EXPECT_EQ(member(member(*tree, "rule"), "rule_text").as_string(),
              "(normally r2 (penguin opus) (not (flies opus)))");
    EXPECT_EQ(member(member(*tree, "source"), "page").as_string(), "Penguins");

    auto lost = v.table({"reason", "explain", "flies(opus)", "--as", "table"});
    // A literal that is known but not provable is an answer, not an error, so the status is 0;
    // compare LiteralInNoConclusion.
    EXPECT_EQ(lost.status, 0);
    EXPECT_EQ(lost.out,
              "Explanation for 'flies(opus)':\n  Conclusion: -d flies(opus)\n\n  Defeat chain:\n"
              "    r2 [Defeasible]: penguin(opus) => ~flies(opus)  ([[Penguins]]:7)\n");
  }
}

// A label defined on two pages: the theory keeps the later definition,
// and explain cites that one, as provenance does; the replaced rule is in
// no defeat chain.
TEST(ReasonExplain, ALabelDefinedTwiceCitesTheDefinitionKept) {
  Vault v;
  v.write("facts.md", "# Facts\n\n```tvl\n(given (bird))\n```\n");
  v.write("notes.md", "# Notes\n\n1\n\n2\n\n3\n\n4\n\n```tvl\n(normally r1 (bird) (not (swims)))\n```\n");
  v.write("other.md", "# Other\n\n```tvl\n(normally r1 (bird) (swims))\n```\n");
  auto table = v.table({"reason", "explain", "swims", "--as", "table"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.out,
            "Explanation for 'swims':\n  Conclusion: +d swims\n\n  Proof tree:\n"
            "  swims (defeasible) via r1 [defeasible]  [[other]]:4\n"
            "    bird (definite) via __fact_1 [fact]  [[facts]]:4\n");
  const json::Value j = parse_json(v.json({"reason", "explain", "swims"}).out);
  const json::Value& source = member(member(j, "proof_tree"), "source");
  EXPECT_EQ(member(source, "path").as_string(), "other.md");
  EXPECT_EQ(member(source, "line").as_u64(), 4u);
  const std::string provenance = v.json({"reason", "provenance", "swims"}).out;
  // Provenance must cite the same file as explain; the two commands would otherwise disagree about
  // where one rule is written.
  EXPECT_NE(provenance.find("\"path\": \"other.md\",\n"), std::string::npos) << provenance;

  auto negated = v.json({"reason", "explain", "~swims"});
  // The replaced r1 was the only rule with head ~swims, so a mention of notes.md here would mean
  // it is still in use.
  EXPECT_EQ(negated.out.find("notes.md"), std::string::npos) << negated.out;
}

TEST(ReasonExplain, LiteralInNoConclusion) {
  Vault v;
  copy_explain_fixture(v, "chain");
  // One letter short of flies, close enough to bring up suggestions.
  auto table = v.table({"reason", "explain", "flie"});
  EXPECT_EQ(table.status, 1);
  EXPECT_EQ(table.out, "");
  EXPECT_TRUE(table.err.starts_with("Literal 'flie' not found. Did you mean: ")) << table.err;
  EXPECT_NE(table.err.find("flies"), std::string::npos);

  // In JSON mode the report goes to standard output, whatever --as says.
  auto json = v.json({"reason", "explain", "flie", "--as", "dot"});
  // The status is still 1, but the report is on standard output, unlike the error for a vault
  // without rule blocks, which goes to standard error.
  EXPECT_EQ(json.status, 1);
  const json::Value r = parse_json(json.out);
  EXPECT_EQ(member(r, "literal").as_string(), "flie");
  EXPECT_TRUE(member(r, "error").as_string().starts_with("Literal 'flie' not found. Did you mean: "));
  EXPECT_FALSE(member(r, "suggestions").as_array().empty());
  // The error is the first key, before the literal and the suggestions.
  EXPECT_TRUE(json.out.starts_with("{\n  \"error\": "));

  Vault lone;
  lone.write("A.md", "```tvl\n(given x)\n```\n");
  auto none = lone.table({"reason", "explain", "something-else-entirely"});
  EXPECT_EQ(none.status, 1);
  // With no similar literal in the vault the message changes: there is no "Did you mean" with an
  // empty list after it.
  EXPECT_EQ(none.err, "Literal 'something-else-entirely' not found in any conclusion\n");
}

TEST(ReasonExplain, VaultWithoutRuleBlocks) {
  Vault v;
  v.write("A.md", "# A\n\nNo rules here.\n");
  auto table = v.table({"reason", "explain", "x"});
  EXPECT_EQ(table.status, 1);
  EXPECT_EQ(table.err, "No TVL blocks found in vault.\n");
  auto json = v.json({"reason", "explain", "x"});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.err, "{\n  \"error\": \"No TVL blocks found in vault\",\n  \"code\": 1\n}\n");
}

TEST(ReasonExplain, NotProvableEdgeForms) {
  Vault v;
  // A defeating rule without body literals; a literal with both -D and -d.
  v.write("Rules.md", "# Rules\n\n```tvl\n(normally r1 (> 2 1) (closed))\n(normally r2 (late) (not (closed)))\n```\n");
  // The comparison in r1 is not a literal and leaves the printed body empty, hence the two blanks
  // before the arrow. Nothing gives late, so r2 cannot prove ~closed. Of the two tags that hold
  // for it, the report shows -d.
  auto run = v.table({"reason", "explain", "~closed", "--as", "table"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "Explanation for '~closed':\n  Conclusion: -d ~closed\n\n  Defeat chain:\n"
            "    r1 [Defeasible]:  => closed  ([[Rules]]:4)\n");
}

// Quotes and backslashes in literals and page names are escaped in DOT, so
// Graphviz reads what the vault wrote.
TEST(ReasonExplain, DotEscapesVaultTexts) {
  Vault v;
  // Two layers of escapes: the C++ text puts a \"b\\c on the page, which the rule language reads
  // as a "b\c. The query below uses that last form, and DOT must escape it once more. The page
  // name carries a quote as well.
  v.write("Qu\"ote.md",
          "# Q\n\n```tvl\n(given (says \"a \\\"b\\\\c\"))\n(normally r1 (bird) (flies))\n"
          "(normally r2 (says \"a \\\"b\\\\c\") (not (flies)))\n```\n");
  auto proof = v.table({"reason", "explain", "says(a \"b\\c)", "--as", "dot"});
  ASSERT_EQ(proof.status, 0) << proof.err;
  EXPECT_NE(proof.out.find("  \"says(a \\\"b\\\\c)\" [label=\"+D\\nsays(a \\\"b\\\\c)\", style=filled"),
            std::string::npos)
      << proof.out;
  EXPECT_NE(proof.out.find("\\n[[Qu\\\"ote]]:4\"];"), std::string::npos) << proof.out;
  // Nothing gives bird, so r1 does not apply, while r2 follows from the fact. That makes flies the
  // losing side and r2 its defeat chain.
  auto lost = v.table({"reason", "explain", "flies", "--as", "dot"});
  ASSERT_EQ(lost.status, 0) << lost.err;
  EXPECT_NE(lost.out.find("  \"r2\" [label=\"r2\\n[[Qu\\\"ote]]:6\"];"), std::string::npos) << lost.out;
  // The skip comes after the text checks, so those count on every machine and only the rendering
  // is left out.
  if (!have_dot()) GTEST_SKIP() << "Graphviz dot is not installed";
  EXPECT_TRUE(renders(v, proof.out)) << proof.out;
  EXPECT_TRUE(renders(v, lost.out)) << lost.out;
}

// --- the pieces ----------------------------------------------------------------

main::ProofTreeNode node(std::string literal, std::optional<std::string> label, std::string type,
                         std::optional<main::SourceRef> source, std::vector<main::ProofTreeNode> body = {}) {
  main::ProofTreeNode n;
  n.literal = std::move(literal);
  // Fixed for all nodes made here; a test that needs another value sets it afterwards, as
  // SentencesAndLines does.
  n.derivation = "definite";
  n.source = std::move(source);
  // Without a label the node gets no rule and the given type is ignored, which is the case the
  // printers must handle apart.
  if (label) n.rule = main::ProofTreeRule{*label, std::move(type), ""};
  n.body = std::move(body);
  return n;
}

TEST(ProofTreeDot, NumbersDepthFirstAndSkipsNodesWithoutRule) {
  const main::SourceRef notes{"notes", "notes.md", 12};
  // r1 with two premises: the first has a one-level subtree, the second
  // has no rule (a premise line and edge, nothing below it).
  const auto tree = node("goal", "r1", "strict", std::nullopt,
                         {node("a", "__fact_1", "fact", notes),
                          node("b", std::nullopt, "", std::nullopt, {node("hidden", "r9", "fact", notes)})});
  std::string out;
  std::uint64_t counter = 0;
  // The parent is passed as a finished DOT name, quotes included. The counter is the caller's and
  // is moved on, so several calls can share one run of numbers.
  main::write_proof_tree_dot(out, tree, "\"goal\"", counter);
  EXPECT_EQ(out,
            "  rule_0 [label=\"r1\\n[strict]\"];\n"
            "  rule_0 -> \"goal\";\n"
            "  lit_1 [label=\"a\\n[[notes]]:12\"];\n"
            "  lit_1 -> rule_0;\n"
            "  rule_2 [label=\"__fact_1\\n[fact]\\n[[notes]]:12\"];\n"
            "  rule_2 -> lit_1;\n"
            "  lit_3 [label=\"b\"];\n"
            "  lit_3 -> rule_0;\n");
  // Two rules and two premises were numbered, 0 to 3. The "hidden" node below the one without a
  // rule used no number.
  EXPECT_EQ(counter, 4u);

  std::string nothing;
  main::write_proof_tree_dot(nothing, node("x", std::nullopt, "", std::nullopt, {tree}), "p", counter);
  // A root without a rule writes nothing, even though it has a child with a full tree below it.
  EXPECT_EQ(nothing, "");
}

TEST(ProofTreeDot, Quoting) {
  struct Case {
    std::string in, id, label;
  };
  // Names and labels are escaped differently. In a name a leading ~ becomes neg_ and a line break
  // stays as it is; in a label the ~ stays and the line break becomes \n. Quotes and backslashes
  // get a backslash in both.
  for (const Case& c : std::vector<Case>{{"flies", "\"flies\"", "flies"},
                                         {"~flies", "\"neg_flies\"", "~flies"},
                                         {"a\\b\"c", "\"a\\\\b\\\"c\"", "a\\\\b\\\"c"},
                                         {"two\nlines", "\"two\nlines\"", "two\\nlines"}}) {
    EXPECT_EQ(main::dot_quote_literal(c.in), c.id) << c.in;
    EXPECT_EQ(main::dot_label_text(c.in), c.label) << c.in;
  }
}

TEST(ProofTreeText, SentencesAndLines) {
  const main::SourceRef birds{"Birds", "Birds.md", 3};
  auto fact = node("bird", "__fact_1", "fact", birds);
  std::string out;
  main::print_proof_node_natural(out, fact, 1);
  // The same fact again, now defeasible: the sentence stays and a tag in brackets is added at its
  // end.
  fact.derivation = "defeasible";
  main::print_proof_node_natural(out, fact, 1);
  // "because:" follows a defeater even when it has no premises to list.
  main::print_proof_node_natural(out, node("x", "d1", "defeater", std::nullopt), 0);
  // Without a rule only the quoted literal is printed, and its source is left out, whereas the
  // line form below does print the source of such a node.
  main::print_proof_node_natural(out, node("y", std::nullopt, "", birds), 0);
  EXPECT_EQ(out,
            "  'bird' is an established fact (from [[Birds]]:3).\n"
            "  'bird' is an established fact (from [[Birds]]:3). [defeasible]\n"
            "'x' is blocked by defeater 'd1', because:\n"
            "'y'\n");

  std::string lines;
  // The last argument is 2 for an indent of two blanks here, whereas the sentence printer above
  // turns 1 into two. The child then sits two further in.
  main::print_proof_node_text(lines, node("q", "r1", "strict", std::nullopt, {node("p", std::nullopt, "", birds)}), 2);
  EXPECT_EQ(lines, "  q (definite) via r1 [strict]\n    p (definite)  [[Birds]]:3\n");
}

// Sources by label: the rule of that label the theory kept (a label given
// twice keeps the later rule), facts by their literal text, nothing for
// other labels; children only above the depth bound and never below a
// node without a rule.
TEST(ProofTreeBuild, LocatesRulesAndFacts) {
  reason::VaultReasoning r;
  reason::SourcedRule first;
  first.label = "r1";
  first.source_page = "One";
  first.source_file = "one.md";
  first.source_line = 4;
  // A copy that differs in the page alone, so the expected source can only tell the two
  // definitions apart by "Two".
  reason::SourcedRule second = first;
  second.source_page = "Two";
  r.rules = {first, second};
  r.places = {{"one.md", "One"}, {"one.md", "Two"}};
  r.theory.add_rule(tc::Rule::make("r1", tc::RuleKind::Defeasible, {}, tc::atom_literal("flies")));
  r.origins.push_back({1, 4});
  r.theory.add_rule(tc::Rule::make("__fact_1", tc::RuleKind::Fact, {}, tc::atom_literal("bird")));
  r.theory.add_rule(tc::Rule::make("__fact_2", tc::RuleKind::Fact, {}, tc::atom_literal("bird")));
  // Both facts' origins point to places[0], page "One", yet the source expected below is "Facts":
  // a fact is located through r.facts, not through its origin.
  r.origins.push_back({0, 7});
  r.origins.push_back({0, 9});
  // The byte \xff is not valid UTF-8 and could not be written into JSON as it stands, hence the
  // replacement expected in the path below.
  r.facts = {{tc::atom_literal("bird"), "facts/\xff.md", "Facts", 7}, {tc::atom_literal("bird"), "b.md", "B", 9}};

  // Builds a proof node as the reasoner would hand it over. Children belong to the rule
  // application, so without a label they are dropped along with the rule.
  const auto proof = [](std::string literal, std::optional<std::string> label, tc::RuleKind kind,
                        std::vector<tc::explanation::ProofNode> children = {}) {
    tc::explanation::ProofNode n;
    n.literal = tc::atom_literal(literal);
    if (label) {
      tc::explanation::RuleApplication app;
      app.label = *label;
      app.kind = kind;
      app.text = "text of " + *label;
      app.children = std::move(children);
      n.rule = std::move(app);
    }
    return n;
  };
  // Three premises for three kinds of lookup: a fact, a rule label the theory does not have, and a
  // node without any rule.
  auto root = proof("flies", "r1", tc::RuleKind::Defeasible,
                    {proof("bird", "__fact_2", tc::RuleKind::Fact), proof("x", "short", tc::RuleKind::Strict),
                     proof("leaf", std::nullopt, tc::RuleKind::Fact)});
  root.defeasible = true;

  // The last two arguments are the depth of this node and the depth bound; 10 is far enough away
  // to cut nothing.
  const main::ProofTreeNode t = main::build_proof_tree(root, r, 0, 10);
  EXPECT_EQ(t.derivation, "defeasible");
  EXPECT_EQ(t.source, (main::SourceRef{"Two", "one.md", 4}));
  EXPECT_EQ(t.rule, (main::ProofTreeRule{"r1", "defeasible", "text of r1"}));
  ASSERT_EQ(t.body.size(), 3u);
  // Both facts display "bird": the first in `facts` wins; its path is
  // shown with a replacement character.
  EXPECT_EQ(t.body[0].source, (main::SourceRef{"Facts", "facts/\xef\xbf\xbd.md", 7}));
  // An unknown label costs the node its source but not its rule, as the next check shows.
  EXPECT_EQ(t.body[1].source, std::nullopt);
  EXPECT_EQ(t.body[1].rule->rule_type, "strict");
  EXPECT_EQ(t.body[2].rule, std::nullopt);

  EXPECT_TRUE(main::build_proof_tree(root, r, 0, 0).body.empty());
  // The node's own depth counts against the bound: at 3 of 3 it keeps no children, just as at 0 of
  // 0.
  EXPECT_TRUE(main::build_proof_tree(root, r, 3, 3).body.empty());
  auto text = json::to_compact(main::build_proof_tree(proof("leaf", std::nullopt, tc::RuleKind::Fact), r, 0, 10));
  // A missing source and a missing rule are written as null, so every node has the same five keys
  // when it is not cut.
  EXPECT_EQ(*text, R"({"literal":"leaf","derivation":"definite","source":null,"rule":null,"body":[]})");
}

}  // namespace
}  // namespace skav::testing
