#include "main/cli/commands_reports.hpp"

namespace skav::main::cmd {

cli::Command index_command() { return cli::Command("index"); }
mapping::Mapped<Index> index_from_matches(const cli::ArgMatches&) { return Index{}; }
cli::Command links_command() { return cli::Command("links"); }
mapping::Mapped<Links> links_from_matches(const cli::ArgMatches&) { return Links{}; }
cli::Command backlinks_command() { return cli::Command("backlinks"); }
mapping::Mapped<Backlinks> backlinks_from_matches(const cli::ArgMatches&) { return Backlinks{}; }
cli::Command check_command() { return cli::Command("check"); }
mapping::Mapped<Check> check_from_matches(const cli::ArgMatches&) { return Check{}; }
cli::Command similar_command() { return cli::Command("similar"); }
mapping::Mapped<Similar> similar_from_matches(const cli::ArgMatches&) { return Similar{}; }
cli::Command search_command() { return cli::Command("search"); }
mapping::Mapped<Search> search_from_matches(const cli::ArgMatches&) { return Search{}; }
cli::Command list_command() { return cli::Command("list"); }
mapping::Mapped<List> list_from_matches(const cli::ArgMatches&) { return List{}; }
cli::Command stats_command() { return cli::Command("stats"); }
mapping::Mapped<Stats> stats_from_matches(const cli::ArgMatches&) { return Stats{}; }
cli::Command path_command() { return cli::Command("path"); }
mapping::Mapped<Path> path_from_matches(const cli::ArgMatches&) { return Path{}; }
cli::Command export_command() { return cli::Command("export"); }
mapping::Mapped<Export> export_from_matches(const cli::ArgMatches&) { return Export{}; }
cli::Command blocks_command() { return cli::Command("blocks"); }
mapping::Mapped<Blocks> blocks_from_matches(const cli::ArgMatches&) { return Blocks{}; }
cli::Command serve_command() { return cli::Command("serve"); }
mapping::Mapped<Serve> serve_from_matches(const cli::ArgMatches&) { return Serve{}; }
cli::Command invite_command() { return cli::Command("invite"); }
mapping::Mapped<Invite> invite_from_matches(const cli::ArgMatches&) { return Invite{}; }
cli::Command agent_token_command() { return cli::Command("agent-token"); }
mapping::Mapped<AgentToken> agent_token_from_matches(const cli::ArgMatches&) { return AgentToken{}; }
cli::Command derive_ssh_key_command() { return cli::Command("derive-ssh-key"); }
mapping::Mapped<DeriveSshKey> derive_ssh_key_from_matches(const cli::ArgMatches&) { return DeriveSshKey{}; }
cli::Command build_command() { return cli::Command("build"); }
mapping::Mapped<Build> build_from_matches(const cli::ArgMatches&) { return Build{}; }
cli::Command view_command() { return cli::Command("view"); }
mapping::Mapped<View> view_from_matches(const cli::ArgMatches&) { return View{}; }

}  // namespace skav::main::cmd
