// `reason`: questions to the vault's theory. `cmd_reason` picks the
// subcommand's handler (main/commands/reason_handlers.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/cli/command.hpp"
#include "base/error.hpp"
#include "main/cli/global_options.hpp"
#include "main/cli/mapping.hpp"
#include "main/cli/value_sets.hpp"
#include "main/output_mode.hpp"

namespace skav::main {

namespace cmd {

namespace reason {
// Filters of `reason status`, all off by default. Every struct in this namespace compares member
// by member, which also makes the variant ReasonCommands comparable.
struct Status {
  bool positive = false;
  bool negative = false;
  bool definite = false;
  bool defeasible = false;
  // Empty when `--literal` was not given.
  std::optional<std::string> literal;
  bool operator==(const Status&) const = default;
};
struct Explain {
  std::string literal;
  // The 0 lasts only until reason_explain fills it; the user's default of 10 is declared in
  // reason_command.
  std::uint64_t depth = 0;
  ExplainFormat output_as = ExplainFormat::Json;
  bool operator==(const Explain&) const = default;
};
// All three may be absent; the mapping neither demands a source of TVL nor chooses between two.
struct WhatIf {
  std::optional<std::string> tvl;
  std::optional<std::string> file;
  std::optional<std::string> goal;
  bool operator==(const WhatIf&) const = default;
};
struct WhyNot {
  std::string literal;
  bool operator==(const WhyNot&) const = default;
};
struct Require {
  std::string literal;
  // Filled by reason_require, with 5 when the option is not given.
  std::uint64_t max_solutions = 0;
  std::optional<std::string> assume;
  bool operator==(const Require&) const = default;
};
struct Conflicts {
  bool suggest = false;
  bool fail_on_conflicts = false;
  bool operator==(const Conflicts&) const = default;
};
// The theory export, not the graph export `cmd::Export`.
struct Export {
  // Agrees with the `json` default declared for `--as`.
  TheoryExportFormat output_as = TheoryExportFormat::Json;
  bool with_conclusions = false;
  bool operator==(const Export&) const = default;
};
struct Provenance {
  std::string literal;
  bool operator==(const Provenance&) const = default;
};
}  // namespace reason

using ReasonCommands = std::variant<reason::Status, reason::Explain, reason::WhatIf, reason::WhyNot, reason::Require,
                                    reason::Conflicts, reason::Export, reason::Provenance>;

// A default-constructed Reason holds a Status, the variant's first alternative.
struct Reason {
  ReasonCommands command;
};

cli::Command reason_command();
// Reads values by the ids that reason_command declares, so the two change together.
mapping::Mapped<Reason> reason_from_matches(const cli::ArgMatches& m);

}  // namespace cmd

Status cmd_reason(const GlobalOptions& cli, OutputMode mode, const cmd::Reason& args);

}  // namespace skav::main
