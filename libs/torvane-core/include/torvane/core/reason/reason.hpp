#pragma once

#include <functional>
// The reasoner's entry: the transform pipeline, the rule index over the
// transformed theory, and the definite and defeasible proof phases.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "torvane/core/reason/pipeline.hpp"
#include "torvane/core/theory.hpp"

namespace torvane::core {

enum class ConclusionType : std::uint8_t {
  DefinitelyProvable,     // +D
  DefinitelyNotProvable,  // -D
  DefeasiblyProvable,     // +d
  DefeasiblyNotProvable,  // -d
};
std::string_view conclusion_tag(ConclusionType t);

struct Conclusion {
  Literal literal;
  std::optional<std::string> rule;
  ConclusionType conclusion_type = ConclusionType::DefinitelyProvable;
  friend bool operator==(const Conclusion&, const Conclusion&) = default;
};

// Bits 0-30: atom number; bit 31: negation.
using LiteralId = std::uint32_t;
inline constexpr LiteralId kNegationBit = 0x80000000u;
inline LiteralId complement(LiteralId id) { return id ^ kNegationBit; }
inline std::uint32_t slot_of(LiteralId id) { return (id << 1) | (id >> 31); }

// The identity of a literal without its negation.
struct AtomKey {
  Symbol predicate = 0;
  Symbol modal = 0;  // 0 without modal operator
  bool modal_negated = false;
  std::vector<Value> args;
  friend bool operator==(const AtomKey& a, const AtomKey& b);
};

// A body literal with its arithmetic arguments dropped.
Literal value_form(const BodyLiteral& l);

// Whether a literal's TVL text is fixed by its identity alone: no temporal
// parts and no arguments whose spelling can differ between equal values.
bool has_plain_text(const Literal& l);

class RuleIndex {
 public:
  static RuleIndex build(Theory theory);
  // Indexes a theory that outlives the index, without copying it.
  static RuleIndex build_borrowed(const Theory& theory);
  // build_borrowed for a theory that the stages with grounding on leave as
  // it is, checking that while the rules stream by; none when some rule
  // would be changed (pipeline::rule_left_unchanged).
  static std::optional<RuleIndex> build_borrowed_unchanged(const Theory& theory);

  LiteralId intern_literal(const Literal& l);
  std::optional<LiteralId> literal_id(const Literal& l) const;
  Literal literal(LiteralId id) const;

  // Rule positions in theory().rules(), in indexing order.
  std::span<const std::uint32_t> heads(LiteralId id) const;
  std::span<const std::uint32_t> bodies(LiteralId id) const;
  std::vector<const Rule*> rules_with_head(LiteralId id) const;
  std::vector<const Rule*> rules_with_body(LiteralId id) const;
  std::vector<const Rule*> rules_with_body_literal(const Literal& l) const;
  // The ids of literals that occur as a head or body literal, by slot.
  std::vector<LiteralId> literal_ids() const;
  std::size_t literal_count() const { return literal_count_; }
  std::size_t atom_count() const { return atoms_.size(); }
  // The id of the head of the rule at a position.
  LiteralId head_id(std::uint32_t rule) const { return rule_info_[rule].head; }
  // The kind and the number of body elements of the rule at a position,
  // from a compact table, so that the phases need not touch the rule.
  RuleKind kind(std::uint32_t rule) const { return rule_info_[rule].kind; }
  std::uint32_t body_count(std::uint32_t rule) const { return rule_info_[rule].body; }
  // Whether the head of the rule at a position has plain text.
  bool plain_head(std::uint32_t rule) const { return rule_info_[rule].plain; }
  // Whether every rule with this head has plain head text, so that the
  // literal's conclusions all read as literal(id).
  bool plain_heads(LiteralId id) const {
    std::uint32_t s = slot_of(id);
    return s / 64 < mixed_.size() && !(mixed_[s / 64] >> (s % 64) & 1);
  }

  // Superiority, resolved while the rules are indexed: every name some
  // pair names has a small id, and a rule the id of its name (its source
  // label when it has one, else its label), or -1 when no pair names it.
  std::int32_t superiority_id(std::uint32_t rule) const { return rule_info_[rule].sup; }
  // Whether a pair records that the name with id a beats the one with id b.
  bool name_beats(std::int32_t a, std::int32_t b) const {
    if (a < 0 || b < 0) return false;
    const std::uint32_t* first = superiors_.data() + superiors_at_[b];
    const std::uint32_t* last = superiors_.data() + superiors_at_[b + 1];
    if (last - first <= 8) return std::find(first, last, std::uint32_t(a)) != last;
    return std::binary_search(first, last, std::uint32_t(a));
  }
  bool beats(std::uint32_t t, std::uint32_t s) const { return name_beats(superiority_id(t), superiority_id(s)); }
  // Whether the label of rule a sorts before the one of rule b (bytes
  // compared unsigned, a proper prefix first). The first eight bytes of
  // every label are kept by rule, so most comparisons read no rule.
  bool label_less(std::uint32_t a, std::uint32_t b) const {
    if (label_keys_[a] != label_keys_[b]) return label_keys_[a] < label_keys_[b];
    return a != b && theory_->rules()[a].label < theory_->rules()[b].label;
  }
  // Whether some pair's reverse is recorded too (a pair of a name with
  // itself counts), the only way the pairs can be circular.
  bool has_reversed_pair() const { return reversed_pair_; }

  const Theory& theory() const { return *theory_; }

 private:
  template <class Arg>
  std::uint64_t key_hash(const BasicLiteral<Arg>& l, Symbol modal) const;
  template <class Arg>
  std::optional<std::uint32_t> find(const BasicLiteral<Arg>& l, Symbol modal, std::uint64_t h) const;
  template <class Arg>
  LiteralId intern_any(const BasicLiteral<Arg>& l);
  template <class Arg>
  bool by_symbol(const BasicLiteral<Arg>& l, Symbol modal) const;
  void grow(std::size_t want);

  // False, with the index unfinished, when check is set and some rule
  // would be changed by the stages.
  bool index_rules(bool check);
  std::unique_ptr<Theory> owned_;
  const Theory* theory_ = nullptr;
  std::vector<AtomKey> atoms_;
  std::vector<std::uint64_t> atom_hashes_;
  std::vector<std::uint64_t> table_;  // high 32 bits: key hash; low 32: atom + 1; 0 empty
  std::size_t table_plan_ = 16;       // the size of table_ when it is first needed
  // Keys of a bare predicate (no arguments, no modal) below bare_limit_ are
  // found by symbol, without hashing: atom + 1; 0 none.
  std::vector<std::uint32_t> bare_;
  Symbol bare_limit_ = 0;
  // Rule positions by slot: offsets_[slot]..offsets_[slot + 1].
  std::vector<std::uint32_t> head_offsets_, head_rules_, body_offsets_, body_rules_;
  struct RuleInfo {
    LiteralId head;
    std::uint32_t body;
    std::int32_t sup;
    RuleKind kind;
    bool plain;
  };
  std::vector<RuleInfo> rule_info_;
  std::vector<std::uint64_t> label_keys_;  // first eight label bytes, big-endian, zero-padded
  std::vector<std::uint64_t> in_set_;  // bit per slot
  std::vector<std::uint64_t> mixed_;   // bit per slot: some head with this id lacks plain text
  std::vector<std::uint32_t> spelled_atoms_;  // atoms with a decimal or float argument
  // The ids that beat an id: superiors_[superiors_at_[id]..superiors_at_[id + 1]], sorted.
  std::vector<std::uint32_t> superiors_at_, superiors_;
  bool reversed_pair_ = false;
  std::size_t literal_count_ = 0;
};

// A bit per slot that reads clear beyond its end and grows when set there.
class SlotBits {
 public:
  explicit SlotBits(std::size_t slots = 0) : w_((slots + 63) / 64, 0) {}
  bool test(std::uint32_t slot) const {
    std::size_t i = slot / 64;
    return i < w_.size() && (w_[i] >> (slot % 64) & 1);
  }
  void set(std::uint32_t slot) {
    std::size_t i = slot / 64;
    if (i >= w_.size()) w_.resize(i + 1, 0);
    w_[i] |= std::uint64_t(1) << (slot % 64);
  }

 private:
  std::vector<std::uint64_t> w_;
};

// A conclusion as the phases find it: the literal and the rule position;
// its literal is a copy of the rule's head, or the literal rebuilt from
// the id without a rule.
struct FoundConclusion {
  static constexpr std::uint32_t kNoRule = 0xFFFFFFFFu;
  LiteralId id;
  std::uint32_t rule;
  ConclusionType type;
};

struct ReasoningState {
  ReasoningState(std::size_t atoms, std::size_t rules, std::size_t conclusion_capacity);
  std::vector<LiteralId> agenda;  // first in, first out from agenda_front
  std::size_t agenda_front = 0;
  // The phases append to found, small records in conclusion order;
  // write_conclusions turns them into conclusions at the end.
  std::vector<FoundConclusion> found;
  std::vector<Conclusion> conclusions;
  SlotBits enqueued, definite, defeasible, refuted;
  // Per rule position.
  std::vector<std::uint32_t> definite_remaining, defeasible_remaining;
  std::vector<std::uint8_t> blocked;
};

// Seeding and definite propagation (+D).
void run_definite_phase(const RuleIndex& index, ReasoningState& state);
// +d, -D and -d.
void run_defeasible_phase(const RuleIndex& index, ReasoningState& state);
// Appends the conclusions of the found records, in order, and empties found.
void write_conclusions(const RuleIndex& index, ReasoningState& state);

tl::expected<std::vector<Conclusion>, ReasonerError> reason(const Theory& theory, const ReasonConfig& config);
// The conclusions of reason(), in the same order, handed to `visit` one at
// a time instead of gathered: a caller that turns each into a record of
// its own never holds them all. `count` hears how many there are first.
tl::expected<void, ReasonerError> reason_each(const Theory& theory, const ReasonConfig& config,
                                              const std::function<void(std::size_t)>& count,
                                              const std::function<void(const Conclusion&)>& visit);
tl::expected<std::vector<Conclusion>, ReasonerError> reason_default(const Theory& theory);

}  // namespace torvane::core
