/*
 * Gives each distinct atom a dense number and builds, over the rules of a theory, the tables the
 * proof phases read. A literal id is an atom number plus a negation bit; bare predicates are
 * looked up directly by symbol, and other atoms through an open-addressing hash table. The build
 * functions all go through one indexing pass, which numbers the superiority names first, then
 * interns heads and bodies, and last lays the rules out in rows by literal. Lookups by id work on
 * those finished rows, so they cover the literals known when the pass ended.
 */
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>

#include "torvane/core/hash.hpp"
#include "torvane/core/huge_pages.hpp"
#include "torvane/core/reason/reason.hpp"

namespace torvane::core {

namespace {
// Each kind is mixed with its own constants, so an integer and a symbol with the same bits do not
// simply hash alike.
std::uint64_t value_hash(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Symbol: return v.as_symbol() * 0x9E3779B97F4A7C15ull;
    case Value::Kind::Integer: return (static_cast<std::uint64_t>(v.as_integer()) ^ 0x5555) * 0xC2B2AE3D27D4EB4Full;
    case Value::Kind::Decimal: return (v.as_decimal().hash() ^ 0xAAAA) * 0x165667B19E3779F9ull;
    case Value::Kind::Float: {
      double d = v.as_float();
      // Negative zero compares equal to zero but has other bits; this turns both into positive
      // zero so that they get one hash.
      if (d == 0) d = 0;
      return (std::bit_cast<std::uint64_t>(d) ^ 0x3333) * 0x27D4EB2F165667C5ull;
    }
  }
  return 0;
}

// Lets the same template code run over ground literals and body literals: a Value is its own plain
// argument, while a variant yields null when it holds something else. Callers skip the nulls.
template <class Arg>
const Value* plain_arg(const Arg& a) {
  if constexpr (std::is_same_v<Arg, Value>) return &a;
  else return std::get_if<Value>(&a);
}
}  // namespace

// Neither negation nor time is part of the key. A literal and its complement therefore share an
// atom, and so do two literals that differ only in time.
bool operator==(const AtomKey& a, const AtomKey& b) {
  return a.predicate == b.predicate && a.modal == b.modal && a.modal_negated == b.modal_negated && a.args == b.args;
}

Literal value_form(const BodyLiteral& l) {
  Literal out;
  out.predicate = l.predicate;
  out.negated = l.negated;
  out.modal = l.modal;
  // Arguments that are not plain values are dropped, so the result can have fewer arguments than
  // the body literal.
  for (const BodyArg& a : l.args)
    if (const Value* v = std::get_if<Value>(&a)) out.args.push_back(*v);
  out.set_time(l.time());
  return out;
}

// True when the id alone fixes how the literal reads. Time is not in the atom key, and decimals
// and floats are treated as values that may be spelled in more than one way, so rules sharing a
// head id can still differ in text.
bool has_plain_text(const Literal& l) {
  if (!l.time().is_default()) return false;
  for (const Value& v : l.args)
    if (v.kind() == Value::Kind::Decimal || v.kind() == Value::Kind::Float) return false;
  return true;
}

// Must cover exactly what find compares: predicate, modal, modal negation and the plain arguments
// in order. Negation is left out on purpose of the id scheme, which adds it as a bit afterwards.
template <class Arg>
std::uint64_t RuleIndex::key_hash(const BasicLiteral<Arg>& l, Symbol modal) const {
  std::uint64_t h = (std::uint64_t(l.predicate) << 32 | modal) * 0xFF51AFD7ED558CCDull;
  if (l.modal && l.modal->negated) h ^= 0x1234567;
  for (const Arg& a : l.args)
    if (const Value* v = plain_arg(a)) h = (h ^ value_hash(*v)) * 0x9E3779B97F4A7C15ull + 1;
  return mix64(h);
}

// Decides whether an atom lives in bare_ or in the hash table. Interning, lookup and grow must
// agree on this test, or an atom stored in one place would be sought in the other.
template <class Arg>
bool RuleIndex::by_symbol(const BasicLiteral<Arg>& l, Symbol modal) const {
  if (modal != 0 || (l.modal && l.modal->negated) || l.predicate >= bare_limit_) return false;
  for (const Arg& a : l.args)
    if (plain_arg(a)) return false;
  return true;
}

// Linear probing over a table whose size is a power of two. An entry holds the high half of the
// hash above the atom number plus one, so atom 4 is stored as 5 in the low half and zero can mean
// an empty slot. The search ends at an empty slot, which the load limit in intern_any guarantees.
template <class Arg>
std::optional<std::uint32_t> RuleIndex::find(const BasicLiteral<Arg>& l, Symbol modal, std::uint64_t h) const {
  if (table_.empty()) return std::nullopt;
  bool mneg = l.modal && l.modal->negated;
  std::size_t mask = table_.size() - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    std::uint64_t e = table_[i];
    if (e == 0) return std::nullopt;
    // Comparing the high halves first avoids reading the large atom record for most entries that
    // merely collide.
    if ((e >> 32) != (h >> 32)) continue;
    auto atom = static_cast<std::uint32_t>((e & 0xFFFFFFFFu) - 1);
    const AtomKey& k = atoms_[atom];
    if (k.predicate != l.predicate || k.modal != modal || k.modal_negated != mneg) continue;
    std::size_t j = 0;
    bool same = true;
    for (const Arg& a : l.args) {
      const Value* v = plain_arg(a);
      if (!v) continue;
      if (j >= k.args.size() || !(k.args[j] == *v)) {
        same = false;
        break;
      }
      ++j;
    }
    // The count check rejects keys with further arguments: p(a) matches the first argument of p(a,
    // b), but j is 1 and the key has 2.
    if (same && j == k.args.size()) return atom;
  }
}

// Refills from the atom list, so an atom already pushed there is placed too and the caller must
// not insert it again. The new size must be a power of two for the mask to work.
void RuleIndex::grow(std::size_t want) {
  std::vector<std::uint64_t> table;
  detail::reserve_huge(table, want);
  table.assign(want, 0);
  table_.swap(table);
  std::size_t mask = want - 1;
  for (std::uint32_t a = 0; a < atoms_.size(); ++a) {
    const AtomKey& k = atoms_[a];
    // Bare atoms are found through bare_ and carry a placeholder hash of 0, so they stay out of
    // the table.
    if (k.modal == 0 && !k.modal_negated && k.args.empty() && k.predicate < bare_limit_) continue;
    std::uint64_t h = atom_hashes_[a];
    std::size_t i = h & mask;
    while (table_[i]) i = (i + 1) & mask;
    table_[i] = (h & 0xFFFFFFFF00000000ull) | (std::uint64_t(a) + 1);
  }
}

// Returns the existing id or makes a new one. atoms_ and atom_hashes_ grow together, so an atom
// number indexes both.
template <class Arg>
LiteralId RuleIndex::intern_any(const BasicLiteral<Arg>& l) {
  Symbol modal = l.modal ? l.modal->op : 0;
  LiteralId negation = l.negated ? kNegationBit : 0;
  if (by_symbol(l, modal)) {
    // Doubling keeps repeated growth cheap, and the cap still leaves room because the predicate is
    // below bare_limit_. With 64 slots and predicate 100 the new size is max(101, 128) = 128, if
    // the limit allows it.
    if (l.predicate >= bare_.size())
      bare_.resize(std::min<std::size_t>(bare_limit_, std::max<std::size_t>(l.predicate + 1, bare_.size() * 2)), 0);
    // A slot holds the atom number plus one; 0 means the symbol has no bare atom yet.
    std::uint32_t& slot = bare_[l.predicate];
    if (!slot) {
      slot = static_cast<std::uint32_t>(atoms_.size()) + 1;
      atoms_.push_back(AtomKey{l.predicate, 0, false, {}});
      atom_hashes_.push_back(0);
    }
    return (slot - 1) | negation;
  }
  std::uint64_t h = key_hash(l, modal);
  std::uint32_t atom;
  if (auto a = find(l, modal, h)) {
    atom = *a;
  } else {
    atom = static_cast<std::uint32_t>(atoms_.size());
    AtomKey k{l.predicate, modal, l.modal && l.modal->negated, {}};
    bool spelled = false;
    for (const Arg& x : l.args)
      if (const Value* v = plain_arg(x)) {
        k.args.push_back(*v);
        spelled = spelled || v->kind() == Value::Kind::Decimal || v->kind() == Value::Kind::Float;
      }
    // Remembered so that index_rules can mark both polarities of the atom as lacking plain text.
    if (spelled) spelled_atoms_.push_back(atom);
    atoms_.push_back(std::move(k));
    atom_hashes_.push_back(h);
    // Keeps the table at most half full; bare atoms are counted as well, so the real load is often
    // lower. An empty table also lands here, which makes the first one. With 16 slots, the eighth
    // atom gives 9 * 2 = 18 and triggers growth.
    if ((atoms_.size() + 1) * 2 > table_.size()) {
      grow(std::max<std::size_t>(table_plan_, table_.size() * 2));
    } else {
      std::size_t mask = table_.size() - 1;
      std::size_t i = h & mask;
      while (table_[i]) i = (i + 1) & mask;
      table_[i] = (h & 0xFFFFFFFF00000000ull) | (std::uint64_t(atom) + 1);
    }
  }
  return atom | negation;
}

LiteralId RuleIndex::intern_literal(const Literal& l) { return intern_any(l); }

// Looks up without interning: an atom not seen before gives nullopt, and the index stays
// unchanged.
std::optional<LiteralId> RuleIndex::literal_id(const Literal& l) const {
  Symbol modal = l.modal ? l.modal->op : 0;
  if (by_symbol(l, modal)) {
    if (l.predicate >= bare_.size() || !bare_[l.predicate]) return std::nullopt;
    return (bare_[l.predicate] - 1) | (l.negated ? kNegationBit : 0);
  }
  auto a = find(l, modal, key_hash(l, modal));
  if (!a) return std::nullopt;
  return *a | (l.negated ? kNegationBit : 0);
}

// Rebuilds a literal from its atom and the negation bit. Time is not stored with the atom, so the
// result has the default one; callers that need a rule's own wording take the rule's head instead.
// An id outside the atom list aborts the process.
Literal RuleIndex::literal(LiteralId id) const {
  std::uint32_t atom = id & ~kNegationBit;
  if (atom >= atoms_.size()) {
    std::fprintf(stderr, "atom %u beyond the atom list (len %zu)\n", atom, atoms_.size());
    std::abort();
  }
  const AtomKey& k = atoms_[atom];
  Literal out;
  out.predicate = k.predicate;
  out.negated = (id & kNegationBit) != 0;
  if (k.modal != 0) out.modal = Modal{k.modal, k.modal_negated};
  out.args = k.args;
  return out;
}

namespace {
// Orders as the labels do wherever two keys differ: a label that ends
// early pads with zero bytes, which sort first.
std::uint64_t label_key(std::string_view label) {
  // The first character ends up in the highest byte, so integer order follows byte order: "ab"
  // becomes 0x6162000000000000, below "b" at 0x6200000000000000. The unsigned cast keeps bytes
  // above 127 from being sign-extended.
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < 8; ++i)
    key = key << 8 | (i < label.size() ? static_cast<unsigned char>(label[i]) : 0u);
  return key;
}

// Small ids for the names the superiority pairs name. The table is large
// for a large theory and probed at random, so callers hash a few steps
// ahead and prefetch the slot they will probe.
class NameIds {
 public:
  static constexpr std::size_t kAhead = 16;
  // Each pair brings at most two names, so four slots per pair keep the table at most half full
  // and it never has to grow. Five pairs need 20 slots and get 32 for up to 10 names.
  explicit NameIds(std::size_t pairs) {
    std::size_t want = 16;
    while (want < pairs * 4) want *= 2;
    detail::reserve_huge(table_, want);
    table_.assign(want, 0);
    names_.reserve(pairs * 2);
  }
  static std::uint64_t hash(std::string_view name) { return hash_bytes(name, 0x51ED270B27E1F1A5ull); }
  void prefetch(std::uint64_t h) const { __builtin_prefetch(&table_[h & (table_.size() - 1)]); }
  // The id of the name, -1 when no pair names it.
  std::int32_t find(std::string_view name, std::uint64_t h) const {
    std::size_t i = slot(name, h);
    return table_[i] ? static_cast<std::int32_t>((table_[i] & 0xFFFFFFFFu) - 1) : -1;
  }
  // Ids are dense and follow the order of first appearance. Only a view of the name is kept, so
  // the string must outlive this object.
  std::uint32_t add(std::string_view name, std::uint64_t h) {
    std::size_t i = slot(name, h);
    if (!table_[i]) {
      names_.push_back(Name{name, label_key(name)});
      // The name is pushed first, so size() is already the id plus one: the first name stores 1
      // and gets id 0.
      table_[i] = (h & 0xFFFFFFFF00000000ull) | names_.size();
    }
    return static_cast<std::uint32_t>((table_[i] & 0xFFFFFFFFu) - 1);
  }
  std::size_t size() const { return names_.size(); }

 private:
  struct Name {
    std::string_view text;
    std::uint64_t key;  // label_key(text): a name of at most eight bytes is its key and size
  };
  // The slot holding the name, or the empty slot where it would go.
  std::size_t slot(std::string_view name, std::uint64_t h) const {
    std::size_t mask = table_.size() - 1;
    std::size_t i = h & mask;
    std::uint64_t key = label_key(name);
    for (; table_[i]; i = (i + 1) & mask) {
      std::uint64_t e = table_[i];
      if ((e >> 32) != (h >> 32)) continue;
      const Name& n = names_[(e & 0xFFFFFFFFu) - 1];
      // For short names the key holds all the bytes, and the size tells apart a name that itself
      // ends in zero bytes; longer names need the full comparison.
      if (n.key == key && n.text.size() == name.size() && (name.size() <= 8 || n.text == name)) break;
    }
    return i;
  }
  std::vector<std::uint64_t> table_;  // (hash high 32 bits << 32) | (id + 1); 0 empty
  std::vector<Name> names_;
};

// Runs body(k, hash of name(k)) for k below n, hashing kAhead steps ahead,
// until body returns false; false then.
template <class Name, class Body>
bool for_each_hashed(const NameIds& ids, std::size_t n, Name&& name, Body&& body) {
  std::uint64_t ring[NameIds::kAhead];
  auto ahead = [&](std::size_t k) {
    if (k >= n) return;
    ring[k % NameIds::kAhead] = NameIds::hash(name(k));
    ids.prefetch(ring[k % NameIds::kAhead]);
  };
  for (std::size_t k = 0; k < NameIds::kAhead; ++k) ahead(k);
  for (std::size_t k = 0; k < n; ++k) {
    // The hash is read before the next call overwrites the same ring cell with the one for k +
    // kAhead.
    std::uint64_t h = ring[k % NameIds::kAhead];
    ahead(k + NameIds::kAhead);
    if (!body(k, h)) return false;
  }
  return true;
}

// Rules that carry the same source label share one superiority name, whatever their own labels
// are.
const std::string& superiority_name(const Rule& r) { return r.source_label() ? *r.source_label() : r.label; }

// Rows by slot from (slot, rule) entries, each row in entry order. The
// offsets first hold each row's end and are moved to its start by filling
// from the back, so no second table is needed.
template <class Slot, class Rule>
void to_csr(std::size_t count, Slot&& slot, Rule&& rule, std::size_t slots, std::vector<std::uint32_t>& offsets,
            std::vector<std::uint32_t>& rules) {
  detail::reserve_huge(offsets, slots + 1);
  offsets.assign(slots + 1, 0);
  for (std::size_t k = 0; k < count; ++k) ++offsets[slot(k)];
  for (std::size_t i = 1; i <= slots; ++i) offsets[i] += offsets[i - 1];
  detail::reserve_huge(rules, count);
  rules.resize(count);
  // Going backwards while each end moves down leaves every row in entry order.
  for (std::size_t k = count; k-- > 0;) rules[--offsets[slot(k)]] = rule(k);
}
std::span<const std::uint32_t> csr_row(const std::vector<std::uint32_t>& offsets, const std::vector<std::uint32_t>& rules,
                                       LiteralId id) {
  std::uint32_t s = slot_of(id);
  // An atom interned after the rows were laid out has no row, and reads as one without rules.
  if (s + 1 >= offsets.size()) return {};
  return {rules.data() + offsets[s], rules.data() + offsets[s + 1]};
}
}  // namespace

RuleIndex RuleIndex::build(Theory theory) {
  RuleIndex ix;
  // The theory goes on the heap so that theory_ stays valid when the index itself is moved.
  ix.owned_ = std::make_unique<Theory>(std::move(theory));
  ix.theory_ = ix.owned_.get();
  ix.index_rules(false);
  return ix;
}

// Keeps only a pointer, so the caller's theory must outlive the index and keep its rules as they
// are.
RuleIndex RuleIndex::build_borrowed(const Theory& theory) {
  RuleIndex ix;
  ix.theory_ = &theory;
  ix.index_rules(false);
  return ix;
}

// Tests and indexes in one pass over the rules; nullopt means some rule would be changed, and the
// half-built index is dropped.
std::optional<RuleIndex> RuleIndex::build_borrowed_unchanged(const Theory& theory) {
  RuleIndex ix;
  ix.theory_ = &theory;
  if (!ix.index_rules(true)) return std::nullopt;
  return ix;
}

// Fills every table from theory_, which must be set before. Returns false only when check is on
// and a rule fails it, and the index is then incomplete and must not be used.
bool RuleIndex::index_rules(bool check) {
  RuleIndex& ix = *this;
  const auto& rules = ix.theory_->rules();
  std::size_t n = rules.size();
  // Sized for about one new atom per rule, so that the table seldom grows
  // while it is large; made when the first atom that needs it comes, since
  // atoms of a bare predicate do not.
  std::size_t want = 16;
  while (want < 2 * n + 2) want *= 2;
  // Ten rules ask for at least 22 slots and so plan 32.
  ix.table_plan_ = want;
  // Wide enough for the symbols of a theory interned together, narrow
  // enough that a small theory in a process of many symbols pays nothing.
  ix.bare_limit_ = static_cast<Symbol>(std::min<std::size_t>(8 * (n + 1024), 0x7FFFFFFFu));
  detail::reserve_huge(ix.atoms_, n);
  detail::reserve_huge(ix.atom_hashes_, n);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> bodies;  // (slot, rule)
  detail::reserve_huge(bodies, 2 * n);
  detail::reserve_huge(ix.rule_info_, n);
  ix.rule_info_.resize(n);
  detail::reserve_huge(ix.label_keys_, n);
  ix.label_keys_.resize(n);
  // Superiority: an id for each name a pair names, then the superiors of
  // each id, sorted; ids come in pair order, so the lists lie close to the
  // rules that read them.
  const auto& pairs = ix.theory_->superiorities();
  NameIds names(pairs.size());
  std::vector<std::uint32_t> ids(2 * pairs.size());
  // Names are numbered two per pair: an even k is the superior, an odd k the inferior, so pair k
  // has ids[2k] over ids[2k + 1].
  auto pair_name = [&](std::size_t k) -> const std::string& { return k % 2 ? pairs[k / 2].second : pairs[k / 2].first; };
  for_each_hashed(names, ids.size(), pair_name, [&](std::size_t k, std::uint64_t h) {
    ids[k] = names.add(pair_name(k), h);
    return true;
  });
  ix.superiors_at_.assign(names.size() + 1, 0);
  // Counting one place further on makes the running sums below give starts: the superiors of name
  // c lie from superiors_at_[c] up to superiors_at_[c + 1].
  for (std::size_t k = 0; k < pairs.size(); ++k) ++ix.superiors_at_[ids[2 * k + 1] + 1];
  for (std::size_t c = 1; c < ix.superiors_at_.size(); ++c) ix.superiors_at_[c] += ix.superiors_at_[c - 1];
  ix.superiors_.resize(pairs.size());
  {
    // A copy of the starts serves as write cursors, so the offsets themselves stay intact.
    std::vector<std::uint32_t> fill(ix.superiors_at_.begin(), ix.superiors_at_.end() - 1);
    for (std::size_t k = 0; k < pairs.size(); ++k) ix.superiors_[fill[ids[2 * k + 1]]++] = ids[2 * k];
  }
  for (std::size_t c = 0; c + 1 < ix.superiors_at_.size(); ++c)
    if (ix.superiors_at_[c + 1] - ix.superiors_at_[c] > 1)
      std::sort(ix.superiors_.begin() + ix.superiors_at_[c], ix.superiors_.begin() + ix.superiors_at_[c + 1]);
  // Asks whether the inferior of a pair also beats its superior, and stops at the first such pair.
  // The superior lists must be complete and sorted by now.
  for (std::size_t k = 0; k < pairs.size() && !ix.reversed_pair_; ++k)
    ix.reversed_pair_ = ix.name_beats(static_cast<std::int32_t>(ids[2 * k + 1]), static_cast<std::int32_t>(ids[2 * k]));

  std::vector<std::uint32_t> mixed;  // slots of heads without plain text
  auto rule_name = [&](std::size_t i) -> const std::string& { return superiority_name(rules[i]); };
  auto index_rule = [&](std::size_t k, std::uint64_t name_hash) {
    auto i = static_cast<std::uint32_t>(k);
    // The rules are large: fetch the whole of one well ahead.
    if (k + 2 * NameIds::kAhead < n) {
      const char* p = reinterpret_cast<const char*>(&rules[k + 2 * NameIds::kAhead]);
      for (std::size_t b = 0; b < sizeof(Rule); b += 64) __builtin_prefetch(p + b);
    }
    const Rule& r = rules[i];
    if (check && !pipeline::rule_left_unchanged(r)) return false;
    LiteralId h = ix.intern_any(r.head());
    // Taken from this rule's head and not from the atom, because another rule with the same head
    // id may be worded differently.
    bool plain = has_plain_text(r.head());
    std::int32_t sup = pairs.empty() ? -1 : names.find(superiority_name(r), name_hash);
    ix.rule_info_[i] = RuleInfo{h, static_cast<std::uint32_t>(r.body.size()), sup, r.kind, plain};
    ix.label_keys_[i] = label_key(r.label);
    if (!plain) mixed.push_back(slot_of(h));
    // A literal that occurs twice in a body is entered twice, which matches the body size kept
    // above: proving it counts the rule down twice.
    for (const BodyElement& e : r.body)
      if (e.is_literal()) bodies.emplace_back(slot_of(ix.intern_any(e.literal())), i);
    return true;
  };
  if (pairs.empty()) {
    for (std::size_t i = 0; i < n; ++i)
      if (!index_rule(i, 0)) return false;
  } else if (!for_each_hashed(names, n, rule_name, index_rule)) {
    return false;
  }
  // Each atom has two slots, the even one positive and the odd one negated. The count is final
  // only here, after all heads and bodies are interned.
  std::size_t slots = ix.atoms_.size() * 2;
  to_csr(
      n, [&](std::size_t k) { return slot_of(ix.rule_info_[k].head); }, [](std::size_t k) { return std::uint32_t(k); },
      slots, ix.head_offsets_, ix.head_rules_);
  to_csr(
      bodies.size(), [&](std::size_t k) { return bodies[k].first; }, [&](std::size_t k) { return bodies[k].second; },
      slots, ix.body_offsets_, ix.body_rules_);
  ix.in_set_.assign((slots + 63) / 64, 0);
  // Counts a slot only when its bit is first set, so literal_count_ is the number of distinct
  // literals in heads and bodies. A complement that no rule mentions is not included.
  auto mark = [&](std::uint32_t s) {
    std::uint64_t bit = std::uint64_t(1) << (s % 64);
    if (!(ix.in_set_[s / 64] & bit)) ++ix.literal_count_;
    ix.in_set_[s / 64] |= bit;
  };
  for (const RuleInfo& r : ix.rule_info_) mark(slot_of(r.head));
  for (const auto& p : bodies) mark(p.first);
  // One bit per slot whose rule heads may differ in text. The two slots of an atom always fall in
  // the same word, as the first is even: atom 33 has slots 66 and 67, bits 2 and 3 of word 1.
  ix.mixed_.assign((slots + 63) / 64, 0);
  for (std::uint32_t s : mixed) ix.mixed_[s / 64] |= std::uint64_t(1) << (s % 64);
  // So does an atom whose own arguments lack plain text, even without rules.
  for (std::uint32_t a : ix.spelled_atoms_) ix.mixed_[a * 2 / 64] |= std::uint64_t(3) << (a * 2 % 64);
  return true;
}

std::span<const std::uint32_t> RuleIndex::heads(LiteralId id) const { return csr_row(head_offsets_, head_rules_, id); }
std::span<const std::uint32_t> RuleIndex::bodies(LiteralId id) const { return csr_row(body_offsets_, body_rules_, id); }

// The pointers lead into the theory's rules and last only as long as that theory does.
std::vector<const Rule*> RuleIndex::rules_with_head(LiteralId id) const {
  std::vector<const Rule*> out;
  for (std::uint32_t r : heads(id)) out.push_back(&theory_->rules()[r]);
  return out;
}
std::vector<const Rule*> RuleIndex::rules_with_body(LiteralId id) const {
  std::vector<const Rule*> out;
  for (std::uint32_t r : bodies(id)) out.push_back(&theory_->rules()[r]);
  return out;
}
std::vector<const Rule*> RuleIndex::rules_with_body_literal(const Literal& l) const {
  auto id = literal_id(l);
  return id ? rules_with_body(*id) : std::vector<const Rule*>{};
}

// Lists the marked literals in slot order, so a positive literal comes just before its negation
// when both occur.
std::vector<LiteralId> RuleIndex::literal_ids() const {
  std::vector<LiteralId> out;
  out.reserve(literal_count_);
  for (std::size_t w = 0; w < in_set_.size(); ++w) {
    std::uint64_t bits = in_set_[w];
    while (bits) {
      auto s = static_cast<std::uint32_t>(w * 64 + std::countr_zero(bits));
      // Clears the lowest set bit, the one just read, so the loop runs once per literal present.
      bits &= bits - 1;
      // Undoes the slot numbering: slot 7 is atom 3, negated.
      out.push_back((s >> 1) | ((s & 1) ? kNegationBit : 0));
    }
  }
  return out;
}

}  // namespace torvane::core
