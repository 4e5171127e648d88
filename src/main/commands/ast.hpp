// `ast`: a page's AST as a hook sees it, and the diff of two AST files.
#pragma once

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

namespace ast {
struct Sample {
  std::string file;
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

cli::Command ast_command();
mapping::Mapped<Ast> ast_from_matches(const cli::ArgMatches& m);

}  // namespace cmd

// Needs no vault: ast reads only the output mode and its file paths.
Status cmd_ast(const GlobalOptions& cli, OutputMode mode, const cmd::Ast& args);

}  // namespace skav::main
