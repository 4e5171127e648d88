// `theme`: the vault's installed themes.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "base/cli/command.hpp"
#include "base/error.hpp"
#include "main/cli/global_options.hpp"
#include "main/cli/mapping.hpp"
#include "main/output_mode.hpp"

namespace skav::main {

namespace cmd {

namespace theme {
// Has no fields, so two Lists compare equal. As the first alternative of ThemeCommands it is also
// what a default-constructed Theme holds.
struct List {
  bool operator==(const List&) const = default;
};
struct Install {
  std::string source;
  // Unset is distinct from an empty string, and the defaulted comparison tells the two apart.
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

// Holds exactly one subcommand with its own arguments; reordering the variant's alternatives would
// change the default one.
struct Theme {
  ThemeCommands command;
};

cli::Command theme_command();
mapping::Mapped<Theme> theme_from_matches(const cli::ArgMatches& m);

}  // namespace cmd

Status cmd_theme(const GlobalOptions& cli, OutputMode mode, const cmd::Theme& args);

}  // namespace skav::main
