// Subcommand records and definitions (placeholder: filled in by its owner).
#pragma once

#include <variant>

#include "base/cli/command.hpp"
#include "main/cli/mapping.hpp"

namespace skav::main::cmd {

// ThemeCommands: one variant per nested subcommand.
struct ThemePlaceholder {};
using ThemeCommands = std::variant<ThemePlaceholder>;
struct Theme { ThemeCommands command; };
// HookCommands: one variant per nested subcommand.
struct HookPlaceholder {};
using HookCommands = std::variant<HookPlaceholder>;
struct Hook { HookCommands command; };
// EcosystemCommands: one variant per nested subcommand.
struct EcosystemPlaceholder {};
using EcosystemCommands = std::variant<EcosystemPlaceholder>;
struct Ecosystem { EcosystemCommands command; };
// AstCommands: one variant per nested subcommand.
struct AstPlaceholder {};
using AstCommands = std::variant<AstPlaceholder>;
struct Ast { AstCommands command; };
// AgentCommands: one variant per nested subcommand.
struct AgentPlaceholder {};
using AgentCommands = std::variant<AgentPlaceholder>;
struct Agent { AgentCommands command; };
// ReasonCommands: one variant per nested subcommand.
struct ReasonPlaceholder {};
using ReasonCommands = std::variant<ReasonPlaceholder>;
struct Reason { ReasonCommands command; };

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
