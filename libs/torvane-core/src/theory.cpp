/*
 * Stores a theory as a list of rules in insertion order, a list of superiority pairs and hash maps
 * for metadata, trusts, thresholds and decays, and can compare theories or print them as text. Two
 * open-addressing tables, one over rule labels and one over pairs, hold positions in those lists,
 * so entries must not be reordered or relabelled behind their back. Label and pair hashes come
 * from hasher_, whose seed is drawn per constructed theory. Conflicting pairs are reported through
 * a warning channel shared by the whole process and guarded by one mutex.
 */
#include "torvane/core/theory.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>

#include "torvane/core/hash.hpp"
#include "torvane/core/huge_pages.hpp"
#include "torvane/core/unicode.hpp"

namespace torvane::core {
namespace {

// The random base is drawn once per process, and the atomic counter gives each call a different
// input to mix64, so theories may be constructed on several threads at once.
std::uint64_t fresh_seed() {
  static const std::uint64_t base = [] {
    std::random_device rd;
    return (std::uint64_t(rd()) << 32) ^ rd() ^
           static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }();
  static std::atomic<std::uint64_t> counter{0};
  return mix64(base + 0x9E3779B97F4A7C15ull * ++counter);
}

std::mutex sink_lock;
// Allocated once and never destroyed, so a warning written while static objects are being torn
// down still finds a valid object.
WarningSink& sink() {
  static WarningSink* s = new WarningSink();
  return *s;
}

// The UniqueWarnings scopes alive and the lines written meanwhile; under sink_lock.
std::size_t unique_scopes = 0;
std::unordered_set<std::string>& written_lines() {
  static auto* s = new std::unordered_set<std::string>();
  return *s;
}

// The innermost WarningRecorder's lines; under sink_lock.
std::vector<std::string>* recorded_lines = nullptr;

// The recorder gets each line, repeats included; only the output below is limited to one copy
// while a UniqueWarnings scope is alive. The sink runs with sink_lock held, so it must not write a
// warning or replace the sink itself, which would lock the same mutex twice.
void warn(std::string_view line) {
  std::lock_guard g(sink_lock);
  if (recorded_lines) recorded_lines->emplace_back(line);
  if (unique_scopes > 0 && !written_lines().emplace(line).second) return;
  if (sink()) {
    sink()(line);
  } else {
    std::string l(line);
    l += '\n';
    std::fwrite(l.data(), 1, l.size(), stderr);
  }
}

}  // namespace

void set_warning_sink(WarningSink s) {
  std::lock_guard g(sink_lock);
  sink() = std::move(s);
}

// Recorders nest: the newest one receives the lines and its destructor hands back to the previous,
// so they must end in reverse order of creation. The vector has to outlive the recorder, and lines
// from other threads land in it too.
WarningRecorder::WarningRecorder(std::vector<std::string>& lines) {
  std::lock_guard g(sink_lock);
  previous_ = recorded_lines;
  recorded_lines = &lines;
}

WarningRecorder::~WarningRecorder() {
  std::lock_guard g(sink_lock);
  recorded_lines = previous_;
}

void write_warning(std::string_view line) { warn(line); }

UniqueWarnings::UniqueWarnings() {
  std::lock_guard g(sink_lock);
  ++unique_scopes;
}

// Nested or overlapping scopes share one set of lines, so it is emptied only when the last one
// ends; after that the same line can be written again.
UniqueWarnings::~UniqueWarnings() {
  std::lock_guard g(sink_lock);
  if (--unique_scopes == 0) written_lines().clear();
}

std::size_t SeededHash::operator()(std::string_view s) const { return static_cast<std::size_t>(hash_bytes(s, seed)); }

// The factor 31 makes the order count, so (a, b) and (b, a) normally hash apart, as a directed
// preference needs.
std::size_t SeededHash::operator()(const std::pair<std::string_view, std::string_view>& p) const {
  return static_cast<std::size_t>(mix64((*this)(p.first) * 31 + (*this)(p.second)));
}

Theory::Theory()
    : hasher_{fresh_seed()},
      rule_index_(16),
      meta_(0, hasher_),
      trusts_(0, hasher_),
      thresholds_(0, hasher_),
      decays_(0, hasher_) {}

// A slot holds the high 32 bits of the label's hash above position + 1, and 0 means empty: hash
// 0xABCD123400000005 at position 0 is stored as 0xABCD123400000001 and, with 16 slots, probing
// starts at slot 5. The text is compared only when the high halves agree. The search ends because
// add_new_rule() keeps at least half of the slots empty. h must be this theory's own hash of the
// label.
std::optional<std::size_t> Theory::find_rule(std::string_view label, std::uint64_t h) const {
  if (rule_index_.empty()) return std::nullopt;  // moved from
  std::size_t mask = rule_index_.size() - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    std::uint64_t slot = rule_index_[i];
    if (slot == 0) return std::nullopt;
    if ((slot >> 32) == (h >> 32)) {
      std::size_t pos = (slot & 0xFFFFFFFFu) - 1;
      if (rules_[pos].label == label) return pos;
    }
  }
}

std::optional<std::size_t> Theory::position_of(std::string_view label) const { return find_rule(label, hasher_(label)); }

void Theory::place_rule(std::uint64_t h, std::size_t index) {
  std::size_t mask = rule_index_.size() - 1;
  std::size_t i = h & mask;
  while (rule_index_[i]) i = (i + 1) & mask;
  rule_index_[i] = (h & 0xFFFFFFFF00000000ull) | (std::uint64_t(index) + 1);
}

// Picks a power of two, at least 16 and at least twice n, so that masking works as the remainder:
// n = 8 gives 16 slots, n = 9 gives 32. The table never shrinks. Labels are hashed again because a
// slot keeps only the high half of the hash, while the low bits choose the place.
void Theory::reserve_rules(std::size_t n) {
  std::size_t want = 16;
  while (want < n * 2) want *= 2;
  if (want <= rule_index_.size()) return;
  detail::ZeroedArray<std::uint64_t> table(want);
  table.swap(rule_index_);
  for (std::size_t i = 0; i < rules_.size(); ++i) place_rule(hasher_(rules_[i].label), i);
}

// The returned hash can be passed to add_new_rule(), which saves hashing the label twice. It stays
// valid if the table grows in between; only the prefetch is then wasted.
std::uint64_t Theory::prefetch_label(std::string_view label) const {
  std::uint64_t h = hasher_(label);
  if (!rule_index_.empty()) __builtin_prefetch(&rule_index_[h & (rule_index_.size() - 1)]);
  return h;
}

bool Theory::add_new_rule(Rule&& rule) { return add_new_rule(std::move(rule), hasher_(rule.label)); }

bool Theory::add_new_rule(Rule&& rule, std::uint64_t h) {
  // Growth comes before the probe, since it replaces the table that the mask and slot belong to.
  // With 8 rules in 16 slots, 18 > 16 asks for room for 17 rules and gives 64 slots. A moved-from
  // theory with no slots gets its 16 back here.
  if ((rules_.size() + 1) * 2 > rule_index_.size()) reserve_rules(rules_.size() * 2 + 1);
  // One probe finds either the label or the empty slot it goes into.
  std::size_t mask = rule_index_.size() - 1;
  std::size_t i = h & mask;
  for (;; i = (i + 1) & mask) {
    std::uint64_t slot = rule_index_[i];
    if (slot == 0) break;
    // On a duplicate the rule has not been moved from yet, so the caller still owns it intact.
    if ((slot >> 32) == (h >> 32) && rules_[(slot & 0xFFFFFFFFu) - 1].label == rule.label) return false;
  }
  rules_.push_back(std::move(rule));
  rule_index_[i] = (h & 0xFFFFFFFF00000000ull) | std::uint64_t(rules_.size());
  return true;
}

// A rule with a known label replaces the old one in place: it keeps its position in the order, and
// the index entry stays right because the label is the same.
void Theory::add_rule(Rule rule) {
  if (auto pos = find_rule(rule.label, hasher_(rule.label))) {
    rules_[*pos] = std::move(rule);
    return;
  }
  add_new_rule(std::move(rule));
}

namespace {

// A set of label pairs as open addressing over their positions in a list.
// An entry is (high 32 bits of the hash) << 32 | (position + 1); the slot is
// chosen from the same high bits, so growing needs no rehashing of texts.
bool pair_table_has(const std::vector<std::uint64_t>& table, const std::vector<LabelPair>& pairs, std::string_view a,
                    std::string_view b, std::uint64_t h) {
  // Without this test the mask of an empty table would wrap around to all ones and the probe would
  // read out of bounds.
  if (table.empty()) return false;
  std::size_t mask = table.size() - 1;
  std::uint64_t tag = h >> 32;
  for (std::size_t i = tag & mask;; i = (i + 1) & mask) {
    std::uint64_t e = table[i];
    if (e == 0) return false;
    if ((e >> 32) == tag) {
      const LabelPair& p = pairs[(e & 0xFFFFFFFFu) - 1];
      if (p.first == a && p.second == b) return true;
    }
  }
}

void pair_table_put(std::vector<std::uint64_t>& table, std::uint64_t entry) {
  std::size_t mask = table.size() - 1;
  std::size_t i = (entry >> 32) & mask;
  while (table[i]) i = (i + 1) & mask;
  table[i] = entry;
}

// Starts at 16 slots and doubles to stay at most half full: the ninth pair makes 18 > 16 and moves
// to 32. The swap leaves the old entries in old, to be put back one by one. The caller must have
// checked that the pair is absent.
void pair_table_add(std::vector<std::uint64_t>& table, std::size_t& size, std::uint64_t h, std::size_t position) {
  if ((size + 1) * 2 > table.size()) {
    std::vector<std::uint64_t> old(std::max<std::size_t>(16, table.size() * 2), 0);
    old.swap(table);
    for (std::uint64_t e : old)
      if (e) pair_table_put(table, e);
  }
  pair_table_put(table, (h & 0xFFFFFFFF00000000ull) | (std::uint64_t(position) + 1));
  ++size;
}

std::uint64_t pair_hash(const SeededHash& hasher, std::string_view a, std::string_view b) {
  return hasher(std::pair<std::string_view, std::string_view>(a, b));
}

}  // namespace

bool Theory::find_pair(std::string_view a, std::string_view b, std::uint64_t h) const {
  return pair_table_has(relation_, superiorities_, a, b, h);
}

// The opposite pair only causes a warning; the new pair is stored all the same. A repeated pair is
// appended to the list again, so it is printed again, but the table keeps just its first position.
// That position is taken after the append, when it is the last index.
void Theory::add_superiority(std::string_view superior, std::string_view inferior) {
  // Both probes miss the cache on a large relation; start them together.
  std::uint64_t reverse = pair_hash(hasher_, inferior, superior), h = pair_hash(hasher_, superior, inferior);
  if (!relation_.empty()) {
    std::size_t mask = relation_.size() - 1;
    __builtin_prefetch(&relation_[(reverse >> 32) & mask]);
    __builtin_prefetch(&relation_[(h >> 32) & mask]);
  }
  if (find_pair(inferior, superior, reverse)) {
    std::string s = unicode::escape_controls(superior), i = unicode::escape_controls(inferior);
    warn("Warning: circular superiority detected: prefer(" + s + "," + i + ") conflicts with existing prefer(" +
         i + "," + s + ")");
  }
  bool known = find_pair(superior, inferior, h);
  superiorities_.emplace_back(std::string(superior), std::string(inferior));
  if (!known) pair_table_add(relation_, relation_size_, h, superiorities_.size() - 1);
}

// Replays the list against a growing table of its own. relation_ already holds all pairs, so for
// (a, b), (b, a) it would warn at both; seen is still empty at the first and warns only at the
// second, as add_superiority() did. The wording must match the one there for UniqueWarnings to
// treat the lines as equal.
void Theory::repeat_superiority_warnings() const {
  std::vector<std::uint64_t> seen;
  std::size_t seen_size = 0;
  for (std::size_t k = 0; k < superiorities_.size(); ++k) {
    const auto& [s, i] = superiorities_[k];
    if (pair_table_has(seen, superiorities_, i, s, pair_hash(hasher_, i, s))) {
      std::string se = unicode::escape_controls(s), ie = unicode::escape_controls(i);
      warn("Warning: circular superiority detected: prefer(" + se + "," + ie + ") conflicts with existing prefer(" +
           ie + "," + se + ")");
    }
    std::uint64_t h = pair_hash(hasher_, s, i);
    if (!pair_table_has(seen, superiorities_, s, i, h)) pair_table_add(seen, seen_size, h, k);
  }
}

bool Theory::is_superior(std::string_view a, std::string_view b) const { return find_pair(a, b, pair_hash(hasher_, a, b)); }

void Theory::set_meta(std::string_view label, std::string_view key, MetaValue value) {
  auto it = meta_.find(label);
  if (it == meta_.end()) it = meta_.emplace(std::string(label), MetaMap(0, hasher_)).first;
  auto k = it->second.find(key);
  if (k != it->second.end()) k->second = std::move(value);
  else it->second.emplace(std::string(key), std::move(value));
}

void Theory::set_meta_text(std::string_view label, std::string_view key, std::string_view text) {
  set_meta(label, key, MetaValue::text(std::string(text)));
}

void Theory::set_meta_texts(std::string_view label,
                            std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
  auto it = meta_.find(label);
  if (it == meta_.end()) {
    it = meta_.emplace(std::string(label), MetaMap(entries.size(), hasher_)).first;
  }
  for (const auto& [key, text] : entries) {
    auto k = it->second.find(key);
    if (k != it->second.end()) k->second = MetaValue::text(std::string(text));
    else it->second.emplace(std::string(key), MetaValue::text(std::string(text)));
  }
}

namespace {
template <class Map, class V>
void put(Map& m, std::string_view name, V v) {
  auto it = m.find(name);
  if (it != m.end()) it->second = std::move(v);
  else m.emplace(std::string(name), std::move(v));
}
}  // namespace

void Theory::set_trust(std::string_view source, double value) { put(trusts_, source, value); }
void Theory::set_threshold(std::string_view name, double value) { put(thresholds_, name, value); }
void Theory::set_decay(std::string_view source, DecayModel model, double parameter) {
  put(decays_, source, DecayRecord{model, parameter});
}

void Theory::clear_records() {
  trusts_.clear();
  thresholds_.clear();
  decays_.clear();
}

const Rule* Theory::rule_by_label(std::string_view label) const {
  auto pos = find_rule(label, hasher_(label));
  return pos ? &rules_[*pos] : nullptr;
}
// The pointer leads into rules_, so do not keep it across calls that add rules. Changing the label
// through it would leave the index with the old hash.
Rule* Theory::rule_by_label(std::string_view label) {
  auto pos = find_rule(label, hasher_(label));
  return pos ? &rules_[*pos] : nullptr;
}
const MetaMap* Theory::meta_of(std::string_view label) const {
  auto it = meta_.find(label);
  return it == meta_.end() ? nullptr : &it->second;
}

namespace {
// Hash map order depends on the seed, which differs between theories, so sorting by key is what
// makes the printed text repeatable. The pointers hold only while the map is unchanged.
template <class Map>
std::vector<typename Map::const_pointer> sorted(const Map& m) {
  std::vector<typename Map::const_pointer> v;
  v.reserve(m.size());
  for (const auto& e : m) v.push_back(&e);
  std::sort(v.begin(), v.end(), [](auto a, auto b) { return a->first < b->first; });
  return v;
}

// Trust, threshold and decay numbers are read back with the float reader,
// which takes the shortest round-trip text and inf/NaN.
void number_to(std::string& out, double v) { format_float(out, v); }

// Keys are unique, so equal sizes plus a match in b for each key of a prove equality without a
// second pass the other way.
template <class A, class B>
bool same_map(const A& a, const B& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a) {
    auto it = b.find(std::string_view(k));
    if (it == b.end() || !(it->second == v)) return false;
  }
  return true;
}
template <class A>
bool same_double_map(const A& a, const A& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a) {
    auto it = b.find(std::string_view(k));
    if (it == b.end() || !same_double(it->second, v)) return false;
  }
  return true;
}
}  // namespace

// Rules and pairs keep their insertion order, while the tables are sorted by key. A label with an
// empty metadata map prints nothing. A list value gets its own parentheses, as in (meta r (k (a
// b))), which tells it apart from a text value.
std::string Theory::to_tvl() const {
  std::string out;
  for (const Rule& r : rules_) {
    r.to_tvl(out);
    out += '\n';
  }
  for (const auto& [s, i] : superiorities_) {
    out += "(prefer ";
    quote_atom(out, s);
    out += ' ';
    quote_atom(out, i);
    out += ")\n";
  }
  for (const auto* entry : sorted(meta_)) {
    if (entry->second.empty()) continue;
    out += "(meta ";
    quote_atom(out, entry->first);
    for (const auto* kv : sorted(entry->second)) {
      out += " (";
      quote_atom(out, kv->first);
      out += ' ';
      if (kv->second.is_text()) {
        quote_atom(out, kv->second.as_text());
      } else {
        out += '(';
        bool first = true;
        for (const std::string& t : kv->second.as_list()) {
          if (!first) out += ' ';
          first = false;
          quote_atom(out, t);
        }
        out += ')';
      }
      out += ')';
    }
    out += ")\n";
  }
  for (const auto* e : sorted(trusts_)) {
    out += "(trusts ";
    quote_atom(out, e->first);
    out += ' ';
    number_to(out, e->second);
    out += ")\n";
  }
  for (const auto* e : sorted(thresholds_)) {
    out += "(threshold ";
    quote_atom(out, e->first);
    out += ' ';
    number_to(out, e->second);
    out += ")\n";
  }
  for (const auto* e : sorted(decays_)) {
    out += "(decays ";
    quote_atom(out, e->first);
    out += ' ';
    out += decay_name(e->second.model);
    out += ' ';
    number_to(out, e->second.parameter);
    out += ")\n";
  }
  return out;
}

// Rules are matched by label, so their order does not matter, but superiority pairs must agree in
// order and in repeats. Each theory is searched with its own hasher, so differing seeds do no
// harm.
bool operator==(const Theory& a, const Theory& b) {
  if (a.rules_.size() != b.rules_.size() || a.superiorities_ != b.superiorities_) return false;
  for (const Rule& r : a.rules_) {
    const Rule* other = b.rule_by_label(r.label);
    if (!other || !(*other == r)) return false;
  }
  if (a.meta_.size() != b.meta_.size()) return false;
  for (const auto& [label, m] : a.meta_) {
    auto it = b.meta_.find(std::string_view(label));
    if (it == b.meta_.end() || !same_map(m, it->second)) return false;
  }
  return same_double_map(a.trusts_, b.trusts_) && same_double_map(a.thresholds_, b.thresholds_) &&
         same_map(a.decays_, b.decays_);
}

std::string ReasonerError::display() const {
  switch (kind) {
    case Kind::RuleNotFound: return "rule not found: " + message;
    case Kind::InvalidLiteral: return "invalid literal: " + message;
    case Kind::TheoryError: return "theory error: " + message;
    case Kind::ReasoningError: return "reasoning error: " + message;
    case Kind::Validation: return "validation error: " + message;
    case Kind::Parse: return message;
  }
  // Reached only if kind holds a value outside the cases above.
  return message;
}

}  // namespace torvane::core
