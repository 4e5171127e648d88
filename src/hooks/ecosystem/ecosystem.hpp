// Ecosystem adapters: whether the tools behind Pandoc filters, mdBook
// preprocessors and remark plugins are installed in a usable version, how
// many of the vault's hooks use each, and which plugins are reachable. The
// check never fails: every problem with a tool ends in its entry's status
// and hint.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "base/json/record.hpp"
#include "hooks/composition.hpp"

namespace skav::hooks::ecosystem {

using composition::PlannedHook;

struct EcosystemAdapter {
  std::string_view id;
  std::string_view binary;       // asked for its version
  std::string_view min_version;  // the lowest version accepted
};

inline constexpr std::array<EcosystemAdapter, 3> kAdapters = {{
    {"pandoc", "pandoc", "2.11"},
    {"mdbook", "mdbook", "0.4.0"},
    {"remark", "node", "18.0.0"},
}};

// Where a tool lookup searches: the PATH text (nothing when unset).
// Only absolute entries count: an empty or relative entry never means the
// working directory.
struct SearchPath {
  std::optional<std::string> path;
  static SearchPath from_environment();
};

struct Detected {
  std::string version;  // the tool's version line
  std::optional<std::string> executable;
};
struct WrongVersion {
  std::string executable;
  std::string found;
  std::string required;
  std::string hint;
};
struct Missing {
  std::string binary;
  std::string hint;
};
struct ProbeError {
  std::string message;
};
using ToolProbe = std::variant<Detected, WrongVersion, Missing, ProbeError>;

using Version = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;

// The first "N.N[.N]" anywhere in the text; a missing or overflowing patch
// number counts as 0.
std::optional<Version> parse_version(std::string_view text);

std::string install_hint(std::string_view binary);
std::string upgrade_hint(std::string_view binary, std::string_view min_version);

// Runs `binary --version` (found over the search path, 10 s limit, output
// capped) and compares its version with the adapter's minimum.
ToolProbe probe_tool(const EcosystemAdapter& adapter, const SearchPath& search);
std::map<std::string, ToolProbe> probe_all(const SearchPath& search);

enum class EcosystemStatusKind { Detected, Missing, WrongVersion };
constexpr auto json_shape(json::Of<EcosystemStatusKind>) {
  return json::enumeration(json::named(EcosystemStatusKind::Detected, "detected"),
                           json::named(EcosystemStatusKind::Missing, "missing"),
                           json::named(EcosystemStatusKind::WrongVersion, "wrong-version"));
}
std::string_view to_string(EcosystemStatusKind k);

struct EcosystemStatus {
  std::string id;
  EcosystemStatusKind status = EcosystemStatusKind::Missing;
  std::optional<std::string> version;
  std::optional<std::string> executable;
  std::uint64_t configured = 0;
  std::vector<std::string> available_plugins;
  std::optional<std::string> hint;
  friend bool operator==(const EcosystemStatus&, const EcosystemStatus&) = default;
};
constexpr auto json_shape(json::Of<EcosystemStatus>) {
  using S = EcosystemStatus;
  return json::record<S>(
      "EcosystemStatus", json::field("id", &S::id), json::field("status", &S::status),
      json::field("version", &S::version).omit_if_none(), json::field("executable", &S::executable).omit_if_none(),
      json::field("configured", &S::configured), json::field("available_plugins", &S::available_plugins),
      json::field("hint", &S::hint).omit_if_none());
}

struct EcosystemReport {
  std::vector<EcosystemStatus> entries;
  std::uint64_t hooks_configured_total = 0;
  // Some ecosystem that a hook uses has no usable tool.
  bool has_unmet_requirements() const;
  friend bool operator==(const EcosystemReport&, const EcosystemReport&) = default;
};
constexpr auto json_shape(json::Of<EcosystemReport>) {
  using R = EcosystemReport;
  return json::record<R>("EcosystemReport", json::field("entries", &R::entries),
                         json::field("hooks_configured_total", &R::hooks_configured_total));
}

// The hooks whose ecosystem is exactly `id`, in list order.
std::vector<const PlannedHook*> hooks_of_ecosystem(const std::vector<PlannedHook>& hooks, std::string_view id);

EcosystemReport build_report(const std::map<std::string, ToolProbe>& probes, const std::vector<PlannedHook>& hooks,
                             const std::string& vault_root, const SearchPath& search);

// probe_all, then build_report.
EcosystemReport check_all(const std::string& vault_root, const std::vector<PlannedHook>& hooks,
                          const SearchPath& search = SearchPath::from_environment());

}  // namespace skav::hooks::ecosystem
