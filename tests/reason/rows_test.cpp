// The rows, sets and JSON values built from reasoning records.
#include "reason/rows.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "reason/json_values.hpp"

namespace skav::reason {
namespace {

namespace tc = torvane::core;

// Checks the conversions from reasoning records to TVL texts, source labels, text sets, table rows
// and compact JSON. The tests build a few records by hand and compare whole rows or exact strings,
// so the spelling of a negation and the place of each field count. A negated literal is written
// (not b) in some results and ~b in others, and each test pins down the form its conversion gives.
// body, source and compact are helpers shared between tests.
BodyLiteral body(std::string_view name, bool negated = false) { return tc::make_body_literal(name, negated, {}, {}); }

ProofSource source(std::string page, std::uint32_t line, std::optional<std::string> label) {
  // The last field still sees whether a label was given: braces evaluate from left to right, and
  // an optional that was moved from keeps its engaged state. With a label the source counts as a
  // defeasible rule, without one as a fact.
  return {std::move(page), "Notes.md", line, std::move(label), label ? "defeasible_rule" : "fact"};
}

TEST(LiteralsAsTvl, NegationBecomesNot) {
  const Literal modal = tc::make_literal("pay", true, tc::Modal::of("O"), {});
  // The expectation below relies on this: a negated modal literal whose text has no leading ~ must
  // pass through unchanged.
  ASSERT_FALSE(modal.to_string().starts_with('~')) << modal.to_string();
  EXPECT_EQ(
      literals_as_tvl(std::vector<Literal>{tc::atom_literal("flies"), tc::make_literal("flies", true, {}, {}), modal}),
      (std::vector<std::string>{"flies", "(not flies)", modal.to_string()}));
  EXPECT_EQ(literals_as_tvl(std::vector<BodyLiteral>{body("a"), body("b", true)}),
            (std::vector<std::string>{"a", "(not b)"}));
  // Only a leading ~ is rewritten, and whatever follows it goes inside the parentheses, even when
  // nothing follows.
  EXPECT_EQ(literal_as_tvl(""), "");
  EXPECT_EQ(literal_as_tvl("~"), "(not )");
}

TEST(ProofSourceLabel, PageLineAndRule) {
  // Two sources on the same page and line stay two labels; the rule is added in parentheses only
  // where there is one.
  EXPECT_EQ(proof_source_label({source("Notes", 12, std::nullopt), source("Notes", 12, "r1")}),
            (std::vector<std::string>{"Notes:12", "Notes:12 (r1)"}));
  EXPECT_TRUE(proof_source_label({}).empty());
}

TEST(FirstLiteral, NotInOneSetOrInNeither) {
  // The third literal is matched by its text ~c, so a set holding c does not cover it.
  const std::vector<BodyLiteral> abc = {body("a"), body("b"), body("c", true)};
  struct Case {
    const char* name;
    std::vector<BodyLiteral> body;
    TextSet first, second;
    // No value means that each literal of the body was found, which also holds for an empty body.
    std::optional<std::string> not_in_first, in_neither;
  };
  const std::vector<Case> cases = {
      {"empty sets", abc, {}, {}, "a", "a"},
      {"empty body", {}, {"a"}, {"b"}, std::nullopt, std::nullopt},
      {"all in the first", abc, {"a", "b", "~c"}, {}, std::nullopt, std::nullopt},
      {"skips either set", abc, {"a"}, {"b"}, "b", "~c"},
      {"all in one of the two", abc, {"a", "~c"}, {"b"}, "b", std::nullopt},
      {"negation is part of the text", abc, {"a", "b", "c"}, {}, "~c", "~c"},
  };
  // For "skips either set", a is in the first set and b in the second: the first literal missing
  // from the first set is b, while the first missing from both is ~c.
  for (const Case& c : cases) {
    EXPECT_EQ(first_literal_not_in(c.body, c.first), c.not_in_first) << c.name;
    EXPECT_EQ(first_literal_in_neither(c.body, c.first, c.second), c.in_neither) << c.name;
  }
}

TEST(FactHeadTexts, AddsOnlyFacts) {
  Theory rules;
  rules.add_rule(tc::Rule::make("r1", RuleKind::Defeasible, {}, tc::atom_literal("flies")));
  // The only rule is defeasible, so its head flies is not added and the given set comes back as it
  // was.
  EXPECT_EQ(fact_head_texts(rules, {"x"}), (TextSet{"x"}));

  Theory mixed = rules;
  mixed.add_rule(tc::Rule::make("f1", RuleKind::Fact, {}, tc::atom_literal("bird")));
  mixed.add_rule(tc::Rule::make("f2", RuleKind::Fact, {}, tc::make_literal("flies", true, {}, {})));
  // bird is both given and a fact head and appears once; the negated fact adds ~flies, and the
  // defeasible head flies stays out.
  EXPECT_EQ(fact_head_texts(mixed, {"x", "bird"}), (TextSet{"x", "bird", "~flies"}));
}

TEST(ConclusionCodePairs, OnePairPerLiteralAndCode) {
  // The repeated +d entry is folded, so three conclusions leave two pairs.
  const std::vector<SourcedConclusion> sourced = {{"p", ConclusionType::DefinitelyNotProvable, {}},
                                                  {"p", ConclusionType::DefeasiblyProvable, {}},
                                                  {"p", ConclusionType::DefeasiblyProvable, {}}};
  const CodePairs expected = {{"p", "+d"}, {"p", "-D"}};
  EXPECT_EQ(conclusion_code_pairs(sourced), expected);
  // The same pairs must come from conclusions that carry no sources.
  std::vector<tc::Conclusion> plain(2);
  plain[0].literal = plain[1].literal = tc::atom_literal("p");
  plain[0].conclusion_type = ConclusionType::DefinitelyNotProvable;
  plain[1].conclusion_type = ConclusionType::DefeasiblyProvable;
  EXPECT_EQ(conclusion_code_pairs(plain), expected);
}

TEST(RuleRows, ExportAndExplainForms) {
  SourcedRule r;
  r.label = "r1";
  r.head = tc::make_literal("flies", true, {}, {});
  r.body = {body("a"), body("b", true)};
  // The byte 0xFF never occurs in valid UTF-8. The dot after it also ends the hex escape, which
  // would otherwise take in any following hex digits.
  r.source_file = "dir/\xff.md";
  r.source_page = "Birds";
  r.source_line = 7;
  r.rule_type = RuleStrength::Defeasible;

  // The export form writes the body as TVL but leaves the head as ~flies, and it keeps the path's
  // bytes untouched.
  const auto exported = export_rule_rows({r});
  ASSERT_EQ(exported.size(), 1u);
  EXPECT_EQ(exported[0],
            (ExportRuleRow{"r1", RuleStrength::Defeasible, {"a", "(not b)"}, "~flies", "dir/\xff.md", 7, "Birds"}));
  // The explain form uses ~ in head and body alike, gives the strength as text, and replaces the
  // bad byte with EF BF BD, the encoding of U+FFFD.
  const auto explained = explain_rule_rows({&r});
  ASSERT_EQ(explained.size(), 1u);
  EXPECT_EQ(explained[0],
            (ExplainRuleRow{"r1", "Defeasible", "~flies", {"a", "~b"}, "Birds", "dir/\xef\xbf\xbd.md", 7}));
  EXPECT_EQ(export_fact_rows({{tc::make_literal("bird", true, {}, {}), "Birds.md", "Birds", 3}}),
            (std::vector<ExportFactRow>{{"~bird", "Birds.md", 3, "Birds"}}));
}

TEST(ExplainRows, ReasonTexts) {
  const std::vector<BlockedAlternative> blocked = {
      {tc::atom_literal("flies"), "r1", "beaten", "r2", tc::DefeatReason::Superiority},
      {tc::atom_literal("a"), "r3", "", std::nullopt, tc::DefeatReason::Defeater},
      {tc::atom_literal("b"), "r4", "", std::nullopt, tc::DefeatReason::Conflict},
      {tc::atom_literal("c"), "r5", "", std::nullopt, tc::DefeatReason::BodyUnprovable}};
  // The row carries the reason as text in third place and moves the free text to the end. An
  // absent second rule stays absent, and an empty text is kept.
  EXPECT_EQ(defeat_rows(blocked),
            (std::vector<BlockedAlternativeRow>{{"flies", "r1", "superiority", "r2", "beaten"},
                                                {"a", "r3", "defeater", std::nullopt, ""},
                                                {"b", "r4", "conflict", std::nullopt, ""},
                                                {"c", "r5", "body unprovable", std::nullopt, ""}}));
  // Winner and loser are the same in all three records, yet each keeps a row of its own because
  // rows are not merged.
  EXPECT_EQ(resolved_conflict_rows({{"w", "l", tc::ResolutionReason::Superiority},
                                    {"w", "l", tc::ResolutionReason::DefinitePriority},
                                    {"w", "l", tc::ResolutionReason::TeamDefeat}}),
            (std::vector<ResolvedConflictRow>{
                {"w", "l", "superiority"}, {"w", "l", "definite priority"}, {"w", "l", "team defeat"}}));
}

// A value that cannot be written becomes "?", which matches none of the expected texts, so the
// comparison fails and shows it.
std::string compact(const json::Value& v) { return json::to_compact(v).value_or("?"); }

TEST(JsonValues, SortedKeysAndNullLabel) {
  // Keys come out in alphabetical order, not in the order of the fields, and a missing label is
  // written as null rather than dropped.
  auto fact = to_json_value(ProofSource{"Birds", "Birds.md", 3, std::nullopt, "fact"});
  ASSERT_TRUE(fact) << fact.error().message();
  EXPECT_EQ(compact(*fact), R"({"contribution":"fact","line":3,"page":"Birds","path":"Birds.md","rule_label":null})");

  const SourcedConclusion c{
      "flies", ConclusionType::DefeasiblyProvable, {{"Birds", "Birds.md", 5, "r1", "defeasible_rule"}}};
  auto conclusion = to_json_value(c);
  ASSERT_TRUE(conclusion) << conclusion.error().message();
  EXPECT_EQ(compact(*conclusion),
            R"({"conclusion_type":"+d","literal":"flies","proof_sources":[{"contribution":"defeasible_rule",)"
            R"("line":5,"page":"Birds","path":"Birds.md","rule_label":"r1"}]})");

  // Only two counts are set; the other seven keep their defaults and must still be written, as 0.
  ReasoningSummary s;
  s.fact_count = 1;
  s.superiority_count = 9;
  EXPECT_EQ(compact(to_json_value(s)),
            R"({"defeasibly_not_provable":0,"defeasibly_provable":0,"defeater_count":0,"definitely_not_provable":0,)"
            R"("definitely_provable":0,"fact_count":1,"rule_count":0,"source_file_count":0,"superiority_count":9})");

  std::vector<std::string> codes;
  // The sign tells provable from not provable, and the letter's case tells definite (D) from
  // defeasible (d).
  for (auto t : {ConclusionType::DefinitelyProvable, ConclusionType::DefinitelyNotProvable,
                 ConclusionType::DefeasiblyProvable, ConclusionType::DefeasiblyNotProvable})
    codes.push_back(compact(to_json_value(t)));
  EXPECT_EQ(codes, (std::vector<std::string>{R"("+D")", R"("-D")", R"("+d")", R"("-d")"}));
}

TEST(JsonValues, PathThatIsNotUtf8Fails) {
  // Unlike the explain rows, which replace a bad byte, the JSON conversion refuses the path.
  const ProofSource bad{"Birds", "dir/\xff.md", 3, std::nullopt, "fact"};
  auto one = to_json_value(bad);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(), "path contains invalid UTF-8 characters");
  // One bad source is enough to fail the whole conclusion, although the source before it is good,
  // and the error arrives with its message unchanged.
  const SourcedConclusion c{
      "flies", ConclusionType::DefinitelyProvable, {{"Birds", "Birds.md", 2, std::nullopt, "fact"}, bad}};
  auto whole = to_json_value(c);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().message(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace skav::reason
