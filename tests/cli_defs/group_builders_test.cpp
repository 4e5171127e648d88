/*
 * Checks what the command groups have in common, at two levels. The first tests go through the
 * parser and look at bare groups, their help and global options. The later ones build the match
 * objects by hand and call the mapping functions directly, which reaches error paths such as a
 * missing required field. Both levels compare texts that users or callers see, so a change of
 * wording or of field order shows up here.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "main/cli/cli.hpp"
#include "support.hpp"

namespace skav::main {
namespace {

using namespace testing;

// Ties a group to the texts its help must contain; the order of the entries matters, because they
// are searched one after the other.
struct GroupListing {
  std::string group;
  std::vector<std::string> listing;  // subcommand names and about texts, in help order
};

// The table is built on the first call and shared by the tests that loop over the groups. For
// `theme` and `agent` the about text follows each name; the other groups list names only.
const std::vector<GroupListing>& listings() {
  static const std::vector<GroupListing> all = {
      {"theme",
       {"list", "List available themes (bundled + installed)", "install", "Install a theme from a git repository",
        "remove", "Remove an installed theme", "export", "Export a bundled theme to .skav/themes/ for customisation"}},
      {"hook", {"list", "run", "new", "test", "fixture", "watch", "coverage", "dry-run", "capabilities"}},
      {"ecosystem", {"check"}},
      {"ast", {"sample", "diff"}},
      {"agent", {"run", "Run an on-agent hook with task context"}},
      {"reason", {"status", "explain", "what-if", "why-not", "require", "conflicts", "export", "provenance"}},
  };
  return all;
}

TEST(Groups, BareGroupPrintsItsHelpAsAnError) {
  for (const auto& g : listings()) {
    SCOPED_TRACE(g.group);
    auto cli = parse({g.group});
    ASSERT_FALSE(cli);
    // A bare group shows the same listing as a help request, but this kind, status 2 and stderr
    // mark it as a usage error.
    EXPECT_EQ(cli.error().kind, cli::ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand);
    EXPECT_EQ(cli.error().exit_code(), 2);
    EXPECT_TRUE(cli.error().use_stderr());
    expect_in_order(cli.error().rendered, g.listing);
  }
}

TEST(Groups, HelpListsSubcommandsInOrder) {
  for (const auto& g : listings()) {
    SCOPED_TRACE(g.group);
    expect_in_order(help_of({g.group}), g.listing);
  }
}

TEST(Groups, GroupWithOnlyGlobalOptionsStillNeedsASubcommand) {
  for (const auto& g : listings()) {
    SCOPED_TRACE(g.group);
    // A global option alone does not stand in for a subcommand, so this line must fail too.
    expect_rejected({g.group, "--quiet"});
  }
}

TEST(Groups, GlobalOptionsAfterNestedSubcommand) {
  // Global options are accepted after the nested subcommand and still land on the top-level
  // record, not on the one for `coverage`.
  auto cli = parse({"hook", "coverage", "--json", "-q"});
  ASSERT_TRUE(cli) << cli.error().rendered;
  EXPECT_TRUE(cli->json);
  EXPECT_TRUE(cli->quiet);
  // The opposite position: the option and its value come before the group name.
  cli = parse({"-d", "demo-vault", "hook", "dry-run", "transform/callouts"});
  ASSERT_TRUE(cli) << cli.error().rendered;
  EXPECT_EQ(cli->dir, "demo-vault");
}

// Makes the matches of a group in which `name` was chosen, without running the parser. With no
// second argument the subcommand has no values at all.
cli::ArgMatches with_sub(std::string name, cli::ArgMatches sub = {}) {
  cli::ArgMatches m;
  m.set_subcommand(std::move(name), std::move(sub));
  return m;
}

TEST(GroupMapping, MissingAndUnknownNestedSubcommand) {
  // Matches with no subcommand stand for a state the mapping must report itself; the six groups
  // share one wording.
  const cli::ArgMatches none;
  const std::string missing = "a subcommand is required but one was not provided";
  EXPECT_EQ(cmd::theme_from_matches(none).error().message, missing);
  EXPECT_EQ(cmd::hook_from_matches(none).error().message, missing);
  EXPECT_EQ(cmd::ecosystem_from_matches(none).error().message, missing);
  EXPECT_EQ(cmd::ast_from_matches(none).error().message, missing);
  EXPECT_EQ(cmd::agent_from_matches(none).error().message, missing);
  EXPECT_EQ(cmd::reason_from_matches(none).error().message, missing);

  // The unknown name is repeated in the message, so the expected text depends on the word passed
  // here.
  auto bogus = with_sub("bogus");
  const std::string unknown = "the subcommand 'bogus' wasn't recognized";
  EXPECT_EQ(cmd::theme_from_matches(bogus).error().message, unknown);
  EXPECT_EQ(cmd::hook_from_matches(bogus).error().message, unknown);
  EXPECT_EQ(cmd::ecosystem_from_matches(bogus).error().message, unknown);
  EXPECT_EQ(cmd::ast_from_matches(bogus).error().message, unknown);
  EXPECT_EQ(cmd::agent_from_matches(bogus).error().message, unknown);
  EXPECT_EQ(cmd::reason_from_matches(bogus).error().message, unknown);
}

TEST(GroupMapping, FirstMissingFieldIsNamed) {
  // `set_values` takes a list, so this wraps a single value in a vector.
  auto text = [](cli::Value v) { return std::vector<cli::Value>{std::move(v)}; };
  const auto cl = cli::ValueSource::CommandLine;
  const std::string prefix = "the following required argument was not provided: ";

  // ast sample with a file but no stage.
  cli::ArgMatches sample;
  sample.set_values("file", text(std::string("p.md")), cl);
  // The values set above satisfy the mapping, which makes `stage` the first one it misses. A
  // default normally supplied by the parser is not filled in here.
  EXPECT_EQ(cmd::ast_from_matches(with_sub("sample", sample)).error().message, prefix + "stage");

  // hook dry-run with spec and theme but no limit.
  cli::ArgMatches dry;
  dry.set_values("spec", text(std::string("x/y")), cl);
  dry.set_values("theme", text(std::string("default")), cl);
  EXPECT_EQ(cmd::hook_from_matches(with_sub("dry-run", dry)).error().message, prefix + "limit");

  // agent run with nothing: the name comes first.
  EXPECT_EQ(cmd::agent_from_matches(with_sub("run")).error().message, prefix + "name");
  EXPECT_EQ(cmd::theme_from_matches(with_sub("install")).error().message, prefix + "source");
  EXPECT_EQ(cmd::ecosystem_from_matches(with_sub("check")).error().message, prefix + "theme");

  // Lists and optional fields never fail: what-if maps with nothing given.
  EXPECT_TRUE(cmd::reason_from_matches(with_sub("what-if")));
}

TEST(GroupCommands, BareGroupPrintsHelpAsError) {
  struct Case {
    std::string group;
    std::vector<std::string> subcommands;
  };
  // These two groups are checked by subcommand name alone, inside the rendered error.
  for (const auto& c :
       std::vector<Case>{{"history", {"timeline", "page", "log"}},
                         {"cap",
                          {"genkey", "invite", "list", "revoke", "rotate", "finalise", "share", "check", "sweep",
                           "pair", "audit-diff", "rotate-signing-key", "emergency-shutdown"}}}) {
    auto cli = parse({c.group});
    ASSERT_FALSE(cli) << c.group;
    EXPECT_EQ(cli.error().kind, cli::ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand);
    EXPECT_EQ(cli.error().exit_code(), 2);
    EXPECT_TRUE(cli.error().use_stderr());
    // Subcommands are listed in declaration order.
    std::size_t at = 0;
    for (const auto& sub : c.subcommands) {
      // The two spaces before and the one after make this match a whole name in the listing:
      // `rotate` is not satisfied by `rotate-signing-key`. The search resumes at the last match,
      // so a name listed too early is not found.
      auto found = cli.error().rendered.find("  " + sub + " ", at);
      ASSERT_NE(found, std::string::npos) << sub << "\n" << cli.error().rendered;
      at = found;
    }
  }
}

TEST(GroupCommands, MappingWithoutOrWithUnknownSubcommand) {
  cli::ArgMatches bare;
  auto h = cmd::history_from_matches(bare);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message, "a subcommand is required but one was not provided");
  auto c = cmd::cap_from_matches(bare);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "a subcommand is required but one was not provided");

  cli::ArgMatches odd;
  odd.set_subcommand("bogus", cli::ArgMatches{});
  // The result variables are used again for the second half: first no subcommand, now one that
  // neither group knows.
  h = cmd::history_from_matches(odd);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message, "the subcommand 'bogus' wasn't recognized");
  c = cmd::cap_from_matches(odd);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "the subcommand 'bogus' wasn't recognized");
}

TEST(GroupCommands, MappingReportsTheFirstMissingField) {
  struct Case {
    std::string sub;
    std::string missing;
    // Selects the mapping function for the row: true for `cap`, false for `history`.
    bool cap;
  };
  // The expected words are argument ids, so they are written with underscores, as in `grant_id`,
  // and not as the options a user types.
  for (const auto& c : std::vector<Case>{{"timeline", "limit", false},
                                         {"page", "name", false},
                                         {"log", "limit", false},
                                         {"invite", "name", true},
                                         {"list", "output", true},
                                         {"finalise", "grant_id", true},
                                         {"check", "public_safety", true},
                                         {"pair", "grantor", true}}) {
    cli::ArgMatches m;
    m.set_subcommand(c.sub, cli::ArgMatches{});
    auto error = c.cap ? cmd::cap_from_matches(m).error() : cmd::history_from_matches(m).error();
    EXPECT_EQ(error.message, "the following required argument was not provided: " + c.missing) << c.sub;
  }
  // `watch` and `delegate` are not groups, so they are mapped from the empty matches directly.
  // `save_key` is reported although users may leave the flag out: the mapping expects a value to
  // be present even for a flag.
  auto w = cmd::watch_from_matches(cli::ArgMatches{});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, "the following required argument was not provided: debounce");
  auto d = cmd::delegate_from_matches(cli::ArgMatches{});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "the following required argument was not provided: save_key");
}

}  // namespace
}  // namespace skav::main
