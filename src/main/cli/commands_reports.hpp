// Subcommand records and definitions (placeholder: filled in by its owner).
#pragma once

#include <variant>

#include "base/cli/command.hpp"
#include "main/cli/mapping.hpp"

namespace skav::main::cmd {

struct Index {};
struct Links {};
struct Backlinks {};
struct Check {};
struct Similar {};
struct Search {};
struct List {};
struct Stats {};
struct Path {};
struct Export {};
struct Blocks {};
struct Serve {};
struct Invite {};
struct AgentToken {};
struct DeriveSshKey {};
struct Build {};
struct View {};

cli::Command index_command();
mapping::Mapped<Index> index_from_matches(const cli::ArgMatches& m);
cli::Command links_command();
mapping::Mapped<Links> links_from_matches(const cli::ArgMatches& m);
cli::Command backlinks_command();
mapping::Mapped<Backlinks> backlinks_from_matches(const cli::ArgMatches& m);
cli::Command check_command();
mapping::Mapped<Check> check_from_matches(const cli::ArgMatches& m);
cli::Command similar_command();
mapping::Mapped<Similar> similar_from_matches(const cli::ArgMatches& m);
cli::Command search_command();
mapping::Mapped<Search> search_from_matches(const cli::ArgMatches& m);
cli::Command list_command();
mapping::Mapped<List> list_from_matches(const cli::ArgMatches& m);
cli::Command stats_command();
mapping::Mapped<Stats> stats_from_matches(const cli::ArgMatches& m);
cli::Command path_command();
mapping::Mapped<Path> path_from_matches(const cli::ArgMatches& m);
cli::Command export_command();
mapping::Mapped<Export> export_from_matches(const cli::ArgMatches& m);
cli::Command blocks_command();
mapping::Mapped<Blocks> blocks_from_matches(const cli::ArgMatches& m);
cli::Command serve_command();
mapping::Mapped<Serve> serve_from_matches(const cli::ArgMatches& m);
cli::Command invite_command();
mapping::Mapped<Invite> invite_from_matches(const cli::ArgMatches& m);
cli::Command agent_token_command();
mapping::Mapped<AgentToken> agent_token_from_matches(const cli::ArgMatches& m);
cli::Command derive_ssh_key_command();
mapping::Mapped<DeriveSshKey> derive_ssh_key_from_matches(const cli::ArgMatches& m);
cli::Command build_command();
mapping::Mapped<Build> build_from_matches(const cli::ArgMatches& m);
cli::Command view_command();
mapping::Mapped<View> view_from_matches(const cli::ArgMatches& m);

}  // namespace skav::main::cmd
