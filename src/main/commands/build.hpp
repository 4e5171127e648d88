// `build`: the static HTML site of the vault.
#pragma once

#include <optional>
#include <string>

#include "base/cli/command.hpp"
#include "base/error.hpp"
#include "main/cli/global_options.hpp"
#include "main/cli/mapping.hpp"
#include "main/cli/scan_args.hpp"
#include "main/output_mode.hpp"

namespace skav::main {

namespace cmd {

struct Build {
  std::string out_dir;
  std::string theme;
  std::optional<std::string> public_;  // --public (the word is reserved in C++)
  std::optional<std::string> site_url;
  bool safe_mode = false;
  bool strict_parsers = false;
  ScanArgs scan;
};

cli::Command build_command();
mapping::Mapped<Build> build_from_matches(const cli::ArgMatches& m);

}  // namespace cmd

Status cmd_build(const GlobalOptions& cli, OutputMode mode, const cmd::Build& args);

}  // namespace skav::main
