/*
 * Exercises the in-memory theory and its neighbours: rules replaced by label, preference pairs,
 * metadata and tables, equality, error texts and a vector with stable addresses. Warnings leave
 * the library through one shared sink, so tests that expect them first install a collector and
 * then compare its line count step by step. The last tests nest scopes and a recorder around the
 * same circular input to show which lines still reach that sink.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "torvane/core/theory.hpp"

using namespace torvane::core;

namespace {
struct Warnings {
  std::vector<std::string> lines;
  Warnings() {
    // The callback holds `this`, so the collector must stay where it was built. Its destructor
    // takes the callback out before `lines` is destroyed.
    set_warning_sink([this](std::string_view l) { lines.emplace_back(l); });
  }
  ~Warnings() { set_warning_sink(nullptr); }
};
}  // namespace

TEST(Theory, AddRuleReplacesUnderTheSameLabel) {
  Theory t;
  t.add_rule(Rule::make("r1", RuleKind::Defeasible, {}, atom_literal("a")));
  t.add_rule(Rule::make("r1", RuleKind::Strict, {}, atom_literal("b")));
  EXPECT_EQ(t.rule_count(), 1u);
  EXPECT_EQ(t.rule_by_label("r1")->kind, RuleKind::Strict);
  ASSERT_EQ(t.rules().size(), 1u);
  EXPECT_EQ(t.rules()[0].head().name(), "b");
  // add_rule replaces a rule with a known label, whereas add_new_rule refuses it and returns
  // false.
  EXPECT_FALSE(t.add_new_rule(Rule::make("r1", RuleKind::Fact, {}, atom_literal("c"))));
  for (int i = 0; i < 1000; ++i) t.add_rule(Rule::make("x" + std::to_string(i), RuleKind::Fact, {}, atom_literal("c")));
  EXPECT_EQ(t.rule_count(), 1001u);
  // r1 kept index 0 when it was replaced, so x0 to x999 take indices 1 to 1000.
  EXPECT_EQ(t.rules()[1000].label, "x999");
  EXPECT_EQ(t.rule_by_label("x500")->label, "x500");
  Theory copy = t;
  EXPECT_EQ(copy.rule_by_label("x7")->label, "x7");
  EXPECT_TRUE(copy == t);
  EXPECT_EQ(t.rule_by_label("nope"), nullptr);
}

TEST(Theory, SuperiorityIsRecordedAsGivenAndWarnsOnDirectReversal) {
  Warnings w;
  Theory t;
  t.add_superiority("a", "b");
  t.add_superiority("a", "b");
  EXPECT_TRUE(w.lines.empty());
  // A repeated pair is stored again and stays silent; only a pair whose exact reverse is already
  // present warns.
  EXPECT_EQ(t.superiorities().size(), 2u);
  t.add_superiority("b", "a");
  ASSERT_EQ(w.lines.size(), 1u);
  EXPECT_EQ(w.lines[0], "Warning: circular superiority detected: prefer(b,a) conflicts with existing prefer(a,b)");
  EXPECT_TRUE(t.is_superior("a", "b"));
  EXPECT_TRUE(t.is_superior("b", "a"));
  t.add_superiority("x", "y");
  t.add_superiority("y", "z");
  t.add_superiority("z", "x");
  // x over y, y over z, z over x is a cycle, but no pair reverses another, so the count stays at
  // 1. is_superior looks at direct pairs only and does not follow the chain from x to z.
  EXPECT_EQ(w.lines.size(), 1u);
  EXPECT_FALSE(t.is_superior("x", "z"));
  t.add_superiority("s", "s");
  t.add_superiority("s", "s");
  // The first prefer(s,s) finds nothing to conflict with. The second finds the first, which is its
  // own reverse, and warns.
  ASSERT_EQ(w.lines.size(), 2u);
  EXPECT_EQ(w.lines[1], "Warning: circular superiority detected: prefer(s,s) conflicts with existing prefer(s,s)");
}

TEST(Theory, WarningEscapesControlCharactersOfLabels) {
  Warnings w;
  Theory t;
  // The hex escape ends at '[', which is no hex digit. In the message each control character
  // appears as its visible picture at U+2400 plus its code, so 0x1b becomes U+241B.
  t.add_superiority("a\x1b[2J", "b\n");
  t.add_superiority("b\n", "a\x1b[2J");
  ASSERT_EQ(w.lines.size(), 1u);
  EXPECT_EQ(w.lines[0],
            "Warning: circular superiority detected: prefer(b\u240a,a\u241b[2J) conflicts with existing "
            "prefer(a\u241b[2J,b\u240a)");
}

TEST(Theory, MetadataAndTablesReplaceByName) {
  Theory t;
  t.set_meta_text("r1", "k", "v1");
  t.set_meta("r1", "k", MetaValue::list({"a", "b"}));
  ASSERT_TRUE(t.meta_of("r1"));
  EXPECT_EQ(t.meta_of("r1")->at("k"), MetaValue::list({"a", "b"}));
  EXPECT_EQ(t.meta_of("r2"), nullptr);
  t.set_trust("alice", 0.5);
  t.set_trust("alice", 0.25);
  EXPECT_EQ(t.trusts().at("alice"), 0.25);
  t.set_decay("bob", DecayModel::Step, 2);
  EXPECT_EQ(t.decays().at("bob"), (DecayRecord{DecayModel::Step, 2}));
}

TEST(Theory, EqualityIgnoresMapOrder) {
  Theory a, b;
  for (int i = 0; i < 50; ++i) a.add_rule(Rule::make("r" + std::to_string(i), RuleKind::Fact, {}, atom_literal("p")));
  for (int i = 49; i >= 0; --i) b.add_rule(Rule::make("r" + std::to_string(i), RuleKind::Fact, {}, atom_literal("p")));
  // Both theories hold r0 to r49 but were filled in opposite orders, so equality must match rules
  // by label and not by position.
  EXPECT_TRUE(a == b);
  b.set_threshold("q", 0.5);
  EXPECT_FALSE(a == b);
}

TEST(ReasonerError, DisplayTexts) {
  EXPECT_EQ((ReasonerError{ReasonerError::Kind::RuleNotFound, "", "r9", {}}).display(), "rule not found: r9");
  EXPECT_EQ((ReasonerError{ReasonerError::Kind::Validation, "", "bad", {}}).display(), "validation error: bad");
  EXPECT_EQ((ReasonerError{ReasonerError::Kind::Parse, "E1", "oops", 3u}).display(), "oops");
}

TEST(StableVector, ElementsKeepTheirPlaceAcrossGrowingBlocks) {
  StableVector<std::string, 4> v;
  std::vector<const std::string*> where;
  // Addresses are taken while the vector is still growing, so one relocated element would fail the
  // comparison below.
  for (int i = 0; i < 100; ++i) where.push_back(&v.emplace_back(std::to_string(i)));
  ASSERT_EQ(v.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(&v[i], where[i]);
    EXPECT_EQ(v[i], std::to_string(i));
  }
  StableVector<std::string, 4> copy = v;
  EXPECT_TRUE(std::equal(copy.begin(), copy.end(), v.begin(), v.end()));
  StableVector<std::string, 4> moved = std::move(copy);
  EXPECT_EQ(moved.size(), 100u);
  EXPECT_EQ(moved.back(), "99");
  v.clear();
  EXPECT_TRUE(v.empty());
  v.push_back("again");
  EXPECT_EQ(v[0], "again");
}

TEST(Theory, UniqueWarningsSayEachPairOnce) {
  Warnings w;
  auto circular = [] {
    Theory t;
    t.add_superiority("r1", "r2");
    t.add_superiority("r2", "r1");
    t.add_superiority("r3", "r4");
    t.add_superiority("r4", "r3");
    t.repeat_superiority_warnings();
  };
  {
    const UniqueWarnings outer;
    circular();
    {
      const UniqueWarnings inner;
      circular();
    }
    circular();
  }
  // Three calls run inside the outer scope and give two lines, one for each circular pair. The
  // inner scope neither starts afresh nor makes the outer one forget when it ends.
  EXPECT_EQ(w.lines.size(), 2u);
  // Once the last scope ends, lines are written again.
  circular();
  // Without a scope one call writes four lines: two from the reversals and two from the repeat, so
  // 2 + 4 = 6.
  EXPECT_EQ(w.lines.size(), 6u);
}

TEST(Theory, ARecorderHearsWhatAScopeKeepsBackAndAReplayIsSaidOnce) {
  Warnings w;
  auto circular = [] {
    Theory t;
    t.add_superiority("r1", "r2");
    t.add_superiority("r2", "r1");
  };
  std::vector<std::string> heard;
  {
    const UniqueWarnings once;
    circular();
    {
      const WarningRecorder recorder(heard);
      circular();  // already written: kept back, yet heard
    }
    circular();
    // The recorder heard a line that the sink did not get a second time. The call after the
    // recorder's end adds nothing to `heard`.
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(w.lines, heard);
    write_warning(heard[0]);  // said already in this scope
    EXPECT_EQ(w.lines.size(), 1u);
  }
  write_warning(heard[0]);
  EXPECT_EQ(w.lines.size(), 2u);
  EXPECT_EQ(w.lines[1], heard[0]);
}
