/*
 * Starts one hook process per target, asks it for its capabilities, stops it and sorts the answer
 * into a ProbeOutcome, so a hook that fails becomes a value in the report. probe_hooks takes its
 * targets one after another through probe_hook, which talks to the process by way of
 * PersistentHook and passes an answer that arrived to classify_probe. The status and summary texts
 * are then worked out from the stored outcome alone.
 */
#include "hooks/persistent/probe.hpp"

#include <fmt/format.h>

#include "base/text/text.hpp"
#include "hooks/env.hpp"
#include "hooks/persistent/persistent_hook.hpp"

namespace skav::hooks::persistent {

namespace {

// Bounds the start up to the handshake and is separate from the caller's deadline, which covers
// only the probe exchange after it.
constexpr std::chrono::milliseconds kHandshake{5000};
constexpr std::chrono::milliseconds kGrace{1000};

// Joins several lambdas into one callable; the using line puts their call operators in one
// overload set, so std::visit picks by the type of the alternative.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

bool ProbeOutcome::failed() const {
  return !std::holds_alternative<outcome::Ok>(*this) && !std::holds_alternative<outcome::Declined>(*this);
}

std::string_view ProbeOutcome::table_status() const {
  // Indexed by the variant's alternative, so the names must stay in the order in which
  // ProbeOutcome lists its types.
  static constexpr std::string_view kNames[] = {"ok", "declined", "stage-mismatch", "ast-mismatch", "error"};
  return kNames[index()];
}

const ProbeResult* ProbeOutcome::result() const {
  // For Failed the exact lambda wins over the generic one, which would not compile there because
  // Failed has no result. The pointer leads into this outcome and lasts only as long as it does.
  return std::visit(Overload{[](const outcome::Failed&) -> const ProbeResult* { return nullptr; },
                             [](const auto& o) -> const ProbeResult* { return &o.result; }},
                    static_cast<const variant&>(*this));
}

std::string ProbeReport::summary_line() const {
  return std::visit(
      Overload{[&](const outcome::Ok& o) {
                 return fmt::format("[skav] hook probe ok: stage={} id={} version={} skav_ast={}", stage, extension_id,
                                    o.result.version, o.result.skav_ast);
               },
               [&](const outcome::Declined& o) {
                 return fmt::format("[skav] hook probe: stage={} id={} declined: {}", stage, extension_id,
                                    o.reason.value_or("(no reason given)"));
               },
               [&](const outcome::StageMismatch& o) {
                 std::string list = "[";
                 // Stages a and b give ["a", "b"]: the first entry gets only its opening quote,
                 // later ones a comma before it.
                 for (std::size_t i = 0; i < o.declared.size(); ++i) list += (i ? ", \"" : "\"") + o.declared[i] + "\"";
                 list += "]";
                 return fmt::format(
                     "[skav] hook probe: stage={} id={} manifest/probe mismatch: expected stage {}, declared {}", stage,
                     extension_id, o.expected, list);
               },
               [&](const outcome::AstVersionMismatch& o) {
                 return fmt::format(
                     "[skav] hook probe: stage={} id={} ast version mismatch: hook declared {}, skav speaks {}", stage,
                     extension_id, o.declared, o.expected);
               },
               [&](const outcome::Failed& o) {
                 return fmt::format("[skav] hook probe: stage={} id={} error: {}", stage, extension_id, o.message);
               }},
      static_cast<const ProbeOutcome::variant&>(outcome));
}

// "1.0" gives {1, 0, 0}. Reading stops after the third piece, so in "1.2.3.x" the last piece is
// never looked at.
std::optional<std::array<std::uint32_t, 3>> parse_schema_version(std::string_view text) {
  std::array<std::uint32_t, 3> v{0, 0, 0};
  std::size_t piece = 0, start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? text.size() - start : dot - start);
    if (piece < 3) {
      const auto n = parse_u32(part);
      if (!n) return std::nullopt;
      v[piece] = *n;
    }
    ++piece;
    if (dot == std::string_view::npos || piece >= 3) break;
    start = dot + 1;
  }
  return v;
}

// The order decides which outcome a hook with several problems gets: not ready comes first, then
// the AST version, then the stage.
ProbeOutcome classify_probe(const ProbeResult& result, HookStage stage) {
  if (!result.ready) return outcome::Declined{result, result.reason};
  const auto hook_v = parse_schema_version(result.skav_ast);
  const auto host_v = parse_schema_version(kAstSchemaVersion);
  // The majors must be equal and the hook's minor no newer than the host's; the patch is ignored.
  // Against "1.0", a hook's "1.0.7" passes while "1.1" and "2.0" fail. If either text does not
  // parse, only identical text passes.
  const bool compatible = hook_v && host_v ? (*hook_v)[0] == (*host_v)[0] && (*host_v)[1] >= (*hook_v)[1]
                                           : result.skav_ast == kAstSchemaVersion;
  if (!compatible) return outcome::AstVersionMismatch{result, result.skav_ast, std::string(kAstSchemaVersion)};
  const std::string_view want = config::to_string(stage);
  for (const std::string& s : result.stages)
    if (s == want) return outcome::Ok{result};
  return outcome::StageMismatch{result, std::string(want), result.stages};
}

ProbeOutcome probe_hook(const ProbeTarget& hook, const std::optional<std::string>& mode,
                        std::chrono::milliseconds deadline) {
  auto spawned = PersistentHook::spawn(proc::Command(hook.path), hook.id, hook.stage, kHandshake, kGrace);
  if (!spawned) return outcome::Failed{"spawn: " + spawned.error().display()};
  PersistentHook& h = **spawned;
  const auto ms = static_cast<std::uint64_t>(deadline.count());
  auto probed = h.probe(mode, ms);
  if (!probed) {
    // Ended first, so that what it wrote before it failed is all read.
    (void)h.shutdown();
    // Must follow the shutdown, since take_stderr gives all the output only once the hook has
    // ended.
    const std::string captured = h.take_stderr();
    const std::string_view trimmed = text::trim_white_space(captured);
    const std::string suffix = trimmed.empty() ? std::string() : "; stderr: " + std::string(trimmed);
    if (probed.error().kind == PersistentHookError::Kind::Timeout)
      return outcome::Failed{"probe exceeded deadline of " + format_duration(std::chrono::milliseconds(ms)) + suffix};
    return outcome::Failed{probed.error().display() + suffix};
  }
  (void)h.shutdown();
  return classify_probe(*probed, hook.stage);
}

std::vector<ProbeReport> probe_hooks(const std::vector<ProbeTarget>& hooks, const std::optional<std::string>& mode,
                                     std::chrono::milliseconds deadline) {
  std::vector<ProbeReport> out;
  out.reserve(hooks.size());
  for (const ProbeTarget& h : hooks)
    out.push_back(
        {h.id, std::string(config::to_string(h.stage)), h.path, h.manifest_path, probe_hook(h, mode, deadline)});
  return out;
}

}  // namespace skav::hooks::persistent
