// Capability probes: start a render hook, ask it which stages and AST
// versions it serves, stop it again, and judge the answer. A probe never
// fails as a whole: whatever goes wrong is its Error outcome.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "hooks/persistent/protocol.hpp"

namespace skav::hooks::persistent {

// The planned hook a probe starts: its id, its stage, its program and its
// manifest.
struct ProbeTarget {
  std::string id;
  HookStage stage = HookStage::Transform;
  std::string path;
  std::optional<std::string> manifest_path;
};

namespace outcome {
struct Ok {
  ProbeResult result;
};
struct Declined {
  ProbeResult result;
  std::optional<std::string> reason;
};
struct StageMismatch {
  ProbeResult result;
  std::string expected;
  std::vector<std::string> declared;
};
struct AstVersionMismatch {
  ProbeResult result;
  std::string declared;
  std::string expected;
};
struct Failed {
  std::string message;
};
}  // namespace outcome

struct ProbeOutcome : std::variant<outcome::Ok, outcome::Declined, outcome::StageMismatch, outcome::AstVersionMismatch,
                                   outcome::Failed> {
  using variant::variant;
  // Stage and AST mismatches and errors fail a capabilities run.
  bool failed() const;
  // The status of the table: "ok", "declined", "stage-mismatch",
  // "ast-mismatch", "error".
  std::string_view table_status() const;
  // The probe result, when the hook gave one.
  const ProbeResult* result() const;
};

struct ProbeReport {
  std::string extension_id;
  std::string stage;
  std::string path;
  std::optional<std::string> manifest_path;  // written as null when none
  ProbeOutcome outcome;

  // "[skav] hook probe ok: stage=… id=… version=… skav_ast=…" and the
  // other outcomes' lines.
  std::string summary_line() const;
};

// major.minor.patch: pieces split at ".", missing pieces 0, each an unsigned
// 32-bit decimal with an optional "+"; nothing when a piece is not.
std::optional<std::array<std::uint32_t, 3>> parse_schema_version(std::string_view text);

ProbeOutcome classify_probe(const ProbeResult& result, HookStage stage);

ProbeOutcome probe_hook(const ProbeTarget& hook, const std::optional<std::string>& mode,
                        std::chrono::milliseconds deadline);
std::vector<ProbeReport> probe_hooks(const std::vector<ProbeTarget>& hooks, const std::optional<std::string>& mode,
                                     std::chrono::milliseconds deadline);

// ---- JSON shapes ----------------------------------------------------------

namespace outcome {
constexpr auto json_shape(json::Of<Ok>) { return json::record<Ok>("Ok", json::field("result", &Ok::result)); }
constexpr auto json_shape(json::Of<Declined>) {
  return json::record<Declined>("Declined", json::field("result", &Declined::result),
                                json::field("reason", &Declined::reason).omit_if_none());
}
constexpr auto json_shape(json::Of<StageMismatch>) {
  using S = StageMismatch;
  return json::record<S>("StageMismatch", json::field("result", &S::result), json::field("expected", &S::expected),
                         json::field("declared", &S::declared));
}
constexpr auto json_shape(json::Of<AstVersionMismatch>) {
  using A = AstVersionMismatch;
  return json::record<A>("AstVersionMismatch", json::field("result", &A::result), json::field("declared", &A::declared),
                         json::field("expected", &A::expected));
}
constexpr auto json_shape(json::Of<Failed>) {
  return json::record<Failed>("Error", json::field("message", &Failed::message));
}
}  // namespace outcome

constexpr auto json_shape(json::Of<ProbeOutcome>) {
  return json::tagged<ProbeOutcome>("ProbeOutcome", "status", json::alt_record<outcome::Ok>("ok"),
                                    json::alt_record<outcome::Declined>("declined"),
                                    json::alt_record<outcome::StageMismatch>("stage-mismatch"),
                                    json::alt_record<outcome::AstVersionMismatch>("ast-version-mismatch"),
                                    json::alt_record<outcome::Failed>("error"));
}

constexpr auto json_shape(json::Of<ProbeReport>) {
  using R = ProbeReport;
  using json::field;
  return json::record<R>("ProbeReport", field("extension_id", &R::extension_id), field("stage", &R::stage),
                         field("path", &R::path), field("manifest_path", &R::manifest_path),
                         field("outcome", &R::outcome));
}

}  // namespace skav::hooks::persistent
