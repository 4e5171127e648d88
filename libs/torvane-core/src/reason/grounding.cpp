/*
 * Replaces rules that contain variables with concrete instances by forward chaining. Ground::run
 * hands the theory to ground_theory, which seeds a FactStore with the heads of variable-free
 * rules, then matches rule bodies against it round by round and stores the instantiated heads as
 * further facts. join_body does the matching by substituting the bindings so far, looking up
 * candidates, unifying and merging. The rounds end when one adds no fact or a limit is reached,
 * and known_end and delta_begin must be moved forward between rounds so that each looks for
 * matches using recent facts.
 */
#include "torvane/core/reason/grounding.hpp"

#include <bit>
#include <unordered_set>

#include "names.hpp"
#include "value_hash.hpp"
#include "torvane/core/hash.hpp"
#include "torvane/core/reason/pipeline.hpp"

namespace torvane::core::grounding {

using reason_detail::exact_value_hash;
using reason_detail::is_var;

namespace {

std::uint64_t point_hash(const TimePoint& p) {
  return mix64(static_cast<std::uint64_t>(p.kind()) * 0x9E3779B97F4A7C15ull + static_cast<std::uint64_t>(p.millis()));
}

// Must agree with same_fact: whatever that treats as equal has to hash alike. The low three bits
// beside the predicate hold negated, modal and modal negated, so predicate 5 negated without a
// modal starts from 41.
std::uint64_t fact_hash(const Literal& l) {
  std::uint64_t h = mix64(l.predicate * 8ull + (l.negated ? 1 : 0) + (l.modal ? 2 : 0) + (l.modal && l.modal->negated ? 4 : 0));
  if (l.modal) h = mix64(h ^ l.modal->op);
  for (const Value& v : l.args) h = mix64(h ^ exact_value_hash(v));
  // The factor 3 makes the sum depend on which point is the start and which the end.
  if (!l.bounds().is_whole()) h = mix64(h ^ (point_hash(l.bounds().start) * 3 + point_hash(l.bounds().end)));
  return h;
}

// The value a pattern argument must match, when it is already known.
const Value* ground_arg(const Value& v) { return v.is_symbol() && is_var(v.as_symbol()) ? nullptr : &v; }

}  // namespace

// Compares arguments with ==, whereas unify uses arith::values_equal. This test decides what is
// stored twice, not what matches.
bool same_fact(const Literal& a, const Literal& b) {
  if (a.predicate != b.predicate || a.negated != b.negated || a.modal != b.modal || !(a.bounds() == b.bounds()) ||
      a.args.size() != b.args.size())
    return false;
  for (std::size_t i = 0; i < a.args.size(); ++i)
    if (!(a.args[i] == b.args[i])) return false;
  return true;
}

// ---- fact store ------------------------------------------------------------

std::size_t FactStore::KeyHash::operator()(const Key& k) const {
  return static_cast<std::size_t>(
      mix64((std::uint64_t(k.predicate) << 32 | k.arity) ^ mix64(std::uint64_t(k.modal) << 8 | k.flags) ^ k.first));
}

// Flag 8 separates keys that include a first argument from keys for the whole predicate, where
// first is 0. Flag 2 separates a modal whose op is 0 from no modal at all.
FactStore::Key FactStore::key_of(const Literal& l, std::uint64_t first) {
  std::uint8_t flags = (l.negated ? 1 : 0) | (l.modal ? 2 : 0) | (l.modal && l.modal->negated ? 4 : 0);
  return Key{l.predicate, static_cast<std::uint32_t>(l.args.size()), l.modal ? l.modal->op : 0,
             static_cast<std::uint8_t>(flags | (first ? 8 : 0)), first};
}

// Returns the fact's number and whether it is new; a duplicate gets the number it already has.
// Numbers follow insertion order without gaps, which is what lets a plain index range describe the
// facts of a round.
std::pair<std::uint32_t, bool> FactStore::add(const Literal& fact) {
  std::size_t h = fact_hash(fact);
  auto& bucket = by_hash_[h];
  for (std::uint32_t n : bucket)
    if (same_fact(facts_[n], fact)) return {n, false};
  auto n = static_cast<std::uint32_t>(facts_.size());
  facts_.push_back(fact);
  bucket.push_back(n);
  index_[key_of(fact, 0)].push_back(n);
  // Setting the low bit keeps the hash from being 0, which key_of reads as no first argument.
  // Hashes 6 and 7 then share a key, which costs only a few extra candidates because unify still
  // compares the values.
  if (!fact.args.empty()) index_[key_of(fact, numeric_value_hash(fact.args[0]) | 1)].push_back(n);
  return {n, true};
}

// A prefilter only: callers must still compare the arguments. The span points into the index, so
// adding a fact with the same key may invalidate it.
std::span<const std::uint32_t> FactStore::candidates(const Literal& pattern, const Value* first) const {
  auto it = index_.find(key_of(pattern, first ? numeric_value_hash(*first) | 1 : 0));
  if (it == index_.end()) return {};
  return it->second;
}

// ---- variables, matching, substitution ------------------------------------

bool has_variables(const Rule& r) {
  for (const BodyElement& e : r.body) {
    // A builtin counts as a variable even if it mentions none, as does an arithmetic argument
    // below, because only the join evaluates them.
    if (!e.is_literal()) return true;
    const BodyLiteral& l = e.literal();
    if (is_var(l.predicate) || l.time_terms() || l.interval_var()) return true;
    for (const BodyArg& a : l.args) {
      const Value* v = std::get_if<Value>(&a);
      if (!v || (v->is_symbol() && is_var(v->as_symbol()))) return true;
    }
  }
  const Literal& h = r.head();
  if (is_var(h.predicate) || h.time_terms() || h.interval_var()) return true;
  for (const Value& v : h.args)
    if (v.is_symbol() && is_var(v.as_symbol())) return true;
  return !r.allen().empty() || !r.state_queries().empty();
}

// Matches one way: variables in p are bound, while a variable in f is treated as an ordinary
// value. A variable that occurs twice must meet equal values, so a pattern with the same variable
// in both arguments rejects a fact with arguments a and b.
std::optional<Bindings> unify(const Literal& p, const Literal& f) {
  if (p.negated != f.negated || p.modal != f.modal) return std::nullopt;
  Bindings u;
  // The predicate is bound as a symbol value, so the same variable used as an argument must then
  // match that symbol.
  if (is_var(p.predicate)) u.bind_value(p.predicate, Value::symbol(f.predicate));
  else if (p.predicate != f.predicate) return std::nullopt;
  if (p.args.size() != f.args.size()) return std::nullopt;
  for (std::size_t i = 0; i < p.args.size(); ++i) {
    const Value& pa = p.args[i];
    const Value& fa = f.args[i];
    if (pa.is_symbol() && is_var(pa.as_symbol())) {
      if (const Value* bound = u.value(pa.as_symbol())) {
        if (!arith::values_equal(*bound, fa)) return std::nullopt;
      } else {
        u.bind_value(pa.as_symbol(), fa);
      }
    } else if (!arith::values_equal(pa, fa)) {
      return std::nullopt;
    }
  }
  if (p.interval_var()) {
    // An interval variable needs a fact with real bounds; one with whole bounds gives it nothing
    // to bind.
    if (f.bounds().is_whole()) return std::nullopt;
    if (const Interval* i = u.interval(*p.interval_var())) {
      if (!(*i == f.bounds())) return std::nullopt;
    } else {
      u.bind_interval(*p.interval_var(), f.bounds());
    }
    if (!p.time_terms()) return u;
  }
  if (!p.time_terms()) {
    // A pattern with whole bounds accepts a fact at any time; other fixed bounds must be equal, as
    // overlap is not enough.
    if (p.bounds().is_whole() || p.bounds() == f.bounds()) return u;
    return std::nullopt;
  }
  if (f.bounds().is_whole()) return std::nullopt;
  // Binds as it goes, so the end term sees what the start term bound. One variable used for both
  // ends matches only when start and end are the same point.
  auto match = [&](const TimeTerm& t, const TimePoint& at) {
    if (!t.is_variable()) return t.as_point() == at;
    if (const TimePoint* b = u.point(t.as_variable())) return *b == at;
    u.bind_point(t.as_variable(), at);
    return true;
  };
  if (!match(p.time_terms()->first, f.bounds().start) || !match(p.time_terms()->second, f.bounds().end)) return std::nullopt;
  return u;
}

// On a conflict this returns false with the earlier entries already added to into, so callers that
// need the old bindings must pass a copy, as join_body does. Where both sides hold equal values,
// the one in into is kept.
bool merge(Bindings& into, const Bindings& u) {
  for (const auto& [s, v] : u.values()) {
    if (const Value* have = into.value(s)) {
      if (!arith::values_equal(*have, v)) return false;
    } else {
      into.bind_value(s, v);
    }
  }
  for (const auto& [s, p] : u.points()) {
    if (const TimePoint* have = into.point(s)) {
      if (!(*have == p)) return false;
    } else {
      into.bind_point(s, p);
    }
  }
  for (const auto& [s, i] : u.intervals()) {
    if (const Interval* have = into.interval(s)) {
      if (!(*have == i)) return false;
    } else {
      into.bind_interval(s, i);
    }
  }
  return true;
}

namespace {

Value substitute_value(const Value& v, const Bindings& b) {
  if (v.is_symbol() && is_var(v.as_symbol()))
    if (const Value* bound = b.value(v.as_symbol())) return *bound;
  return v;
}

// Fills in everything except the arguments, which the callers handle because their types differ.
// Unbound variables are carried over, so the result may still be a pattern.
template <class Arg>
void substitute_common(const BasicLiteral<Arg>& l, const Bindings& b, Literal& out) {
  out.predicate = l.predicate;
  if (is_var(l.predicate))
    if (const Value* v = b.value(l.predicate); v && v->is_symbol()) out.predicate = v->as_symbol();
  out.negated = l.negated;
  out.modal = l.modal;
  out.set_bounds(l.bounds());
  if (l.interval_var()) {
    if (const Interval* i = b.interval(*l.interval_var())) out.set_bounds(*i);
    else out.set_interval_var(l.interval_var());
  }
  if (l.time_terms()) {
    auto resolve = [&](const TimeTerm& t) {
      if (t.is_variable())
        if (const TimePoint* p = b.point(t.as_variable())) return TimeTerm::point(*p);
      return t;
    };
    TimeTerm s = resolve(l.time_terms()->first), e = resolve(l.time_terms()->second);
    // With both ends known the terms collapse into bounds, swapped if needed: start 20 and end 10
    // become 10 to 20. This comes last, so it overrides bounds taken from an interval variable.
    if (!s.is_variable() && !e.is_variable()) {
      TimePoint a = s.as_point(), z = e.as_point();
      out.set_bounds(z < a ? Interval{z, a} : Interval{a, z});
    } else {
      out.set_time_terms(s, e);
      out.set_bounds(Interval{});
    }
  }
}

}  // namespace

// Gives nothing when an arithmetic argument cannot be evaluated under b or its result cannot be
// turned into a value; join_body then drops that branch.
std::optional<Literal> substitute_body_literal(const BodyLiteral& l, const Bindings& b) {
  Literal out;
  out.args.reserve(l.args.size());
  for (const BodyArg& a : l.args) {
    if (const Value* v = std::get_if<Value>(&a)) {
      out.args.push_back(substitute_value(*v, b));
    } else {
      auto n = arith::eval(std::get<ArithExpr>(a), b);
      if (!n) return std::nullopt;
      auto v2 = arith::to_value(*n);
      if (!v2) return std::nullopt;
      out.args.push_back(std::move(*v2));
    }
  }
  substitute_common(l, b, out);
  return out;
}

Literal substitute_literal(const Literal& l, const Bindings& b) {
  Literal out;
  out.args.reserve(l.args.size());
  for (const Value& v : l.args) out.args.push_back(substitute_value(v, b));
  substitute_common(l, b, out);
  return out;
}

// An interval or time variable without a binding makes the check fail, so it has to run after the
// whole body is matched.
bool constraints_hold(const Rule& r, const Bindings& b) {
  for (const AllenConstraint& a : r.allen()) {
    const Interval* x = b.interval(a.first);
    const Interval* y = b.interval(a.second);
    if (!x || !y || !allen_holds(a.relation, *x, *y)) return false;
  }
  for (const StateQuery& q : r.state_queries()) {
    const Interval* i = b.interval(q.interval_var);
    if (!i) return false;
    TimePoint t;
    if (q.time.is_variable()) {
      const TimePoint* p = b.point(q.time.as_variable());
      if (!p) return false;
      t = *p;
    } else {
      t = q.time.as_point();
    }
    bool ok = false;
    switch (q.kind) {
      // Both ends count as active. For an interval from 10 to 20, time 20 is active, 21 makes it
      // past and 9 makes it future.
      case StateKind::ActiveAt: ok = i->start <= t && t <= i->end; break;
      case StateKind::PastAt: ok = i->end < t; break;
      case StateKind::FutureAt: ok = t < i->start; break;
    }
    if (!ok) return false;
  }
  return true;
}

// ---- body evaluation ---------------------------------------------------------

bool join_body(std::span<const BodyElement> elements, const FactStore& facts, const Bindings& b, bool uses_delta,
               const JoinVisitor& visit, JoinBudget* budget) {
  // The return value steers the whole search: false stops it at every level, while true means
  // carry on and is also returned for a dead end. The visitor sees only bindings that satisfy all
  // elements.
  if (elements.empty()) return visit(b, uses_delta);
  const BodyElement& e = elements.front();
  auto rest = elements.subspan(1);
  if (!e.is_literal()) {
    // Evaluated in body order with the bindings made so far, and its own bindings are passed on. A
    // builtin that fails or is not satisfied just ends this branch.
    auto r = arith::eval_builtin(e.builtin(), b);
    if (!r || !r->satisfied) return true;
    return join_body(rest, facts, r->bindings, uses_delta, visit, budget);
  }
  auto pattern = substitute_body_literal(e.literal(), b);
  if (!pattern) return true;
  auto try_fact = [&](std::uint32_t n) {
    // Each candidate costs one unit, whether it matches or not, and a null budget means no limit.
    // With 3 units, three candidates are tried and spent is set only when a fourth comes up.
    if (budget) {
      if (budget->left == 0) {
        budget->spent = true;
        return false;
      }
      --budget->left;
    }
    auto u = unify(*pattern, facts.fact(n));
    if (!u) return true;
    // Merged into a copy because the next candidate must start again from b.
    Bindings merged = b;
    if (!merge(merged, *u)) return true;
    return join_body(rest, facts, merged, uses_delta || facts.in_delta(n), visit, budget);
  };
  // The index is keyed by predicate, so a predicate that is still a variable forces a scan over
  // the facts known at the start of the round.
  if (is_var(pattern->predicate)) {
    for (std::uint32_t n = 0; n < facts.known_end; ++n)
      if (!try_fact(n)) return false;
    return true;
  }
  const Value* first = pattern->args.empty() ? nullptr : ground_arg(pattern->args[0]);
  for (std::uint32_t n : facts.candidates(*pattern, first))
    if (!try_fact(n)) return false;
  return true;
}

std::vector<std::pair<Bindings, bool>> join_body(std::span<const BodyElement> elements, const FactStore& facts,
                                                 const Bindings& b, bool uses_delta) {
  std::vector<std::pair<Bindings, bool>> out;
  join_body(elements, facts, b, uses_delta, [&](const Bindings& x, bool d) {
    out.emplace_back(x, d);
    return true;
  });
  return out;
}

// ---- grounding -----------------------------------------------------------------

namespace {

struct BindingsHash {
  std::size_t operator()(const Bindings& b) const { return b.hash(); }
};
struct RuleBindings {
  std::size_t rule;
  Bindings bindings;
  friend bool operator==(const RuleBindings&, const RuleBindings&) = default;
};
struct RuleBindingsHash {
  std::size_t operator()(const RuleBindings& r) const { return static_cast<std::size_t>(mix64(r.rule) ^ r.bindings.hash()); }
};

// A body literal of an instance is replaced by the known fact it matched
// (so (age ann 30.0) stays a decimal where the rule wrote 30).
void adopt_known_fact(BodyLiteral& lit, const FactStore& facts) {
  Literal probe;
  probe.predicate = lit.predicate;
  probe.negated = lit.negated;
  probe.modal = lit.modal;
  probe.args.reserve(lit.args.size());
  for (const BodyArg& a : lit.args) {
    // An argument that is still arithmetic has no value to look up, so the literal stays as it is.
    if (!std::holds_alternative<Value>(a)) return;
    probe.args.push_back(std::get<Value>(a));
  }
  const Value* first = probe.args.empty() ? nullptr : ground_arg(probe.args[0]);
  for (std::uint32_t n : facts.candidates(probe, first)) {
    const Literal& f = facts.fact(n);
    if (!(f.bounds() == lit.bounds())) continue;
    bool same = true;
    // Sizes need no check here, since arity is part of the index key, as are predicate, negation
    // and modal.
    for (std::size_t i = 0; same && i < f.args.size(); ++i) same = arith::values_equal(f.args[i], probe.args[i]);
    if (same) {
      lit = to_body_form(f);
      return;
    }
  }
}

}  // namespace

GroundResult ground_theory(Theory theory, std::uint64_t max_iterations, std::uint64_t max_instances,
                           std::uint64_t max_bindings_tried) {
  std::vector<std::size_t> with_vars, without;
  for (std::size_t i = 0; i < theory.rules().size(); ++i)
    (has_variables(theory.rules()[i]) ? with_vars : without).push_back(i);
  if (with_vars.empty()) return {std::move(theory), false};

  FactStore facts;
  // The heads of variable-free facts, strict and defeasible rules are what
  // rules with variables can build on; the proof phases decide what holds.
  for (std::size_t i : without) {
    const Rule& r = theory.rules()[i];
    if (r.kind != RuleKind::Defeater) facts.add(r.head());
  }
  std::vector<Rule> output;
  output.reserve(without.size());
  for (std::size_t i : without) output.push_back(theory.rules()[i]);

  std::uint64_t label_counter = 0, made = 0;
  // With max_iterations 0 the loop never runs, so the flag has to be set here.
  bool limit_hit = false, iterations_exhausted = max_iterations == 0;
  JoinBudget budget{max_bindings_tried};
  std::unordered_set<RuleBindings, RuleBindingsHash> instantiated;
  // For the first round the delta starts at 0, so all seeded facts count as new.
  facts.known_end = static_cast<std::uint32_t>(facts.size());
  facts.delta_begin = 0;

  for (std::uint64_t iteration = 1; iteration <= max_iterations; ++iteration) {
    auto iteration_begin = static_cast<std::uint32_t>(facts.size());
    std::vector<Rule> instances;
    for (std::size_t ri : with_vars) {
      const Rule& r = theory.rules()[ri];
      // A body made only of builtins never touches a fact, so uses_delta stays false for it.
      // Without this flag such a rule would never produce an instance.
      bool has_literal = false;
      for (const BodyElement& e : r.body) has_literal = has_literal || e.is_literal();
      std::unordered_set<Bindings, BindingsHash> taken;
      std::vector<Rule> made_here;
      join_body(r.body, facts, Bindings(), false, [&](const Bindings& b, bool uses_delta) {
        // A match that uses only old facts was already available in an earlier round, so it is
        // skipped.
        if (!uses_delta && has_literal) return true;
        // Different facts can lead to the same bindings within one join. Dropping repeats first
        // keeps them from tripping the instance limit below.
        if (!taken.insert(b).second) return true;
        if (made >= max_instances) {
          limit_hit = true;
          return false;
        }
        if (!constraints_hold(r, b)) return true;
        // Unlike taken, this set lasts over all rounds, so a rule yields at most one instance for
        // given bindings.
        if (!instantiated.insert(RuleBindings{ri, b}).second) return true;
        Rule inst;
        inst.kind = r.kind;
        for (const BodyElement& e : r.body) {
          // Builtins are left out of the instance because the join has already satisfied them for
          // these bindings; the same goes for the Allen constraints and state queries checked
          // above.
          if (!e.is_literal()) continue;
          auto lit = substitute_body_literal(e.literal(), b);
          if (!lit) return true;
          inst.body.push_back(BodyElement{to_body_form(*lit)});
        }
        inst.head_literal = substitute_literal(r.head(), b);
        inst.set_window(r.window());
        inst.set_source_label(r.label);
        // Numbers already used as labels by the theory's own rules are skipped.
        do {
          // One counter serves all rules, so rules a and b may give a_1 and b_2, and no two
          // instances end in the same number.
          inst.label = r.label + "_" + std::to_string(++label_counter);
        } while (theory.rule_by_label(inst.label));
        ++made;
        made_here.push_back(std::move(inst));
        return true;
      }, &budget);
      // Facts are added only after the join has returned, because the join is still walking index
      // spans that an insertion could invalidate.
      for (Rule& inst : made_here) {
        for (BodyElement& e : inst.body) adopt_known_fact(std::get<BodyLiteral>(e.v), facts);
        // A head that is already known adds no fact, but the instance is kept, since it is another
        // way to derive that head.
        if (inst.kind != RuleKind::Defeater) facts.add(inst.head());
        instances.push_back(std::move(inst));
      }
      if (limit_hit || budget.spent) break;
    }
    bool new_facts = facts.size() > iteration_begin;
    // Runs before the limit test so that instances made before a limit was reached still get into
    // the result.
    for (Rule& inst : instances) output.push_back(std::move(inst));
    if (limit_hit || budget.spent || !new_facts) break;
    if (iteration == max_iterations) {
      iterations_exhausted = true;  // the last round still found new facts
      break;
    }
    // The next round's delta begins where this round's additions began. If 10 facts grew to 14,
    // delta_begin becomes 10 and known_end 14.
    facts.delta_begin = iteration_begin;
    facts.known_end = static_cast<std::uint32_t>(facts.size());
  }

  // The rules with variables are not carried over; only their instances are. Superiorities keep
  // the labels they had, and each instance records its original rule through set_source_label.
  Theory out;
  out.reserve_rules(output.size());
  for (Rule& r : output) out.add_rule(std::move(r));
  for (const auto& [s, i] : theory.superiorities()) out.add_superiority(s, i);
  copy_tables(theory, out);
  return {std::move(out), limit_hit, iterations_exhausted, budget.spent};
}

}  // namespace torvane::core::grounding

namespace torvane::core {

tl::expected<Theory, ReasonerError> Ground::run(Theory theory, PipelineReport& report) const {
  bool any = false;
  for (const Rule& r : theory.rules())
    if ((any = grounding::has_variables(r))) break;
  if (!any) {
    report.note("ground", PipelineNote::Level::Info, "no variables found; grounding skipped");
    report.set("grounding_performed", false);
    report.set("grounding_had_variables", false);
    report.set("grounding_instances", std::uint64_t{0});
    report.set("grounding_limit_hit", false);
    return theory;
  }
  auto g = grounding::ground_theory(std::move(theory), max_iterations, max_instances, max_bindings_tried);
  // Counts every rule in the result, so 5 variable-free rules and 3 instances give 8.
  std::uint64_t n = g.theory.rule_count();
  report.set("grounding_performed", true);
  report.set("grounding_had_variables", true);
  report.set("grounding_instances", n);
  // One flag covers all three limits, and the warnings below tell them apart. Reaching a limit is
  // not an error: the partly grounded theory is still returned.
  report.set("grounding_limit_hit", g.limit_hit || g.iterations_exhausted || g.work_limit_hit);
  if (g.work_limit_hit)
    report.note("ground", PipelineNote::Level::Warning,
                "grounding work limit reached (" + std::to_string(n) + " instances, max " +
                    std::to_string(max_bindings_tried) + " bindings tried)");
  if (g.iterations_exhausted)
    report.note("ground", PipelineNote::Level::Warning,
                "grounding iteration limit reached (" + std::to_string(n) + " instances, max " +
                    std::to_string(max_iterations) + " iterations)");
  if (g.limit_hit)
    report.note("ground", PipelineNote::Level::Warning,
                "grounding limit reached (" + std::to_string(n) + " instances, max " + std::to_string(max_instances) + ")");
  return std::move(g.theory);
}

}  // namespace torvane::core
