// The view of a command tree that the completion generators and the man page
// render: only what a user may type (hidden things dropped), with the
// parser's own conventions added — -h/--help everywhere, -V/--version where
// a version is set, the `help` subcommand on commands with subcommands, and
// global arguments inherited by every subcommand.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/cli/command.hpp"

namespace skav::cli::detail {

// The sed program that turns `<program> --json list` into its page names,
// one a line, with the JSON escapes of '"', '\\' and '/' undone, so that a
// shell inserts each name as it is. (Portable sed: no GNU extensions.)
inline constexpr const char* kPageNamesSed =
    R"sed(/^ *"page": "/{s/^ *"page": "\(.*\)",\{0,1\}$/\1/;s/\\\(["\\/]\)/\1/g;p;})sed";

inline constexpr const char* kHelpFlagText = "Print help";
inline constexpr const char* kVersionFlagText = "Print version";
inline constexpr const char* kHelpCommandText = "Print this message or the help of the given subcommand(s)";

// The visible arguments of `cmd` as the user meets them: its own, then the
// globals inherited from its ancestors (`inherited`, outermost first), then
// the help and version flags. `with_builtins` false drops the flags (the
// `help` subcommand has none).
std::vector<Arg> user_args(const Command& cmd, const std::vector<Arg>& inherited, bool with_builtins = true);

// The visible subcommands of `cmd`, followed by the synthesized `help`
// subcommand when there is at least one and `with_help` is set.
std::vector<Command> user_subcommands(const Command& cmd, bool with_help = true);

// One option or flag, ready for a completion script.
struct CompOption {
  std::optional<char> short_name;
  std::optional<std::string> long_name;
  std::string help;  // one line
  bool takes_value = false;
  bool repeatable = false;  // may occur more than once
  std::string value_name;
  std::vector<std::string> values;  // possible values, in declaration order
  ValueParser::Hint hint = ValueParser::Hint::Unknown;
};

struct CompPositional {
  std::string value_name;
  std::string help;
  bool required = false;
  bool multiple = false;  // takes every remaining word
  std::vector<std::string> values;
  ValueParser::Hint hint = ValueParser::Hint::Unknown;
};

struct CompNode {
  std::string name;
  std::vector<std::string> path;  // from the program name down to this node
  std::string about;              // one line
  bool subcommand_required = false;
  std::vector<CompOption> options;
  std::vector<CompPositional> positionals;
  std::vector<CompNode> subcommands;

  // The path joined with `sep`, e.g. "skav__theme__list".
  std::string key(const std::string& sep) const;
  // Every value-taking option's spellings: "-d", "--dir", ...
  std::vector<std::string> value_option_words() const;
};

// The whole tree, rooted at a node named `bin_name`.
CompNode completion_tree(const Command& root, const std::string& bin_name);

// Calls `fn` on `node` and every descendant, parents first.
template <class Fn>
void walk(const CompNode& node, Fn&& fn) {
  fn(node);
  for (const auto& sub : node.subcommands) walk(sub, fn);
}

// The text with line breaks and tabs folded into single spaces, trimmed.
std::string one_line(const std::string& text);
// `text` with every character outside [A-Za-z0-9_] replaced by '_'.
std::string identifier(const std::string& text);

}  // namespace skav::cli::detail
