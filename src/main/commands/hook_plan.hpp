// The fronts of `hook dry-run` and `hook coverage`, and the mixed-parser
// check as `build` and `ecosystem check` run it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "hooks/mixed_parser.hpp"
#include "main/cli/commands_groups.hpp"
#include "main/cli/global_options.hpp"
#include "main/report.hpp"
#include "types/page.hpp"

namespace skav::main {

Status cmd_hook_dry_run(const GlobalOptions& cli, const cmd::hook::DryRun& args);
Status cmd_hook_coverage(const GlobalOptions& cli, OutputMode mode, const cmd::hook::Coverage& args);

// The pages of `files` that an ecosystem adapter hook selects although
// their parser is not the adapter's; the check's warnings (a failed plan, a
// selector that does not compile) are written to standard error.
Result<std::vector<hooks::composition::MixedParserConflict>> check_mixed_parsers(
    const std::string& vault_root, const std::string& theme, const std::optional<std::string>& theme_hooks_dir,
    const std::vector<types::ParsedFile>& files);

}  // namespace skav::main
