// The JSON-lines protocol of persistent render hooks: the requests skav
// writes to a hook's standard input, the handshake the hook prints first and
// the messages it answers with. One message is one compact JSON value on one
// line; each direction is capped at kMaxMessageBytes per line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/json.hpp"
#include "config/composition.hpp"

namespace skav::hooks::persistent {

using config::HookStage;

inline constexpr std::size_t kMaxMessageBytes = 10u << 20;  // 10,485,760
// The AST protocol major of the handshake and the schema text of probes.
inline constexpr std::uint32_t kAstProtocol = 1;
inline constexpr std::string_view kAstSchemaVersion = "1.0";

// ---- host to hook ---------------------------------------------------------

namespace request {
struct Probe {
  std::optional<std::string> mode;
};
struct Init {
  std::string stage;
  std::string skav_version;
  std::string ast_schema_version;
  json::Value ctx;
};
struct Run {
  std::string page_slug;
  json::Value frontmatter;
  json::Value payload;
  std::uint64_t deadline_ms = 0;
};
struct Finalise {};
struct Shutdown {};
}  // namespace request

struct HookRequest : std::variant<request::Probe, request::Init, request::Run, request::Finalise, request::Shutdown> {
  using variant::variant;
};

// The compact JSON text of a request, without its line feed.
std::string request_text(const HookRequest& r);

// ---- hook to host ---------------------------------------------------------

struct HookHandshake {
  std::uint32_t skav_ast = 0;
  std::string hook;
  std::string version;
  bool ready = false;
};

struct AppliesWhen {
  std::optional<std::vector<std::string>> modes;
  std::optional<std::vector<std::string>> themes;
  std::optional<std::vector<std::string>> formats;
  friend bool operator==(const AppliesWhen&, const AppliesWhen&) = default;
};

struct HookDiagnostic {
  std::string severity;
  std::string message;
  std::optional<std::string> page_slug;
  friend bool operator==(const HookDiagnostic&, const HookDiagnostic&) = default;
};

struct ProbeResult {
  std::string skav_ast;
  std::string hook;
  std::string version;
  std::vector<std::string> stages;
  std::optional<std::vector<std::string>> ast_types;
  std::optional<AppliesWhen> applies_when;
  bool ready = false;
  std::optional<std::string> reason;
  friend bool operator==(const ProbeResult&, const ProbeResult&) = default;
};

struct ResultMessage {
  json::Value payload;  // null when absent
  std::vector<HookDiagnostic> diagnostics;
  json::Value template_vars;
  json::Value build_data;
};

struct ErrorMessage {
  std::string reason;
  std::string detail;  // empty when absent
};

struct HookMessage : std::variant<ResultMessage, ProbeResult, ErrorMessage> {
  using variant::variant;
};

// One line (line feed already removed) read as a whole value; the reader's
// error text carries its line and column.
json::Result<HookHandshake> read_handshake(std::string_view line);
json::Result<HookMessage> read_message(std::string_view line);

// The check of a handshake that read: empty when it is accepted, else the
// failure text ("ast_version_mismatch: ...", "hook reported ready=false").
std::optional<std::string> refuse_handshake(const HookHandshake& h);

// A line of the hook's output quoted in a message: at most 200 characters,
// control characters escaped, "…" when cut.
std::string quote_line(std::string_view line);

// ---- JSON shapes ----------------------------------------------------------

namespace request {
constexpr auto json_shape(json::Of<Probe>) {
  return json::record<Probe>("Probe", json::field("mode", &Probe::mode).omit_if_none());
}
constexpr auto json_shape(json::Of<Init>) {
  using json::field;
  return json::record<Init>("Init", field("stage", &Init::stage), field("skav_version", &Init::skav_version),
                            field("ast_schema_version", &Init::ast_schema_version), field("ctx", &Init::ctx));
}
constexpr auto json_shape(json::Of<Run>) {
  using json::field;
  return json::record<Run>("Run", field("page_slug", &Run::page_slug), field("frontmatter", &Run::frontmatter),
                           field("payload", &Run::payload), field("deadline_ms", &Run::deadline_ms));
}
}  // namespace request

constexpr auto json_shape(json::Of<HookRequest>) {
  return json::tagged<HookRequest>("HookRequest", "type", json::alt_record<request::Probe>("probe"),
                                   json::alt_record<request::Init>("init"), json::alt_record<request::Run>("run"),
                                   json::alt<request::Finalise>("finalise"), json::alt<request::Shutdown>("shutdown"));
}

constexpr auto json_shape(json::Of<HookHandshake>) {
  using H = HookHandshake;
  using json::field;
  return json::record<H>("HookHandshake", field("skav_ast", &H::skav_ast), field("hook", &H::hook),
                         field("version", &H::version), field("ready", &H::ready));
}

constexpr auto json_shape(json::Of<AppliesWhen>) {
  using A = AppliesWhen;
  using json::field;
  return json::record<A>("AppliesWhen", field("modes", &A::modes).omit_if_none(),
                         field("themes", &A::themes).omit_if_none(), field("formats", &A::formats).omit_if_none());
}

constexpr auto json_shape(json::Of<HookDiagnostic>) {
  using D = HookDiagnostic;
  using json::field;
  return json::record<D>("Diagnostic", field("severity", &D::severity), field("message", &D::message),
                         field("page_slug", &D::page_slug));
}

constexpr auto json_shape(json::Of<ProbeResult>) {
  using P = ProbeResult;
  using json::field;
  return json::record<P>("ProbeResult", field("skav_ast", &P::skav_ast), field("hook", &P::hook),
                         field("version", &P::version), field("stages", &P::stages).defaulted(),
                         field("ast_types", &P::ast_types).omit_if_none(),
                         field("applies_when", &P::applies_when).omit_if_none(), field("ready", &P::ready),
                         field("reason", &P::reason).omit_if_none());
}

// The variant records are named as their variants so that a short array
// reads "struct variant HookMessage::Error with 2 elements".
constexpr auto json_shape(json::Of<ResultMessage>) {
  using R = ResultMessage;
  using json::field;
  return json::record<R>("variant HookMessage::Result", field("payload", &R::payload).defaulted(),
                         field("diagnostics", &R::diagnostics).defaulted(),
                         field("template_vars", &R::template_vars).defaulted(),
                         field("build_data", &R::build_data).defaulted());
}

constexpr auto json_shape(json::Of<ErrorMessage>) {
  using E = ErrorMessage;
  using json::field;
  return json::record<E>("variant HookMessage::Error", field("reason", &E::reason),
                         field("detail", &E::detail).defaulted());
}

constexpr auto json_shape(json::Of<HookMessage>) {
  return json::tagged<HookMessage>("HookMessage", "type", json::alt_record<ResultMessage>("result"),
                                   json::alt_record<ProbeResult>("probe_result"),
                                   json::alt_record<ErrorMessage>("error"));
}

}  // namespace skav::hooks::persistent
