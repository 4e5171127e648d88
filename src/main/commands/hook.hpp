// `hook`: the vault's and the theme's hooks, run, written and tested.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/cli/command.hpp"
#include "base/error.hpp"
#include "main/cli/global_options.hpp"
#include "main/cli/mapping.hpp"
#include "main/cli/value_sets.hpp"
#include "main/output_mode.hpp"

namespace skav::main {

namespace cmd {

namespace hook {
// Like the other argument structs here it has a defaulted equality, which compares every field, so
// parsed values can be compared whole.
struct List {
  std::string theme;
  bool operator==(const List&) const = default;
};
struct Run {
  std::string name;
  std::string theme;
  std::vector<std::string> extra;
  bool operator==(const Run&) const = default;
};
struct New {
  // This default and the one for lang matter only to values built directly; hook_new sets both
  // from the command line.
  HookStage stage = HookStage::Transform;
  std::string name;
  HookLang lang = HookLang::Py;
  std::optional<EcosystemAdapter> ecosystem;
  bool force = false;
  bool operator==(const New&) const = default;
};
struct Test {
  std::string name;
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
  // nullopt means no stage was asked for, which differs from every enumerator.
  std::optional<HookStage> stage;
  bool operator==(const Coverage&) const = default;
};
struct DryRun {
  std::string spec;
  std::string theme;
  // Code that builds a DryRun itself starts from 0, not from the 50 that the command line
  // supplies.
  std::uint64_t limit = 0;
  bool operator==(const DryRun&) const = default;
};
struct Capabilities {
  std::string theme;
  std::optional<HookStage> stage;
  bool operator==(const Capabilities&) const = default;
};
}  // namespace hook

using HookCommands = std::variant<hook::List, hook::Run, hook::New, hook::Test, hook::Fixture, hook::Watch,
                                  hook::Coverage, hook::DryRun, hook::Capabilities>;

// Holds one subcommand's arguments at a time. Default-constructed it is a List with an empty
// theme, because List is the variant's first alternative.
struct Hook {
  HookCommands command;
};

// Matches passed to hook_from_matches must come from this command, since the mapping looks
// arguments up by the ids declared in it.
cli::Command hook_command();
mapping::Mapped<Hook> hook_from_matches(const cli::ArgMatches& m);

}  // namespace cmd

Status cmd_hook(const GlobalOptions& cli, OutputMode mode, const cmd::Hook& args);

}  // namespace skav::main
