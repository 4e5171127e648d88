/*
 * Checks the cap command group, subcommand by subcommand: the records parsed from valid lines, the
 * lines that must be refused, and the help texts. nested_record parses a line and yields the
 * record of the named subcommand, which is tested for presence before its fields are read. Where
 * an option can also come from the environment, an EnvGuard fixes the variable first, so the
 * result does not depend on the machine running the tests.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "main/cli/cli.hpp"
#include "main/commands/cap.hpp"
#include "support.hpp"

namespace skav::main {
namespace {

using namespace testing;

TEST(CapCommand, InviteRecords) {
  // --site-url falls back on this variable, so a value set outside the test would break the check
  // below that site_url is empty.
  EnvGuard no_site("SKAV_CAP_SITE_URL", std::nullopt);
  auto i = nested_record<cmd::Cap, cmd::cap::Invite>({"cap", "invite", "reader", "--cohort", "eng"});
  // ASSERT rather than EXPECT, because the next lines dereference the result and must not run
  // without one.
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

  // --cohort takes one value, so "bob" after "ops" is the positional name although options
  // surround it. The values of --via and --recipient are taken as they come, with no check of
  // their form.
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
  // The variable is still set here, so this shows that the option on the command line wins over
  // the environment.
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
  // The parsed command is a variant holding Cap, whose own command is a variant again. std::get
  // throws if either holds another type, which also fails the test.
  EXPECT_EQ(std::get<cmd::cap::List>(std::get<cmd::Cap>(cli->command).command).output, OutputFormat::Auto);
}

TEST(CapCommand, GrantIdRecords) {
  auto r = nested_record<cmd::Cap, cmd::cap::Revoke>({"cap", "revoke", "G1"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->grant_id, "G1");
  auto f = nested_record<cmd::Cap, cmd::cap::Finalise>({"cap", "finalise", "G", "--rotate-grant"});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->grant_id, "G");
  EXPECT_TRUE(f->rotate_grant);
  // Parsed again without the flag, to show that it is off unless given.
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
  // The extra parentheses are needed because the preprocessor would otherwise split the macro
  // argument at the comma between the template arguments.
  EXPECT_TRUE((nested_record<cmd::Cap, cmd::cap::Genkey>({"cap", "genkey"})));
  EXPECT_TRUE((nested_record<cmd::Cap, cmd::cap::Sweep>({"cap", "sweep"})));
  EXPECT_TRUE((nested_record<cmd::Cap, cmd::cap::RotateSigningKey>({"cap", "rotate-signing-key"})));
  EXPECT_TRUE((nested_record<cmd::Cap, cmd::cap::EmergencyShutdown>({"cap", "emergency-shutdown"})));
}

TEST(CapCommand, Rejections) {
  // The rows cover missing required arguments, unknown values and options, stray words and wrong
  // case. "--output JSON" and "Genkey" fail because values and subcommand names are
  // case-sensitive.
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
  auto genkey = help_of({"cap", "genkey"});
  // The spacing is part of the match, so the examples must reach the user with their columns
  // intact and not be wrapped again.
  EXPECT_NE(genkey.find("Examples:\n  skav cap genkey                             Print "
                        "SKAV_CAP_SECRET + signing key"),
            std::string::npos)
      << genkey;
  auto list = help_of({"cap", "list"});
  EXPECT_NE(list.find("Examples:\n  skav cap list\n  skav cap list --cohort eng\n  skav cap list "
                      "--output json"),
            std::string::npos)
      << list;
  EXPECT_NE(list.find("auto"), std::string::npos) << list;
  auto invite = help_of({"cap", "invite"});
  EXPECT_NE(invite.find("  skav cap invite carol --cohort eng --recipient age-recipient-v1:...   "
                        "# hardened mode\n"),
            std::string::npos)
      << invite;
  // Help must not contain text with this prefix.
  EXPECT_EQ(invite.find("REQ-"), std::string::npos) << invite;
}

TEST(CapCommand, CheckRecords) {
  auto c = nested_record<cmd::Cap, cmd::cap::Check>({"cap", "check"});
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->public_safety);
  c = nested_record<cmd::Cap, cmd::cap::Check>({"cap", "check", "--public-safety"});
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->public_safety);
}

TEST(CapCommand, PairRecords) {
  // --phrase falls back on this variable, so it has to be absent for the empty check below.
  EnvGuard no_phrase("SKAV_CAP_PAIR_PHRASE", std::nullopt);
  auto p = nested_record<cmd::Cap, cmd::cap::Pair>({"cap", "pair"});
  ASSERT_TRUE(p);
  // A bare "pair" leaves both role flags off, although the help calls grantor the default. Code
  // that uses the record must treat neither flag as that case.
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

  // Tried in both orders, since the conflict must not depend on which flag comes first.
  expect_rejected({"cap", "pair", "--grantor", "--grantee"});
  expect_rejected({"cap", "pair", "--grantee", "--grantor"});
}

TEST(CapCommand, PairPhraseFromEnvironmentStaysSecret) {
  // The tests below search for "zebra", the first word of this phrase, so even a partly printed
  // value is caught if it includes that word.
  EnvGuard phrase("SKAV_CAP_PAIR_PHRASE", "zebra-quartz-violet-anchor");
  auto p = nested_record<cmd::Cap, cmd::cap::Pair>({"cap", "pair"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->phrase, "zebra-quartz-violet-anchor");
  // As with the site URL, the command line wins over the environment.
  p = nested_record<cmd::Cap, cmd::cap::Pair>({"cap", "pair", "--phrase", "given"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->phrase, "given");

  // Short and long help are both checked, since either could print the value. The variable's name
  // must appear; its value must not.
  for (bool long_help : {false, true}) {
    auto help = help_of({"cap", "pair"}, long_help ? "--help" : "-h");
    EXPECT_NE(help.find("SKAV_CAP_PAIR_PHRASE"), std::string::npos) << help;
    EXPECT_EQ(help.find("zebra"), std::string::npos) << help;
  }
  // The guard is still in force, so the tree is built and the scripts and man page are generated
  // with the phrase set. A value picked up at either step would show in the output.
  auto root = Cli::root_command();
  for (auto shell : {Shell::Bash, Shell::Elvish, Shell::Fish, Shell::PowerShell, Shell::Zsh})
    EXPECT_EQ(cli::generate_completion(root, shell, "skav").find("zebra"), std::string::npos);
  EXPECT_EQ(cli::generate_man_page(root).find("zebra"), std::string::npos);
}

TEST(CapCommand, PairHelpTexts) {
  auto help = help_of({"cap", "pair"});
  // A command too long for the column has its description on the next line, indented by 46 spaces.
  // The literal pieces join into one string, so the line breaks between them are checked too.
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
  // An empty optional means the argument was not given. Comparing whole optionals checks both
  // presence and value, so a field filled by mistake fails as well.
  struct Case {
    Args args;
    std::optional<std::string> old_ref, new_ref, corpus, corpus_root;
  };
  // The pattern "fixtures/001-*" reaches the record unexpanded, and a directory that does not
  // exist is accepted, so both are left to the code that runs the command.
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
  // Refs, --corpus and --corpus-root exclude one another, whichever comes first. The last row
  // fails for another reason: there are only two ref positions, so "c" is left over.
  for (const Args& args : std::vector<Args>{
           {"cap", "audit-diff", "--corpus", "fixtures/one", "main"},
           {"cap", "audit-diff", "main", "--corpus", "fixtures/one"},
           {"cap", "audit-diff", "--corpus-root", "fixtures", "main", "HEAD"},
           {"cap", "audit-diff", "--corpus", "a", "--corpus-root", "b"},
           {"cap", "audit-diff", "a", "b", "c"},
       })
    expect_rejected(args);
  // Pins the reason for one of these refusals: it must be reported as a conflict, not as some
  // other parse error.
  auto cli = parse({"cap", "audit-diff", "--corpus", "a", "--corpus-root", "b"});
  ASSERT_FALSE(cli);
  EXPECT_EQ(cli.error().kind, cli::ErrorKind::ArgumentConflict);
}

TEST(CapCommand, AuditDiffAfterHelp) {
  // The indent of a description that stands on the line below its command, as in the help of pair.
  const std::string pad(46, ' ');
  auto help = help_of({"cap", "audit-diff"});
  EXPECT_NE(help.find("Examples:\n"
                      "  skav cap audit-diff main HEAD                Scan changes since main\n"
                      "  skav cap audit-diff --corpus tools/audit-diff-corpus/fixtures/001-*\n" +
                      pad + "Run against a single corpus fixture\n" +
                      "  skav cap audit-diff --corpus-root tools/audit-diff-corpus\n" + pad +
                      "Walk every fixture under the corpus root"),
            std::string::npos)
      << help;
}

}  // namespace
}  // namespace skav::main
