/*
 * Checks what command lines for the report, search, server, key and site commands parse into, and
 * what their help says. Most tests use parse_as to compare the fields of an accepted line, then
 * give expect_rejected a table of lines to refuse, each with a fragment its error must contain.
 * Tests of environment fallbacks hold a variable through an EnvGuard, so what a parse returns
 * depends on which guards are alive at that point. The duration parser and some argument texts are
 * tested directly, without a command line.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/cli/cli.hpp"
#include "support.hpp"

namespace skav::main {
namespace {

using cli::ErrorKind;
using testing::EnvGuard;
using testing::help_of;
using testing::parse_as;
using testing::parse_error;

// Adds nothing to CleanEnv; it gives the tests that parse command lines or print help a shared
// suite. The duration and help tree tests do without it.
class Reports : public testing::CleanEnv {};

struct Rejected {
  std::vector<std::string> words;
  std::string fragment;  // must appear in the printed error; empty for any
};

// A refusal means exit code 2, output meant for stderr and the fragment in the text, so an outcome
// that ends with success does not pass as one. The checks do not stop the loop, so one bad row
// does not hide the rest.
void expect_rejected(const std::vector<Rejected>& cases) {
  for (const Rejected& c : cases) {
    cli::Error e = parse_error(c.words);
    EXPECT_EQ(e.exit_code(), 2) << testing::joined(c.words) << "\n" << e.rendered;
    EXPECT_TRUE(e.use_stderr()) << testing::joined(c.words);
    EXPECT_NE(e.rendered.find(c.fragment), std::string::npos)
        << testing::joined(c.words) << ": expected '" << c.fragment << "' in\n"
        << e.rendered;
  }
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(Reports, IndexCarriesTheScanOptions) {
  EXPECT_TRUE(parse_as<cmd::Index>({"index"}).scan.exclude.empty());
  EXPECT_FALSE(parse_as<cmd::Index>({"index"}).scan.include_hidden);
  // Each --exclude adds to the list in the order typed; a later one does not replace an earlier
  // one.
  cmd::Index two = parse_as<cmd::Index>({"index", "--exclude", "archive", "--exclude", "*.tmp"});
  EXPECT_EQ(two.scan.exclude, (std::vector<std::string>{"archive", "*.tmp"}));
  EXPECT_TRUE(parse_as<cmd::Index>({"index", "--include-hidden"}).scan.include_hidden);
  // Patterns are kept whole: no splitting at commas.
  EXPECT_EQ(parse_as<cmd::Build>({"build", "--exclude", "a,b"}).scan.exclude, (std::vector<std::string>{"a,b"}));
  // The scan options belong to the scanning commands, so they are refused before the command name
  // and on list. Unlike --exclude, the --include-hidden switch may be given only once.
  expect_rejected({
      {{"index", "notes"}, "notes"},
      {{"--exclude", "archive", "index"}, "--exclude"},
      {{"list", "--exclude", "archive"}, "--exclude"},
      {{"index", "--exclude"}, "--exclude"},
      {{"index", "--include-hidden", "--include-hidden"}, "--include-hidden"},
  });
}

// Compares positions in the printed help: the command's own options, then the scan pair, then the
// global options.
TEST_F(Reports, ScanOptionsFollowEachScanningCommandsOwnOptions) {
  const std::vector<std::pair<std::string, std::string>> commands = {
      {"index", "Build or refresh the link index"},
      {"search", "Search vault file contents for text"},
      {"serve", "Start local web server to browse the vault"},
      {"build", "Generate a static HTML site from the vault"},
  };
  for (const auto& [name, about] : commands) {
    std::string help = help_of({name});
    EXPECT_TRUE(contains(help, about)) << help;
    std::size_t exclude = help.find("--exclude <PATTERN>");
    std::size_t hidden = help.find("--include-hidden");
    // Both positions must be real before they are compared. npos is the largest size_t, so a
    // missing --include-hidden would otherwise pass the "less than" check.
    ASSERT_NE(exclude, std::string::npos) << help;
    ASSERT_NE(hidden, std::string::npos) << help;
    EXPECT_LT(exclude, hidden);
    EXPECT_TRUE(contains(help, "Gitignore-syntax pattern to exclude from the vault scan."));
    EXPECT_FALSE(contains(help, "Vault scanning exclusion flags")) << help;
    // Global options follow: the scan pair comes right after the command's own.
    EXPECT_LT(hidden, help.find("--dir <DIR>")) << help;
  }
  std::string search = help_of({"search"});
  // The loop has already shown that --exclude is present in this help, so its position is real. A
  // missing --hybrid would give npos and fail.
  EXPECT_LT(search.find("--hybrid"), search.find("--exclude <PATTERN>"));
}

TEST_F(Reports, ListAndExportTakeNoArguments) {
  EXPECT_TRUE(std::holds_alternative<cmd::List>(testing::parse({"list"})->command));
  // export takes no file name, so a word after it is refused as surplus.
  expect_rejected({{{"list", "x"}, "x"}, {{"export", "graph.json"}, "graph.json"}});
}

// The count covers the whole unsigned 64-bit range: 0 and 18446744073709551615 are accepted, one
// more is refused. A leading plus sign is allowed.
TEST_F(Reports, Stats) {
  EXPECT_EQ(parse_as<cmd::Stats>({"stats"}).top, 10u);
  EXPECT_EQ(parse_as<cmd::Stats>({"stats", "--top", "0"}).top, 0u);
  EXPECT_EQ(parse_as<cmd::Stats>({"stats", "--top", "+3"}).top, 3u);
  EXPECT_EQ(parse_as<cmd::Stats>({"stats", "--top", "18446744073709551615"}).top, UINT64_MAX);
  // An empty value cannot be quoted usefully, so that row looks for the option's name instead.
  expect_rejected({
      {{"stats", "--top", "-1"}, "--top"},
      {{"stats", "--top", "3x"}, "3x"},
      {{"stats", "--top", "18446744073709551616"}, "18446744073709551616"},
      {{"stats", "--top", ""}, "--top"},
  });
}

TEST_F(Reports, Blocks) {
  cmd::Blocks bare = parse_as<cmd::Blocks>({"blocks"});
  // The page and the hash are optional, and absent is distinct from any text given.
  EXPECT_FALSE(bare.page);
  EXPECT_EQ(bare.block_type, BlockTypeFilter::All);
  EXPECT_FALSE(bare.resolve);

  cmd::Blocks page = parse_as<cmd::Blocks>({"blocks", "My Page", "--type", "tvl"});
  EXPECT_EQ(page.page, "My Page");
  EXPECT_EQ(page.block_type, BlockTypeFilter::Tvl);

  cmd::Blocks resolve = parse_as<cmd::Blocks>({"blocks", "--resolve", "af3e"});
  EXPECT_FALSE(resolve.page);
  EXPECT_EQ(resolve.resolve, "af3e");

  // Both at once is for the command to refuse, not the parser.
  cmd::Blocks both = parse_as<cmd::Blocks>({"blocks", "My Page", "--resolve", "af3e"});
  EXPECT_EQ(both.page, "My Page");
  EXPECT_EQ(both.resolve, "af3e");

  // The error must list the choices in exactly this order. Names are case-sensitive, so "Heading"
  // is refused although "heading" is a choice.
  const std::string all_nine = "heading, paragraph, tvl, code, table, list, blockquote, frontmatter, all";
  expect_rejected({
      {{"blocks", "--type", "heading2"}, all_nine},
      {{"blocks", "--type", "Heading"}, all_nine},
      {{"blocks", "My Page", "Other"}, "Other"},
  });
}

// Both commands fill the same set of fields. The defaults are a context of 0 and a depth of 1, and
// a depth of 0 is passed on as typed, not raised to 1.
TEST_F(Reports, LinksAndBacklinks) {
  cmd::Links links = parse_as<cmd::Links>({"links", "My Page"});
  EXPECT_EQ(links.page, "My Page");
  EXPECT_FALSE(links.fuzzy);
  EXPECT_EQ(links.context, 0u);
  EXPECT_EQ(links.depth, 1u);
  EXPECT_FALSE(links.with_conclusions);
  EXPECT_EQ(parse_as<cmd::Links>({"links", "My Page", "--depth", "2"}).depth, 2u);
  EXPECT_EQ(parse_as<cmd::Links>({"links", "My Page", "--depth", "0"}).depth, 0u);

  cmd::Backlinks back =
      parse_as<cmd::Backlinks>({"backlinks", "My Page", "--fuzzy", "--with-conclusions", "--context", "40"});
  EXPECT_EQ(back.page, "My Page");
  EXPECT_TRUE(back.fuzzy);
  EXPECT_TRUE(back.with_conclusions);
  EXPECT_EQ(back.context, 40u);
  EXPECT_EQ(back.depth, 1u);

  // A switch takes no value, so even "--fuzzy=yes" is an error.
  expect_rejected({
      {{"links"}, "<PAGE>"},
      {{"backlinks"}, "<PAGE>"},
      {{"links", "A", "B"}, "B"},
      {{"backlinks", "A", "B"}, "B"},
      {{"links", "A", "--depth", "-1"}, "--depth"},
      {{"links", "A", "--depth", "18446744073709551616"}, "--depth"},
      {{"links", "A", "--fuzzy=yes"}, "--fuzzy"},
  });
}

TEST_F(Reports, Path) {
  cmd::Path path = parse_as<cmd::Path>({"path", "Page A", "Page B"});
  EXPECT_EQ(path.from, "Page A");
  EXPECT_EQ(path.to, "Page B");
  EXPECT_EQ(path.max_depth, 10u);
  EXPECT_EQ(parse_as<cmd::Path>({"path", "Page A", "Page B", "--max-depth", "5"}).max_depth, 5u);
  // A missing name is reported by its placeholder, a third one by the surplus word itself.
  expect_rejected({{{"path", "Page A"}, "<TO>"}, {{"path", "A", "B", "C"}, "C"}});
}

// The threshold is limited to 32 bits: 4294967295 is accepted and 4294967296 refused.
TEST_F(Reports, Similar) {
  cmd::Similar s = parse_as<cmd::Similar>({"similar", "mtg"});
  EXPECT_EQ(s.query, "mtg");
  EXPECT_EQ(s.threshold, 12u);
  EXPECT_EQ(s.limit, 10u);
  EXPECT_EQ(parse_as<cmd::Similar>({"similar", "q", "--threshold", "0"}).threshold, 0u);
  EXPECT_EQ(parse_as<cmd::Similar>({"similar", "q", "--threshold", "4294967295"}).threshold, 4294967295u);
  // A negative threshold is refused in both spellings. The row with "=" also checks that the value
  // is quoted by itself, without the option's name attached.
  expect_rejected({
      {{"similar", "q", "--threshold", "4294967296"}, "--threshold"},
      {{"similar", "q", "--threshold", "-1"}, "--threshold"},
      {{"similar", "q", "--threshold=-1"}, "'-1'"},
      {{"similar", "q", "--threshold", "twelve"}, "twelve"},
      {{"similar", "q", "r"}, "r"},
      {{"similar"}, "<QUERY>"},
  });
}

TEST_F(Reports, Check) {
  cmd::Check bare = parse_as<cmd::Check>({"check"});
  // With no switch given, all five stay false. The parser does not turn "none chosen" into "all
  // chosen", so the command has to tell the two apart.
  EXPECT_FALSE(bare.dead_links || bare.orphans || bare.syntax || bare.tvl || bare.drift);
  EXPECT_EQ(bare.fail_on, FailOnLevel::Error);
  EXPECT_EQ(bare.theme, "default");

  cmd::Check dead = parse_as<cmd::Check>({"check", "--dead-links"});
  EXPECT_TRUE(dead.dead_links);
  // Choosing one check leaves the others off.
  EXPECT_FALSE(dead.orphans || dead.syntax || dead.tvl || dead.drift);

  cmd::Check all =
      parse_as<cmd::Check>({"check", "--dead-links", "--orphans", "--syntax", "--tvl", "--drift", "--theme", "docs"});
  EXPECT_TRUE(all.dead_links && all.orphans && all.syntax && all.tvl && all.drift);
  EXPECT_EQ(all.theme, "docs");
  EXPECT_EQ(parse_as<cmd::Check>({"check", "--fail-on", "warning"}).fail_on, FailOnLevel::Warning);

  // Levels are case-sensitive, and the error lists both valid ones. The theme needs a value as
  // soon as its option is typed.
  expect_rejected({
      {{"check", "--fail-on", "Warning"}, "error, warning"},
      {{"check", "--fail-on", "info"}, "error, warning"},
      {{"check", "--theme"}, "--theme"},
      {{"check", "notes"}, "notes"},
  });
}

TEST_F(Reports, Search) {
  cmd::Search s = parse_as<cmd::Search>({"search", "wikilink"});
  EXPECT_EQ(s.query, "wikilink");
  EXPECT_EQ(s.context, 40u);
  EXPECT_EQ(s.limit, 50u);
  EXPECT_FALSE(s.case_sensitive);
  EXPECT_FALSE(s.path);
  EXPECT_FALSE(s.near);
  // Depth has no default here, so the command can tell an absent depth from a depth of 0.
  EXPECT_FALSE(s.depth);
  EXPECT_FALSE(s.semantic);
  EXPECT_FALSE(s.hybrid);
  EXPECT_TRUE(s.scan.exclude.empty());
  EXPECT_FALSE(s.scan.include_hidden);

  EXPECT_EQ(parse_as<cmd::Search>({"search", "two words"}).query, "two words");
  EXPECT_EQ(parse_as<cmd::Search>({"search", "q", "--context", "0"}).context, 0u);
  EXPECT_EQ(parse_as<cmd::Search>({"search", "q", "--limit", "0"}).limit, 0u);
  EXPECT_EQ(parse_as<cmd::Search>({"search", "q", "--limit", "+5"}).limit, 5u);
  // "--" ends the options, which lets a query begin with a dash. Without it, "-legacy" is read as
  // short options and refused at "-l", as the last row of this test shows.
  EXPECT_EQ(parse_as<cmd::Search>({"search", "--", "-legacy"}).query, "-legacy");

  // The radius rules belong to the search itself.
  cmd::Search lone_depth = parse_as<cmd::Search>({"search", "q", "--depth", "2"});
  EXPECT_EQ(lone_depth.depth, 2u);
  EXPECT_FALSE(lone_depth.near);
  cmd::Search zero = parse_as<cmd::Search>({"search", "q", "--near", "Backend", "--depth", "0"});
  EXPECT_EQ(zero.near, "Backend");
  // An empty optional never equals 0, so this also proves that the depth was recorded.
  EXPECT_EQ(zero.depth, 0u);

  // The parser accepts --semantic and --hybrid together and sets both; it does not pick one.
  cmd::Search modes =
      parse_as<cmd::Search>({"search", "q", "--semantic", "--hybrid", "--case-sensitive", "--path", "notes/**"});
  EXPECT_TRUE(modes.semantic && modes.hybrid && modes.case_sensitive);
  EXPECT_EQ(modes.path, "notes/**");

  // A query is one word to the parser, so two words without quotes leave the second as surplus.
  expect_rejected({
      {{"search"}, "<QUERY>"},
      {{"search", "two", "words"}, "words"},
      {{"search", "q", "--context", "-1"}, "--context"},
      {{"search", "q", "--limit", "1.5"}, "1.5"},
      {{"search", "q", "--limit", "ten"}, "ten"},
      {{"search", "-legacy"}, "-l"},
  });
}

// A bare serve must parse although the owner name and the poll interval have defaults and their
// options depend on other switches. A default does not count as a given value.
TEST_F(Reports, ServeDefaults) {
  cmd::Serve s = parse_as<cmd::Serve>({"serve"});
  EXPECT_EQ(s.port, 3000);
  EXPECT_EQ(s.theme, "default");
  EXPECT_FALSE(s.public_);
  EXPECT_FALSE(s.collab);
  EXPECT_FALSE(s.init_owner);
  EXPECT_EQ(s.owner_name, "Owner");
  EXPECT_FALSE(s.hostname);
  EXPECT_FALSE(s.server_key_seed);
  EXPECT_EQ(s.git_poll_interval, cmd::Seconds{30});
  EXPECT_FALSE(s.safe_mode);
  EXPECT_TRUE(s.scan.exclude.empty());
}

TEST_F(Reports, ServeOptions) {
  EXPECT_EQ(parse_as<cmd::Serve>({"serve", "-p", "8080"}).port, 8080);
  EXPECT_EQ(parse_as<cmd::Serve>({"serve", "--port", "8080"}).port, 8080);
  // The port takes 0 to 65535, both ends included; 65536 is refused below.
  EXPECT_EQ(parse_as<cmd::Serve>({"serve", "--port", "0"}).port, 0);
  EXPECT_EQ(parse_as<cmd::Serve>({"serve", "--port", "65535"}).port, 65535);

  // One line carries the options together because several are valid only in company: the host
  // name, the seed and the poll interval need --collab, and --owner-name needs --init-owner.
  cmd::Serve owner = parse_as<cmd::Serve>({"serve", "--collab", "--init-owner", "--owner-name", "Jo", "--public", "pub",
                                           "--theme", "dark", "--hostname", "wiki.example.org", "--server-key-seed",
                                           "w1 w2", "--git-poll-interval", "1m", "--safe-mode", "--exclude", "drafts"});
  EXPECT_TRUE(owner.collab);
  EXPECT_TRUE(owner.init_owner);
  EXPECT_EQ(owner.owner_name, "Jo");
  EXPECT_EQ(owner.public_, "pub");
  EXPECT_EQ(owner.theme, "dark");
  EXPECT_EQ(owner.hostname, "wiki.example.org");
  EXPECT_EQ(owner.server_key_seed, "w1 w2");
  // The interval is stored in seconds, so "1m" becomes 60.
  EXPECT_EQ(owner.git_poll_interval, cmd::Seconds{60});
  EXPECT_TRUE(owner.safe_mode);
  EXPECT_EQ(owner.scan.exclude, (std::vector<std::string>{"drafts"}));

  EXPECT_TRUE(parse_as<cmd::Serve>({"serve", "--safe-mode"}).safe_mode);

  // The interval row includes --collab, so that the duration is the only thing wrong with it.
  expect_rejected({
      {{"serve", "--port", "65536"}, "65536"},
      {{"serve", "--port", "-1"}, "--port"},
      {{"serve", "--port", "80a"}, "80a"},
      {{"serve", "notes"}, "notes"},
      {{"serve", "--git-poll-interval", "5d", "--collab"}, "invalid duration: 5d"},
  });
}

TEST_F(Reports, ServeRequirementsAreCheckedForGivenValuesOnly) {
  // The interval of 30s equals the default and still needs --collab: what counts is that it was
  // typed, not that it differs.
  expect_rejected({
      {{"serve", "--init-owner"}, "--collab"},
      {{"serve", "--collab", "--owner-name", "Jo"}, "--init-owner"},
      {{"serve", "--hostname", "wiki.example.org"}, "--collab"},
      {{"serve", "--server-key-seed", "w1 w2"}, "--collab"},
      {{"serve", "--git-poll-interval", "30s"}, "--collab"},
  });
  // A value from the environment counts as given. It fills the field when --collab is there, and a
  // bare serve is refused for lack of --collab while the variable is set.
  for (const char* var : {"SKAV_HOSTNAME", "SKAV_SERVER_KEY_SEED"}) {
    EnvGuard env(var, "from-env");
    cmd::Serve s = parse_as<cmd::Serve>({"serve", "--collab"});
    const auto& field = std::string(var) == "SKAV_HOSTNAME" ? s.hostname : s.server_key_seed;
    EXPECT_EQ(field, "from-env") << var;
    expect_rejected({{{"serve"}, "--collab"}});
  }
  {
    // The command line wins over the environment. Each guard has its own block, so the two
    // variables are not held at the same time.
    EnvGuard env("SKAV_HOSTNAME", "env.example.org");
    EXPECT_EQ(parse_as<cmd::Serve>({"serve", "--collab", "--hostname", "cli.example.org"}).hostname, "cli.example.org");
  }
  {
    EnvGuard env("SKAV_SERVER_KEY_SEED", "env words");
    EXPECT_EQ(parse_as<cmd::Serve>({"serve", "--collab", "--server-key-seed", "cli words"}).server_key_seed,
              "cli words");
  }
}

// The help may name the variable but must not print its current value. The first word of the
// phrase serves as the sign that the value got through.
TEST_F(Reports, SecretSeedNeverShowsInHelp) {
  EnvGuard seed("SKAV_SERVER_KEY_SEED", "abandon ability able about above absent");
  EnvGuard host("SKAV_HOSTNAME", "host.example.org");
  // Both commands can take the seed from this variable, so the help of each is checked.
  for (const char* command : {"serve", "derive-ssh-key"}) {
    std::string help = help_of({command});
    EXPECT_TRUE(contains(help, "SKAV_SERVER_KEY_SEED")) << help;
    EXPECT_FALSE(contains(help, "abandon")) << help;
  }
}

// A number without a unit is in seconds, and m and h multiply by 60 and 3600, so "2h" gives 7200.
// Space is allowed around the number and before the unit, including the no-break space and the
// ideographic space in the "7m" row.
TEST(ParseDuration, AcceptedValues) {
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"0", 0},
      {"0s", 0},
      {"00", 0},
      {"45", 45},
      {"45s", 45},
      {"1m", 60},
      {"2h", 7200},
      {" 10 m ", 600},
      {"+5s", 5},
      {"\t3h\n", 10800},
      {"\u00a07m\u3000", 420},
      {"18446744073709551615", UINT64_MAX},
  };
  for (const auto& [text, seconds] : cases) {
    auto d = cmd::parse_duration(text);
    // Must stop on failure, because the next line reads the value. The error is streamed only when
    // the check fails, so it is not touched on a good result.
    ASSERT_TRUE(d) << "'" << text << "': " << d.error();
    EXPECT_EQ(d->count(), seconds) << "'" << text << "'";
  }
}

// Accepts one number with at most one lower-case unit: no fractions, no signs other than a single
// plus, and no compounds such as "1h30m".
TEST(ParseDuration, RejectedValues) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "invalid duration: "},
      {"s", "invalid duration: s"},
      {"5d", "invalid duration: 5d"},
      {"5S", "invalid duration: 5S"},
      {"1h30m", "invalid duration: 1h30m"},
      {"1.5m", "invalid duration: 1.5m"},
      {"-5s", "invalid duration: -5s"},
      {"+", "invalid duration: +"},
      {"++5", "invalid duration: ++5"},
      {"  5d  ", "invalid duration: 5d"},
      {"18446744073709551616", "invalid duration: 18446744073709551616"},
      // Beyond 64 bits of seconds once the unit is applied.
      {"18446744073709551615h", "invalid duration: 18446744073709551615h"},
  };
  for (const auto& [text, message] : cases) {
    auto d = cmd::parse_duration(text);
    ASSERT_FALSE(d) << "'" << text << "' gave " << d->count();
    // The whole message is compared, which also shows that outer space is trimmed before the text
    // is quoted: "  5d  " is reported as "5d".
    EXPECT_EQ(d.error(), message);
  }
}

// Only the user and the role are required; the port and the host fall back to 3000 and localhost.
TEST_F(Reports, Invite) {
  cmd::Invite i = parse_as<cmd::Invite>({"invite", "--as", "alice", "--role", "editor"});
  EXPECT_EQ(i.as_user, "alice");
  EXPECT_EQ(i.role, "editor");
  EXPECT_FALSE(i.pages);
  EXPECT_FALSE(i.expires);
  EXPECT_EQ(i.port, 3000);
  EXPECT_EQ(i.host, "localhost");

  // Role, expiry and pages stay plain text as typed. Whether "owner" or "3w" means anything is
  // left to the command, and port 0 passes too.
  cmd::Invite odd = parse_as<cmd::Invite>({"invite", "--as", "alice", "--role", "owner", "--expires", "3w", "--pages",
                                           "projects/*", "--port", "0", "--host", "wiki.example.org"});
  EXPECT_EQ(odd.role, "owner");
  EXPECT_EQ(odd.expires, "3w");
  EXPECT_EQ(odd.pages, "projects/*");
  EXPECT_EQ(odd.port, 0);
  EXPECT_EQ(odd.host, "wiki.example.org");

  // A missing required option is named together with its value placeholder, so the user sees what
  // to type.
  expect_rejected({
      {{"invite", "--as", "alice"}, "--role <ROLE>"},
      {{"invite", "--role", "editor"}, "--as <AS_USER>"},
      {{"invite", "--as", "alice", "--role", "editor", "--port", "65536"}, "65536"},
      {{"invite", "--as", "alice", "--role", "editor", "bob"}, "bob"},
  });
}

// The phrase must arrive as one quoted word. Without quotes, --mnemonic takes "w1" and the parser
// stops at "w2" as surplus.
TEST_F(Reports, AgentToken) {
  EXPECT_EQ(parse_as<cmd::AgentToken>({"agent-token", "--mnemonic", "w1 w2 w3"}).mnemonic, "w1 w2 w3");
  EnvGuard seed("SKAV_SERVER_KEY_SEED", "env words");  // not a fallback of agent-token
  expect_rejected({
      {{"agent-token"}, "--mnemonic <MNEMONIC>"},
      {{"agent-token", "--mnemonic", "w1", "w2", "w3"}, "w2"},
  });
}

TEST_F(Reports, DeriveSshKey) {
  // Must run before the guard below is created: once the variable is set, the same line is
  // accepted.
  expect_rejected({{{"derive-ssh-key"}, "--mnemonic <MNEMONIC>"}});
  cmd::DeriveSshKey given = parse_as<cmd::DeriveSshKey>({"derive-ssh-key", "--mnemonic", "w1 w2", "--out", "id"});
  EXPECT_EQ(given.mnemonic, "w1 w2");
  EXPECT_EQ(given.out, "id");
  EXPECT_FALSE(given.mnemonic_from_env);

  // Stays in force to the end of the test, so the typed phrase further down is parsed while the
  // variable is still set.
  EnvGuard seed("SKAV_SERVER_KEY_SEED", "env words");
  cmd::DeriveSshKey from_env = parse_as<cmd::DeriveSshKey>({"derive-ssh-key"});
  EXPECT_EQ(from_env.mnemonic, "env words");
  EXPECT_FALSE(from_env.out);
  // Records where the phrase came from. It is true only for the environment; a typed phrase
  // replaces the variable's and leaves this false.
  EXPECT_TRUE(from_env.mnemonic_from_env);
  cmd::DeriveSshKey typed = parse_as<cmd::DeriveSshKey>({"derive-ssh-key", "--mnemonic", "cli words"});
  EXPECT_EQ(typed.mnemonic, "cli words");
  EXPECT_FALSE(typed.mnemonic_from_env);
}

TEST_F(Reports, Build) {
  cmd::Build b = parse_as<cmd::Build>({"build"});
  EXPECT_EQ(b.out_dir, "dist");
  EXPECT_EQ(b.theme, "default");
  EXPECT_FALSE(b.public_);
  EXPECT_FALSE(b.site_url);
  EXPECT_FALSE(b.safe_mode);
  EXPECT_FALSE(b.strict_parsers);
  EXPECT_TRUE(b.scan.exclude.empty());
  EXPECT_FALSE(b.scan.include_hidden);

  // Three spellings of one option. For this reason --out together with --out-dir is refused below
  // as a repeat, reported under the main name.
  for (const char* form : {"-o", "--out-dir", "--out"})
    EXPECT_EQ(parse_as<cmd::Build>({"build", form, "site"}).out_dir, "site") << form;

  cmd::Build full =
      parse_as<cmd::Build>({"build", "--include-hidden", "--strict-parsers", "--theme", "no-such-theme", "--site-url",
                            "https://notes.example.org/", "--safe-mode", "--public", "pub"});
  EXPECT_TRUE(full.strict_parsers && full.safe_mode && full.scan.include_hidden);
  // The parser does not check that a theme exists; it passes the name on.
  EXPECT_EQ(full.theme, "no-such-theme");
  EXPECT_EQ(full.site_url, "https://notes.example.org/");
  EXPECT_EQ(full.public_, "pub");

  expect_rejected({
      {{"build", "--out", "a", "--out-dir", "b"}, "--out-dir"},
      {{"build", "--out-dir"}, "--out-dir"},
      {{"build", "--site-url"}, "--site-url"},
  });
  std::string help = help_of({"build"});
  EXPECT_TRUE(contains(help, "-o, --out-dir <OUT_DIR>")) << help;
  // --out is accepted but kept out of the help. The search includes " <" because "--out" alone
  // would also match the start of "--out-dir".
  EXPECT_FALSE(contains(help, "--out <")) << help;
}

// Both options are bounded with the ends included: 1 to 20 context lines and a main width of 30 to
// 80. The tests take each end as accepted and its neighbour outside as refused.
TEST_F(Reports, View) {
  cmd::View v = parse_as<cmd::View>({"view"});
  EXPECT_FALSE(v.page);
  EXPECT_EQ(v.context_lines, 5);
  EXPECT_EQ(v.main_width, 58);
  EXPECT_EQ(parse_as<cmd::View>({"view", "My Page"}).page, "My Page");
  EXPECT_EQ(parse_as<cmd::View>({"view", "--context-lines", "1"}).context_lines, 1);
  EXPECT_EQ(parse_as<cmd::View>({"view", "--context-lines", "20"}).context_lines, 20);
  EXPECT_EQ(parse_as<cmd::View>({"view", "--main-width", "30"}).main_width, 30);
  EXPECT_EQ(parse_as<cmd::View>({"view", "--main-width", "80"}).main_width, 80);
  expect_rejected({
      {{"view", "--context-lines", "0"}, "--context-lines"},
      {{"view", "--context-lines", "21"}, "--context-lines"},
      {{"view", "--main-width", "29"}, "--main-width"},
      {{"view", "--main-width", "81"}, "--main-width"},
      {{"view", "--main-width", "50", "--main-width", "60"}, "--main-width"},
      {{"view", "My", "Page"}, "Page"},
  });
  std::string help = help_of({"view"});
  EXPECT_TRUE(contains(help, "--main-width <pct>")) << help;
  // The range in the help is written with an en dash, so a plain hyphen there would fail this
  // check.
  EXPECT_TRUE(contains(help, "(1\u201320)")) << help;
}

TEST_F(Reports, AboutTextsAndExamples) {
  // Fragments of the help, matched with their spacing and line breaks. The examples therefore have
  // to be printed as laid out; rewrapping them would break rows such as the one for links. A
  // command may have several rows.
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
    // Help must not speak of build features, whichever command prints it.
    EXPECT_FALSE(contains(help, "requires reason feature")) << command;
    EXPECT_FALSE(contains(help, "--features")) << command;
  }
}

// Texts that once carried references to other documents or build features,
// checked whole on the tree (help output wraps them).
TEST(HelpTexts, TidiedArgumentTexts) {
  // arg is the identifier in the command tree, with underscores, not the option as typed. The
  // command is part of the row because safe_mode has one text under build and another under serve.
  struct Case {
    cli::Command command;
    std::string arg;
    std::string text;
  };
  // Adjacent string pieces are joined with nothing between them, so the space at the end of a
  // piece belongs to the expected text.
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
    // Ends the test if the identifier is unknown, because the next line reads through the pointer.
    ASSERT_NE(arg, nullptr) << c.arg;
    EXPECT_EQ(arg->get_help(), c.text) << c.command.get_name() << " " << c.arg;
  }
}

}  // namespace
}  // namespace skav::main
