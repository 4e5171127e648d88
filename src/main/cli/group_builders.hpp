// The argument shapes and the mapping step the group commands (theme, hook,
// ecosystem, ast, agent, reason) share.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/cli/command.hpp"
#include "main/cli/builders.hpp"
#include "main/cli/mapping.hpp"
#include "main/cli/value_sets.hpp"

namespace skav::main::cmd::build {

using cli::Arg;
using cli::ArgAction;
using cli::ArgMatches;
using mapping::Mapped;

inline cli::Arg unsigned_option(std::string id, std::string long_name, std::string value_name, unsigned bits,
                                std::string default_text, std::string help) {
  cli::Arg a = option(std::move(id), std::move(long_name), std::move(value_name), std::move(help));
  a.value_parser(cli::ValueParser::unsigned_int(bits)).default_value(std::move(default_text));
  return a;
}

// `--theme` of the hook subcommands and `agent run`; ecosystem check words
// its help differently.
inline constexpr const char* kThemeHelp = "Theme name (looks in .skav/themes/<name>/hooks/)";

inline cli::Arg theme_option(std::string help = kThemeHelp) {
  cli::Arg a = option("theme", "theme", "THEME", std::move(help));
  a.default_value("default");
  return a;
}

// Words after "--" only, all of them, in order.
inline cli::Arg extra_positional() {
  cli::Arg a = positional("extra", "EXTRA", "Extra JSON fields merged into the context (after --)");
  a.action(cli::ArgAction::Append).num_args(1, SIZE_MAX).last();
  return a;
}

inline cli::Arg stage_filter() {
  cli::Arg a = option("stage", "stage", "STAGE", "Restrict the report to a single stage");
  a.value_parser(value_set_parser<HookStage>());
  return a;
}

inline Command leaf(std::string name, std::string about) {
  cli::Command c(std::move(name));
  c.about(std::move(about));
  return c;
}

// A nested record into its group's record.
template <class Group, class Rec>
mapping::Mapped<Group> into(mapping::Mapped<Rec> rec) {
  if (!rec) return tl::unexpected(rec.error());
  return Group{std::move(*rec)};
}

}  // namespace skav::main::cmd::build
