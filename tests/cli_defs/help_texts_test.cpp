/*
 * Pins the wording of the command-line help, so that an edit to a command's texts shows up as a
 * failing row. The tests look from two sides: some render help through help_of and search the
 * output for fragments, others build the command objects and read an argument's stored text or
 * default values. Table rows pair a command or subcommand path with expected text, and one loop
 * walks them, so covering another text means adding a row. Further checks assert absence, keeping
 * internal tags and build flags out of what users read.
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

TEST_F(Reports, AboutTextsAndExamples) {
  // Pairs in a vector rather than a map, because a command may need several rows: serve appears
  // twice, once for an example line and once for an option's text.
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"links",
       "Examples:\n  skav links \"My Page\"              Direct links\n"
       "  skav links \"My Page\" --depth 2    Two hops deep"},
      {"backlinks", "Query backlinks to a page"},
      {"check", "  skav check --orphans          Show only unlinked pages"},
      {"similar", "Find pages with similar names (SimHash)"},
      {"search", "  skav search \"API\" --near \"Backend\"     Search near a page"},
      {"list", "List all pages in the vault"},
      {"stats", "Number of most-linked pages to show"},
      {"path", "  skav path \"Page A\" \"Page B\" --max-depth 5"},
      {"export", "Export the complete link graph"},
      {"blocks", "Look up a block by its BLAKE3 hash (hex prefix or full)."},
      {"serve", "  skav serve --collab --init-owner --owner-name Jo   First-time collab setup"},
      {"serve", "Public hostname for WebAuthn relying party (e.g. \"wiki.example.org\")."},
      {"invite", "  skav invite --as alice --role reader --pages \"projects/*\""},
      {"agent-token", "  skav agent-token --mnemonic \"word1 word2 ... word12\""},
      {"derive-ssh-key", "  skav derive-ssh-key --mnemonic \"word1 word2 ... word12\" --out /root/.ssh/id_ed25519"},
      {"build", "Canonical site URL (e.g. `https://notes.example.org`)."},
      {"view", "Launch a two-pane Xanadu-style view of a note"},
  };
  for (const auto& [command, text] : texts) {
    std::string help = help_of({command});
    EXPECT_TRUE(contains(help, text)) << command << ": expected\n" << text << "\nin\n" << help;
    // The two negative checks run on the same rendered help as the row's text, so every command in
    // the table is also checked for mentions of build features.
    EXPECT_FALSE(contains(help, "requires reason feature")) << command;
    EXPECT_FALSE(contains(help, "--features")) << command;
  }
}

// Texts that once carried references to other documents or build features,
// checked whole on the tree (help output wraps them).
TEST(HelpTexts, TidiedArgumentTexts) {
  // arg is the identifier given to find_arg, written with underscores (strict_parsers), not the
  // flag a user types (--strict-parsers). The command is held by value, so it outlives the
  // argument pointer the loop takes from it.
  struct Case {
    cli::Command command;
    std::string arg;
    std::string text;
  };
  // safe_mode is listed for both build and serve because the two texts share a first sentence and
  // then differ; changing one must not be carried over to the other blindly. The at argument is
  // looked up on the root command, not on a subcommand.
  const std::vector<Case> cases = {
      {cmd::build_command(), "safe_mode",
       "Skip every hook except theme hooks declared in `theme.toml`'s `[[theme.hooks]]` array. "
       "Vault hooks and undeclared theme hooks are skipped with a stderr line per skip"},
      {cmd::build_command(), "strict_parsers",
       "Make mixed-parser configurations fatal. By default, pages whose resolved parser doesn't "
       "match a matched ecosystem hook's expected parser produce a warning; under "
       "`--strict-parsers` the warning is promoted to an error"},
      {cmd::serve_command(), "safe_mode",
       "Skip every hook except theme hooks declared in `theme.toml`'s `[[theme.hooks]]` array. "
       "Intended as an audit / hostile-theme-inspection surface"},
      {cmd::links_command(), "with_conclusions", "Show which conclusions each linked page contributes"},
      {cmd::search_command(), "semantic", "Pure vector (semantic) search ranked by cosine similarity"},
      {cmd::search_command(), "hybrid", "Hybrid BM25 + vector search via reciprocal rank fusion"},
      {Cli::root_command(), "at",
       "Query vault state at a historical point in time. Accepts ISO 8601 dates (\"2024-01-15\"), "
       "relative expressions (\"3 days ago\", \"last monday\"), or VCS refs (\"HEAD~1\", "
       "change-ID prefix)"},
  };
  for (const Case& c : cases) {
    const cli::Arg* arg = c.command.find_arg(c.arg);
    // Fatal on purpose: the next line dereferences arg, so a renamed or removed argument must end
    // the test here. A mere difference in text uses EXPECT, which lets the remaining rows run.
    ASSERT_NE(arg, nullptr) << c.arg;
    EXPECT_EQ(arg->get_help(), c.text) << c.command.get_name() << " " << c.arg;
  }
}

// Checks order as well as presence, so a row's parts must follow the order in which the help
// prints them. That gives meaning to short parts: "10" in the reason explain row is expected after
// "--depth <DEPTH>", which ties the default to its option, whereas a lone search for "10" could
// match anywhere.
TEST(HelpTexts, SubcommandHelp) {
  struct Case {
    Args path;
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
    // Adds the subcommand path to any failure reported inside expect_in_order, which is not given
    // the path itself.
    SCOPED_TRACE(joined(c.path));
    std::vector<std::string> parts;
    // Expected parts and rendered help both go through flat, so wrapping and indentation cannot
    // cause a mismatch. Flattening only one side would break parts that contain line breaks, such
    // as the "Examples:" blocks.
    for (const auto& p : c.parts) parts.push_back(flat(p));
    expect_in_order(flat(help_of(c.path)), parts);
  }
}

// The hyphen in each tag matters: the help of hook dry-run legitimately shows the placeholder
// "<SPEC>", which a search for "SPEC" would hit but "SPEC-" does not. The groups hook and agent
// are listed beside their subcommands because they have help of their own. Ten paths times four
// tags gives 40 checks.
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
    for (const char* tag : {"SPEC-", "REQ-", "CON-", "TEST-"})
      EXPECT_EQ(help.find(tag), std::string::npos) << joined(path) << "\n" << help;
  }
}

// The counterpart of the hook capabilities row in SubcommandHelp: there the sentence "Each hook is
// spawned" must follow the first paragraph, here it must be missing while the end of that
// paragraph remains.
TEST(HelpTexts, ShortHelpUsesTheShortAbout) {
  std::string shorter = help_of({"hook", "capabilities"}, "-h");
  EXPECT_NE(shorter.find("and schema version."), std::string::npos) << shorter;
  EXPECT_EQ(shorter.find("Each hook is spawned"), std::string::npos) << shorter;
}

// Each pass builds the commands afresh and compares the whole list of defaults. If building left
// something behind, say by appending to shared storage, the second pass would see {"transform",
// "transform"} and fail.
TEST(HelpTexts, ComputedDefaultsAreStableAcrossBuilds) {
  for (int i = 0; i < 2; ++i) {
    // Kept in a named variable because find_subcommand returns a pointer; the command it was found
    // in has to stay alive while sample is used.
    const cli::Command ast = cmd::ast_command();
    const cli::Command* sample = ast.find_subcommand("sample");
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(sample->find_arg("stage")->get_default_values(), std::vector<std::string>{"transform"});
    const cli::Command hook = cmd::hook_command();
    const cli::Command* make = hook.find_subcommand("new");
    ASSERT_NE(make, nullptr);
    EXPECT_EQ(make->find_arg("lang")->get_default_values(), std::vector<std::string>{"py"});
  }
}

// What --help tells a newcomer that the short help leaves out: how a search
// query reads, where build writes what, and what --quiet and --no-color do
// in this build.
TEST(HelpSays, WhatTheCommandsDoToday) {
  // The last row's empty path asks for the help of the program itself, where the options described
  // there apply across commands.
  const struct {
    std::vector<std::string> path;
    std::vector<std::string> says;
  } cases[] = {
      {{"search"},
       {"Query syntax:", "\"compost heap\"", "+compost", "-water", "page_name:Compost",
        "no wildcards (comp* searches for comp)", "AND, OR and NOT are searched as words."}},
      {{"build"},
       {"-o/--out-dir (dist/ in the current folder by default)", "The summary line goes to standard error",
        "standard output holds one JSON object"}},
      {{},
       {"Disable colored output (of the terminal viewer, `view`)",
        "Suppress non-essential output (the warnings of theme install and remove)"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words = c.path;
    const std::string help = help_of(words);
    // Unlike SubcommandHelp, this searches the text exactly as help_of returns it, with no
    // flattening. A fragment that a line wrap splits would not be found, so new entries should be
    // pieces that stay on one line.
    for (const std::string& text : c.says) EXPECT_NE(help.find(text), std::string::npos) << text << "\n" << help;
  }
}

}  // namespace
}  // namespace skav::main
