// The transform stages and the runner.
#include "reason_support.hpp"

using namespace reason_test;
using namespace torvane::core;

TEST(Pipeline, StageLists) {
  // Joins the stage names in running order, each followed by a space, which is why the expected
  // strings end in one.
  auto names = [](const ReasonConfig& c) {
    std::string s;
    for (const auto& st : pipeline::build_stages(c)) s += std::string(st->name()) + " ";
    return s;
  };
  ReasonConfig c;
  EXPECT_EQ(c.max_iterations, 100u);
  EXPECT_EQ(c.max_instances, 10000u);
  EXPECT_EQ(names(c), "validate wildcard_rewrite ground temporal_var_validation ");
  c.reference_time = TimePoint::moment(5);
  // The filter runs twice when a reference time is set. Before grounding it removes rules that are
  // already inactive, but it keeps those with time variables. Their instances have concrete bounds
  // only after grounding, so the second pass judges them.
  EXPECT_EQ(names(c), "temporal_filter validate wildcard_rewrite ground temporal_var_validation temporal_filter ");
  c.grounding_enabled = false;
  c.reference_time.reset();
  // Turning grounding off removes only that stage. The temporal variable check remains, so a
  // theory with open time variables is then rejected.
  EXPECT_EQ(names(c), "validate wildcard_rewrite temporal_var_validation ");
  EXPECT_EQ(TemporalFilter(TimePoint::moment(5)).debug(), "TemporalFilter { reference_time: Moment(5) }");
  EXPECT_EQ(Validate(true, false).debug(), "Validate { enforce_range_restricted: true, reject_wildcard_in_head: false }");
  EXPECT_EQ(Ground(100, 10000).debug(), "Ground { max_iterations: 100, max_instances: 10000 }");
  EXPECT_EQ(TemporalVarValidation(true).debug(), "TemporalVarValidation { strict: true }");
  EXPECT_EQ(WildcardRewrite().debug(), "WildcardRewrite");
}

TEST(Pipeline, Validation) {
  // A head variable must be bound by the body. A matching position, a predicate variable or a bind
  // counts, but appearing only inside arithmetic does not, since (+ ?y 1) gives ?y no value. The
  // time-variable row is empty rather than an error because, with no facts to match, its rule has
  // no instances left to check.
  run_cases({
      {"range-restricted", "(given (p a)) (normally r1 (p ?x) (q ?x))",
       "+D p(a) f1; +d p(a) f1; +d q(a) r1_1; -D q(a)"},
      {"unsafe", "(normally r2 (p ?x) (q ?y))", "ERROR validation error: Unsafe rule 'r2': variable ?y in head but not in body"},
      {"fact with a variable", "(given (q ?x))",
       "ERROR validation error: Unsafe rule 'f1': variable ?x in head but not in body"},
      // Rules with variables and no facts to build on leave nothing behind.
      {"bound by bind", "(normally r (and (p ?x) (bind ?y (+ ?x 1))) (q ?y))", ""},
      {"only inside arithmetic", "(normally r (p (+ ?y 1)) (q ?y))",
       "ERROR validation error: Unsafe rule 'r': variable ?y in head but not in body"},
      {"predicate variable bound", "(given (likes a)) (normally r (?p a) (?p b))",
       "+D likes(a) f1; +d likes(a) f1; +d likes(b) r_1; -D likes(b)"},
      {"wildcard in head", "(normally r (p ?x) (q _))", "ERROR validation error: Wildcard '_' found in rule head: r"},
      {"temporal variables left unresolved", "(normally r (during (p ?x) ?s ?e) (during (q ?x) ?s ?e))", ""},
  });
  ReasonConfig lax;
  lax.reject_wildcard_in_head = false;
  // The rewritten head wildcard is a fresh variable, bound nowhere.
  EXPECT_EQ(conclusions("(given (p a)) (normally r (p ?x) (q _))", lax),
            "+D p(a) f1; +d p(a) f1; +d q(?_w1) r_1; -D q(?_w1)");
  // With no grounding to resolve them, ?s and ?e reach the last check unchanged, and the whole run
  // fails instead of ignoring the rule.
  ReasonConfig no_ground;
  no_ground.grounding_enabled = false;
  EXPECT_EQ(conclusions("(normally r (during (p a) ?s ?e) (q a))", no_ground),
            "ERROR validation error: 1 unresolved temporal variable(s) after grounding:\n"
            "  rule 'r': literal '(during (p a) ?s ?e)' has unresolved temporal variables");
  // The count is per literal, not per variable: ?i, ?s and ?e are three variables in two literals,
  // so the message says 2. The cut at 62 characters leaves out the details that follow.
  EXPECT_EQ(conclusions("(normally r (and (during (p a) ?i) (during (q a) ?s ?e)) (z))", no_ground).substr(0, 62),
            "ERROR validation error: 2 unresolved temporal variable(s) afte");
}

TEST(Pipeline, WildcardRewrite) {
  PipelineReport report;
  // Each wildcard gets its own name, so the two in p do not have to be equal. Numbering starts at
  // ?_w2 here, because reusing ?_w1 would tie a wildcard to the variable shared by q and z.
  Theory t = tvl("(normally r (and (p _ _) (q ?_w1)) (z ?_w1)) (prefer r s)");
  t.set_meta_text("r", "source", "page.md");
  auto out = WildcardRewrite().run(t, report);
  ASSERT_TRUE(out);
  // Fresh names skip the theory's own ?_w1.
  EXPECT_EQ(out->rules()[0].to_tvl(), "(normally r (and (p ?_w2 ?_w3) (q ?_w1)) (z ?_w1))");
  // The stage builds a new theory, so superiorities and metadata have to be carried over
  // explicitly. The pair survives even though no rule is called s.
  EXPECT_EQ(out->superiorities(), t.superiorities());
  EXPECT_TRUE(out->meta_of("r"));
  Theory plain = tvl("(given (p a)) (normally r (p ?x) (q ?x))");
  EXPECT_TRUE(*WildcardRewrite().run(plain, report) == plain);
}

TEST(Pipeline, TemporalFilter) {
  Theory t = tvl(
      "(during (given (p a)) 0 100) (during (given (p b)) 101 200) (given (during (q a) 0 50))"
      "(normally r1 (during (q ?x) ?s ?e) (z ?x)) (normally r2 (p a) (w)) (normally r3 (p b) (w)) (prefer r2 r3)");
  PipelineReport report;
  auto out = TemporalFilter(TimePoint::moment(100)).run(t, report);
  ASSERT_TRUE(out);
  // At time 100 the fact f1 with bounds 0 to 100 is still active, because the end is inclusive,
  // while f2 starts at 101 and f3 ended at 50. This leaves f1, r1, r2 and r3. Bounds count both
  // around a whole rule and on a fact's own literal.
  EXPECT_EQ(out->rule_count(), 4u);  // f2 and the bounded fact f3 are inactive
  EXPECT_FALSE(out->rule_by_label("f2"));
  EXPECT_TRUE(out->rule_by_label("r1"));  // time terms are not judged here
  EXPECT_EQ(out->superiorities().size(), 1u);
  PipelineReport other;
  // At 150 only r2 is active. A preference goes when one of its rules is filtered out, unlike
  // above, where both rules survive. The separate report keeps the note count below at one.
  auto without_r3 = TemporalFilter(TimePoint::moment(150)).run(tvl("(during (normally r2 (p) (w)) 100 200) (during (normally r3 (p) (w)) 0 100) (prefer r2 r3)"), other);
  EXPECT_TRUE(without_r3->superiorities().empty());
  ASSERT_EQ(report.notes.size(), 1u);
  EXPECT_EQ(report.notes[0].message, "removed 2 temporally inactive rules");
  EXPECT_TRUE(std::get<TimePoint>(report.metadata.at("evaluated_at")) == TimePoint::moment(100));
  PipelineReport at_inf;
  // An infinite reference time is inside an interval that ends at inf, but past any finite end, so
  // only p remains.
  auto inf = TemporalFilter(TimePoint::pos_inf()).run(tvl("(given (during (p) 0 inf)) (given (during (q) 0 5))"), at_inf);
  EXPECT_EQ(inf->rule_count(), 1u);

  ReasonConfig at;
  at.reference_time = TimePoint::moment(150);
  EXPECT_EQ(conclusions("(during (given (p a)) 0 100) (during (given (p b)) 101 200) (normally r (p ?x) (q ?x))", at),
            "+D p(b) f2; +d p(b) f2; +d q(b) r_1; -D q(b)");
}

TEST(Pipeline, OutputValues) {
  auto out = pipeline::run(tvl("(given (p a)) (normally r (p ?x) (q ?x))"), {});
  ASSERT_TRUE(out);
  // One fact and one instance of r.
  EXPECT_EQ(out->grounding_instances, 2u);
  EXPECT_TRUE(out->grounding_performed && out->grounding_had_variables && !out->grounding_limit_hit);
  ReasonConfig off;
  off.grounding_enabled = false;
  // The override replaces the theory's trust records instead of merging with them: bob disappears
  // from the output and only alice remains.
  off.records_override = RecordTables{{{"alice", 0.5}}, {}, {}};
  Theory t = tvl("(given (p a)) (trusts bob 0.9)");
  auto plain = pipeline::run(t, off);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->grounding_instances, 0u);
  EXPECT_FALSE(plain->grounding_performed || plain->grounding_had_variables || plain->grounding_limit_hit);
  EXPECT_EQ(plain->theory.trusts().size(), 1u);
  EXPECT_EQ(plain->theory.trusts().count("alice"), 1u);
  EXPECT_EQ(t.trusts().count("bob"), 1u);  // the caller's theory is untouched
}

TEST(Pipeline, ReasonEachHandsOverWhatReasonReturns) {
  const char* theories[] = {
      "(given (bird tweety)) (given (penguin tweety)) (normally r1 (bird ?x) (flies ?x))"
      " (normally r2 (penguin ?x) (not (flies ?x))) (prefer r2 r1)",
      "(given a) (always s1 a b) (normally r1 b c) (except d1 a (not c))",
      "(normally r2 (p ?x) (q ?y))",  // fails validation
      "",
  };
  // Both entry points get the same theory and must agree on success, on the error text, and on the
  // conclusions with their order. A failed run has no list to read, so its comparison stops at the
  // message.
  for (const char* src : theories) {
    const Theory t = tvl(src);
    auto all = reason(t, ReasonConfig{});
    std::vector<Conclusion> each;
    std::size_t told = 0;
    auto done = reason_each(
        t, ReasonConfig{}, [&](std::size_t n) { told = n; }, [&](const Conclusion& c) { each.push_back(c); });
    ASSERT_EQ(done.has_value(), all.has_value()) << src;
    if (!all) {
      EXPECT_EQ(done.error().display(), all.error().display()) << src;
      continue;
    }
    EXPECT_EQ(each, *all) << src;
    // The number given to the first callback must equal the number of conclusions delivered to the
    // second.
    EXPECT_EQ(told, all->size()) << src;
  }
}
