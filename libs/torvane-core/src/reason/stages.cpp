// The validation, wildcard and temporal stages, and the pipeline runner.
#include <algorithm>
#include <unordered_set>

#include "names.hpp"
#include "torvane/core/reason/grounding.hpp"
#include "torvane/core/reason/pipeline.hpp"

namespace torvane::core {

using reason_detail::is_var;
using reason_detail::wildcard_symbol;

void PipelineReport::note(std::string_view stage, PipelineNote::Level level, std::string message) {
  notes.push_back(PipelineNote{std::move(message), std::string(stage), level});
}
// Overwrites an existing value, so the last writer of a key wins: with a reference time the
// temporal filter runs twice and "evaluated_at" is written by both runs.
void PipelineReport::set(std::string_view key, ReportValue v) {
  auto it = metadata.find(key);
  if (it != metadata.end()) it->second = std::move(v);
  else metadata.emplace(std::string(key), std::move(v));
}
std::optional<bool> PipelineReport::flag(std::string_view key) const {
  auto it = metadata.find(key);
  if (it == metadata.end() || !std::holds_alternative<bool>(it->second)) return std::nullopt;
  return std::get<bool>(it->second);
}
std::optional<std::uint64_t> PipelineReport::count(std::string_view key) const {
  auto it = metadata.find(key);
  if (it == metadata.end() || !std::holds_alternative<std::uint64_t>(it->second)) return std::nullopt;
  return std::get<std::uint64_t>(it->second);
}

namespace {
const char* yes(bool b) { return b ? "true" : "false"; }
ReasonerError validation(std::string message) {
  ReasonerError e;
  e.kind = ReasonerError::Kind::Validation;
  e.message = std::move(message);
  return e;
}
}  // namespace

std::string TemporalFilter::debug() const { return "TemporalFilter { reference_time: " + reference_time.debug() + " }"; }
std::string Validate::debug() const {
  return std::string("Validate { enforce_range_restricted: ") + yes(enforce_range_restricted) +
         ", reject_wildcard_in_head: " + yes(reject_wildcard_in_head) + " }";
}
std::string Ground::debug() const {
  return "Ground { max_iterations: " + std::to_string(max_iterations) +
         ", max_instances: " + std::to_string(max_instances) + " }";
}
std::string TemporalVarValidation::debug() const {
  return std::string("TemporalVarValidation { strict: ") + yes(strict) + " }";
}

// Rules and superiorities are left to the caller, because rebuilt_shell() keeps each pair while
// the temporal filter drops some. A value already in the target under the same key is replaced.
void copy_tables(const Theory& from, Theory& to) {
  for (const auto& [label, m] : from.meta())
    for (const auto& [key, value] : m) to.set_meta(label, key, value);
  for (const auto& [k, v] : from.trusts()) to.set_trust(k, v);
  for (const auto& [k, v] : from.thresholds()) to.set_threshold(k, v);
  for (const auto& [k, v] : from.decays()) to.set_decay(k, v.model, v.parameter);
}

// The caller must still add the rules. Pairs go through add_superiority(), so a circular pair is
// warned about again here, and check_unchanged() has to imitate that.
Theory rebuilt_shell(const Theory& from) {
  Theory t;
  copy_tables(from, t);
  for (const auto& [s, i] : from.superiorities()) t.add_superiority(s, i);
  return t;
}

// ---- validation ----------------------------------------------------------

tl::expected<Theory, ReasonerError> Validate::run(Theory theory, PipelineReport& report) const {
  if (auto e = check(theory, report)) return tl::unexpected(std::move(*e));
  return theory;
}

// Stops at the first error. All heads are searched for wildcards before the variable test starts,
// so a wildcard in the last rule is reported ahead of an unbound variable in the first. The note
// is added only when no test fails.
std::optional<ReasonerError> Validate::check(const Theory& theory, PipelineReport& report) const {
  const Symbol wild = wildcard_symbol();
  if (reject_wildcard_in_head) {
    for (const Rule& r : theory.rules()) {
      const Literal& h = r.head();
      bool bad = h.predicate == wild;
      for (const Value& a : h.args) bad = bad || (a.is_symbol() && a.as_symbol() == wild);
      if (bad) return validation("Wildcard '_' found in rule head: " + r.label);
    }
  }
  if (enforce_range_restricted) {
    std::vector<Symbol> bound;
    for (const Rule& r : theory.rules()) {
      const Literal& h = r.head();
      bool head_vars = is_var(h.predicate);
      for (const Value& a : h.args) head_vars = head_vars || (a.is_symbol() && is_var(a.as_symbol()));
      if (!head_vars) continue;
      // The vector is reused from rule to rule; without the clear, a variable bound in an earlier
      // rule would pass as bound here.
      bound.clear();
      for (const BodyElement& e : r.body) {
        // A variable counts as bound if it is the predicate or a plain argument of a body literal,
        // or the target of a Bind. Variables inside an arithmetic argument or a comparison do not
        // count: with head p(?x), the body q(?x) passes, while a body holding only q(?x + 1) gives
        // an error for ?x.
        if (e.is_literal()) {
          const BodyLiteral& l = e.literal();
          if (is_var(l.predicate)) bound.push_back(l.predicate);
          for (const BodyArg& a : l.args)
            if (const Value* v = std::get_if<Value>(&a); v && v->is_symbol() && is_var(v->as_symbol()))
              bound.push_back(v->as_symbol());
        } else if (const Bind* b = std::get_if<Bind>(&e.builtin().v); b && is_var(b->var)) {
          bound.push_back(b->var);
        }
      }
      auto check = [&](Symbol s) -> std::optional<ReasonerError> {
        if (!is_var(s) || std::find(bound.begin(), bound.end(), s) != bound.end()) return std::nullopt;
        return validation("Unsafe rule '" + r.label + "': variable " + std::string(intern::resolve(s)) +
                          " in head but not in body");
      };
      if (auto e = check(h.predicate)) return e;
      for (const Value& a : h.args)
        if (a.is_symbol())
          if (auto e = check(a.as_symbol())) return e;
    }
  }
  report.note("validate", PipelineNote::Level::Info, "validation passed");
  return std::nullopt;
}

// ---- wildcard rewriting ----------------------------------------------------

namespace {

// Head arguments are plain Values, while body arguments may also be an ArithExpr; v stays null for
// an expression, which is skipped. rewrite_literal() looks at the same places, so whatever is
// found here is also replaced there.
template <class Arg>
bool literal_has_wildcard(const BasicLiteral<Arg>& l, Symbol wild) {
  if (l.predicate == wild) return true;
  for (const Arg& a : l.args) {
    const Value* v = nullptr;
    if constexpr (std::is_same_v<Arg, Value>) v = &a;
    else v = std::get_if<Value>(&a);
    if (v && v->is_symbol() && v->as_symbol() == wild) return true;
  }
  return false;
}

void collect_expr_vars(const ArithExpr& e, std::unordered_set<Symbol>& out) {
  if (e.form() == ArithExpr::Form::Var) out.insert(e.var());
  else if (e.form() != ArithExpr::Form::Number)
    for (const ArithExpr& x : e.operands()) collect_expr_vars(x, out);
}

// Unlike the wildcard search, this also covers arithmetic arguments, time terms and the interval
// variable. A name missed here could be handed out by FreshNames and join two unrelated variables
// into one.
template <class Arg>
void collect_literal_vars(const BasicLiteral<Arg>& l, std::unordered_set<Symbol>& out) {
  if (is_var(l.predicate)) out.insert(l.predicate);
  for (const Arg& a : l.args) {
    const Value* v = nullptr;
    if constexpr (std::is_same_v<Arg, Value>) v = &a;
    else {
      v = std::get_if<Value>(&a);
      if (!v) collect_expr_vars(std::get<ArithExpr>(a), out);
    }
    if (v && v->is_symbol() && is_var(v->as_symbol())) out.insert(v->as_symbol());
  }
  if (l.time_terms()) {
    if (l.time_terms()->first.is_variable()) out.insert(l.time_terms()->first.as_variable());
    if (l.time_terms()->second.is_variable()) out.insert(l.time_terms()->second.as_variable());
  }
  if (l.interval_var()) out.insert(*l.interval_var());
}

// Every variable named anywhere in the theory, so that fresh names avoid them.
std::unordered_set<Symbol> theory_variables(const Theory& t) {
  std::unordered_set<Symbol> out;
  for (const Rule& r : t.rules()) {
    collect_literal_vars(r.head(), out);
    for (const BodyElement& e : r.body) {
      if (e.is_literal()) {
        collect_literal_vars(e.literal(), out);
      } else if (const Bind* b = std::get_if<Bind>(&e.builtin().v)) {
        out.insert(b->var);
        collect_expr_vars(b->expr, out);
      } else {
        const Compare& c = std::get<Compare>(e.builtin().v);
        collect_expr_vars(c.left, out);
        collect_expr_vars(c.right, out);
      }
    }
    for (const AllenConstraint& a : r.allen()) out.insert(a.first), out.insert(a.second);
    for (const StateQuery& q : r.state_queries()) {
      out.insert(q.interval_var);
      if (q.time.is_variable()) out.insert(q.time.as_variable());
    }
  }
  return out;
}

// Hands out ?_w1, ?_w2 and so on, skipping names in taken: if the theory already uses ?_w1, the
// first result is ?_w2. The counter runs on across rules, so no name is given twice. Only a
// reference is held, so the set must outlive this object.
struct FreshNames {
  const std::unordered_set<Symbol>& taken;
  std::uint64_t counter = 0;
  Symbol next() {
    for (;;) {
      Symbol s = intern::intern("?_w" + std::to_string(++counter));
      if (!taken.count(s)) return s;
    }
  }
};

// Each wildcard gets its own name, so q(_, _) becomes q(?_w1, ?_w2) and its two arguments need not
// match. One shared name would demand equal values.
template <class Arg>
void rewrite_literal(BasicLiteral<Arg>& l, Symbol wild, FreshNames& fresh) {
  if (l.predicate == wild) l.predicate = fresh.next();
  for (Arg& a : l.args) {
    Value* v = nullptr;
    if constexpr (std::is_same_v<Arg, Value>) v = &a;
    else v = std::get_if<Value>(&a);
    if (v && v->is_symbol() && v->as_symbol() == wild) *v = Value::symbol(fresh.next());
  }
}

}  // namespace

bool has_wildcards(const Theory& theory) {
  const Symbol wild = wildcard_symbol();
  for (const Rule& r : theory.rules()) {
    if (literal_has_wildcard(r.head(), wild)) return true;
    for (const BodyElement& e : r.body)
      if (e.is_literal() && literal_has_wildcard(e.literal(), wild)) return true;
  }
  return false;
}

tl::expected<Theory, ReasonerError> WildcardRewrite::run(Theory theory, PipelineReport&) const {
  const Symbol wild = wildcard_symbol();
  bool any = has_wildcards(theory);
  std::unordered_set<Symbol> taken;
  // Collecting names walks the whole theory, so it is done only if a wildcard needs one; otherwise
  // taken stays empty and fresh is not used.
  if (any) taken = theory_variables(theory);
  FreshNames fresh{taken};
  Theory out = rebuilt_shell(theory);
  out.reserve_rules(theory.rule_count());
  for (std::size_t i = 0; i < theory.rules().size(); ++i) {
    // Moving a rule out leaves its slot in place, so the loop bound stays right, but the old
    // theory can no longer be searched by label.
    Rule r = std::move(theory.rule_at(i));
    if (any) {
      // Body before head fixes the numbering: head p(_) with body q(_) becomes p(?_w2) with
      // q(?_w1). In the pipeline a head wildcard gets this far only when reject_wildcard_in_head
      // is off.
      for (BodyElement& e : r.body)
        if (e.is_literal()) rewrite_literal(std::get<BodyLiteral>(e.v), wild, fresh);
      rewrite_literal(r.head_literal, wild, fresh);
    }
    out.add_rule(std::move(r));
  }
  return out;
}

// ---- temporal stages -------------------------------------------------------

namespace {
// Both ends belong to the interval: 10 to 20 is active at 10 and at 20, but not at 21.
bool active_at(const Interval& i, const TimePoint& t) { return i.start <= t && t <= i.end; }
// A literal with time terms passes untested, whatever its bounds say. build_stages() runs the
// filter again after TemporalVarValidation has refused leftover time terms, and then the bounds
// decide.
template <class Arg>
bool literal_active(const BasicLiteral<Arg>& l, const TimePoint& t) {
  return l.time_terms().has_value() || active_at(l.bounds(), t);
}
}  // namespace

// A rule stays only if its head, its window and each body literal are active at the reference
// time; builtins have no say. Superiorities are tested against the rules already kept in out, so
// they must come after the loop.
tl::expected<Theory, ReasonerError> TemporalFilter::run(Theory theory, PipelineReport& report) const {
  Theory out;
  std::size_t before = theory.rule_count();
  for (std::size_t i = 0; i < theory.rules().size(); ++i) {
    const Rule& r = theory.rules()[i];
    bool keep = literal_active(r.head(), reference_time) && active_at(r.window(), reference_time);
    for (const BodyElement& e : r.body) keep = keep && (!e.is_literal() || literal_active(e.literal(), reference_time));
    if (keep) out.add_rule(std::move(theory.rule_at(i)));
  }
  // A pair survives only if both labels name a kept rule, so removing either side also removes the
  // preference.
  for (const auto& [s, inf] : theory.superiorities())
    if (out.rule_by_label(s) && out.rule_by_label(inf)) out.add_superiority(s, inf);
  copy_tables(theory, out);
  std::size_t removed = before - out.rule_count();
  if (removed > 0)
    report.note("temporal_filter", PipelineNote::Level::Info,
                "removed " + std::to_string(removed) + " temporally inactive rules");
  report.set("evaluated_at", reference_time);
  return out;
}

tl::expected<Theory, ReasonerError> TemporalVarValidation::run(Theory theory, PipelineReport& report) const {
  if (auto e = check(theory, report)) return tl::unexpected(std::move(*e));
  return theory;
}

// Gathers every affected literal before answering, so one message shows them all, body literals
// ahead of the head within a rule. Strict mode makes it an error; otherwise it becomes a warning
// note and the theory passes.
std::optional<ReasonerError> TemporalVarValidation::check(const Theory& theory, PipelineReport& report) const {
  std::vector<std::string> problems;
  auto check = [&](const Rule& r, const auto& l) {
    if (l.time_terms() || l.interval_var())
      problems.push_back("rule '" + r.label + "': literal '" + l.to_tvl() + "' has unresolved temporal variables");
  };
  for (const Rule& r : theory.rules()) {
    for (const BodyElement& e : r.body)
      if (e.is_literal()) check(r, e.literal());
    check(r, r.head());
  }
  if (problems.empty()) return std::nullopt;
  std::string message = std::to_string(problems.size()) + " unresolved temporal variable(s) after grounding:\n  ";
  for (std::size_t i = 0; i < problems.size(); ++i) {
    if (i) message += "\n  ";
    message += problems[i];
  }
  if (strict) return validation(std::move(message));
  report.note("temporal_var_validation", PipelineNote::Level::Warning, std::move(message));
  return std::nullopt;
}

// ---- runner ------------------------------------------------------------------

namespace pipeline {

// The order carries meaning. Validation must see wildcards before the rewrite turns them into
// variables, and the rewrite precedes grounding so that wildcards reach it as ordinary variables.
// Leftover temporal variables are refused before the last filter, which can then judge each
// literal by its bounds.
std::vector<std::unique_ptr<PipelineStage>> build_stages(const ReasonConfig& c) {
  std::vector<std::unique_ptr<PipelineStage>> s;
  if (c.reference_time) s.push_back(std::make_unique<TemporalFilter>(*c.reference_time));
  s.push_back(std::make_unique<Validate>(c.enforce_range_restricted, c.reject_wildcard_in_head));
  s.push_back(std::make_unique<WildcardRewrite>());
  if (c.grounding_enabled) s.push_back(std::make_unique<Ground>(c.max_iterations, c.max_instances, c.max_bindings_tried));
  // Strict, so with grounding switched off a theory whose literals use time terms or interval
  // variables ends in an error.
  s.push_back(std::make_unique<TemporalVarValidation>(true));
  if (c.reference_time) s.push_back(std::make_unique<TemporalFilter>(*c.reference_time));
  return s;
}

// A true result says nothing about validity, which check_unchanged() still has to test. A
// reference time may drop rules and an override replaces records, so either one gives false at
// once. Without grounding, variables stay as they are and only wildcards matter.
bool leaves_unchanged(const Theory& theory, const ReasonConfig& config) {
  if (config.reference_time || config.records_override) return false;
  if (!config.grounding_enabled) return !has_wildcards(theory);
  for (const Rule& r : theory.rules())
    if (!rule_left_unchanged(r)) return false;
  return true;
}

bool rule_left_unchanged(const Rule& r) {
  // One pass for both tests: the theories that take this path are large.
  const Symbol wild = wildcard_symbol();
  if (grounding::has_variables(r) || literal_has_wildcard(r.head(), wild)) return false;
  for (const BodyElement& e : r.body)
    if (e.is_literal() && literal_has_wildcard(e.literal(), wild)) return false;
  return true;
}

// Keeps the order of the full pipeline: validation, superiority warnings, then leftover temporal
// variables. A failed validation therefore repeats no warnings, just as run() would stop before
// its rebuild. The notes in the local report are dropped.
std::optional<ReasonerError> check_unchanged(const Theory& theory, const ReasonConfig& config) {
  PipelineReport report;
  if (auto e = Validate(config.enforce_range_restricted, config.reject_wildcard_in_head).check(theory, report)) return e;
  // The wildcard stage rebuilds the theory, which repeats these warnings.
  theory.repeat_superiority_warnings();
  return TemporalVarValidation(true).check(theory, report);
}

tl::expected<StagesResult, ReasonerError> run_stages(const std::vector<std::unique_ptr<PipelineStage>>& stages,
                                                     Theory theory) {
  PipelineReport report;
  for (const auto& stage : stages) {
    // The stage takes the theory over, and the assignment below refills the moved-from variable
    // before the next round. On an error the loop ends, and the notes gathered so far are dropped
    // with the theory.
    auto next = stage->run(std::move(theory), report);
    if (!next) return tl::unexpected(std::move(next.error()));
    theory = std::move(*next);
  }
  return StagesResult{std::move(theory), std::move(report)};
}

tl::expected<PipelineOutput, ReasonerError> run(const Theory& theory, const ReasonConfig& config) {
  auto stages = build_stages(config);
  auto result = run_stages(stages, Theory(theory));
  if (!result) return tl::unexpected(std::move(result.error()));
  PipelineOutput out{std::move(result->theory), config.reference_time};
  // The override replaces the records rather than merging with them: after clear_records(), a
  // trust set in the theory but missing from the override is gone. Metadata is untouched.
  if (config.records_override) {
    out.theory.clear_records();
    for (const auto& [k, v] : config.records_override->trusts) out.theory.set_trust(k, v);
    for (const auto& [k, v] : config.records_override->thresholds) out.theory.set_threshold(k, v);
    for (const auto& [k, v] : config.records_override->decays) out.theory.set_decay(k, v.model, v.parameter);
  }
  const PipelineReport& r = result->report;
  // With grounding disabled no Ground stage runs and these keys are missing, so the output reads 0
  // and false.
  out.grounding_instances = r.count("grounding_instances").value_or(0);
  out.grounding_performed = r.flag("grounding_performed").value_or(false);
  out.grounding_had_variables = r.flag("grounding_had_variables").value_or(false);
  out.grounding_limit_hit = r.flag("grounding_limit_hit").value_or(false);
  return out;
}

}  // namespace pipeline
}  // namespace torvane::core
