#pragma once
// The configuration of a reasoning run and the transform stages that turn
// a theory into the one the proof phases read.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "torvane/core/theory.hpp"

namespace torvane::core {

// Trust, threshold and decay tables that replace a transformed theory's own.
struct RecordTables {
  std::vector<std::pair<std::string, double>> trusts;
  std::vector<std::pair<std::string, double>> thresholds;
  std::vector<std::pair<std::string, DecayRecord>> decays;
};

inline constexpr std::uint64_t kDefaultMaxBindingsTried = 5'000'000;

struct ReasonConfig {
  std::optional<TimePoint> reference_time;
  std::uint64_t max_iterations = 100;
  std::uint64_t max_instances = 10000;
  // The work grounding may do: the candidate facts its joins try against
  // body literals, summed over the whole grounding. A few facts can make a
  // long body try more combinations than any instance bound would catch.
  std::uint64_t max_bindings_tried = kDefaultMaxBindingsTried;
  bool grounding_enabled = true;
  std::optional<RecordTables> records_override;
  bool enforce_range_restricted = true;
  bool reject_wildcard_in_head = true;
};

struct PipelineNote {
  enum class Level : std::uint8_t { Info, Warning };
  std::string message;
  std::string stage;
  Level level = Level::Info;
};

using ReportValue = std::variant<bool, std::uint64_t, TimePoint, std::string>;

struct PipelineReport {
  std::vector<PipelineNote> notes;
  std::map<std::string, ReportValue, std::less<>> metadata;
  void note(std::string_view stage, PipelineNote::Level level, std::string message);
  void set(std::string_view key, ReportValue v);
  std::optional<bool> flag(std::string_view key) const;
  std::optional<std::uint64_t> count(std::string_view key) const;
};

class PipelineStage {
 public:
  virtual ~PipelineStage() = default;
  virtual std::string debug() const = 0;
  virtual std::string_view name() const = 0;
  virtual tl::expected<Theory, ReasonerError> run(Theory theory, PipelineReport& report) const = 0;
};

// Keeps only the rules active at the reference time.
class TemporalFilter final : public PipelineStage {
 public:
  explicit TemporalFilter(TimePoint reference_time) : reference_time(reference_time) {}
  std::string debug() const override;
  std::string_view name() const override { return "temporal_filter"; }
  tl::expected<Theory, ReasonerError> run(Theory theory, PipelineReport& report) const override;
  TimePoint reference_time;
};

// Refuses rules that are not range-restricted or have a wildcard in the head.
class Validate final : public PipelineStage {
 public:
  Validate(bool enforce_range_restricted, bool reject_wildcard_in_head)
      : enforce_range_restricted(enforce_range_restricted), reject_wildcard_in_head(reject_wildcard_in_head) {}
  std::string debug() const override;
  std::string_view name() const override { return "validate"; }
  tl::expected<Theory, ReasonerError> run(Theory theory, PipelineReport& report) const override;
  // The check alone, on a theory it does not change.
  std::optional<ReasonerError> check(const Theory& theory, PipelineReport& report) const;
  bool enforce_range_restricted, reject_wildcard_in_head;
};

// Gives every wildcard a fresh variable of its own.
class WildcardRewrite final : public PipelineStage {
 public:
  std::string debug() const override { return "WildcardRewrite"; }
  std::string_view name() const override { return "wildcard_rewrite"; }
  tl::expected<Theory, ReasonerError> run(Theory theory, PipelineReport& report) const override;
};

// Replaces rules with variables by their ground instances.
class Ground final : public PipelineStage {
 public:
  Ground(std::uint64_t max_iterations, std::uint64_t max_instances,
         std::uint64_t max_bindings_tried = kDefaultMaxBindingsTried)
      : max_iterations(max_iterations), max_instances(max_instances), max_bindings_tried(max_bindings_tried) {}
  std::string debug() const override;
  std::string_view name() const override { return "ground"; }
  tl::expected<Theory, ReasonerError> run(Theory theory, PipelineReport& report) const override;
  std::uint64_t max_iterations, max_instances, max_bindings_tried;
};

// Fails (strict) or warns when a literal still carries temporal variables.
class TemporalVarValidation final : public PipelineStage {
 public:
  explicit TemporalVarValidation(bool strict) : strict(strict) {}
  std::string debug() const override;
  std::string_view name() const override { return "temporal_var_validation"; }
  tl::expected<Theory, ReasonerError> run(Theory theory, PipelineReport& report) const override;
  std::optional<ReasonerError> check(const Theory& theory, PipelineReport& report) const;
  bool strict;
};

struct PipelineOutput {
  Theory theory;
  std::optional<TimePoint> reference_time;
  std::uint64_t grounding_instances = 0;
  bool grounding_performed = false;
  bool grounding_had_variables = false;
  bool grounding_limit_hit = false;
};

// A new theory with the metadata, the record tables and (re-recorded, with
// the circularity warning) the superiority pairs of `from`, and no rules.
Theory rebuilt_shell(const Theory& from);
// Copies metadata and the trust, threshold and decay tables.
void copy_tables(const Theory& from, Theory& to);

// Whether any rule has a wildcard in a literal.
bool has_wildcards(const Theory& theory);

namespace pipeline {

// True when no stage of the configuration's pipeline would change the
// theory, so that the checks can run on the caller's theory as it is.
bool leaves_unchanged(const Theory& theory, const ReasonConfig& config);
// With grounding on and no reference time or record tables: whether the
// stages leave this rule as it is (no variables, wildcards or temporal
// variables). leaves_unchanged holds when it holds for every rule.
bool rule_left_unchanged(const Rule& rule);
// The pipeline's checks and warnings for such a theory, without copying it.
std::optional<ReasonerError> check_unchanged(const Theory& theory, const ReasonConfig& config);

std::vector<std::unique_ptr<PipelineStage>> build_stages(const ReasonConfig& config);

struct StagesResult {
  Theory theory;
  PipelineReport report;
};
tl::expected<StagesResult, ReasonerError> run_stages(const std::vector<std::unique_ptr<PipelineStage>>& stages,
                                                     Theory theory);

tl::expected<PipelineOutput, ReasonerError> run(const Theory& theory, const ReasonConfig& config);

}  // namespace pipeline
}  // namespace torvane::core
