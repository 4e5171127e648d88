// Reasons over generated propositional theories of 100,000 and 1,000,000
// rules (strict and defeasible chains, fan-in, conflicting pairs decided by
// superiority) and over a first-order theory that grounds to about 10,000
// instances; reports the time on one core and how it grows with the size.
//   ninja -C <build> reason_bench && <build>/bench/reason_bench [rules]
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "torvane/core/reason/reason.hpp"

using namespace torvane::core;

namespace {

// Body and head literals are separate types, hence the two helpers. Both intern the name, so equal
// names in different rules mean the same atom.
BodyElement lit(const std::string& name, bool negated = false) {
  BodyLiteral l;
  l.predicate = intern::intern(name);
  l.negated = negated;
  return BodyElement{std::move(l)};
}
Literal head(const std::string& name, bool negated = false) {
  Literal l;
  l.predicate = intern::intern(name);
  l.negated = negated;
  return l;
}

// Blocks of ten rules: a fact, a strict and a defeasible chain step, a
// fan-in of three supporters, and a conflicting pair with a winner.
Theory propositional(std::size_t rules) {
  Theory t;
  t.reserve_rules(rules);
  // Whole blocks only, so the count is rounded up to a multiple of ten: 25 asked for gives 3
  // blocks and 30 rules.
  for (std::size_t b = 0; b * 10 < rules; ++b) {
    std::string n = std::to_string(b), prev = b ? std::to_string(b - 1) : "";
    std::string a = "a" + n, c = "c" + n, d = "d" + n, f = "f" + n, q = "q" + n;
    t.add_rule(Rule::make("f" + n, RuleKind::Fact, {}, head(a)));
    t.add_rule(Rule::make("s" + n, RuleKind::Strict, {lit(a)}, head(c)));
    t.add_rule(Rule::make("r" + n, RuleKind::Defeasible, {lit(c)}, head(d)));
    // The chain runs through the blocks: d of the previous block feeds this one.
    t.add_rule(Rule::make("k" + n, RuleKind::Defeasible, {b ? lit("d" + prev) : lit(a), lit(d)}, head("e" + n)));
    // Three rules support the same f: from the fact directly, from one step along the chain, and
    // from two steps with the fact repeated.
    t.add_rule(Rule::make("u" + n, RuleKind::Defeasible, {lit(a)}, head(f)));
    t.add_rule(Rule::make("v" + n, RuleKind::Defeasible, {lit(c)}, head(f)));
    t.add_rule(Rule::make("w" + n, RuleKind::Defeasible, {lit(d), lit(a)}, head(f)));
    t.add_rule(Rule::make("p" + n, RuleKind::Defeasible, {lit(f)}, head(q)));
    t.add_rule(Rule::make("x" + n, RuleKind::Defeasible, {lit(d)}, head(q, true)));
    // A defeater can only stand against f; it does not establish the negation of f.
    t.add_rule(Rule::make("y" + n, RuleKind::Defeater, {lit(a)}, head(f, true)));
    // Superiority is stated by rule label. p and x conclude opposite literals on q, and p is to
    // win; u is set over the defeater y so that f has a supporter that outranks it.
    t.add_superiority("p" + n, "x" + n);
    t.add_superiority("u" + n, "y" + n);
  }
  return t;
}

// 2,000 employees with departments and ages; three rules with joins and a
// comparison ground to about 10,000 instances.
Theory first_order() {
  Theory t;
  auto sym = [](const std::string& s) { return Value::symbol(s); };
  for (int i = 0; i < 2000; ++i) {
    std::string n = std::to_string(i), e = std::string("e").append(n);
    // 2,000 employees over 40 departments gives 50 in each.
    std::string dept = std::string("dept").append(std::to_string(i % 40));
    t.add_rule(Rule::make(std::string("emp").append(n), RuleKind::Fact, {},
                          make_literal("employee", false, std::nullopt, {sym(e), sym(dept)})));
    // Ages run from 20 to 64. 2,000 is 44 full cycles of 45 plus 20 more, and those last 20 are
    // aged 20 to 39, so 44 x 24 = 1,056 employees are over 40.
    t.add_rule(Rule::make(std::string("age").append(n), RuleKind::Fact, {},
                          make_literal("age", false, std::nullopt, {sym(e), Value::integer(20 + i % 45)})));
  }
  // A variable is a symbol whose name begins with a question mark. Using the same name twice in a
  // rule is what joins its literals.
  auto var = [](const char* v) { return BodyArg(Value::symbol(v)); };
  auto body = [&](const char* p, std::vector<BodyArg> args) {
    return BodyElement{make_body_literal(p, false, std::nullopt, std::move(args))};
  };
  // The comparison is strict: an employee aged exactly 40 does not satisfy it.
  Compare older{CompareOp::Gt, ArithExpr::make_var(intern::intern("?a")),
                ArithExpr::make_number(NumericValue::integer(40))};
  t.add_rule(Rule::make("staff", RuleKind::Defeasible, {body("employee", {var("?x"), var("?d")})},
                        make_literal("staff", false, std::nullopt, {sym("?x")})));
  t.add_rule(Rule::make("senior", RuleKind::Defeasible,
                        {body("staff", {var("?x")}), body("age", {var("?x"), var("?a")}), BodyElement{Builtin{older}}},
                        make_literal("senior", false, std::nullopt, {sym("?x")})));
  // Despite its label, this rule concludes the negation of senior, and does so for any staff
  // member, whatever the age.
  t.add_rule(Rule::make("junior", RuleKind::Defeasible, {body("staff", {var("?x")})},
                        make_literal("senior", true, std::nullopt, {sym("?x")})));
  t.add_rule(Rule::make("lead", RuleKind::Defeasible,
                        {body("senior", {var("?x")}), body("employee", {var("?x"), var("?d")})},
                        make_literal("lead", false, std::nullopt, {sym("?x"), sym("?d")})));
  t.add_rule(Rule::make("mentor", RuleKind::Strict, {body("age", {var("?x"), var("?a")})},
                        make_literal("mentor", false, std::nullopt, {sym("?x")})));
  // For the 1,056 employees over 40 both rules apply and senior wins; for the other 944 only
  // junior applies.
  t.add_superiority("senior", "junior");
  return t;
}

// Counts CPU time of the calling thread only, so time spent waiting or on other threads is left
// out. Only the difference between two readings has a meaning.
double cpu_now() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct Timing {
  double cold = 0;     // the first run, which also pays for touching fresh memory
  double best = 1e30;  // the best of the following runs, on memory the process already has
  std::size_t conclusions = 0;
};

// Makes runs + 1 calls: run 0 goes to cold, the others compete for best. With runs at 0, best
// would stay at 1e30. The result is freed at the end of each pass, after t1 is read, so freeing it
// is not timed.
Timing time_reason(const Theory& t, const ReasonConfig& config, int runs) {
  Timing out;
  for (int run = 0; run <= runs; ++run) {
    double t0 = cpu_now();
    auto r = reason(t, config);
    double t1 = cpu_now();
    if (!r) {
      std::fprintf(stderr, "reasoning failed: %s\n", r.error().display().c_str());
      std::exit(1);
    }
    out.conclusions = r->size();
    if (run == 0) out.cold = t1 - t0;
    else out.best = std::min(out.best, t1 - t0);
  }
  return out;
}

// Where a warm run over a propositional theory spends its time, by step.
void print_phases(const Theory& t, int runs) {
  // Starts above any real time, so the first warm run replaces each entry.
  double best[5] = {1e30, 1e30, 1e30, 1e30, 1e30};
  for (int run = 0; run <= runs; ++run) {
    double t0 = cpu_now();
    std::optional<RuleIndex> built = RuleIndex::build_borrowed_unchanged(t);
    if (!built) {
      std::fprintf(stderr, "the theory is not left as it is\n");
      std::exit(1);
    }
    const RuleIndex& index = *built;
    // Repeating the warnings falls before t1, so its cost counts towards the first step.
    if (index.has_reversed_pair()) t.repeat_superiority_warnings();
    double t1 = cpu_now();
    std::size_t rules = index.theory().rule_count();
    ReasoningState state(index.atom_count(), rules, 2 * (rules + index.literal_count()));
    double t2 = cpu_now();
    // The order matters: both phases work on the same state, the defeasible one after the definite
    // one, and the conclusions are written from what they leave there.
    run_definite_phase(index, state);
    double t3 = cpu_now();
    run_defeasible_phase(index, state);
    double t4 = cpu_now();
    write_conclusions(index, state);
    double t5 = cpu_now();
    double d[5] = {t1 - t0, t2 - t1, t3 - t2, t4 - t3, t5 - t4};
    // The first run is carried out in full and then dropped, so that its fresh memory does not
    // count, as in time_reason.
    if (run == 0) continue;
    for (int i = 0; i < 5; ++i) best[i] = std::min(best[i], d[i]);
  }
  std::printf(
      "  %zu rules by step (warm): checks and index %.3f s, state %.3f s, definite %.3f s, defeasible %.3f s, "
      "conclusions %.3f s\n",
      t.rule_count(), best[0], best[1], best[2], best[3], best[4]);
}

}  // namespace

int main(int argc, char** argv) {
  // Set before the theories are built. With a trim threshold of 1 GiB, freed memory at the top of
  // the heap stays with the process, so warm runs can reuse pages that are already touched.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  std::size_t big = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  // A tenth of the big size, so that the growth printed below reads directly: about 10x means time
  // linear in the rules, more means worse than linear.
  std::size_t small = big / 10;
  Theory ts = propositional(small), tb = propositional(big);
  Timing s = time_reason(ts, {}, 3);
  Timing b = time_reason(tb, {}, 2);
  std::printf("CPU time of the reasoning thread; warm = best of the runs after the first (cold)\n");
  std::printf("propositional %8zu rules: %7.3f s (%zu conclusions), cold %.3f s\n", ts.rule_count(), s.best,
              s.conclusions, s.cold);
  std::printf("propositional %8zu rules: %7.3f s (%zu conclusions), cold %.3f s\n", tb.rule_count(), b.best,
              b.conclusions, b.cold);
  std::printf("growth for 10x the rules: %.2fx (cold %.2fx)\n", b.best / s.best, b.cold / s.cold);
  print_phases(ts, 3);
  print_phases(tb, 2);

  Theory fo = first_order();
  ReasonConfig config;
  // Ten times the instances expected, to leave room for the whole grounding; if the limit is
  // reached all the same, the printed line says so.
  config.max_instances = 100000;
  // Run only for the instance count and the limit flag, outside the timing. time_reason gets the
  // theory with its variables, so its times include the grounding.
  auto grounded = pipeline::run(fo, config);
  Timing g = time_reason(fo, config, 3);
  std::printf("first-order %zu rules grounding to %llu rules: %7.3f s (%zu conclusions)%s\n", fo.rule_count(),
              static_cast<unsigned long long>(grounded ? grounded->grounding_instances : 0), g.best, g.conclusions,
              grounded && grounded->grounding_limit_hit ? " [limit hit]" : "");
  return 0;
}
