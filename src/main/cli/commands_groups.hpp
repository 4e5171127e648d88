// The group subcommands theme, hook, ecosystem, ast, agent and reason: their
// command definitions and the records their nested subcommands become.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/cli/command.hpp"
#include "main/cli/mapping.hpp"
#include "main/cli/value_sets.hpp"

namespace skav::main::cmd {

namespace theme {
// Has no fields, so two values always compare equal. The comparison is still needed, because
// `ThemeCommands` can be compared only if each of its alternatives can.
struct List {
  bool operator==(const List&) const = default;
};
struct Install {
  std::string source;
  // Empty when the option wasn't given, which is different from an empty string.
  std::optional<std::string> path;
  std::optional<std::string> name;
  bool force = false;
  bool operator==(const Install&) const = default;
};
struct Remove {
  std::string name;
  bool operator==(const Remove&) const = default;
};
struct Export {
  std::string name;
  bool force = false;
  bool operator==(const Export&) const = default;
};
}  // namespace theme
using ThemeCommands = std::variant<theme::List, theme::Install, theme::Remove, theme::Export>;
// The wrapper declares no `operator==` of its own; compare two of them through their `command`
// members.
struct Theme {
  ThemeCommands command;
};

namespace hook {
struct List {
  std::string theme;
  bool operator==(const List&) const = default;
};
struct Run {
  std::string name;
  std::string theme;
  // The words after `--`, in order, and empty when there were none.
  std::vector<std::string> extra;
  bool operator==(const Run&) const = default;
};
struct New {
  // The initialisers of `stage` and `lang` matter only for records built by hand. On the command
  // line the stage has to be given, and the language default comes from the definition.
  HookStage stage = HookStage::Transform;
  std::string name;
  HookLang lang = HookLang::Py;
  std::optional<EcosystemAdapter> ecosystem;
  bool force = false;
  bool operator==(const New&) const = default;
};
struct Test {
  std::string name;
  // True replaces the stored golden with the current output instead of comparing them.
  bool update = false;
  bool operator==(const Test&) const = default;
};
struct Fixture {
  std::string from;
  std::string hook;
  bool operator==(const Fixture&) const = default;
};
struct Watch {
  std::string name;
  bool operator==(const Watch&) const = default;
};
struct Coverage {
  std::string theme;
  // Empty means every stage, not an unknown one.
  std::optional<HookStage> stage;
  bool operator==(const Coverage&) const = default;
};
struct DryRun {
  std::string spec;
  std::string theme;
  // A record built by hand starts at 0, while the command line supplies 50. Set it explicitly when
  // skipping the parser.
  std::uint64_t limit = 0;
  bool operator==(const DryRun&) const = default;
};
struct Capabilities {
  std::string theme;
  std::optional<HookStage> stage;
  bool operator==(const Capabilities&) const = default;
};
}  // namespace hook
using HookCommands = std::variant<hook::List, hook::Run, hook::New, hook::Test, hook::Fixture,
                                  hook::Watch, hook::Coverage, hook::DryRun, hook::Capabilities>;
struct Hook {
  HookCommands command;
};

namespace ecosystem {
struct Check {
  std::string theme;
  bool json = false;
  bool operator==(const Check&) const = default;
};
}  // namespace ecosystem
using EcosystemCommands = std::variant<ecosystem::Check>;
// The variant has a single alternative, which keeps the group the same shape as the others, so
// further subcommands can be added without changing how it is used.
struct Ecosystem {
  EcosystemCommands command;
};

namespace ast {
struct Sample {
  std::string file;
  // Matches the default that the command line derives from the same enum value.
  HookStage stage = HookStage::Transform;
  bool operator==(const Sample&) const = default;
};
// The structural diff of two AST files, not the graph diff `cmd::Diff`.
struct Diff {
  std::string before;
  std::string after;
  bool operator==(const Diff&) const = default;
};
}  // namespace ast
using AstCommands = std::variant<ast::Sample, ast::Diff>;
struct Ast {
  AstCommands command;
};

namespace agent {
// The lists and the budget have values with a special meaning, and a default-built record
// therefore asks for the whole vault without a token limit.
struct Run {
  std::string name;
  std::string theme;
  std::vector<std::string> target_pages;  // empty: the whole vault
  std::uint32_t budget = 0;               // 0: no limit
  std::vector<std::string> extra;
  bool operator==(const Run&) const = default;
};
}  // namespace agent
using AgentCommands = std::variant<agent::Run>;
struct Agent {
  AgentCommands command;
};

namespace reason {
// With all flags false and no literal, the record asks for no filtering.
struct Status {
  bool positive = false;
  bool negative = false;
  bool definite = false;
  bool defeasible = false;
  std::optional<std::string> literal;
  bool operator==(const Status&) const = default;
};
struct Explain {
  std::string literal;
  // The parser's default is 10; 0 appears only if it is typed or the record is built by hand.
  std::uint64_t depth = 0;
  ExplainFormat output_as = ExplainFormat::Json;
  bool operator==(const Explain&) const = default;
};
// Each field may be empty independently of the others, so check before dereferencing.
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
  // Filled with 5 by the command line when the option is omitted, not with this 0.
  std::uint64_t max_solutions = 0;
  std::optional<std::string> assume;
  bool operator==(const Require&) const = default;
};
struct Conflicts {
  bool suggest = false;
  // Affects the exit status only when conflicts are found.
  bool fail_on_conflicts = false;
  bool operator==(const Conflicts&) const = default;
};
// The theory export, not the graph export `cmd::Export`.
struct Export {
  TheoryExportFormat output_as = TheoryExportFormat::Json;
  bool with_conclusions = false;
  bool operator==(const Export&) const = default;
};
struct Provenance {
  std::string literal;
  bool operator==(const Provenance&) const = default;
};
}  // namespace reason
using ReasonCommands =
    std::variant<reason::Status, reason::Explain, reason::WhatIf, reason::WhyNot, reason::Require,
                 reason::Conflicts, reason::Export, reason::Provenance>;
struct Reason {
  ReasonCommands command;
};

// The functions come in pairs: parse with the definition from `*_command`, then hand the group's
// own matches to the `*_from_matches` of the same group. Matches from another definition lack the
// expected names and ids and lead to an error result.
cli::Command theme_command();
mapping::Mapped<Theme> theme_from_matches(const cli::ArgMatches& m);
cli::Command hook_command();
mapping::Mapped<Hook> hook_from_matches(const cli::ArgMatches& m);
cli::Command ecosystem_command();
mapping::Mapped<Ecosystem> ecosystem_from_matches(const cli::ArgMatches& m);
cli::Command ast_command();
mapping::Mapped<Ast> ast_from_matches(const cli::ArgMatches& m);
cli::Command agent_command();
mapping::Mapped<Agent> agent_from_matches(const cli::ArgMatches& m);
cli::Command reason_command();
mapping::Mapped<Reason> reason_from_matches(const cli::ArgMatches& m);

}  // namespace skav::main::cmd
