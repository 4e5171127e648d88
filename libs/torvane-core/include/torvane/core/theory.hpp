#pragma once
// A theory: labelled rules, superiority pairs, per-label metadata and the
// trust, threshold and decay tables. Maps are hashed with a seed drawn
// afresh for every theory, so nothing may rely on their iteration order.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "torvane/core/huge_pages.hpp"
#include "torvane/core/model.hpp"
#include "torvane/core/stable_vector.hpp"

namespace torvane::core {

struct SeededHash {
  using is_transparent = void;
  std::uint64_t seed = 0;
  std::size_t operator()(std::string_view s) const;
  std::size_t operator()(const std::pair<std::string_view, std::string_view>& p) const;
  std::size_t operator()(const std::pair<std::string, std::string>& p) const {
    return (*this)(std::pair<std::string_view, std::string_view>(p.first, p.second));
  }
};
struct TransparentEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};
struct PairEq {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return a.first == b.first && a.second == b.second;
  }
};

template <class V>
using LabelMap = std::unordered_map<std::string, V, SeededHash, TransparentEq>;
using MetaMap = LabelMap<MetaValue>;
using LabelPair = std::pair<std::string, std::string>;

struct DecayRecord {
  DecayModel model = DecayModel::Exponential;
  double parameter = 0;
  friend bool operator==(const DecayRecord& a, const DecayRecord& b) {
    return a.model == b.model && same_double(a.parameter, b.parameter);
  }
};

// Where add_superiority's warning goes; standard error unless replaced.
using WarningSink = std::function<void(std::string_view line)>;
void set_warning_sink(WarningSink sink);  // an empty sink restores standard error

// While one lives (on any thread), a warning line already written is not
// written again; the lines are forgotten when the last one ends.
class UniqueWarnings {
 public:
  UniqueWarnings();
  ~UniqueWarnings();
  UniqueWarnings(const UniqueWarnings&) = delete;
  UniqueWarnings& operator=(const UniqueWarnings&) = delete;
};

// While one lives, every warning line offered is also appended to `lines`,
// whether or not a UniqueWarnings scope keeps it from being written: what
// a computation would say, so that a cached result can say it again.
class WarningRecorder {
 public:
  explicit WarningRecorder(std::vector<std::string>& lines);
  ~WarningRecorder();
  WarningRecorder(const WarningRecorder&) = delete;
  WarningRecorder& operator=(const WarningRecorder&) = delete;

 private:
  std::vector<std::string>* previous_;
};

// Writes a warning line as the theory's own warnings are written: to the
// sink, once per UniqueWarnings scope.
void write_warning(std::string_view line);

class Theory {
 public:
  Theory();  // empty, with fresh hash seeds

  // Stores the rule under its label, replacing a rule stored there.
  void add_rule(Rule rule);
  // Stores the rule only when no rule has its label; false otherwise.
  bool add_new_rule(Rule&& rule);
  // As above, with the hash that prefetch_label returned for the rule's label.
  bool add_new_rule(Rule&& rule, std::uint64_t label_hash);
  // Starts fetching the index slot of `label` so that a later add_new_rule
  // finds it in cache; returns the label's hash for that call.
  std::uint64_t prefetch_label(std::string_view label) const;
  void reserve_rules(std::size_t n);
  // Records that `superior` beats `inferior`; warns when the pair directly
  // reverses a recorded one and records it all the same.
  void add_superiority(std::string_view superior, std::string_view inferior);
  bool is_superior(std::string_view a, std::string_view b) const;
  // Writes the warnings that recording every pair again, in order, into a
  // new theory would write.
  void repeat_superiority_warnings() const;
  void set_meta(std::string_view label, std::string_view key, MetaValue value);
  void set_meta_text(std::string_view label, std::string_view key, std::string_view text);
  // Several text values of one label at once: the label is looked up once.
  void set_meta_texts(std::string_view label,
                      std::initializer_list<std::pair<std::string_view, std::string_view>> entries);
  void set_trust(std::string_view source, double value);
  void set_threshold(std::string_view name, double value);
  void set_decay(std::string_view source, DecayModel model, double parameter);
  // Empties the trust, threshold and decay tables.
  void clear_records();

  const Rule* rule_by_label(std::string_view label) const;
  // For changing a stored rule in place; its label must stay as it is.
  Rule* rule_by_label(std::string_view label);
  const MetaMap* meta_of(std::string_view label) const;
  // The position in rules() of the rule under `label`.
  std::optional<std::size_t> position_of(std::string_view label) const;

  std::size_t rule_count() const { return rules_.size(); }
  // The rules in the order their labels were first added (a replaced rule
  // keeps its place). Callers that present rules sort them themselves.
  const StableVector<Rule>& rules() const { return rules_; }
  // The rule at a position of rules(); its label must stay as it is.
  Rule& rule_at(std::size_t position) { return rules_[position]; }
  const std::vector<LabelPair>& superiorities() const { return superiorities_; }
  const LabelMap<MetaMap>& meta() const { return meta_; }
  const LabelMap<double>& trusts() const { return trusts_; }
  const LabelMap<double>& thresholds() const { return thresholds_; }
  const LabelMap<DecayRecord>& decays() const { return decays_; }

  // The whole theory as TVL statements that parse back into an equal theory:
  // rules in the order they were added (so automatic fact labels come out
  // the same), then superiority pairs in recording order, then metadata and
  // the tables sorted by name.
  std::string to_tvl() const;

  friend bool operator==(const Theory& a, const Theory& b);

 private:
  std::optional<std::size_t> find_rule(std::string_view label, std::uint64_t h) const;
  bool find_pair(std::string_view a, std::string_view b, std::uint64_t h) const;
  void place_rule(std::uint64_t h, std::size_t index);

  SeededHash hasher_;
  // Rules live in blocks (stable, no allocation per rule) behind an
  // open-addressing index of (hash, position) pairs.
  StableVector<Rule> rules_;
  detail::ZeroedArray<std::uint64_t> rule_index_;  // high 32 bits: hash; low 32: position + 1; 0 = empty
  std::vector<LabelPair> superiorities_;
  // The relation as a set: open addressing over the first position of each
  // distinct pair in superiorities_ (high 32 bits: hash; low 32: position + 1).
  std::vector<std::uint64_t> relation_;
  std::size_t relation_size_ = 0;
  LabelMap<MetaMap> meta_;
  LabelMap<double> trusts_;
  LabelMap<double> thresholds_;
  LabelMap<DecayRecord> decays_;
};

// The error of the building and reasoning operations.
struct ReasonerError {
  enum class Kind : std::uint8_t { RuleNotFound, InvalidLiteral, TheoryError, ReasoningError, Validation, Parse };
  Kind kind = Kind::TheoryError;
  std::string code;  // Parse only
  std::string message;
  std::optional<unsigned> line;  // Parse only
  std::string display() const;
};

}  // namespace torvane::core
