/*
 * Works out why a literal holds, as a tree of rule applications. A run of reason_default supplies
 * the conclusions, Context indexes the first positive one for each literal, and explain_in and
 * explain_body call each other to expand the rule behind it until literals without a rule end the
 * branches. ProofGraph offers the same steps node by node, over one stored set of conclusions, and
 * render turns a finished tree into indented text.
 */
#include "torvane/core/reason/explanation.hpp"

#include <bit>
#include <memory>
#include <unordered_map>

#include "torvane/core/hash.hpp"
#include "torvane/core/reason/grounding.hpp"

namespace torvane::core::explanation {
namespace {

// Literal::eq as a hash key: predicate, negation, modal and arguments.
struct EqKeyHash {
  std::size_t operator()(const Literal* l) const {
    std::uint64_t h = mix64(l->predicate * 2ull + (l->negated ? 1 : 0));
    if (l->modal) h = mix64(h ^ (l->modal->op * 2ull + (l->modal->negated ? 1 : 0) + 0x77));
    for (const Value& v : l->args) {
      std::uint64_t x = 0;
      switch (v.kind()) {
        case Value::Kind::Symbol: x = v.as_symbol(); break;
        case Value::Kind::Integer: x = static_cast<std::uint64_t>(v.as_integer()) * 3 + 1; break;
        case Value::Kind::Decimal: x = v.as_decimal().hash() * 3 + 2; break;
        case Value::Kind::Float: {
          double d = v.as_float();
          // Negative zero compares equal to zero but has different bits, so it becomes plain zero
          // before the cast; equal keys must hash alike.
          if (d == 0) d = 0;
          x = std::bit_cast<std::uint64_t>(d);
          break;
        }
      }
      h = mix64(h ^ x);
    }
    return static_cast<std::size_t>(h);
  }
};
struct EqKeyEq {
  bool operator()(const Literal* a, const Literal* b) const { return a->eq(*b); }
};

bool positive(ConclusionType t) {
  return t == ConclusionType::DefinitelyProvable || t == ConclusionType::DefeasiblyProvable;
}

// The theory's conclusions, computed once for a whole tree.
struct Context {
  // Held by reference, so the theory must outlive the Context and any ProofGraph built on it.
  const Theory& theory;
  std::vector<Conclusion> conclusions;
  // The keys point into conclusions, so that vector must not grow or be reordered once the map is
  // filled. emplace leaves an existing entry alone, so the earliest of several equal positive
  // literals wins.
  std::unordered_map<const Literal*, std::size_t, EqKeyHash, EqKeyEq> first_positive;

  Context(const Theory& t, std::vector<Conclusion> c) : theory(t), conclusions(std::move(c)) {
    for (std::size_t i = 0; i < conclusions.size(); ++i)
      if (positive(conclusions[i].conclusion_type)) first_positive.emplace(&conclusions[i].literal, i);
  }
};

using Result = tl::expected<std::optional<Explanation>, ReasonerError>;

// An empty result means that the literal has no positive conclusion or is already being explained
// further up the path; an error means that the proof went too deep.
Result explain_in(const Context& cx, const Literal& l, VisitedSet& visited, std::size_t depth);

// The children of a rule application: one per explained body literal.
tl::expected<std::vector<ProofNode>, ReasonerError> explain_body(const Context& cx, const Rule& rule, const Literal& l,
                                                                 VisitedSet& visited, std::size_t depth) {
  std::vector<ProofNode> children;
  Bindings b;
  if (auto u = grounding::unify(rule.head(), l)) b = std::move(*u);
  for (const BodyElement& e : rule.body) {
    if (!e.is_literal()) continue;
    Literal pattern = value_form(e.literal());
    auto sub = explain_in(cx, grounding::substitute_literal(pattern, b), visited, depth + 1);
    if (!sub) return tl::unexpected(std::move(sub.error()));
    // A conclusion without a rule is explained but has no proof tree. It adds no child, and the
    // search below is not tried for it.
    if (*sub) {
      if ((*sub)->proof_tree) children.push_back(std::move(*(*sub)->proof_tree));
      continue;
    }
    // Reached when the substituted literal gave nothing, for instance because a variable that
    // occurs only in the body is still unbound. Conclusions are tried in order until one yields a
    // proof tree.
    for (const Conclusion& other : cx.conclusions) {
      if (!positive(other.conclusion_type) || !grounding::unify(pattern, other.literal)) continue;
      auto alt = explain_in(cx, other.literal, visited, depth + 1);
      if (!alt) return tl::unexpected(std::move(alt.error()));
      if (*alt && (*alt)->proof_tree) {
        children.push_back(std::move(*(*alt)->proof_tree));
        break;
      }
    }
  }
  return children;
}

// Kept small: every level of a proof is one frame of this and of explain_body.
Result explain_in(const Context& cx, const Literal& l, VisitedSet& visited, std::size_t depth) {
  auto key = std::make_unique<std::string>(l.to_string());
  // visited holds the literals on the current path, not all those ever seen: the key is erased
  // once its literal is done. A cycle therefore ends here, while two branches may both explain the
  // same literal.
  if (visited.count(*key)) return std::nullopt;
  if (depth > kMaxProofDepth) {
    ReasonerError e;
    e.kind = ReasonerError::Kind::ReasoningError;
    e.message = "proof of " + *key + " is deeper than " + std::to_string(kMaxProofDepth) + " steps";
    return tl::unexpected(std::move(e));
  }
  visited.insert(*key);
  auto found = cx.first_positive.find(&l);
  if (found == cx.first_positive.end()) {
    visited.erase(*key);
    return std::nullopt;
  }
  const Conclusion& c = cx.conclusions[found->second];
  auto out = std::make_unique<Explanation>();
  out->literal = c.literal;
  out->conclusion_type = c.conclusion_type;
  // Without a rule, or when its label is not found in the theory, the explanation is returned with
  // no proof tree.
  if (const Rule* rule = c.rule ? cx.theory.rule_by_label(*c.rule) : nullptr) {
    auto children = explain_body(cx, *rule, l, visited, depth);
    if (!children) return tl::unexpected(std::move(children.error()));
    RuleApplication app;
    app.label = rule->label;
    app.text = rule->to_tvl();
    app.kind = rule->kind;
    app.children = std::move(*children);
    ProofNode node;
    node.literal = l;
    node.rule = std::move(app);
    node.defeasible = c.conclusion_type == ConclusionType::DefeasiblyProvable;
    out->proof_tree = std::move(node);
  }
  visited.erase(*key);
  return std::move(*out);
}

// Writes a node before its children, two spaces per level, so depth 2 starts with four spaces. The
// arrow is "<=" for a defeasible step and "<-" for a definite one.
void render_to(std::string& out, const ProofNode& n, int depth) {
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
  out += n.literal.to_string();
  if (n.rule) {
    out += n.defeasible ? " <= " : " <- ";
    out += n.rule->label;
  }
  out += '\n';
  if (n.rule)
    for (const ProofNode& c : n.rule->children) render_to(out, c, depth + 1);
}

}  // namespace

struct ProofGraph::State {
  Context cx;
  std::unordered_map<NodeId, std::vector<Premise>> premises;
  State(const Theory& t, std::vector<Conclusion> c) : cx(t, std::move(c)) {}
};

ProofGraph::ProofGraph(std::unique_ptr<State> s) : s_(std::move(s)) {}
ProofGraph::ProofGraph(ProofGraph&&) noexcept = default;
ProofGraph& ProofGraph::operator=(ProofGraph&&) noexcept = default;
ProofGraph::~ProofGraph() = default;

tl::expected<ProofGraph, ReasonerError> ProofGraph::build(const Theory& theory) {
  auto conclusions = reason_default(theory);
  if (!conclusions) return tl::unexpected(std::move(conclusions.error()));
  return ProofGraph(std::make_unique<State>(theory, std::move(*conclusions)));
}

// A NodeId is the index of a positive conclusion in the stored vector, so it has meaning only for
// the graph that returned it.
std::optional<ProofGraph::NodeId> ProofGraph::find(const Literal& literal) const {
  auto it = s_->cx.first_positive.find(&literal);
  if (it == s_->cx.first_positive.end()) return std::nullopt;
  return static_cast<NodeId>(it->second);
}

const Conclusion& ProofGraph::conclusion(NodeId node) const { return s_->cx.conclusions[node]; }

const Rule* ProofGraph::rule(NodeId node) const {
  const Conclusion& c = conclusion(node);
  return c.rule ? s_->cx.theory.rule_by_label(*c.rule) : nullptr;
}

// Computed on the first call for a node and then served from the map, empty results included.
// Later insertions do not move the stored vectors, so earlier spans stay valid while the graph
// lives. Unlike explain_in, this tracks no path, so a caller that walks the graph must watch for
// cycles itself.
std::span<const ProofGraph::Premise> ProofGraph::premises(NodeId node) {
  auto [it, fresh] = s_->premises.try_emplace(node);
  if (!fresh) return it->second;
  const Rule* r = rule(node);
  if (!r) return it->second;
  std::vector<Premise> out;
  Bindings b;
  if (auto u = grounding::unify(r->head(), conclusion(node).literal)) b = std::move(*u);
  for (const BodyElement& e : r->body) {
    if (!e.is_literal()) continue;
    Literal pattern = value_form(e.literal());
    Literal asked = grounding::substitute_literal(pattern, b);
    if (auto found = find(asked)) {
      if (rule(*found)) out.push_back({*found, std::move(asked)});
      continue;
    }
    // As explain does: the first positive conclusion the pattern fits.
    for (const Conclusion& other : s_->cx.conclusions) {
      if (!positive(other.conclusion_type) || !grounding::unify(pattern, other.literal)) continue;
      auto found_other = find(other.literal);
      if (found_other && rule(*found_other)) {
        out.push_back({*found_other, other.literal});
        break;
      }
    }
  }
  it->second = std::move(out);
  return it->second;
}

Result explain(const Theory& theory, const Literal& literal, VisitedSet& visited) {
  // Tested before reason_default so that a literal already on the caller's path does not cost a
  // reasoning run.
  if (visited.count(literal.to_string())) return std::nullopt;
  auto conclusions = reason_default(theory);
  if (!conclusions) return tl::unexpected(std::move(conclusions.error()));
  Context cx(theory, std::move(*conclusions));
  return explain_in(cx, literal, visited, 0);
}

Result explain_literal(const Theory& theory, const Literal& literal) {
  VisitedSet visited;
  return explain(theory, literal, visited);
}

std::string render(const ProofNode& node) {
  std::string out;
  render_to(out, node, 0);
  return out;
}

}  // namespace torvane::core::explanation
