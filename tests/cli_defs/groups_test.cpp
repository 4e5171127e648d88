// Command lines of the theme, hook, ecosystem, ast, agent and reason groups:
// the nested records they become, their defaults, the words the parser turns
// away, the bare-group help and the help texts users read.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "main/cli/cli.hpp"
#include "main/commands/agent.hpp"
#include "main/commands/ast.hpp"
#include "main/commands/ecosystem.hpp"
#include "main/commands/hook.hpp"
#include "main/commands/reason.hpp"
#include "main/commands/theme.hpp"
#include "support.hpp"

namespace skav::main {
namespace {

using Args = std::vector<std::string>;

using testing::joined;
using testing::parse;

// The record of group `G`; a failed parse or another subcommand fails the test.
template <class G>
G parse_as(const Args& args) {
  // The fatal assertions of the test library cannot be used in a function that returns a value.
  // Failures are therefore added by hand and a default record is returned, so the test is marked
  // as failed but the caller goes on.
  auto cli = parse(args);
  if (!cli) {
    ADD_FAILURE() << "`" << joined(args) << "` failed:\n" << cli.error().rendered;
    return G{};
  }
  // Asked before `std::get`, which would throw if the variant held the record of another
  // subcommand.
  if (!std::holds_alternative<G>(cli->command)) {
    ADD_FAILURE() << "`" << joined(args) << "` chose another subcommand";
    return G{};
  }
  return std::get<G>(std::move(cli->command));
}

// Lets a table be written as pairs of command line and plain record; each record converts to the
// variant of its group. Nothing can be deduced from such braced lists, so callers name both
// template arguments.
template <class Union>
using Cases = std::vector<std::pair<Args, Union>>;

// Each command line must become exactly the expected nested record.
template <class Group, class Union>
void expect_records(const Cases<Union>& cases) {
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(joined(args));
    Group got = parse_as<Group>(args);
    // The index tells which subcommand was chosen. When it matches and the comparison below fails,
    // the subcommand was right and one of its fields was wrong.
    EXPECT_EQ(got.command.index(), want.index());
    EXPECT_TRUE(got.command == want);
  }
}

// A command line the parser turns away: usage error on stderr, status 2.
cli::Error expect_rejected(const Args& args) {
  auto cli = parse(args);
  if (cli) {
    ADD_FAILURE() << "`" << joined(args) << "` was accepted";
    // The line should have failed but did not, so there is no error to hand on; callers that read
    // the text get that of an empty error.
    return {};
  }
  EXPECT_EQ(cli.error().exit_code(), 2) << joined(args) << "\n" << cli.error().rendered;
  EXPECT_TRUE(cli.error().use_stderr()) << joined(args);
  // Help requests also come back as errors, so a line that merely printed help must not pass as
  // rejected.
  EXPECT_NE(cli.error().kind, cli::ErrorKind::DisplayHelp) << joined(args);
  return cli.error();
}

// `parts` occur in `text` in this order.
void expect_in_order(const std::string& text, const std::vector<std::string>& parts) {
  std::size_t at = 0;
  for (const auto& p : parts) {
    auto found = text.find(p, at);
    // Leaves only this helper when a part is missing; the calling test carries on, but is marked
    // as failed.
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << p << "\n" << text;
    // Continues after the match, so a part listed twice must occur twice, and overlapping text is
    // not counted again. Parts are plain substrings and need not be whole words.
    at = found + p.size();
  }
}

// Runs of white space as one space: the help renderer wraps long texts.
std::string flat(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n';
    // Skips white space at the start and after a space already written. For example, a newline,
    // `a`, a space, a newline and `b` become `a b`. A run at the end still leaves one space, and
    // tabs are kept as they are.
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : c;
  }
  return out;
}

// Takes the arguments by value because the help flag is appended to them. Help arrives through the
// error side of the parse result, with its own kind and status 0, so a parse that succeeds is the
// failure here.
std::string help_of(Args args, const char* flag = "--help") {
  args.push_back(flag);
  auto cli = parse(args);
  if (cli) {
    ADD_FAILURE() << "`" << joined(args) << "` printed no help";
    return {};
  }
  EXPECT_EQ(cli.error().kind, cli::ErrorKind::DisplayHelp) << cli.error().rendered;
  EXPECT_EQ(cli.error().exit_code(), 0);
  return cli.error().rendered;
}

// ---------------------------------------------------------------- theme

TEST(ThemeGroup, Records) {
  namespace t = cmd::theme;
  // The fields of an install record are the source, the path, the name and the force flag. The
  // source is kept whole: `user/repo#main` still carries its `#main`, and the form with `git@` is
  // stored unchanged too.
  expect_records<cmd::Theme, cmd::ThemeCommands>({
      {{"theme", "list"}, t::List{}},
      {{"theme", "install", "user/repo"}, t::Install{"user/repo", {}, {}, false}},
      {{"theme", "install", "user/repo", "--path", "sub/dir", "--name", "dark", "--force"},
       t::Install{"user/repo", "sub/dir", "dark", true}},
      {{"theme", "install", "user/repo#main"}, t::Install{"user/repo#main", {}, {}, false}},
      {{"theme", "install", "git@example.org:me/theme.git#v2"},
       t::Install{"git@example.org:me/theme.git#v2", {}, {}, false}},
      {{"theme", "remove", "dark"}, t::Remove{"dark"}},
      {{"theme", "export", "default"}, t::Export{"default", false}},
      {{"theme", "export", "default", "--force"}, t::Export{"default", true}},
  });
}

TEST(ThemeGroup, Rejections) {
  // `--force` is known to `install` and `export` but not to `remove`, and may be given only once.
  // Subcommand names are case-sensitive, so `List` is refused.
  for (const Args& args : std::vector<Args>{
           {"theme", "install"},
           {"theme", "remove"},
           {"theme", "export"},
           {"theme", "list", "anything"},
           {"theme", "install", "a/b", "--force", "--force"},
           {"theme", "install", "a/b", "--path"},
           {"theme", "remove", "dark", "--force"},
           {"theme", "uninstall", "dark"},
           {"theme", "List"},
       })
    expect_rejected(args);
}

// ---------------------------------------------------------------- hook

TEST(HookGroup, RunningAndInspectionRecords) {
  namespace h = cmd::hook;
  // Words after `--` go to the hook untouched, even `--x`, which looks like an option. The limit
  // is 50 unless given, may be 0, and accepts a leading plus, so `+7` gives 7. The largest limit
  // is the top of the unsigned 64-bit range. Themes such as `no-such-theme` are accepted, so
  // parsing does not check that they exist.
  expect_records<cmd::Hook, cmd::HookCommands>({
      {{"hook", "list"}, h::List{"default"}},
      {{"hook", "list", "--theme", "no-such-theme"}, h::List{"no-such-theme"}},
      {{"hook", "run", "post-build"}, h::Run{"post-build", "default", {}}},
      {{"hook", "run", "post-build", "--", "a", "b"}, h::Run{"post-build", "default", {"a", "b"}}},
      {{"hook", "run", "pre-build", "--theme", "docs", "--", "{\"k\":1}", "--x"},
       h::Run{"pre-build", "docs", {"{\"k\":1}", "--x"}}},
      {{"hook", "coverage"}, h::Coverage{"default", std::nullopt}},
      {{"hook", "coverage", "--stage", "transform"}, h::Coverage{"default", HookStage::Transform}},
      {{"hook", "dry-run", "transform/callouts"}, h::DryRun{"transform/callouts", "default", 50}},
      {{"hook", "dry-run", "x/y", "--limit", "0"}, h::DryRun{"x/y", "default", 0}},
      {{"hook", "dry-run", "x/y", "--limit", "+7"}, h::DryRun{"x/y", "default", 7}},
      {{"hook", "dry-run", "x/y", "--limit", "18446744073709551615", "--theme", "t"},
       h::DryRun{"x/y", "t", UINT64_MAX}},
      {{"hook", "capabilities"}, h::Capabilities{"default", std::nullopt}},
      {{"hook", "capabilities", "--stage", "post-render"}, h::Capabilities{"default", HookStage::PostRender}},
  });
}

TEST(HookGroup, AuthoringRecords) {
  namespace h = cmd::hook;
  // A new hook is written in Python unless `--lang` says otherwise, and has no ecosystem by
  // default. Options may stand before the positional words, as in the `banner` row, and the
  // fixture fields do not depend on the order in which the options were typed.
  expect_records<cmd::Hook, cmd::HookCommands>({
      {{"hook", "new", "transform", "callouts"},
       h::New{HookStage::Transform, "callouts", HookLang::Py, std::nullopt, false}},
      {{"hook", "new", "pre-parse", "prelude", "--lang", "sh"},
       h::New{HookStage::PreParse, "prelude", HookLang::Sh, std::nullopt, false}},
      {{"hook", "new", "transform", "smallcaps", "--ecosystem", "pandoc", "--force"},
       h::New{HookStage::Transform, "smallcaps", HookLang::Py, EcosystemAdapter::Pandoc, true}},
      {{"hook", "new", "--lang", "js", "--ecosystem", "remark", "post-render", "banner"},
       h::New{HookStage::PostRender, "banner", HookLang::Js, EcosystemAdapter::Remark, false}},
      {{"hook", "test", "callouts"}, h::Test{"callouts", false}},
      {{"hook", "test", "callouts", "--update"}, h::Test{"callouts", true}},
      {{"hook", "fixture", "--hook", "callouts", "--from", "projects/q2"}, h::Fixture{"projects/q2", "callouts"}},
      {{"hook", "fixture", "--from", "a.md", "--hook", "h"}, h::Fixture{"a.md", "h"}},
      {{"hook", "watch", "callouts"}, h::Watch{"callouts"}},
  });
}

TEST(HookGroup, Rejections) {
  // The limit rows cover a negative number, trailing letters, an empty value, a lone plus and
  // 18446744073709551616, one more than the largest accepted value. For `new`, the stage, language
  // and ecosystem words are case-sensitive or unknown, and both positional words are needed. A
  // fixture needs both of its options.
  for (const Args& args : std::vector<Args>{
           {"hook", "run"},
           {"hook", "run", "post-build", "a"},  // extra only after --
           {"hook", "dry-run"},
           {"hook", "dry-run", "x/y", "--limit", "-1"},
           {"hook", "dry-run", "x/y", "--limit", "5x"},
           {"hook", "dry-run", "x/y", "--limit", ""},
           {"hook", "dry-run", "x/y", "--limit", "+"},
           {"hook", "dry-run", "x/y", "--limit", "18446744073709551616"},
           {"hook", "coverage", "--stage", "build"},
           {"hook", "capabilities", "--stage", "Transform"},
           {"hook", "list", "extra"},
           {"hook", "list", "--stage", "transform"},
           {"hook", "new", "build", "x"},
           {"hook", "new", "transform", "x", "--lang", "rb"},
           {"hook", "new", "transform", "x", "--lang", "PY"},
           {"hook", "new", "transform", "x", "--ecosystem", "Pandoc"},
           {"hook", "new", "transform"},
           {"hook", "new", "transform", "x", "--theme", "t"},
           {"hook", "test"},
           {"hook", "test", "x", "--update=yes"},
           {"hook", "fixture", "--from", "a"},
           {"hook", "fixture", "--hook", "h"},
           {"hook", "watch"},
           {"hook", "ls"},
       })
    expect_rejected(args);
}

TEST(HookGroup, ValueSetRejectionsListTheSetInOrder) {
  // The refused word comes first in the expected parts, because the message repeats it before it
  // lists the allowed values. The remaining parts fix the order of that list.
  expect_in_order(expect_rejected({"hook", "coverage", "--stage", "build"}).rendered,
                  {"build", "pre-parse", "transform", "post-render"});
  expect_in_order(expect_rejected({"hook", "new", "transform", "x", "--lang", "rb"}).rendered,
                  {"rb", "py", "js", "sh"});
  expect_in_order(expect_rejected({"hook", "new", "transform", "x", "--ecosystem", "hugo"}).rendered,
                  {"hugo", "pandoc", "mdbook", "remark"});
}

// ---------------------------------------------------------------- ecosystem

TEST(EcosystemGroup, Records) {
  namespace e = cmd::ecosystem;
  // The `--json` typed after `check` must set the flag in the nested record, and it does so with
  // or without a theme.
  expect_records<cmd::Ecosystem, cmd::EcosystemCommands>({
      {{"ecosystem", "check"}, e::Check{"default", false}},
      {{"ecosystem", "check", "--theme", "docs", "--json"}, e::Check{"docs", true}},
      {{"ecosystem", "check", "--json"}, e::Check{"default", true}},
  });
}

TEST(EcosystemGroup, Rejections) {
  // `--stage` belongs to subcommands of other groups, so it is unknown here; repeating a flag is
  // an error and not a harmless duplicate.
  for (const Args& args : std::vector<Args>{
           {"ecosystem", "check", "extra"},
           {"ecosystem", "check", "--json", "--json"},
           {"ecosystem", "check", "--stage", "transform"},
           {"ecosystem", "probe"},
       })
    expect_rejected(args);
}

// ---------------------------------------------------------------- ast

TEST(AstGroup, Records) {
  namespace a = cmd::ast;
  // The stage is `Transform` when the option is absent. The file `no/such/file.md` gives a record
  // like the others, so a missing file is not a matter for the parser.
  expect_records<cmd::Ast, cmd::AstCommands>({
      {{"ast", "sample", "notes/page.md"}, a::Sample{"notes/page.md", HookStage::Transform}},
      {{"ast", "sample", "notes/page.md", "--stage", "pre-parse"}, a::Sample{"notes/page.md", HookStage::PreParse}},
      {{"ast", "sample", "--stage", "post-render", "no/such/file.md"},
       a::Sample{"no/such/file.md", HookStage::PostRender}},
      {{"ast", "diff", "before.json", "after.json"}, a::Diff{"before.json", "after.json"}},
  });
}

TEST(AstGroup, Rejections) {
  // `sample` takes exactly one file and `diff` exactly two, so one word too few or too many is
  // refused. `parse` is not a stage, though `pre-parse` is.
  for (const Args& args : std::vector<Args>{
           {"ast", "sample"},
           {"ast", "sample", "p.md", "--stage", "Transform"},
           {"ast", "sample", "p.md", "--stage", "parse"},
           {"ast", "sample", "a.md", "b.md"},
           {"ast", "diff", "before.json"},
           {"ast", "diff", "a.json", "b.json", "c.json"},
           {"ast", "print", "p.md"},
       })
    expect_rejected(args);
}

// ---------------------------------------------------------------- agent

TEST(AgentGroup, Records) {
  namespace g = cmd::agent;
  // The fields are the name, the theme, the pages, the budget and the words after `--`. `--pages`
  // collects values up to the next option, may be repeated to add more, and may have none: in the
  // fourth row `--budget` follows at once and the list stays empty. The budget is 0 when not given
  // and reaches 4294967295, the top of the unsigned 32-bit range.
  expect_records<cmd::Agent, cmd::AgentCommands>({
      {{"agent", "run", "link-checker"}, g::Run{"link-checker", "default", {}, 0, {}}},
      {{"agent", "run", "summariser", "--pages", "Note A", "Note B", "--budget", "4000"},
       g::Run{"summariser", "default", {"Note A", "Note B"}, 4000, {}}},
      {{"agent", "run", "t", "--pages", "A", "--pages", "B"}, g::Run{"t", "default", {"A", "B"}, 0, {}}},
      {{"agent", "run", "t", "--pages", "--budget", "5"}, g::Run{"t", "default", {}, 5, {}}},
      {{"agent", "run", "t", "--budget", "4294967295", "--theme", "x"}, g::Run{"t", "x", {}, 4294967295u, {}}},
      {{"agent", "run", "task", "--", "first", "second"}, g::Run{"task", "default", {}, 0, {"first", "second"}}},
  });
}

TEST(AgentGroup, Rejections) {
  // 4294967296 is one above the largest budget, and `4k` shows that number suffixes are not
  // understood. Extra words are taken only after `--`, so a bare `first` is refused.
  for (const Args& args : std::vector<Args>{
           {"agent", "run"},
           {"agent", "run", "task", "first"},
           {"agent", "run", "t", "--budget", "4294967296"},
           {"agent", "run", "t", "--budget", "-1"},
           {"agent", "run", "t", "--budget", "4k"},
           {"agent", "run", "t", "--budget"},
           {"agent", "run", "t", "--theme"},
           {"agent", "start", "t"},
       })
    expect_rejected(args);
}

// ---------------------------------------------------------------- reason

TEST(ReasonGroup, Records) {
  namespace r = cmd::reason;
  // The four status flags are stored as positive, negative, definite and defeasible; the row with
  // only `--defeasible` sets the last one. `explain` has a depth of 10 and `require` a limit of 5
  // solutions unless told otherwise. A depth of 0 is kept as 0 and is not replaced by the default.
  // `what-if` accepts an empty command line and leaves its fields unset.
  expect_records<cmd::Reason, cmd::ReasonCommands>({
      {{"reason", "status"}, r::Status{false, false, false, false, std::nullopt}},
      {{"reason", "status", "--positive", "--negative", "--definite", "--defeasible"},
       r::Status{true, true, true, true, std::nullopt}},
      {{"reason", "status", "--defeasible", "--literal", "fl*"}, r::Status{false, false, false, true, "fl*"}},
      {{"reason", "explain", "flies"}, r::Explain{"flies", 10, ExplainFormat::Json}},
      {{"reason", "explain", "flies", "--as", "dot"}, r::Explain{"flies", 10, ExplainFormat::Dot}},
      {{"reason", "explain", "flies", "--as", "natural", "--depth", "0"},
       r::Explain{"flies", 0, ExplainFormat::Natural}},
      {{"reason", "explain", "~guilty", "--depth", "+3"}, r::Explain{"~guilty", 3, ExplainFormat::Json}},
      {{"reason", "what-if"}, r::WhatIf{}},
      {{"reason", "what-if", "(given bird)", "--file", "h.tvl", "--goal", "flies"},
       r::WhatIf{"(given bird)", "h.tvl", "flies"}},
      {{"reason", "why-not", "~guilty"}, r::WhyNot{"~guilty"}},
      {{"reason", "require", "x"}, r::Require{"x", 5, std::nullopt}},
      {{"reason", "require", "x", "--max-solutions", "2", "--assume", "(given bird)"},
       r::Require{"x", 2, "(given bird)"}},
      {{"reason", "conflicts"}, r::Conflicts{false, false}},
      {{"reason", "conflicts", "--suggest", "--fail-on-conflicts"}, r::Conflicts{true, true}},
      {{"reason", "export"}, r::Export{TheoryExportFormat::Json, false}},
      {{"reason", "export", "--as", "tvl", "--with-conclusions"}, r::Export{TheoryExportFormat::Tvl, true}},
      {{"reason", "provenance", "decided-use-redis"}, r::Provenance{"decided-use-redis"}},
  });
}

TEST(ReasonGroup, Rejections) {
  // `--as` has a different set of words in each subcommand: `tvl` works for `export` but not for
  // `explain`, and `natural` the other way round. Number options take whole numbers only, so `3.5`
  // is refused.
  for (const Args& args : std::vector<Args>{
           {"reason", "explain"},
           {"reason", "why-not"},
           {"reason", "require"},
           {"reason", "provenance"},
           {"reason", "explain", "flies", "--as", "DOT"},
           {"reason", "explain", "flies", "--as", "xml"},
           {"reason", "explain", "flies", "--as", "tvl"},
           {"reason", "explain", "flies", "--depth", "3.5"},
           {"reason", "explain", "flies", "--depth", "abc"},
           {"reason", "require", "x", "--assume", "a", "--assume", "b"},
           {"reason", "export", "--as", "natural"},
           {"reason", "status", "--positive", "--positive"},
           {"reason", "status", "flies"},
           {"reason", "prove", "x"},
       })
    expect_rejected(args);
}

TEST(ReasonGroup, MissingLiteralNamesIt) {
  auto e = expect_rejected({"reason", "why-not"});
  // The error must show the placeholder of the missing argument, so that users learn what to add.
  EXPECT_NE(e.rendered.find("LITERAL"), std::string::npos) << e.rendered;
}

TEST(ReasonGroup, GlobalFormatDoesNotSetExplainFormat) {
  // `--format` is global and `--as` belongs to `explain`. Typing the first must reach the
  // top-level record and leave the second at its JSON default.
  auto cli = parse({"reason", "explain", "flies", "--format", "table"});
  ASSERT_TRUE(cli) << cli.error().rendered;
  EXPECT_EQ(cli->format, OutputFormat::Table);
  // Two lookups are needed: the outer variant holds the group and the inner one its subcommand.
  // `std::get` throws if either is not the expected one.
  const auto& explain = std::get<cmd::reason::Explain>(std::get<cmd::Reason>(cli->command).command);
  EXPECT_EQ(explain.output_as, ExplainFormat::Json);
}

// ---------------------------------------------------------------- all groups

struct GroupListing {
  std::string group;
  std::vector<std::string> listing;  // subcommand names and about texts, in help order
};

// Built once, on the first call, and returned by reference to the loops below. The texts have to
// stay in the order of the help; moving a subcommand there means moving its entry here.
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
    // This kind separates a group typed alone from a real help request: the text has the same
    // listing, but the status is 2 instead of 0 and the output goes to stderr.
    EXPECT_EQ(cli.error().kind, cli::ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand);
    EXPECT_EQ(cli.error().exit_code(), 2);
    EXPECT_TRUE(cli.error().use_stderr());
    expect_in_order(cli.error().rendered, g.listing);
  }
}

TEST(Groups, HelpListsSubcommandsInOrder) {
  for (const auto& g : listings()) {
    SCOPED_TRACE(g.group);
    // The same listing as for the bare group, this time asked for with `--help`, where `help_of`
    // also insists on status 0.
    expect_in_order(help_of({g.group}), g.listing);
  }
}

TEST(Groups, GroupWithOnlyGlobalOptionsStillNeedsASubcommand) {
  for (const auto& g : listings()) {
    SCOPED_TRACE(g.group);
    // `--quiet` is valid on its own terms, so the rejection comes from the absent subcommand.
    expect_rejected({g.group, "--quiet"});
  }
}

TEST(Groups, GlobalOptionsAfterNestedSubcommand) {
  auto cli = parse({"hook", "coverage", "--json", "-q"});
  ASSERT_TRUE(cli) << cli.error().rendered;
  // Both options were typed after `coverage`, yet they are read from the top-level record, where
  // global options belong.
  EXPECT_TRUE(cli->json);
  EXPECT_TRUE(cli->quiet);
  // Now the option stands before the group and takes a value; `demo-vault` must not be mistaken
  // for the command.
  cli = parse({"-d", "demo-vault", "hook", "dry-run", "transform/callouts"});
  ASSERT_TRUE(cli) << cli.error().rendered;
  EXPECT_EQ(cli->dir, "demo-vault");
}

// ---------------------------------------------------------------- help texts

TEST(HelpTexts, EcosystemAndAstExamples) {
  // Searched without `flat`, so the alignment of the example lines counts. The help is printed
  // again when the search fails.
  EXPECT_NE(help_of({"ecosystem"})
                .find("Examples:\n"
                      "  skav ecosystem check               Report runtimes + configured hooks\n"
                      "  skav ecosystem check --json        Machine-readable report for CI pre-flight"),
            std::string::npos)
      << help_of({"ecosystem"});
  EXPECT_NE(help_of({"ast"}).find("Examples:\n"
                                  "  skav ast sample notes/page.md                  Print canonical AST JSON\n"
                                  "  skav ast sample notes/page.md --stage pre-parse  Print raw markdown input\n"
                                  "  skav ast diff before.json after.json           Tree diff of two AST files"),
            std::string::npos)
      << help_of({"ast"});
}

TEST(HelpTexts, SubcommandHelp) {
  struct Case {
    Args path;
    // These are excerpts and not the whole help: text between two parts is not checked, but their
    // order is.
    std::vector<std::string> parts;  // in order of appearance, spacing aside
  };
  const std::vector<Case> cases = {
      {{"ecosystem", "check"},
       {"Probe every registered ecosystem's runtime and report per-ecosystem detection + "
        "version + configured-hook count + reachable plugins.",
        "Exit 0 when every *configured* ecosystem is available;", "always exits 0.", "--theme",
        "Theme name (looks in `.skav/themes/<name>/hooks/`)", "default", "--json",
        "Emit machine-readable JSON instead of the table. Equivalent to the global `--json` flag; "
        "kept here so the per-command help is self-documenting"}},
      {{"ast", "sample"},
       {"Print the canonical skav-ext AST (or pre-parse text / post-render HTML) for a page file", "<FILE>",
        "--stage <STAGE>", "Which pipeline stage's input to emit.", "transform", "pre-parse", "post-render"}},
      {{"ast", "diff"},
       {"Tree-aware structural diff of two skav-ext AST JSON documents. Exits non-zero when the "
        "diff is non-empty",
        "<BEFORE>", "<AFTER>", "Path to the *before* AST JSON file", "Path to the *after* AST JSON file"}},
      {{"hook", "new"},
       {"Writes the persistent-mode skeleton at `.skav/hooks/<stage>.d/<name>.<ext>`",
        "(the canonical form composition reads \u2014 do not rename to `<name>.toml`).", "<STAGE>", "<NAME>",
        "--lang <LANG>", "py", "--ecosystem <ECOSYSTEM>", "Seeds the manifest fields the chosen ecosystem requires",
        "--force", "Examples:\n  skav hook new transform callouts\n"}},
      {{"hook", "capabilities"},
       {"schema version.\n\nEach hook is spawned, asked for its capability probe, and shut "
        "down cleanly. Non-zero exit when any hook's probe fails.",
        "Examples:\n  skav hook capabilities\n  skav hook capabilities --json\n"
        "  skav hook capabilities --stage transform"}},
      {{"hook", "dry-run"},
       {"The hook is NOT invoked. Exits 0 if any pages match; 1 if zero match.", "<SPEC>",
        "leading `\\d+-` ordering prefix", "--limit <LIMIT>", "50",
        "  skav -d demo-vault hook dry-run transform/callouts"}},
      {{"agent", "run"},
       {"Run an on-agent hook with task context", "--pages", "TARGET_PAGES", "--budget <BUDGET>",
        "Token budget for the agent action (0 = unlimited)",
        "Examples:\n  skav agent run link-checker\n"
        "  skav agent run summariser --pages \"Note A\" \"Note B\" --budget 4000"}},
      {{"reason", "explain"},
       {"Literal to explain (e.g. \"flies\", \"~guilty\")", "--depth <DEPTH>", "10", "--as <OUTPUT_AS>", "json",
        "table", "natural", "dot"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.path));
    std::vector<std::string> parts;
    // The expected parts are flattened as well as the help, since some contain line breaks and
    // indents of their own. A part that ends in a newline keeps one space there, which the help
    // must match. Without this, a change of wrap width would fail the test.
    for (const auto& p : c.parts) parts.push_back(flat(p));
    expect_in_order(flat(help_of(c.path)), parts);
  }
}

TEST(HelpTexts, NoRequirementTagsReachUsers) {
  for (const Args& path : std::vector<Args>{{"hook", "coverage"},
                                            {"hook", "dry-run"},
                                            {"hook", "capabilities"},
                                            {"hook", "new"},
                                            {"hook", "test"},
                                            {"hook", "fixture"},
                                            {"hook", "watch"},
                                            {"agent", "run"},
                                            {"hook"},
                                            {"agent"}}) {
    std::string help = help_of(path);
    // These prefixes mark internal requirement tags; the help of the listed commands must be free
    // of them wherever they might stand in the text.
    for (const char* tag : {"SPEC-", "REQ-", "CON-", "TEST-"})
      EXPECT_EQ(help.find(tag), std::string::npos) << joined(path) << "\n" << help;
  }
}

TEST(HelpTexts, ShortHelpUsesTheShortAbout) {
  // `-h` gives the short text, up to the schema version. The sentence about spawning each hook
  // appears only with `--help`, where `SubcommandHelp` looks for it.
  std::string shorter = help_of({"hook", "capabilities"}, "-h");
  EXPECT_NE(shorter.find("and schema version."), std::string::npos) << shorter;
  EXPECT_EQ(shorter.find("Each hook is spawned"), std::string::npos) << shorter;
}

TEST(HelpTexts, ComputedDefaultsAreStableAcrossBuilds) {
  // Builds the commands twice in one process, so a default that survives only the first build, or
  // changes with the second, is noticed.
  for (int i = 0; i < 2; ++i) {
    const cli::Command ast = cmd::ast_command();
    const cli::Command* sample = ast.find_subcommand("sample");
    // Stops before the pointer is used: a lookup that finds nothing would give null.
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(sample->find_arg("stage")->get_default_values(), std::vector<std::string>{"transform"});
    const cli::Command hook = cmd::hook_command();
    const cli::Command* make = hook.find_subcommand("new");
    ASSERT_NE(make, nullptr);
    EXPECT_EQ(make->find_arg("lang")->get_default_values(), std::vector<std::string>{"py"});
  }
}

// ---------------------------------------------------------------- mapping safety net

cli::ArgMatches with_sub(std::string name, cli::ArgMatches sub = {}) {
  // Stands in for the parser: the result names a chosen subcommand and carries only the values the
  // caller put into `sub`.
  cli::ArgMatches m;
  m.set_subcommand(std::move(name), std::move(sub));
  return m;
}

TEST(GroupMapping, MissingAndUnknownNestedSubcommand) {
  // An empty match object has no subcommand. The parser refuses such lines earlier, as the group
  // tests above show, so the mapping is called directly to reach this message.
  const cli::ArgMatches none;
  const std::string missing = "a subcommand is required but one was not provided";
  EXPECT_EQ(cmd::theme_from_matches(none).error().message, missing);
  EXPECT_EQ(cmd::hook_from_matches(none).error().message, missing);
  EXPECT_EQ(cmd::ecosystem_from_matches(none).error().message, missing);
  EXPECT_EQ(cmd::ast_from_matches(none).error().message, missing);
  EXPECT_EQ(cmd::agent_from_matches(none).error().message, missing);
  EXPECT_EQ(cmd::reason_from_matches(none).error().message, missing);

  // One object serves all six groups, since none of them has a subcommand of this name.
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
  // Wraps one value in the list that `set_values` expects; the value is moved in.
  auto text = [](cli::Value v) { return std::vector<cli::Value>{std::move(v)}; };
  const auto cl = cli::ValueSource::CommandLine;
  const std::string prefix = "the following required argument was not provided: ";

  // ast sample with a file but no stage.
  cli::ArgMatches sample;
  // The ids given here are the names the mapping looks up, without dashes. A wrong id would leave
  // the field missing and change which name is reported.
  sample.set_values("file", text(std::string("p.md")), cl);
  EXPECT_EQ(cmd::ast_from_matches(with_sub("sample", sample)).error().message, prefix + "stage");

  // hook dry-run with spec and theme but no limit.
  cli::ArgMatches dry;
  dry.set_values("spec", text(std::string("x/y")), cl);
  dry.set_values("theme", text(std::string("default")), cl);
  // No default is applied to hand-made matches. The limit of 50 that a parsed line would get is
  // therefore absent and is reported as missing.
  EXPECT_EQ(cmd::hook_from_matches(with_sub("dry-run", dry)).error().message, prefix + "limit");

  // agent run with nothing: the name comes first.
  EXPECT_EQ(cmd::agent_from_matches(with_sub("run")).error().message, prefix + "name");
  EXPECT_EQ(cmd::theme_from_matches(with_sub("install")).error().message, prefix + "source");
  // The theme is reported although users may omit `--theme`: its default also comes from parsing,
  // not from the mapping.
  EXPECT_EQ(cmd::ecosystem_from_matches(with_sub("check")).error().message, prefix + "theme");

  // Lists and optional fields never fail: what-if maps with nothing given.
  EXPECT_TRUE(cmd::reason_from_matches(with_sub("what-if")));
}

}  // namespace
}  // namespace skav::main
