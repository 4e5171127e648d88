// `search QUERY`: full-text hits over the vault's current files, ranked,
// optionally restricted to a page's link neighbourhood (`--near`).
//
// A plain search never loads the vault: the search reads its own index (and
// builds it from a walk when it is missing), so neither a scan nor an
// index-cache update happens. Only `--near` and `--at` load the vault.
#pragma once

#include <cstdint>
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

struct Search {
  std::string query;
  std::uint64_t context = 40;
  std::uint64_t limit = 50;
  bool case_sensitive = false;
  std::optional<std::string> path;
  std::optional<std::string> near;
  // Absent unless given: the search applies its own default radius.
  std::optional<std::uint64_t> depth;
  bool semantic = false;
  bool hybrid = false;
  ScanArgs scan;
};

cli::Command search_command();
mapping::Mapped<Search> search_from_matches(const cli::ArgMatches& m);

}  // namespace cmd

Status cmd_search(const GlobalOptions& cli, OutputMode mode, const cmd::Search& args);

}  // namespace skav::main
