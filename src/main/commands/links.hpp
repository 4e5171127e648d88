// `links PAGE` and `backlinks PAGE`: the links leaving (or arriving at) a
// page, hop by hop up to --depth, with optional context snippets and the
// conclusions each linked page contributes.
#pragma once

#include <cstdint>
#include <string>

#include "base/cli/command.hpp"
#include "base/error.hpp"
#include "main/cli/global_options.hpp"
#include "main/cli/mapping.hpp"
#include "main/output_mode.hpp"

namespace skav::main {

namespace cmd {

struct Links {
  std::string page;
  bool fuzzy = false;
  std::uint64_t context = 0;
  std::uint64_t depth = 1;
  bool with_conclusions = false;
};

// The same arguments as Links, a record of its own.
struct Backlinks {
  std::string page;
  bool fuzzy = false;
  std::uint64_t context = 0;
  std::uint64_t depth = 1;
  bool with_conclusions = false;
};

cli::Command links_command();
mapping::Mapped<Links> links_from_matches(const cli::ArgMatches& m);
cli::Command backlinks_command();
mapping::Mapped<Backlinks> backlinks_from_matches(const cli::ArgMatches& m);

}  // namespace cmd

Status cmd_links(const GlobalOptions& cli, OutputMode mode, const cmd::Links& args);
Status cmd_backlinks(const GlobalOptions& cli, OutputMode mode, const cmd::Backlinks& args);

}  // namespace skav::main
