// Pieces shared by the matcher and the help/usage/error renderers. Not part of
// the public command-line interface.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cli/command.hpp"

namespace skav::cli::detail {

// Help output is wrapped to this many columns, as a parser without terminal
// detection does.
inline constexpr std::size_t kTermWidth = 100;

// A command reached from the root through subcommand names.
struct Chain {
  std::vector<const Command*> cmds;  // root first, never empty
  std::string program;               // the name shown for the root in usage

  const Command& leaf() const { return *cmds.back(); }
  // "skav theme install": the program name and the subcommand names.
  std::string bin_name() const;
};

// The chain for `path` below `root`; nullopt when a name is not a subcommand.
std::optional<Chain> resolve(const Command& root, const std::vector<std::string>& path, std::string program);

// Global args of the leaf's ancestors (root first): they are accepted and
// listed at the leaf too.
std::vector<const Arg*> inherited_globals(const Chain& c);

// How messages name an argument: "--format <FORMAT>", "-q", "<PAGE>".
std::string arg_display(const Arg& a);

// The usage line without its "Usage: " heading.
std::string usage_text(const Chain& c);
std::string help_text(const Chain& c, bool long_help);
std::string version_text(const Command& c);

// A usage error: "error: <message>", the usage line and the pointer to --help.
Error make_error(const Chain& c, ErrorKind kind, std::string message);
// A help or version display carried as an error value.
Error make_display(ErrorKind kind, std::string text);

}  // namespace skav::cli::detail
