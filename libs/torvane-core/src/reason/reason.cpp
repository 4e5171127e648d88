// The proof phases: definite propagation over strict rules, then the
// defeasible agenda with superiority, defeaters and team defeat.
#include "torvane/core/reason/reason.hpp"

#include <map>
#include <set>

#include "torvane/core/huge_pages.hpp"

namespace torvane::core {

// The tags are picked by the enumerator's value, so their order here must match the order of the
// enum.
std::string_view conclusion_tag(ConclusionType t) {
  static constexpr std::string_view tags[] = {"+D", "-D", "+d", "-d"};
  return tags[static_cast<int>(t)];
}

// The bit sets are indexed by literal slot, two per atom, and the counters by rule. The index must
// not gain atoms or rules while a state made for it is in use.
ReasoningState::ReasoningState(std::size_t atoms, std::size_t rules, std::size_t conclusion_capacity)
    : enqueued(2 * atoms), definite(2 * atoms), defeasible(2 * atoms), refuted(2 * atoms) {
  using detail::reserve_huge;
  // Each agenda entry comes from a rule head and a literal enters once, so the number of rules is
  // enough room.
  reserve_huge(agenda, rules);
  reserve_huge(found, conclusion_capacity);
  reserve_huge(definite_remaining, rules);
  reserve_huge(defeasible_remaining, rules);
  definite_remaining.assign(rules, 0);
  defeasible_remaining.assign(rules, 0);
  blocked.assign(rules, 0);
}

namespace {
void add_conclusion(ReasoningState& st, LiteralId id, std::uint32_t rule, ConclusionType t) {
  st.found.push_back(FoundConclusion{id, rule, t});
}
// The literal a found conclusion reads as.
Literal literal_of(const RuleIndex& index, const FoundConclusion& f) {
  // Without a rule the text comes from the atom alone; with one, the rule's head is used, which
  // keeps its time and its spelling of numbers.
  if (f.rule == FoundConclusion::kNoRule) return index.literal(f.id);
  return index.theory().rules()[f.rule].head();
}
}  // namespace

// Turns the compact found records into full conclusions, appended in the order they were found.
// The rules must still be alive, since heads and labels are copied from them here.
void write_conclusions(const RuleIndex& index, ReasoningState& st) {
  const auto& rules = index.theory().rules();
  std::size_t n = st.found.size();
  detail::reserve_huge(st.conclusions, st.conclusions.size() + n);
  // The rules are read in conclusion order, which is not storage order:
  // fetch each one's label and head a few conclusions ahead.
  constexpr std::size_t ahead = 8;
  auto prefetch = [&](std::size_t k) {
    if (k >= n || st.found[k].rule == FoundConclusion::kNoRule) return;
    const char* p = reinterpret_cast<const char*>(&rules[st.found[k].rule]);
    for (std::size_t b = 0; b < sizeof(Rule); b += 64) __builtin_prefetch(p + b);
  };
  for (std::size_t k = 0; k < ahead; ++k) prefetch(k);
  for (std::size_t k = 0; k < n; ++k) {
    prefetch(k + ahead);
    const FoundConclusion& f = st.found[k];
    // Built in place: a conclusion is large and there are millions of them.
    if (f.rule == FoundConclusion::kNoRule) {
      st.conclusions.emplace_back(index.literal(f.id), std::nullopt, f.type);
    } else {
      const Rule& r = rules[f.rule];
      st.conclusions.emplace_back(r.head(), std::optional<std::string>(r.label), f.type);
    }
  }
  // Emptying the records keeps a second call from writing the same conclusions again.
  st.found.clear();
}

// Forward chaining over facts and strict rules alone: each rule counts its unproved body elements,
// and the rule that reaches zero proves its head. It also resets the counters and blocked flags
// that the defeasible phase starts from, so it must run first.
void run_definite_phase(const RuleIndex& index, ReasoningState& st) {
  const auto& rules = index.theory().rules();
  auto n = static_cast<std::uint32_t>(rules.size());
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t count = index.body_count(i);
    st.definite_remaining[i] = count;
    st.defeasible_remaining[i] = count;
    st.blocked[i] = 0;
    // The facts in the same pass: the counters of later rules play no part.
    if (index.kind(i) != RuleKind::Fact) continue;
    LiteralId id = index.head_id(i);
    std::uint32_t s = slot_of(id);
    // A second fact for the same literal adds nothing: the first in rule order is the one
    // credited.
    if (st.enqueued.test(s)) continue;
    st.enqueued.set(s);
    st.definite.set(s);
    add_conclusion(st, id, i, ConclusionType::DefinitelyProvable);
    st.agenda.push_back(id);
  }
  // Strict rules with no body appear in no body row, so the agenda would never reach them; they
  // fire here, after the facts.
  for (std::uint32_t i = 0; i < n; ++i) {
    if (index.kind(i) != RuleKind::Strict || index.body_count(i) != 0) continue;
    LiteralId id = index.head_id(i);
    std::uint32_t s = slot_of(id);
    if (!st.definite.test(s)) {
      st.definite.set(s);
      add_conclusion(st, id, i, ConclusionType::DefinitelyProvable);
    }
    if (!st.enqueued.test(s)) {
      st.enqueued.set(s);
      st.agenda.push_back(id);
    }
  }
  // The agenda is a list with a moving front, and entries stay in place after they are read. Each
  // literal enters once, so each body occurrence is counted down once and the loop ends.
  while (st.agenda_front < st.agenda.size()) {
    LiteralId lit = st.agenda[st.agenda_front++];
    for (std::uint32_t r : index.bodies(lit)) {
      if (index.kind(r) != RuleKind::Strict) continue;
      std::uint32_t& left = st.definite_remaining[r];
      // The test for zero keeps the unsigned counter from wrapping. With two body literals the
      // first proof takes it from 2 to 1 and moves on, and the second reaches 0 and lets the rule
      // fire.
      if (left == 0 || --left > 0) continue;
      LiteralId h = index.head_id(r);
      std::uint32_t s = slot_of(h);
      // Only the first rule to prove a literal is recorded for it.
      if (st.definite.test(s)) continue;
      st.definite.set(s);
      add_conclusion(st, h, r, ConclusionType::DefinitelyProvable);
      if (!st.enqueued.test(s)) {
        st.enqueued.set(s);
        st.agenda.push_back(h);
      }
    }
  }
}

namespace {

// Works out the defeasible conclusions from a queue of settled literals, each marked proved or
// refuted. Taking one from the queue updates the rules that use it in their bodies, and then the
// heads of those rules and their complements are tried again. try_plus and try_minus leave a
// literal open when its attackers or supporters are not settled enough, so later events must bring
// it back.
class DefeasiblePhase {
 public:
  DefeasiblePhase(const RuleIndex& index, ReasoningState& st)
      : ix_(index),
        st_(st),
        rules_(index.theory().rules()),
        pd_head_(2 * index.atom_count(), 0) {
    detail::reserve_huge(pd_next_, st_.found.capacity());
    // What the agenda reads of a rule, in one small record: the rules
    // themselves are large and visited in agenda order, not storage order.
    detail::reserve_huge(rs_, rules_.size());
    rs_.resize(rules_.size());
    for (std::uint32_t r = 0; r < rules_.size(); ++r)
      rs_[r] = RuleState{st_.defeasible_remaining[r], ix_.superiority_id(r), ix_.head_id(r), ix_.kind(r),
                         st_.blocked[r], ix_.plain_head(r)};
  }

  // Seeds the queue from the definite results, from literals without support and from rules
  // without a body, then runs it until empty. The definite phase must have finished, as its bits
  // are taken as final here.
  void run() {
    std::vector<LiteralId> ids = ix_.literal_ids();
    detail::reserve_huge(queue_, 2 * rules_.size());
    // The first +D conclusion of each literal, for its +d copy.
    std::vector<std::uint32_t> first_definite(2 * ix_.atom_count(), 0);
    // Walking backwards lets the earliest conclusion overwrite later ones. Positions are stored
    // plus one, so 0 means none.
    for (std::size_t c = st_.found.size(); c-- > 0;)
      if (st_.found[c].type == ConclusionType::DefinitelyProvable)
        first_definite[slot_of(st_.found[c].id)] = static_cast<std::uint32_t>(c + 1);

    for (LiteralId q : ids) {
      // A definite literal carries over only if its complement is not definite too. Given both p
      // and its negation as facts, neither is proved defeasibly.
      if (!st_.definite.test(slot_of(q)) || st_.definite.test(slot_of(complement(q)))) continue;
      st_.defeasible.set(slot_of(q));
      std::uint32_t c = first_definite[slot_of(q)];
      add_plus(q, c ? st_.found[c - 1].rule : FoundConclusion::kNoRule);
      queue_.emplace_back(q, true);
    }
    for (LiteralId q : ids) {
      std::uint32_t s = slot_of(q);
      if (st_.defeasible.test(s) || st_.refuted.test(s)) continue;
      // A definite literal that gets this far has a definite complement, so it is refuted; so is
      // one whose heads are all defeaters or that has none, such as a literal used only in bodies.
      if (st_.definite.test(s) || !has_supporter(q)) refute(q);
    }
    for (std::uint32_t r = 0; r < rules_.size(); ++r)
      if (ix_.body_count(r) == 0 && rs_[r].kind != RuleKind::Defeater) try_plus(rs_[r].head);

    while (front_ < queue_.size()) {
      auto [p, positive] = queue_[front_++];
      auto users = ix_.bodies(p);
      if (!positive) {
        // All users are blocked before any head is tried, so each test below sees the full effect
        // of this refutation and not a part of it.
        for (std::uint32_t r : users) rs_[r].blocked = 1;
        for (std::uint32_t r : users) {
          LiteralId h = rs_[r].head;
          // A blocked rule may have been the last support of its head, and it no longer attacks
          // the complement, so both can now be decided. A blocked defeater takes away no support.
          if (rs_[r].kind != RuleKind::Defeater) try_minus(h);
          try_plus(complement(h));
        }
        try_plus(complement(p));
      } else {
        // As with blocking, all counters go down before any rule is tried, because a proof may
        // need several supporters that become applicable at once.
        for (std::uint32_t r : users)
          if (rs_[r].remaining > 0) --rs_[r].remaining;
        for (std::uint32_t r : users) {
          if (rs_[r].kind == RuleKind::Defeater || !applicable(r)) continue;
          LiteralId h = rs_[r].head;
          try_plus(h);
          try_plus(complement(h));
          try_minus(complement(h));
        }
        // An applicable defeater never supports its own head; it can only matter to the
        // complement.
        for (std::uint32_t r : users) {
          if (rs_[r].kind != RuleKind::Defeater || !applicable(r)) continue;
          LiteralId h = rs_[r].head;
          try_plus(complement(h));
          try_minus(complement(h));
        }
        try_minus(complement(p));
      }
    }

    // Whatever is not proved by now is reported as not provable, including literals the queue
    // never settled. With the single rule p => p, nothing proves or refutes p, and it gets its
    // negative conclusions here.
    for (LiteralId q : ids) {
      std::uint32_t s = slot_of(q);
      bool minus_d = !st_.definite.test(s), minus_dd = !st_.defeasible.test(s);
      if (!minus_d && !minus_dd) continue;
      if (minus_d) add_conclusion(st_, q, FoundConclusion::kNoRule, ConclusionType::DefinitelyNotProvable);
      if (minus_dd) {
        if (!st_.refuted.test(s)) st_.refuted.set(s);
        add_conclusion(st_, q, FoundConclusion::kNoRule, ConclusionType::DefeasiblyNotProvable);
      }
    }
    // The run worked on the copies in rs_, so the final counters and flags are written back to the
    // shared state.
    for (std::uint32_t r = 0; r < rules_.size(); ++r) {
      st_.defeasible_remaining[r] = rs_[r].remaining;
      st_.blocked[r] = rs_[r].blocked;
    }
  }

 private:
  // Every body element is proved and none is refuted. An attacker that is neither applicable nor
  // blocked is still undecided.
  bool applicable(std::uint32_t r) const { return rs_[r].remaining == 0 && !rs_[r].blocked; }
  bool beats(std::uint32_t t, std::uint32_t s) const {
    return ix_.name_beats(rs_[t].sup, rs_[s].sup);
  }
  bool has_supporter(LiteralId q) const {
    for (std::uint32_t r : ix_.heads(q))
      if (rs_[r].kind != RuleKind::Defeater) return true;
    return false;
  }
  // Sets the bit and queues the literal; callers check first that it is neither proved nor
  // refuted, so it is queued at most once.
  void refute(LiteralId q) {
    st_.refuted.set(slot_of(q));
    queue_.emplace_back(q, false);
  }
  // Only records the conclusion and links it. Marking the literal as proved and queueing it is
  // left to the caller, since one literal may get several conclusions.
  void add_plus(LiteralId q, std::uint32_t rule) {
    std::uint32_t s = slot_of(q);
    auto c = static_cast<std::uint32_t>(st_.found.size());
    add_conclusion(st_, q, rule, ConclusionType::DefeasiblyProvable);
    // Link the new +d conclusion in front of the literal's list.
    if (s >= pd_head_.size()) pd_head_.resize(s + 1, 0);
    // Kept parallel to found, so a position in one is a position in the other; entries of other
    // kinds keep 0 and are not linked.
    pd_next_.resize(c + 1, 0);
    pd_next_[c] = pd_head_[s];
    pd_head_[s] = c + 1;
  }

  // Proves q if it has an applicable supporter, its complement is not definite, and every attacker
  // is blocked or beaten. Otherwise it changes nothing, and may be called again at any time.
  void try_plus(LiteralId q) {
    std::uint32_t s = slot_of(q);
    if (st_.refuted.test(s)) return;
    bool was = st_.defeasible.test(s);
    // A proved literal whose heads all have plain text already has its one
    // conclusion: nothing more can follow.
    if (was && ix_.plain_heads(q)) return;
    // Shared scratch space: conclude_plus reads the supporters gathered here, so nothing may
    // refill it in between.
    support_.clear();
    for (std::uint32_t r : ix_.heads(q))
      if (rs_[r].kind != RuleKind::Defeater && applicable(r)) support_.push_back(r);
    if (support_.empty()) return;
    if (st_.definite.test(slot_of(complement(q)))) return;
    // Attackers may be beaten by different supporters: if r1 beats a1 and r2 beats a2, q holds
    // although neither rule beats both. Defeaters attack as well, and an attacker whose body is
    // still undecided holds q back unless it is beaten.
    for (std::uint32_t a : ix_.heads(complement(q))) {
      if (rs_[a].blocked) continue;
      bool beaten = false;
      for (std::uint32_t t : support_)
        if (beats(t, a)) {
          beaten = true;
          break;
        }
      // A strict attacker that is not blocked stops the proof even when a supporter is superior to
      // it.
      if (!beaten || rs_[a].kind == RuleKind::Strict) return;
    }
    conclude_plus(q);
    // A literal that was already proved may gain another wording, but it must not be queued again,
    // or its users would be counted down twice.
    if (!was) {
      st_.defeasible.set(s);
      queue_.emplace_back(q, true);
    }
  }

  // One +d conclusion per distinct head text among the supporting set,
  // from the member with the smallest label, never repeating a text.
  void conclude_plus(LiteralId q) {
    std::uint32_t s = slot_of(q);
    std::uint32_t existing = s < pd_head_.size() ? pd_head_[s] : 0;
    bool all_plain = true;
    for (std::uint32_t r : support_) all_plain = all_plain && rs_[r].plain;
    // The earlier conclusions have to be plain as well, since one may come from a rule that is not
    // in the present support.
    for (std::uint32_t c = existing; all_plain && c; c = pd_next_[c - 1])
      all_plain = has_plain_text(literal_of(ix_, st_.found[c - 1]));
    if (all_plain) {
      // When every text is plain, all heads with this id read the same, so one conclusion is
      // enough and no text has to be built.
      if (existing) return;
      std::uint32_t best = support_[0];
      for (std::uint32_t r : support_)
        if (ix_.label_less(r, best)) best = r;
      add_plus(q, best);
      return;
    }
    // The slow path compares printed text. Two supporters whose heads differ only in time share an
    // id but give two conclusions, while two with equal text give one, credited to the smaller
    // label.
    std::set<std::string> seen;
    for (std::uint32_t c = existing; c; c = pd_next_[c - 1]) seen.insert(literal_of(ix_, st_.found[c - 1]).to_tvl());
    std::map<std::string, std::uint32_t> groups;
    for (std::uint32_t r : support_) {
      auto [it, fresh] = groups.emplace(rules_[r].head().to_tvl(), r);
      if (!fresh && ix_.label_less(r, it->second)) it->second = r;
    }
    // The groups run in text order, so the order of these conclusions does not depend on the order
    // of the rules.
    for (const auto& [text, r] : groups)
      if (seen.insert(text).second) add_plus(q, r);
  }

  // Refutes q if its complement is definite, if all its supporters are blocked, or if an
  // applicable attacker is strict or unbeaten. If none of these holds, q stays open.
  void try_minus(LiteralId q) {
    std::uint32_t s = slot_of(q);
    if (st_.defeasible.test(s) || st_.refuted.test(s) || st_.definite.test(s)) return;
    if (st_.definite.test(slot_of(complement(q)))) return refute(q);
    bool live = false;
    for (std::uint32_t r : ix_.heads(q))
      if (rs_[r].kind != RuleKind::Defeater && !rs_[r].blocked) live = true;
    if (!live) return refute(q);
    for (std::uint32_t a : ix_.heads(complement(q))) {
      // Only an applicable attacker can refute, whereas in try_plus one that is merely not blocked
      // already holds q back. The gap between the two tests is where a literal stays undecided.
      if (!applicable(a)) continue;
      if (rs_[a].kind == RuleKind::Strict) return refute(q);
      bool beaten = false;
      // A supporter counts here as soon as it is not blocked, even with body elements still
      // unproved, because it may yet become applicable and beat the attacker.
      for (std::uint32_t r : ix_.heads(q))
        if (rs_[r].kind != RuleKind::Defeater && !rs_[r].blocked && beats(r, a)) {
          beaten = true;
          break;
        }
      if (!beaten) return refute(q);
    }
  }

  const RuleIndex& ix_;
  ReasoningState& st_;
  const StableVector<Rule>& rules_;
  // Literals with true for proved and false for refuted; a literal enters at most once, under one
  // of the two.
  std::vector<std::pair<LiteralId, bool>> queue_;
  std::size_t front_ = 0;
  std::vector<std::uint32_t> pd_head_, pd_next_;  // +d conclusions per slot, as a linked list (index + 1)
  std::vector<std::uint32_t> support_;
  struct RuleState {
    std::uint32_t remaining;  // body elements not yet defeasibly proved
    std::int32_t sup;         // superiority id; -1 named by no pair
    LiteralId head;
    RuleKind kind;
    std::uint8_t blocked;
    bool plain;  // head with plain text
  };
  std::vector<RuleState> rs_;
};

}  // namespace

void run_defeasible_phase(const RuleIndex& index, ReasoningState& state) { DefeasiblePhase(index, state).run(); }

namespace {

// Reasons over `theory` and hands the index and the state with its found
// records to `finish`.
tl::expected<void, ReasonerError> run_reasoning(const Theory& theory, const ReasonConfig& config,
                                                const std::function<void(const RuleIndex&, ReasoningState&)>& finish) {
  // Stays empty until one of the ways below yields an index. The first two borrow the caller's
  // theory and avoid a copy; the last owns the theory that the pipeline returns.
  std::optional<RuleIndex> built;
  // When no stage would change the theory, check it where it is. With
  // grounding on, such a theory has no variables, wildcards or temporal
  // variables, so no check can fail and only the superiority warnings
  // remain; whether it is such a theory is seen while it is indexed.
  if (!config.reference_time && !config.records_override && config.grounding_enabled) {
    built = RuleIndex::build_borrowed_unchanged(theory);
    // Only a pair whose reverse is recorded too can warn.
    if (built && built->has_reversed_pair()) theory.repeat_superiority_warnings();
  } else if (pipeline::leaves_unchanged(theory, config)) {
    // The theory stays as it is, but the checks can still fail, and their error is returned before
    // anything is indexed.
    if (auto e = pipeline::check_unchanged(theory, config)) return tl::unexpected(std::move(*e));
    built.emplace(RuleIndex::build_borrowed(theory));
  }
  if (!built) {
    auto out = pipeline::run(theory, config);
    if (!out) return tl::unexpected(std::move(out.error()));
    built.emplace(RuleIndex::build(std::move(out->theory)));
  }
  const RuleIndex& index = *built;
  std::size_t rules = index.theory().rule_count();
  // Room for the usual two verdicts, strict and defeasible, per literal, with space for further
  // wordings from the rules: 3 rules and 4 literals reserve 14 records.
  ReasoningState state(index.atom_count(), rules, 2 * (rules + index.literal_count()));
  run_definite_phase(index, state);
  run_defeasible_phase(index, state);
  // The index and the state are locals, so finish must copy or move out what it wants to keep.
  finish(index, state);
  return {};
}

}  // namespace

// Collects all conclusions in one vector. On failure only the error is returned, as finish is not
// called then.
tl::expected<std::vector<Conclusion>, ReasonerError> reason(const Theory& theory, const ReasonConfig& config) {
  std::vector<Conclusion> out;
  auto done = run_reasoning(theory, config, [&](const RuleIndex& index, ReasoningState& state) {
    write_conclusions(index, state);
    out = std::move(state.conclusions);
  });
  if (!done) return tl::unexpected(std::move(done.error()));
  return out;
}

// Hands out the conclusions one by one, without ever holding them all in full form. Each is a
// temporary, so visit must copy what it needs; count may be empty, and otherwise gets the total
// once before the first visit.
tl::expected<void, ReasonerError> reason_each(const Theory& theory, const ReasonConfig& config,
                                              const std::function<void(std::size_t)>& count,
                                              const std::function<void(const Conclusion&)>& visit) {
  return run_reasoning(theory, config, [&](const RuleIndex& index, ReasoningState& st) {
    const auto& rules = index.theory().rules();
    if (count) count(st.found.size());
    for (const FoundConclusion& f : st.found) {
      if (f.rule == FoundConclusion::kNoRule) {
        visit(Conclusion(index.literal(f.id), std::nullopt, f.type));
      } else {
        const Rule& r = rules[f.rule];
        visit(Conclusion(r.head(), std::optional<std::string>(r.label), f.type));
      }
    }
    st.found.clear();
  });
}

tl::expected<std::vector<Conclusion>, ReasonerError> reason_default(const Theory& theory) {
  return reason(theory, ReasonConfig{});
}

}  // namespace torvane::core
