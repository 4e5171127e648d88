#pragma once
// Grounding: rules with variables are replaced by their ground instances,
// bottom-up and semi-naive from the variable-free rules' heads.
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "torvane/core/reason/arith.hpp"
#include "torvane/core/reason/pipeline.hpp"
#include "torvane/core/theory.hpp"

namespace torvane::core::grounding {

// The ground literals that body literals are matched against, each once,
// numbered in the order they became known.
class FactStore {
 public:
  // Adds the fact unless it is known; returns its number and whether it is new.
  std::pair<std::uint32_t, bool> add(const Literal& fact);
  const Literal& fact(std::uint32_t n) const { return facts_[n]; }
  std::size_t size() const { return facts_.size(); }
  // The facts under (predicate, negation, modal, number of arguments), in
  // the order they became known; with `first`, only those whose first
  // argument may equal it (a superset: callers still unify).
  std::span<const std::uint32_t> candidates(const Literal& pattern, const Value* first) const;

  // Known at the start of the iteration: [0, known_end); the delta: [delta_begin, known_end).
  std::uint32_t known_end = 0;
  std::uint32_t delta_begin = 0;
  bool in_delta(std::uint32_t n) const { return n >= delta_begin && n < known_end; }

 private:
  struct Key {
    Symbol predicate;
    std::uint32_t arity;
    Symbol modal;
    std::uint8_t flags;  // bit 0 negated, bit 1 has modal, bit 2 modal negated
    std::uint64_t first;  // hash of the first argument, or 0 for the whole key
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };
  struct FactHash {
    const std::deque<Literal>* facts;
    std::size_t operator()(std::uint32_t n) const;
  };
  struct FactEq {
    const std::deque<Literal>* facts;
    bool operator()(std::uint32_t a, std::uint32_t b) const;
  };
  static Key key_of(const Literal& l, std::uint64_t first);
  std::deque<Literal> facts_;
  std::unordered_map<Key, std::vector<std::uint32_t>, KeyHash> index_;
  // Dedup set over fact numbers; lookups of a new literal go through a
  // scratch slot at the end of facts_.
  std::unordered_map<std::size_t, std::vector<std::uint32_t>> by_hash_;
};

// Two literals are the same fact when predicate, negation, modal, time
// bounds and arguments (same kind and equal) agree.
bool same_fact(const Literal& a, const Literal& b);

bool has_variables(const Rule& r);

// Matches a partly substituted literal with a fact; the unifier, or nothing.
std::optional<Bindings> unify(const Literal& pattern, const Literal& fact);
// Adds the unifier's bindings to `into`; false when a variable is bound to
// something unequal.
bool merge(Bindings& into, const Bindings& unifier);

// Substitutes and evaluates arithmetic arguments; nothing when one fails.
std::optional<Literal> substitute_body_literal(const BodyLiteral& l, const Bindings& b);
Literal substitute_literal(const Literal& l, const Bindings& b);
bool constraints_hold(const Rule& r, const Bindings& b);

// Every extension of `b` that satisfies `elements`, from the left, depth
// first, in candidate order. The visitor returns false to stop early.
using JoinVisitor = std::function<bool(const Bindings&, bool uses_delta)>;
// The candidate facts a join may still try; trying one more when none is
// left stops the join and marks the budget spent.
struct JoinBudget {
  std::uint64_t left = 0;
  bool spent = false;
};
bool join_body(std::span<const BodyElement> elements, const FactStore& facts, const Bindings& b, bool uses_delta,
               const JoinVisitor& visit, JoinBudget* budget = nullptr);
// The same, collected.
std::vector<std::pair<Bindings, bool>> join_body(std::span<const BodyElement> elements, const FactStore& facts,
                                                 const Bindings& b, bool uses_delta);

struct GroundResult {
  Theory theory;
  bool limit_hit = false;            // max_instances stopped grounding
  bool iterations_exhausted = false;  // max_iterations stopped it while new facts still appeared
  bool work_limit_hit = false;        // max_bindings_tried stopped it
};
GroundResult ground_theory(Theory theory, std::uint64_t max_iterations, std::uint64_t max_instances,
                           std::uint64_t max_bindings_tried = kDefaultMaxBindingsTried);

}  // namespace torvane::core::grounding
