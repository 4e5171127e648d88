// Command lines of diff, watch, history, delegate, mcp, completions, man and
// cap: the records they become, their defaults, ranges and environment
// fallbacks, and the ones the parser turns away.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/cli/cli.hpp"
#include "main/commands/cap.hpp"
#include "main/commands/completions.hpp"
#include "main/commands/diff.hpp"
#include "main/commands/history.hpp"
#include "main/commands/man.hpp"
#include "main/commands/mcp.hpp"
#include "main/commands/watch.hpp"
#include "support.hpp"

namespace skav::main {
namespace {

using Args = std::vector<std::string>;

using testing::joined;
using testing::parse;

// The record of the subcommand `T`, or a test failure naming the command line.
template <class T>
std::optional<T> record(const Args& args) {
  // The parse result holds either the parsed command line or an error. Both failure paths use
  // ADD_FAILURE and return an empty optional, since the ASSERT macros can only be used in
  // functions returning void. Callers therefore need their own ASSERT_TRUE before they read a
  // field.
  auto cli = parse(args);
  if (!cli) {
    ADD_FAILURE() << joined(args) << ": " << cli.error().rendered;
    return std::nullopt;
  }
  // get_if gives null when the variant holds another subcommand, where std::get would throw and
  // lose the message naming the command line.
  const T* r = std::get_if<T>(&cli->command);
  if (!r) {
    ADD_FAILURE() << joined(args) << ": parsed into another subcommand";
    return std::nullopt;
  }
  // The record is copied out because the pointer refers into the local parse result, which ends
  // with this function.
  return *r;
}

// The nested record `T` of a group whose record holds `command`.
template <class Group, class T>
std::optional<T> nested_record(const Args& args) {
  // The group record is looked up first, then its own variant. When the first step fails, record
  // has already reported it, so the empty result is passed on without a second failure.
  auto g = record<Group>(args);
  if (!g) return std::nullopt;
  const T* r = std::get_if<T>(&g->command);
  if (!r) {
    ADD_FAILURE() << joined(args) << ": parsed into another nested subcommand";
    return std::nullopt;
  }
  return *r;
}

// A command line the parser must turn away: usage error, stderr, status 2.
void expect_rejected(const Args& args) {
  auto cli = parse(args);
  // A failed ASSERT leaves this helper but not the calling test, so a loop over many lines goes on
  // and reports each one that was accepted. It also keeps the error from being read when there is
  // none.
  ASSERT_FALSE(cli) << joined(args) << " was accepted";
  EXPECT_EQ(cli.error().exit_code(), 2) << joined(args);
  EXPECT_TRUE(cli.error().use_stderr()) << joined(args);
}

// The help that `args` (ending in --help) prints.
std::string help_of(const Args& args) {
  auto cli = parse(args);
  // Help travels through the error side of the parse result, so a successful parse means that no
  // help was asked for. The kind check below is an EXPECT, so the text is still returned when
  // another error turned up, and the caller's searches then show it.
  if (cli) {
    ADD_FAILURE() << joined(args) << " printed no help";
    return {};
  }
  EXPECT_EQ(cli.error().kind, cli::ErrorKind::DisplayHelp) << cli.error().rendered;
  return cli.error().rendered;
}

// Sets an environment variable for the lifetime of the guard.
class EnvGuard {
 public:
  // Passing null as the value removes the variable for the guard's lifetime, which shields a test
  // from whatever the surrounding shell has set. The old value is copied into a string before the
  // change, because the pointer from getenv may not outlive a setenv or unsetenv.
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  // A variable that was unset before is removed again instead of being left empty, since unset and
  // empty are different states. Guards on the same variable unwind correctly when nested, as
  // locals are destroyed in reverse order.
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  // A copy would restore the variable twice, the first time while the other guard is still meant
  // to hold it.
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  // The name is kept as a bare pointer, so the text must outlive the guard; the tests pass string
  // literals. The environment belongs to the whole process, so no other thread should read or
  // change it meanwhile.
  const char* name_;
  std::optional<std::string> old_;
};

// ---------------------------------------------------------------- diff

TEST(DiffCommand, RecordsFromCommandLines) {
  struct Case {
    Args args;
    std::optional<std::string> from, since;
    std::optional<ChangeCategory> filter;
  };
  // The columns are the words, then from, since and filter; empty braces mean that the option
  // stays unset. --from and --since may be given together, as the fourth entry shows, and the
  // parser keeps date texts and refs as plain strings.
  const std::vector<Case> cases = {
      {{"diff"}, {}, {}, {}},
      {{"diff", "--from", "HEAD~1"}, "HEAD~1", {}, {}},
      {{"diff", "--since", "3 days ago"}, {}, "3 days ago", {}},
      {{"diff", "--from", "main", "--since", "2024-01-15"}, "main", "2024-01-15", {}},
      {{"diff", "--filter", "dead-links"}, {}, {}, ChangeCategory::DeadLinks},
      {{"diff", "--filter", "pages", "--from", "v1"}, "v1", {}, ChangeCategory::Pages},
  };
  for (const auto& c : cases) {
    auto d = record<cmd::Diff>(c.args);
    // Stops the whole test at the first line without a record, because the comparisons below
    // dereference it.
    ASSERT_TRUE(d);
    EXPECT_EQ(d->from, c.from) << joined(c.args);
    EXPECT_EQ(d->since, c.since) << joined(c.args);
    EXPECT_EQ(d->filter, c.filter) << joined(c.args);
  }
}

TEST(DiffCommand, Rejections) {
  // Category words need the exact spelling, with a hyphen and in lower case. --from takes a single
  // value, so a second use is refused instead of replacing the first.
  for (const Args& args : std::vector<Args>{
           {"diff", "--filter", "dead_links"},
           {"diff", "--filter", "deadlinks"},
           {"diff", "--filter", "Pages"},
           {"diff", "--from"},
           {"diff", "HEAD"},
           {"diff", "--from", "a", "--from", "b"},
       })
    expect_rejected(args);
}

TEST(DiffCommand, FilterRejectionListsCategoriesInOrder) {
  auto cli = parse({"diff", "--filter", "Links"});
  ASSERT_FALSE(cli);
  const std::string& text = cli.error().rendered;
  // The refused word is Links with a capital, so its echo in the message cannot be mistaken for
  // the category links. The search for links finds its first occurrence: if the category were
  // missing, the hit would fall inside dead-links, after orphans, and the order check would fail.
  auto p = text.find("pages"), l = text.find("links"), o = text.find("orphans"), d = text.find("dead-links");
  // Checking the last position is enough. A missing pages or orphans gives npos, the largest
  // size_t, which cannot be less than the position that follows it.
  ASSERT_NE(d, std::string::npos) << text;
  EXPECT_LT(p, l);
  EXPECT_LT(l, o);
  EXPECT_LT(o, d);
}

TEST(DiffCommand, Help) {
  // Value names such as REF and CATEGORY are part of the expected text, so renaming one in the
  // option's declaration shows up here.
  auto help = help_of({"diff", "--help"});
  for (const char* part : {"Compute graph-level diff against a git ref or historical snapshot", "--from <REF>",
                           "--since <DATE>", "--filter <CATEGORY>",
                           "Baseline date expression (ISO 8601 or natural language; alias for "
                           "--from)",
                           "dead-links", "orphans"})
    EXPECT_NE(help.find(part), std::string::npos) << part << "\n" << help;
}

// ---------------------------------------------------------------- watch

TEST(WatchCommand, Defaults) {
  auto w = record<cmd::Watch>({"watch"});
  ASSERT_TRUE(w);
  // An absent --debounce yields 150, which lies inside the range that the next test pins for given
  // values.
  EXPECT_EQ(w->debounce, 150u);
  EXPECT_FALSE(w->exec);
  EXPECT_TRUE(w->scan.exclude.empty());
  EXPECT_FALSE(w->scan.include_hidden);
}

TEST(WatchCommand, DebounceRange) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> expected;  // nullopt: rejected
  };
  // Both ends are included: 10 and 5000 pass, while 9 and 5001 fail. A leading plus is allowed, so
  // +20 gives 20, but a fraction, a unit such as ms and an empty text are refused. The last value
  // is one above the largest unsigned 64-bit number and must be refused rather than wrap round to
  // 0.
  for (const auto& c : std::vector<Case>{{"10", 10},
                                         {"5000", 5000},
                                         {"+20", 20},
                                         {"9", {}},
                                         {"5001", {}},
                                         {"0", {}},
                                         {"1.5", {}},
                                         {"-5", {}},
                                         {"100ms", {}},
                                         {"", {}},
                                         {"18446744073709551616", {}}}) {
    Args args{"watch", "--debounce", c.value};
    // An empty expectation sends the line to the rejection check, so the same table covers both
    // outcomes.
    if (c.expected) {
      auto w = record<cmd::Watch>(args);
      ASSERT_TRUE(w);
      EXPECT_EQ(w->debounce, *c.expected) << c.value;
    } else {
      expect_rejected(args);
    }
  }
}

TEST(WatchCommand, OutOfRangeMessageNamesValueAndRange) {
  auto cli = parse({"watch", "--debounce", "5001"});
  ASSERT_FALSE(cli);
  // The three searches do not hide one another: neither 5001 nor 5000 contains the digits 10, and
  // 5001 does not contain 5000. A message that lacked one of the bounds would therefore not pass
  // on the strength of the other numbers.
  EXPECT_NE(cli.error().message.find("5001"), std::string::npos) << cli.error().message;
  EXPECT_NE(cli.error().message.find("10"), std::string::npos) << cli.error().message;
  EXPECT_NE(cli.error().message.find("5000"), std::string::npos) << cli.error().message;
}

TEST(WatchCommand, ExecAndScanOptionsInAnyOrder) {
  // Both lines hold the same options in different order and must give the same record. Only the
  // relative order of the two --exclude uses matters, since the vector keeps it.
  for (const Args& args : std::vector<Args>{
           {"watch", "--exclude", "A", "--debounce", "300", "--exclude", "B", "--include-hidden", "--exec",
            "jq -c . >> events.log"},
           {"watch", "--include-hidden", "--exec", "jq -c . >> events.log", "--exclude", "A", "--exclude", "B",
            "--debounce", "300"},
       }) {
    auto w = record<cmd::Watch>(args);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->debounce, 300u);
    // The command arrives as one word and is stored whole, with its spaces and the shell
    // redirection untouched.
    EXPECT_EQ(w->exec, "jq -c . >> events.log");
    EXPECT_EQ(w->scan.exclude, (std::vector<std::string>{"A", "B"}));
    EXPECT_TRUE(w->scan.include_hidden);
  }
  expect_rejected({"watch", "--exec", "a", "--exec", "b"});
  expect_rejected({"watch", "--debounce"});
}

TEST(WatchCommand, HelpShowsOwnAboutThenScanOptions) {
  auto help = help_of({"watch", "--help"});
  EXPECT_NE(help.find("Watch vault for file changes and emit NDJSON graph events"), std::string::npos) << help;
  auto debounce = help.find("--debounce <DEBOUNCE>");
  auto exec = help.find("--exec <EXEC>");
  auto exclude = help.find("--exclude <PATTERN>");
  auto hidden = help.find("--include-hidden");
  // The last position is asserted first; a missing earlier option yields npos and then fails the
  // chain of comparisons below.
  ASSERT_NE(hidden, std::string::npos) << help;
  EXPECT_LT(debounce, exec);
  EXPECT_LT(exec, exclude);
  EXPECT_LT(exclude, hidden);
  // The scan options come from a record shared with other commands. The description of that shared
  // part must not find its way into the help of watch, whose own text is expected above.
  EXPECT_EQ(help.find("Vault scanning exclusion flags"), std::string::npos) << help;
}

// ---------------------------------------------------------------- history

TEST(HistoryCommand, Records) {
  // The helper unwraps two variants here, first the history group and then the timeline inside it.
  auto t = nested_record<cmd::History, cmd::history::Timeline>({"history", "timeline"});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->limit, 20u);
  t = nested_record<cmd::History, cmd::history::Timeline>({"history", "timeline", "--limit", "5"});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->limit, 5u);
  // Zero is a valid limit and stays 0; unlike the debounce option, this one has no lower bound
  // above it.
  t = nested_record<cmd::History, cmd::history::Timeline>({"history", "timeline", "--limit", "0"});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->limit, 0u);

  auto p = nested_record<cmd::History, cmd::history::Page>({"history", "page", "My Page"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name, "My Page");  // no case folding on the command line
  EXPECT_EQ(p->limit, 20u);

  auto l = nested_record<cmd::History, cmd::history::Log>({"history", "log"});
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->since);
  EXPECT_EQ(l->limit, 20u);
  l = nested_record<cmd::History, cmd::history::Log>({"history", "log", "--since", "3 days ago", "--limit", "+7"});
  ASSERT_TRUE(l);
  // Comparing an optional with a plain value also proves that it is set, because an empty optional
  // is unequal to any value.
  EXPECT_EQ(l->since, "3 days ago");
  EXPECT_EQ(l->limit, 7u);
}

TEST(HistoryCommand, Rejections) {
  // Nested names must match exactly, so neither timelines nor Log is taken for a known one. A
  // limit is refused for a sign, a word, an empty text, a number beyond 64 bits or a second use.
  for (const Args& args : std::vector<Args>{
           {"history", "log", "--limit", "-1"},
           {"history", "log", "--limit", "ten"},
           {"history", "timeline", "--limit", ""},
           {"history", "timeline", "--limit", "18446744073709551616"},
           {"history", "timeline", "--limit", "1", "--limit", "2"},
           {"history", "timelines"},
           {"history", "Log"},
           {"history", "page", "a", "b"},
       })
    expect_rejected(args);
}

TEST(HistoryCommand, PageWithoutNameNamesTheArgument) {
  auto cli = parse({"history", "page"});
  ASSERT_FALSE(cli);
  // The kind tells a missing argument apart from other usage errors, which share the exit status
  // 2.
  EXPECT_EQ(cli.error().kind, cli::ErrorKind::MissingRequiredArgument);
  EXPECT_EQ(cli.error().exit_code(), 2);
  // The positional appears under its upper-case value name, not under the field name that the
  // mapping errors use.
  EXPECT_NE(cli.error().rendered.find("NAME"), std::string::npos) << cli.error().rendered;
}

TEST(HistoryCommand, HelpTexts) {
  auto help = help_of({"history", "--help"});
  // The short line and the longer text are searched as one string, so the blank line between them
  // is checked too.
  EXPECT_NE(help.find("Browse vault history timeline\n\nShows the list of temporal snapshots and "
                      "allows querying graph evolution."),
            std::string::npos)
      << help;
  EXPECT_EQ(help.find("--features"), std::string::npos) << help;
  auto log = help_of({"history", "log", "--help"});
  // The parts are matched literally, including the quotation marks around the sample dates.
  for (const char* part : {"--since <TIME-EXPR>", "E.g. \"2024-01-15\", \"3 days ago\", \"last monday\", \"HEAD~5\"",
                           "Identical vault states (same vault_root_hash) are collapsed into a single entry."})
    EXPECT_NE(log.find(part), std::string::npos) << part << "\n" << log;
}

// ---------------------------------------------------------------- delegate

TEST(DelegateCommand, Records) {
  auto d = record<cmd::Delegate>({"delegate"});
  ASSERT_TRUE(d);
  // The text fields are optionals, while save_key is a plain flag that is false unless given.
  EXPECT_FALSE(d->tools);
  EXPECT_FALSE(d->scope);
  EXPECT_FALSE(d->expiry);
  EXPECT_FALSE(d->mnemonic);
  EXPECT_FALSE(d->save_key);

  d = record<cmd::Delegate>({"delegate", "--tools", "search,get,links", "--scope", "projects/**", "--expiry", "7d"});
  ASSERT_TRUE(d);
  // The comma list stays one string in the record; splitting it is not the parser's work. The glob
  // in the scope is kept literally as well.
  EXPECT_EQ(d->tools, "search,get,links");
  EXPECT_EQ(d->scope, "projects/**");
  EXPECT_EQ(d->expiry, "7d");
  EXPECT_FALSE(d->save_key);

  // The two literals join into one text, and the space that ends the first keeps absurd and abuse
  // apart. The phrase is passed as a single word of the command line, so its spaces do not split
  // it.
  const std::string phrase =
      "abandon ability able about above absent absorb abstract absurd "
      "abuse access accident";
  d = record<cmd::Delegate>({"delegate", "--mnemonic", phrase, "--save-key"});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->mnemonic, phrase);
  EXPECT_TRUE(d->save_key);
}

TEST(DelegateCommand, Rejections) {
  // --save-key takes no value and may appear once, so both =yes and a repetition are refused. The
  // command has no positionals, which is why token fails.
  for (const Args& args : std::vector<Args>{
           {"delegate", "--save-key=yes"},
           {"delegate", "--expiry"},
           {"delegate", "token"},
           {"delegate", "--save-key", "--save-key"},
       })
    expect_rejected(args);
}

// ---------------------------------------------------------------- mcp

TEST(McpCommand, Defaults) {
  auto m = record<cmd::Mcp>({"mcp"});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->transport, McpTransport::Stdio);
  EXPECT_EQ(m->host, "127.0.0.1");
  EXPECT_EQ(m->port, 3100);
  EXPECT_FALSE(m->insecure);
  // No issuer gives an empty vector, whereas an absent origin gives an empty optional.
  EXPECT_TRUE(m->allowed_issuer.empty());
  EXPECT_FALSE(m->cors_origin);
}

TEST(McpCommand, GivenValues) {
  auto m = record<cmd::Mcp>({"mcp", "--transport", "http", "--host", "0.0.0.0", "--port", "8080", "--insecure",
                             "--allowed-issuer", "did:key:a", "--allowed-issuer", "did:key:b", "--cors-origin",
                             "https://app.example.org"});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->transport, McpTransport::Http);
  EXPECT_EQ(m->host, "0.0.0.0");
  EXPECT_EQ(m->port, 8080);
  EXPECT_TRUE(m->insecure);
  // Two uses of the option give two entries in the order typed.
  EXPECT_EQ(m->allowed_issuer, (std::vector<std::string>{"did:key:a", "did:key:b"}));
  EXPECT_EQ(m->cors_origin, "https://app.example.org");

  // The parser limits the port to 16 bits, 65535 being the top, but does not look into the host
  // text.
  m = record<cmd::Mcp>({"mcp", "--port", "65535", "--host", "not a host"});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->port, 65535);
  EXPECT_EQ(m->host, "not a host");
  m = record<cmd::Mcp>({"mcp", "--port", "0"});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->port, 0);
}

TEST(McpCommand, Rejections) {
  // 65536 is one past the largest port. The entry with a and b shows that an issuer option takes a
  // single value: b is left over as a positional and refused.
  for (const Args& args : std::vector<Args>{
           {"mcp", "--port", "65536"},
           {"mcp", "--port", "-1"},
           {"mcp", "--port", "abc"},
           {"mcp", "--transport", "HTTP"},
           {"mcp", "--transport", "sse"},
           {"mcp", "--allowed-issuer"},
           {"mcp", "--allowed-issuer", "a", "b"},
           {"mcp", "--host"},
       })
    expect_rejected(args);
}

TEST(McpCommand, HelpShowsDefaultsEveryBuild) {
  // The port's default text is computed once; later builds show the same text.
  for (int i = 0; i < 2; ++i) {
    // Asking twice in one process makes sure that the stored default text is still intact at the
    // second use.
    auto help = help_of({"mcp", "--help"});
    EXPECT_NE(help.find("3100"), std::string::npos) << help;
    EXPECT_NE(help.find("stdio"), std::string::npos) << help;
    EXPECT_NE(help.find("127.0.0.1"), std::string::npos) << help;
  }
}

// ---------------------------------------------------------------- completions, man

TEST(CompletionsCommand, EveryShell) {
  // The words are lower case throughout, powershell included; the spelling with capitals is among
  // the refused lines below.
  const std::vector<std::pair<std::string, Shell>> shells = {{"bash", Shell::Bash},
                                                             {"elvish", Shell::Elvish},
                                                             {"fish", Shell::Fish},
                                                             {"powershell", Shell::PowerShell},
                                                             {"zsh", Shell::Zsh}};
  for (const auto& [word, shell] : shells) {
    auto c = record<cmd::Completions>({"completions", word});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->shell, shell) << word;
  }
  for (const Args& args : std::vector<Args>{
           {"completions"}, {"completions", "PowerShell"}, {"completions", "tcsh"}, {"completions", "bash", "zsh"}})
    expect_rejected(args);
}

TEST(CompletionsCommand, ScriptsOfferTheseCommands) {
  // One command tree serves all the generators, so the scripts are compared against the same
  // definitions.
  const auto root = Cli::root_command();
  for (auto shell : {Shell::Bash, Shell::Elvish, Shell::Fish, Shell::PowerShell, Shell::Zsh}) {
    const std::string script = cli::generate_completion(root, shell, "skav");
    // The words cover several levels: top commands, nested ones such as timeline and audit-diff,
    // options, and allowed values such as dead-links. A generator that skipped nested commands or
    // value sets would miss some of them.
    for (const char* word :
         {"diff", "watch", "history", "timeline", "delegate", "mcp", "completions", "man", "cap", "audit-diff",
          "emergency-shutdown", "--debounce", "--allowed-issuer", "--corpus-root", "dead-links", "powershell"})
      EXPECT_NE(script.find(word), std::string::npos) << word << " in " << name_of(shell);
  }
}

TEST(ManCommand, TakesNothing) {
  EXPECT_TRUE(record<cmd::Man>({"man"}));
  EXPECT_TRUE(record<cmd::Man>({"man", "-q"}));  // global options are still accepted
  // Checks that accepting global options does not open the command to stray words or unknown
  // options.
  expect_rejected({"man", "extra"});
  expect_rejected({"man", "--section", "1"});
}

// ---------------------------------------------------------------- groups

TEST(GroupCommands, BareGroupPrintsHelpAsError) {
  struct Case {
    std::string group;
    std::vector<std::string> subcommands;
  };
  // The lists follow the order in which the help must print the nested commands, so a new one has
  // to be placed here at its declared position for its order to be checked.
  for (const auto& c :
       std::vector<Case>{{"history", {"timeline", "page", "log"}},
                         {"cap",
                          {"genkey", "invite", "list", "revoke", "rotate", "finalise", "share", "check", "sweep",
                           "pair", "audit-diff", "rotate-signing-key", "emergency-shutdown"}}}) {
    auto cli = parse({c.group});
    ASSERT_FALSE(cli) << c.group;
    // The help text is the same vehicle as with --help, but this kind marks it as an error: it
    // goes to stderr with status 2.
    EXPECT_EQ(cli.error().kind, cli::ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand);
    EXPECT_EQ(cli.error().exit_code(), 2);
    EXPECT_TRUE(cli.error().use_stderr());
    // Subcommands are listed in declaration order.
    std::size_t at = 0;
    for (const auto& sub : c.subcommands) {
      // Two spaces before and one after make the match a whole name in the listing, so rotate is
      // not found inside rotate-signing-key. The search resumes at the previous hit, which means a
      // command printed before its predecessor is not found and fails the assertion.
      auto found = cli.error().rendered.find("  " + sub + " ", at);
      ASSERT_NE(found, std::string::npos) << sub << "\n" << cli.error().rendered;
      at = found;
    }
  }
}

TEST(GroupCommands, MappingWithoutOrWithUnknownSubcommand) {
  // Empty matches are handed straight to the mapping functions. Through the parser this state
  // would not arise, as a bare group is turned into a help error before any mapping.
  cli::ArgMatches bare;
  auto h = cmd::history_from_matches(bare);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message, "a subcommand is required but one was not provided");
  auto c = cmd::cap_from_matches(bare);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "a subcommand is required but one was not provided");

  cli::ArgMatches odd;
  // Plants a name that the parser would have refused, to reach the mapping's own branch for
  // unknown subcommands.
  odd.set_subcommand("bogus", cli::ArgMatches{});
  h = cmd::history_from_matches(odd);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message, "the subcommand 'bogus' wasn't recognized");
  c = cmd::cap_from_matches(odd);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "the subcommand 'bogus' wasn't recognized");
}

TEST(GroupCommands, MappingReportsTheFirstMissingField) {
  // Each case names a nested command, the field whose absence must be reported, and which of the
  // two groups it belongs to.
  struct Case {
    std::string sub;
    std::string missing;
    bool cap;
  };
  // Fields that may stay unset are not reported: log names limit and not since, and list names
  // output and not cohort. Defaults and flags do count as required at this level, because the
  // parser normally fills them in; check therefore reports public_safety although the flag may be
  // left out on the command line.
  for (const auto& c : std::vector<Case>{{"timeline", "limit", false},
                                         {"page", "name", false},
                                         {"log", "limit", false},
                                         {"invite", "name", true},
                                         {"list", "output", true},
                                         {"finalise", "grant_id", true},
                                         {"check", "public_safety", true},
                                         {"pair", "grantor", true}}) {
    // The nested matches are present but empty, so the subcommand is recognised and the first
    // lookup of a needed field fails.
    cli::ArgMatches m;
    m.set_subcommand(c.sub, cli::ArgMatches{});
    // The error is read without a prior check, so a case belongs in this table only if its mapping
    // fails on empty matches.
    auto error = c.cap ? cmd::cap_from_matches(m).error() : cmd::history_from_matches(m).error();
    EXPECT_EQ(error.message, "the following required argument was not provided: " + c.missing) << c.sub;
  }
  // The same rule holds for commands outside a group: watch stops at debounce, and delegate gets
  // past its optional texts and stops at save_key.
  auto w = cmd::watch_from_matches(cli::ArgMatches{});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, "the following required argument was not provided: debounce");
  auto d = cmd::delegate_from_matches(cli::ArgMatches{});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "the following required argument was not provided: save_key");
}

// ---------------------------------------------------------------- cap: keys and grants

TEST(CapCommand, InviteRecords) {
  // An inherited variable would fill site_url and break the check that it is unset. The guard is
  // made before the first parse and lives until the test ends.
  EnvGuard no_site("SKAV_CAP_SITE_URL", nullptr);
  auto i = nested_record<cmd::Cap, cmd::cap::Invite>({"cap", "invite", "reader", "--cohort", "eng"});
  ASSERT_TRUE(i);
  EXPECT_EQ(i->name, "reader");
  EXPECT_EQ(i->cohort, "eng");
  EXPECT_EQ(i->slug, "welcome");
  EXPECT_FALSE(i->split_key);
  EXPECT_FALSE(i->expires);
  EXPECT_FALSE(i->pages);
  EXPECT_FALSE(i->recipient);
  EXPECT_FALSE(i->via);
  EXPECT_FALSE(i->site_url);

  // The name may stand between options: bob follows the cohort's value and is still taken as the
  // positional.
  i = nested_record<cmd::Cap, cmd::cap::Invite>({"cap", "invite", "--cohort", "ops", "bob", "--expires", "7d",
                                                 "--pages", "projects/*", "--recipient", "age-recipient-v1:xyz",
                                                 "--via", "anything", "--split-key", "--site-url",
                                                 "https://wiki.example.org", "--slug", "start"});
  ASSERT_TRUE(i);
  EXPECT_EQ(i->name, "bob");
  EXPECT_EQ(i->cohort, "ops");
  EXPECT_EQ(i->expires, "7d");
  EXPECT_EQ(i->pages, "projects/*");
  EXPECT_EQ(i->recipient, "age-recipient-v1:xyz");
  // The text for --via is free; the parser does not compare it with a set of known channels.
  EXPECT_EQ(i->via, "anything");
  EXPECT_TRUE(i->split_key);
  EXPECT_EQ(i->site_url, "https://wiki.example.org");
  EXPECT_EQ(i->slug, "start");
}

TEST(CapCommand, InviteSiteUrlFromEnvironment) {
  EnvGuard site("SKAV_CAP_SITE_URL", "https://env.example.org");
  auto i = nested_record<cmd::Cap, cmd::cap::Invite>({"cap", "invite", "reader", "--cohort", "eng"});
  ASSERT_TRUE(i);
  EXPECT_EQ(i->site_url, "https://env.example.org");
  // With the variable still set, a value on the command line wins over it.
  i = nested_record<cmd::Cap, cmd::cap::Invite>(
      {"cap", "invite", "reader", "--cohort", "eng", "--site-url", "https://cli.example.org"});
  ASSERT_TRUE(i);
  EXPECT_EQ(i->site_url, "https://cli.example.org");
}

TEST(CapCommand, ListRecords) {
  auto l = nested_record<cmd::Cap, cmd::cap::List>({"cap", "list"});
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->cohort);
  EXPECT_EQ(l->output, OutputFormat::Auto);
  l = nested_record<cmd::Cap, cmd::cap::List>({"cap", "list", "--output", "table", "--cohort", "eng"});
  ASSERT_TRUE(l);
  EXPECT_EQ(l->output, OutputFormat::Table);
  EXPECT_EQ(l->cohort, "eng");
  // Independent of the global --format.
  auto cli = parse({"--format", "json", "cap", "list"});
  ASSERT_TRUE(cli) << cli.error().rendered;
  EXPECT_EQ(cli->format, OutputFormat::Json);
  // The global option and this one are separate fields: --format json sets the outer value and
  // leaves the nested output at auto. The two std::get calls throw if either variant holds
  // something else, which fails the test.
  EXPECT_EQ(std::get<cmd::cap::List>(std::get<cmd::Cap>(cli->command).command).output, OutputFormat::Auto);
}

TEST(CapCommand, GrantIdRecords) {
  auto r = nested_record<cmd::Cap, cmd::cap::Revoke>({"cap", "revoke", "G1"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->grant_id, "G1");
  // The flag may follow the positional, and its absence must give false, as the next parse shows.
  auto f = nested_record<cmd::Cap, cmd::cap::Finalise>({"cap", "finalise", "G", "--rotate-grant"});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->grant_id, "G");
  EXPECT_TRUE(f->rotate_grant);
  f = nested_record<cmd::Cap, cmd::cap::Finalise>({"cap", "finalise", "G"});
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->rotate_grant);
  auto s = nested_record<cmd::Cap, cmd::cap::Share>({"cap", "share", "G2"});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->grant_id, "G2");
  auto ro = nested_record<cmd::Cap, cmd::cap::Rotate>({"cap", "rotate", "--cohort", "eng"});
  ASSERT_TRUE(ro);
  EXPECT_EQ(ro->cohort, "eng");
}

TEST(CapCommand, ArgumentFreeSubcommands) {
  // The extra parentheses are needed because the preprocessor would split the macro's argument at
  // the comma between the template arguments.
  EXPECT_TRUE((nested_record<cmd::Cap, cmd::cap::Genkey>({"cap", "genkey"})));
  EXPECT_TRUE((nested_record<cmd::Cap, cmd::cap::Sweep>({"cap", "sweep"})));
  EXPECT_TRUE((nested_record<cmd::Cap, cmd::cap::RotateSigningKey>({"cap", "rotate-signing-key"})));
  EXPECT_TRUE((nested_record<cmd::Cap, cmd::cap::EmergencyShutdown>({"cap", "emergency-shutdown"})));
}

TEST(CapCommand, Rejections) {
  // An invite needs both a name and a cohort, and a flag does not stand in for a grant id. The
  // argument-free commands refuse options as well as words, so --force on emergency-shutdown is an
  // error and not silently dropped.
  for (const Args& args : std::vector<Args>{
           {"cap", "invite", "reader"},
           {"cap", "invite", "--cohort", "eng"},
           {"cap", "list", "--output", "yaml"},
           {"cap", "list", "--output", "JSON"},
           {"cap", "revoke"},
           {"cap", "finalise"},
           {"cap", "finalise", "--rotate-grant"},
           {"cap", "share"},
           {"cap", "rotate"},
           {"cap", "genkey", "extra"},
           {"cap", "sweep", "--all"},
           {"cap", "rotate-signing-key", "now"},
           {"cap", "emergency-shutdown", "--force"},
           {"cap", "grants"},
           {"cap", "Genkey"},
       })
    expect_rejected(args);
}

TEST(CapCommand, AfterHelpExamples) {
  auto genkey = help_of({"cap", "genkey", "--help"});
  // The examples are matched with their line break and column spacing, so reflowing that text in
  // the help would fail here.
  EXPECT_NE(genkey.find("Examples:\n  skav cap genkey                             Print "
                        "SKAV_CAP_SECRET + signing key"),
            std::string::npos)
      << genkey;
  auto list = help_of({"cap", "list", "--help"});
  EXPECT_NE(list.find("Examples:\n  skav cap list\n  skav cap list --cohort eng\n  skav cap list "
                      "--output json"),
            std::string::npos)
      << list;
  EXPECT_NE(list.find("auto"), std::string::npos) << list;
  auto invite = help_of({"cap", "invite", "--help"});
  EXPECT_NE(invite.find("  skav cap invite carol --cohort eng --recipient age-recipient-v1:...   "
                        "# hardened mode\n"),
            std::string::npos)
      << invite;
  // Internal requirement marks must stay out of the text that users see.
  EXPECT_EQ(invite.find("REQ-"), std::string::npos) << invite;
}

// ---------------------------------------------------------------- cap: audit, pairing, operator

TEST(CapCommand, CheckRecords) {
  auto c = nested_record<cmd::Cap, cmd::cap::Check>({"cap", "check"});
  ASSERT_TRUE(c);
  // The flag parses to false when left out, although the mapping itself insists on the field.
  EXPECT_FALSE(c->public_safety);
  c = nested_record<cmd::Cap, cmd::cap::Check>({"cap", "check", "--public-safety"});
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->public_safety);
}

TEST(CapCommand, PairRecords) {
  // Without this guard a phrase set in the shell would fill the field that must be empty here.
  EnvGuard no_phrase("SKAV_CAP_PAIR_PHRASE", nullptr);
  auto p = nested_record<cmd::Cap, cmd::cap::Pair>({"cap", "pair"});
  ASSERT_TRUE(p);
  // The grantor role is the default according to the help, yet the record leaves both flags false,
  // so code that reads it must treat neither flag as grantor.
  EXPECT_FALSE(p->grantor);
  EXPECT_FALSE(p->grantee);
  EXPECT_FALSE(p->peer);
  EXPECT_FALSE(p->phrase);
  EXPECT_FALSE(p->pubkey);

  // The grantee's needs are the handler's to check, not the parser's.
  p = nested_record<cmd::Cap, cmd::cap::Pair>({"cap", "pair", "--grantee"});
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->grantee);
  EXPECT_FALSE(p->grantor);

  p = nested_record<cmd::Cap, cmd::cap::Pair>(
      {"cap", "pair", "--grantor", "--peer", "hs", "--phrase", "one two three four", "--pubkey", "pk"});
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->grantor);
  EXPECT_EQ(p->peer, "hs");
  EXPECT_EQ(p->phrase, "one two three four");
  EXPECT_EQ(p->pubkey, "pk");

  // The two roles exclude each other, and both orders are tried so that the conflict does not
  // depend on which flag comes first.
  expect_rejected({"cap", "pair", "--grantor", "--grantee"});
  expect_rejected({"cap", "pair", "--grantee", "--grantor"});
}

TEST(CapCommand, PairPhraseFromEnvironmentStaysSecret) {
  // The phrase is made of words that the help would not otherwise contain, so a search for zebra
  // can only hit a leaked value.
  EnvGuard phrase("SKAV_CAP_PAIR_PHRASE", "zebra-quartz-violet-anchor");
  auto p = nested_record<cmd::Cap, cmd::cap::Pair>({"cap", "pair"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->phrase, "zebra-quartz-violet-anchor");
  p = nested_record<cmd::Cap, cmd::cap::Pair>({"cap", "pair", "--phrase", "given"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->phrase, "given");

  // Both help forms must name the variable, so users learn about it, without printing what it
  // currently holds.
  for (bool long_help : {false, true}) {
    auto help = help_of({"cap", "pair", long_help ? "--help" : "-h"});
    EXPECT_NE(help.find("SKAV_CAP_PAIR_PHRASE"), std::string::npos) << help;
    EXPECT_EQ(help.find("zebra"), std::string::npos) << help;
  }
  // The command tree is built while the variable is set. If the declaration copied the value in,
  // it would surface in the scripts or the man page generated below.
  auto root = Cli::root_command();
  for (auto shell : {Shell::Bash, Shell::Elvish, Shell::Fish, Shell::PowerShell, Shell::Zsh})
    EXPECT_EQ(cli::generate_completion(root, shell, "skav").find("zebra"), std::string::npos);
  EXPECT_EQ(cli::generate_man_page(root).find("zebra"), std::string::npos);
}

TEST(CapCommand, PairHelpTexts) {
  auto help = help_of({"cap", "pair", "--help"});
  // The descriptions sit on lines of their own, after 46 spaces, beneath the command they explain.
  // Building the padding with std::string keeps its width readable.
  for (const std::string& part :
       std::vector<std::string>{"SPAKE2 pubkey handoff between two operators.\n\n",
                                "* **Grantor** (`--grantor`, the default): generate a fresh 4-word BIP39 phrase",
                                "Examples:\n  skav cap pair --grantor\n" + std::string(46, ' ') +
                                    "Start a new pairing (interactive — reads stdin)\n"
                                    "  skav cap pair --grantee --peer <handshake> --phrase <4-words> --pubkey <b64>\n" +
                                    std::string(46, ' ') + "Complete the pairing as the grantee"}) {
    EXPECT_NE(help.find(part), std::string::npos) << part << "\n" << help;
  }
  EXPECT_EQ(help.find("REQ-"), std::string::npos) << help;
  EXPECT_EQ(help.find("SPEC-"), std::string::npos) << help;
}

TEST(CapCommand, AuditDiffRecords) {
  // The four optionals follow the order of the record's fields, and empty braces stand for an
  // argument that was not given.
  struct Case {
    Args args;
    std::optional<std::string> old_ref, new_ref, corpus, corpus_root;
  };
  // Positionals fill from the left, so a single word sets old_ref and leaves new_ref empty. The
  // corpus glob is stored unexpanded, and a root folder that does not exist still parses.
  for (const auto& c : std::vector<Case>{
           {{"cap", "audit-diff"}, {}, {}, {}, {}},
           {{"cap", "audit-diff", "main"}, "main", {}, {}, {}},
           {{"cap", "audit-diff", "main", "HEAD"}, "main", "HEAD", {}, {}},
           {{"cap", "audit-diff", "--corpus", "fixtures/001-*"}, {}, {}, "fixtures/001-*", {}},
           {{"cap", "audit-diff", "--corpus-root", "no/such/dir"}, {}, {}, {}, "no/such/dir"},
       }) {
    auto a = nested_record<cmd::Cap, cmd::cap::AuditDiff>(c.args);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->old_ref, c.old_ref) << joined(c.args);
    EXPECT_EQ(a->new_ref, c.new_ref) << joined(c.args);
    EXPECT_EQ(a->corpus, c.corpus) << joined(c.args);
    EXPECT_EQ(a->corpus_root, c.corpus_root) << joined(c.args);
  }
  // The two corpus options exclude each other, and each excludes the refs; for --corpus this is
  // tried with the ref before and after it. Two refs are the limit, so c is refused.
  for (const Args& args : std::vector<Args>{
           {"cap", "audit-diff", "--corpus", "fixtures/one", "main"},
           {"cap", "audit-diff", "main", "--corpus", "fixtures/one"},
           {"cap", "audit-diff", "--corpus-root", "fixtures", "main", "HEAD"},
           {"cap", "audit-diff", "--corpus", "a", "--corpus-root", "b"},
           {"cap", "audit-diff", "a", "b", "c"},
       })
    expect_rejected(args);
  // Asks for the kind as well, since the loop above would also pass if the line failed for another
  // reason.
  auto cli = parse({"cap", "audit-diff", "--corpus", "a", "--corpus-root", "b"});
  ASSERT_FALSE(cli);
  EXPECT_EQ(cli.error().kind, cli::ErrorKind::ArgumentConflict);
}

TEST(CapCommand, AuditDiffAfterHelp) {
  // The same 46 spaces precede a description that is placed beneath its command.
  const std::string pad(46, ' ');
  auto help = help_of({"cap", "audit-diff", "--help"});
  EXPECT_NE(help.find("Examples:\n"
                      "  skav cap audit-diff main HEAD                Scan changes since main\n"
                      "  skav cap audit-diff --corpus tools/audit-diff-corpus/fixtures/001-*\n" +
                      pad + "Run against a single corpus fixture\n" +
                      "  skav cap audit-diff --corpus-root tools/audit-diff-corpus\n" + pad +
                      "Walk every fixture under the corpus root"),
            std::string::npos)
      << help;
}

// What --help tells a newcomer that the short help leaves out: how a search
// query reads, where build writes what, and what --quiet and --no-color do
// in this build.
TEST(HelpSays, WhatTheCommandsDoToday) {
  // An empty path stands for the program itself, so the last case checks the top-level help.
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
    // The path is copied because the table is const and --help has to be added at the end.
    std::vector<std::string> words = c.path;
    words.push_back("--help");
    const std::string help = help_of(words);
    for (const std::string& text : c.says) EXPECT_NE(help.find(text), std::string::npos) << text << "\n" << help;
  }
}

}  // namespace
}  // namespace skav::main
