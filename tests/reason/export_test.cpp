// The TVL listing of a vault theory reads back, through the rule parser, as
// the same theory: the same rules under the same labels, the same facts,
// the same superiority pairs.
#include "reason/export.hpp"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "torvane/parser/parse.hpp"

namespace skav::reason {
namespace {

namespace tc = torvane::core;

// Writes reasoned theories out with theory_as_tvl, parses the listing again and compares the
// result with the theory it came from. expect_reads_back does the whole round for a list of
// blocks: rules are matched by label, facts by text, superiorities as a whole. One test feeds it
// hand-written texts, the other feeds it theories that Generator builds from a numbered seed, so
// that a failing one can be named.
types::TvlBlock block(std::string file, std::uint32_t start_line, std::string content) {
  types::TvlBlock b;
  // Has to run before file is moved from on the next line. "Page.md" gives the page "Page" and
  // "rules/b.tvl" gives "rules/b"; a name without a dot is taken whole.
  b.source_page = file.substr(0, file.rfind('.'));
  b.source_file = std::move(file);
  b.start_line = start_line;
  b.content = std::move(content);
  return b;
}

// Compares facts by content: the label is cleared on a copy and the texts are sorted, so neither
// labels nor order matter. Repeated facts are not merged, so one that stands twice must come back
// twice.
std::vector<std::string> fact_texts(const tc::Theory& t) {
  std::vector<std::string> out;
  for (const auto& r : t.rules())
    if (r.kind == tc::RuleKind::Fact) {
      tc::Rule unlabelled = r;
      unlabelled.label.clear();
      out.push_back(unlabelled.to_tvl());
    }
  std::sort(out.begin(), out.end());
  return out;
}

// Whether the listing of the vault theory reads back as that theory; the
// vault's own records (source metadata, fact labels) aside.
void expect_reads_back(const std::vector<types::TvlBlock>& blocks, bool may_fail = false) {
  auto vr = reason_over_blocks(blocks);
  if (!vr && may_fail) return;  // a generated theory the reasoner refuses
  // A failed ASSERT leaves only this helper; the calling test carries on with its next statement.
  ASSERT_TRUE(vr) << vr.error().report();
  const std::string listing = theory_as_tvl(*vr, "/vault", true);
  auto back = torvane::parser::parse(listing);
  std::string sources;
  // Gathered only for the failure messages, to show the input beside the listing.
  for (const auto& b : blocks) sources += b.content + "\n---\n";
  ASSERT_TRUE(back) << sources << "\nlisting:\n" << listing << "\n" << back.error().display();
  for (const auto& r : vr->theory.rules()) {
    if (r.kind == tc::RuleKind::Fact) continue;
    const tc::Rule* other = back->rule_by_label(r.label);
    // The pointer is dereferenced next, so a label the listing lost must end the check here.
    ASSERT_NE(other, nullptr) << r.label << "\n" << listing;
    EXPECT_TRUE(*other == r) << r.to_tvl() << " read back as " << other->to_tvl() << "\n" << sources;
  }
  // The loop above finds rules that were lost or changed but not ones that were added; comparing
  // the counts closes that gap. Facts are left out on both sides.
  std::size_t rules = 0;
  for (const auto& r : back->rules()) rules += r.kind != tc::RuleKind::Fact;
  EXPECT_EQ(rules, vr->theory.rule_count() - vr->facts.size()) << listing;
  EXPECT_EQ(fact_texts(*back), fact_texts(vr->theory)) << sources << "\nlisting:\n" << listing;
  EXPECT_EQ(back->superiorities(), vr->theory.superiorities()) << listing;
}

TEST(TheoryAsTvl, TableOfTheories) {
  const char* cases[] = {
      // Empty bodies, once read as a body "r1" and a head "flies".
      "(normally r1 flies) (always s1 (and) (not wet)) (except d1 (and) (quiet))",
      // Literals with arguments in list form, negated, in facts and bodies.
      "(given (quaker nixon)) (given (not (hawk nixon))) (given republican nixon)\n"
      "(normally r1 (quaker ?x) (pacifist ?x)) (normally r2 (and (republican ?x) (not (hawk ?x))) (not (pacifist "
      "?x)))\n"
      "(prefer r2 r1)",
      "(given (age ann 30.0)) (given (price 12 -3 1.5e3 \"two words\")) (normally r1 (and (age ?p ?a) (> ?a 17)) "
      "(adult ?p))",
      "(given (must (pay bob))) (normally r1 (may (leave ?x)) (forbidden (stay ?x))) (given (may (leave ann)))",
      "(during (given (open)) 1 100) (given (during (p a) 5 10)) (normally r1 (during (p ?x) ?s ?e) (q ?x))",
      "(normally (a) (b)) (always (b) (c)) (except (c) (d)) (given a)",
      "(given and) (given not) (normally r1 not q) (given \"odd name\") (normally \"a label\" \"odd name\" w)",
  };
  // Each text is a theory of its own, so labels such as r1 can recur from case to case without
  // meeting.
  for (const char* c : cases) expect_reads_back({block("Page.md", 3, c)});
  // A rule label of the form the parser gives facts, in a later block.
  expect_reads_back(
      {block("A.md", 1, "(given x) (given y)"), block("B.md", 1, "(normally f1 x z) (normally f2 (and x y) w)")});
  // Blocks merged from two pages, with a duplicate label and made-up labels renamed.
  expect_reads_back({block("A.md", 1, "(given a) (normally a b) (normally r7 a c)"),
                     block("B.md", 1, "(given d) (normally d e) (normally r7 d f) (prefer r7 r1)")});
}

// Random theories over a handful of predicates and constants.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}
  // Labels made so far outlive the call: a second theory from the same Generator goes on with the
  // numbering and may prefer rules of the first.
  std::string theory() {
    std::string out;
    const int n = pick(1, 10);
    for (int i = 0; i < n; ++i) out += statement() + "\n";
    return out;
  }

 private:
  std::mt19937_64 rng_;
  int labels_ = 0;
  std::vector<std::string> made_;
  // Both ends are included, and lo must not exceed hi. The engine's sequence is fixed by the
  // standard but the distribution's is not, so another standard library may build another theory
  // from the same seed.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(int percent) { return pick(1, 100) <= percent; }
  std::string one(std::initializer_list<const char*> xs) {
    // The list must not be empty, or pick would be asked for the range 0 to -1.
    return *(xs.begin() + pick(0, static_cast<int>(xs.size()) - 1));
  }
  std::string constant() {
    switch (pick(0, 4)) {
      case 0: return one({"nixon", "ann", "bob"});
      case 1: return std::to_string(pick(-5, 40));
      case 2: return one({"1.50", "0.5", "-2.25"});
      case 3: return one({"\"a b\"", "x-y", "q_1"});
      default: return one({"tweety", "opus"});
    }
  }
  // An atom without arguments comes out bare half of the time, as p, and otherwise in list form,
  // as (p). With vars set, each argument has an even chance of being a variable; without it the
  // atom is ground.
  std::string atom(bool vars) {
    std::string name = one({"p", "q", "bird", "flies", "quaker", "r"});
    const int args = pick(0, 2);
    if (args == 0 && chance(50)) return name;
    std::string s = "(" + name;
    for (int i = 0; i < args; ++i) s += " " + (vars && chance(50) ? one({"?x", "?y"}) : constant());
    return s + ")";
  }
  std::string literal(bool vars) {
    std::string a = atom(vars);
    if (chance(25)) a = "(not " + a + ")";
    // The modal goes around the negation, so both together give a text like (must (not (p ann))).
    if (chance(8)) a = "(" + one({"must", "may"}) + " " + a + ")";
    return a;
  }
  // Draws 0 to 2 give a fact, 3 gives a superiority and the rest a rule. A 3 drawn before two
  // labels exist falls through to a rule, since prefer needs labels to name.
  std::string statement() {
    const int kind = pick(0, 9);
    if (kind <= 2) {
      std::string fact = chance(20) ? "(given quaker " + constant() + ")" : "(given " + literal(false) + ")";
      return chance(10) ? "(during " + fact + " 1 50)" : fact;
    }
    if (kind == 3 && made_.size() >= 2)
      return "(prefer " + made_[pick(0, static_cast<int>(made_.size()) - 1)] + " " +
             made_[pick(0, static_cast<int>(made_.size()) - 1)] + ")";
    // normally stands twice, so it is picked half of the time.
    const std::string keyword = one({"normally", "always", "except", "normally"});
    std::string label;
    if (chance(75)) {
      // One counter serves all the prefixes, so a Generator never repeats a label: r1, s2, f3.
      // Rules left unlabelled do not advance it and cannot be named by prefer.
      label = one({"r", "s", "d", "f", "rule"}) + std::to_string(++labels_);
      made_.push_back(label);
    }
    // Heads use only variables the body binds: the theory stays safe.
    const bool vars = chance(40);
    const int n = pick(0, 3);
    std::string body;
    if (n == 0) body = "(and)";
    else if (n == 1) body = vars ? "(p ?x)" : literal(false);
    else {
      body = "(and";
      if (vars) body += " (p ?x)";
      // With variables (p ?x) already took the first place, so n = 2 adds one more literal, and n
      // = 3 adds two.
      for (int i = vars ? 1 : 0; i < n; ++i) body += " " + literal(vars && chance(30));
      body += ")";
    }
    // ?y can occur only in a body of the (and ...) form, so the last character is the closing
    // parenthesis of that list and the new literal lands just inside it.
    if (vars && body.find("?y") != std::string::npos && chance(50)) body.insert(body.size() - 1, " (q ?y)");
    std::string head = vars ? "(" + one({"flies", "r"}) + " ?x)" : literal(false);
    // A ground head may already be negated or modal, so forms such as (not (not p)) are tried too.
    if (chance(20)) head = "(not " + head + ")";
    return "(" + keyword + (label.empty() ? "" : " " + label) + " " + body + " " + head + ")";
  }
};

TEST(TheoryAsTvl, GeneratedTheories) {
  for (std::uint64_t seed = 1; seed <= 3000; ++seed) {
    Generator g(seed);
    std::vector<types::TvlBlock> blocks{block("A.md", 1, g.theory())};
    // Every third seed adds a second block from the same Generator, which exercises merging and
    // superiorities that reach across blocks.
    if (seed % 3 == 0) blocks.push_back(block("rules/b.tvl", 1, g.theory()));
    expect_reads_back(blocks, true);
    // Stops at the first failing seed, so that its number stands beside the failure and later
    // theories do not bury it.
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "seed " << seed;
      break;
    }
  }
}

}  // namespace
}  // namespace skav::reason
