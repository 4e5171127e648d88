// Short forms for the argument shapes every subcommand definition uses, and
// the one way a group's matches yield their nested subcommand.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/cli/command.hpp"
#include "main/cli/mapping.hpp"

namespace skav::main::cmd::build {

using cli::Command;
using cli::ValueParser;
using Hint = cli::ValueParser::Hint;

// An unsigned 64-bit number.
inline ValueParser u64() { return ValueParser::unsigned_int(64); }

// A positional taking one text value.
inline cli::Arg positional(std::string id, std::string value_name, std::string help) {
  cli::Arg a(std::move(id));
  a.value_name(std::move(value_name)).help(std::move(help));
  return a;
}

inline cli::Arg required_positional(std::string id, std::string value_name, std::string help) {
  cli::Arg a = positional(std::move(id), std::move(value_name), std::move(help));
  a.required();
  return a;
}

// An option taking one text value.
inline cli::Arg option(std::string id, std::string long_name, std::string value_name, std::string help) {
  cli::Arg a(std::move(id));
  a.long_name(std::move(long_name)).value_name(std::move(value_name)).help(std::move(help));
  return a;
}

// A boolean switch taking no value.
inline cli::Arg flag(std::string id, std::string long_name, std::string help) {
  cli::Arg a(std::move(id));
  a.long_name(std::move(long_name)).action(cli::ArgAction::SetTrue).help(std::move(help));
  return a;
}

inline cli::ValueParser path_value(cli::ValueParser::Hint hint) { return cli::ValueParser::string().with_hint(hint); }

// The opening of --safe-mode's help; serve and build each add a sentence.
inline constexpr const char* kSafeModeHelp =
    "Skip every hook except theme hooks declared in `theme.toml`'s `[[theme.hooks]]` array.";

// A command with nested subcommands: one is required, and the bare group
// shows its help as an error.
inline cli::Command group(std::string name, std::string about = {}) {
  cli::Command c(std::move(name));
  c.about(std::move(about)).subcommand_required().arg_required_else_help();
  return c;
}

// The nested subcommand a group's matches hold.
struct Nested {
  std::string_view name;
  const cli::ArgMatches& matches;
};

inline mapping::Mapped<Nested> nested_subcommand(const cli::ArgMatches& m) {
  const std::string* name = m.subcommand_name();
  const cli::ArgMatches* sub = m.subcommand_matches();
  if (name == nullptr || sub == nullptr) return tl::unexpected(mapping::missing_subcommand());
  return Nested{*name, *sub};
}

}  // namespace skav::main::cmd::build
