// The handlers of the report commands. Each takes the global options
// (output mode already decided) and its own arguments, prints its result,
// and returns success, an error value, or ends the process itself on the
// usage and lookup problems it detects.
#pragma once

#include "base/error.hpp"
#include "main/cli/commands_groups.hpp"
#include "main/cli/commands_misc.hpp"
#include "main/cli/commands_reports.hpp"
#include "main/cli/global_options.hpp"
#include "main/report.hpp"

namespace skav::main {

Status cmd_index(const GlobalOptions& cli, OutputMode mode, const cmd::Index& args);
Status cmd_links(const GlobalOptions& cli, OutputMode mode, const cmd::Links& args);
Status cmd_backlinks(const GlobalOptions& cli, OutputMode mode, const cmd::Backlinks& args);
Status cmd_check(const GlobalOptions& cli, OutputMode mode, const cmd::Check& args);
Status cmd_similar(const GlobalOptions& cli, OutputMode mode, const cmd::Similar& args);
Status cmd_search(const GlobalOptions& cli, OutputMode mode, const cmd::Search& args);
Status cmd_list(const GlobalOptions& cli, OutputMode mode, const cmd::List& args);
Status cmd_stats(const GlobalOptions& cli, OutputMode mode, const cmd::Stats& args);
Status cmd_path(const GlobalOptions& cli, OutputMode mode, const cmd::Path& args);
Status cmd_export(const GlobalOptions& cli, OutputMode mode, const cmd::Export& args);
Status cmd_blocks(const GlobalOptions& cli, OutputMode mode, const cmd::Blocks& args);
Status cmd_history(const GlobalOptions& cli, OutputMode mode, const cmd::History& args);
Status cmd_diff(const GlobalOptions& cli, OutputMode mode, const cmd::Diff& args);
Status cmd_watch(const GlobalOptions& cli, OutputMode mode, const cmd::Watch& args);
Status cmd_hook(const GlobalOptions& cli, OutputMode mode, const cmd::Hook& args);
Status cmd_ecosystem(const GlobalOptions& cli, OutputMode mode, const cmd::Ecosystem& args);
Status cmd_view(const GlobalOptions& cli, OutputMode mode, const cmd::View& args);
Status cmd_theme(const GlobalOptions& cli, OutputMode mode, const cmd::Theme& args);
Status cmd_build(const GlobalOptions& cli, OutputMode mode, const cmd::Build& args);
Status cmd_serve(const GlobalOptions& cli, OutputMode mode, const cmd::Serve& args);
Status cmd_mcp(const GlobalOptions& cli, OutputMode mode, const cmd::Mcp& args);
// Need no vault: ast reads only the output mode and its file paths.
Status cmd_ast(const GlobalOptions& cli, OutputMode mode, const cmd::Ast& args);
Status cmd_completions(const GlobalOptions& cli, OutputMode mode, const cmd::Completions& args);
Status cmd_man(const GlobalOptions& cli, OutputMode mode, const cmd::Man& args);

}  // namespace skav::main
