// `cap invite` through the built skav: delegated, split-key, hardened and
// enrolment issuing, with tomllib reading back every written file and
// Node checking the keys.
#include <gtest/gtest.h>

#include "cap/fixture.hpp"
#include "cap/oracle.hpp"
#include "support/git.hpp"

namespace skav::testing {
namespace {

// Runs the built program against temporary vaults and checks exit status, both output streams and
// the files left behind. Successful runs are followed from the printed link back to the stored
// grant: the key in the fragment is turned into a public key by Node and compared with the
// recipient that a TOML reader finds. Refused runs are checked for their message and for leaving
// the vault as it was. The last tests cover a write that fails between the two files, and the
// .gitignore entry for recipients.toml.
const char* const kWarning =
    "\u26a0  SECURITY WARNING\n"
    "   Invite URLs contain decryption material in the fragment.\n"
    "   Do NOT pass through URL shorteners, link previewers, or bots\n"
    "   (Slack unfurl, Microsoft SafeLinks, Google unfurl, etc.).\n"
    "   Send via channels that do not rewrite URLs:\n"
    "     direct messages, email without link rewriting, in-person.\n"
    "\n";

// The prefix is a parameter because it goes in front of the text as it is, brackets included, and
// the comparisons below are of whole output.
std::string site_warning(const std::string& prefix) {
  return prefix +
         " warning: this skav does not build the capability-mode site: `skav build` writes the plain public site (no "
         "/c/ pages, no encryption, no signatures); do not deploy it to capability-URL readers.\n";
}

// The X25519 public key of base64url key bytes, as a recipient string.
std::string node_recipient(const std::string& key_b64url) {
  // Node does not import bare key bytes here, so a PKCS#8 header is put in front of the 32 bytes.
  // The exported public key has a 12-byte header of its own; cutting it off leaves the 32 bytes
  // that are encoded after the recipient prefix.
  return node_eval(
      "const c=require('crypto');"
      "const der=Buffer.concat([Buffer.from('302e020100300506032b656e04220420','hex'),Buffer.from('" +
      key_b64url +
      "','base64url')]);"
      "const "
      "spki=c.createPublicKey(c.createPrivateKey({key:der,format:'der',type:'pkcs8'})).export({format:'der',type:'spki'"
      "});"
      "process.stdout.write('age-recipient-v1:'+spki.subarray(12).toString('base64url'))");
}

std::string path_cap_of(const std::string& url) {
  std::size_t at = url.find("/c/") + 3;
  return url.substr(at, url.find('/', at) - at);
}

TEST(CapInviteCommand, DelegatedGrant) {
  CapVault v;
  skav::testing::Run r = v.invite({"--expires", "1h"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string url = url_line(r.out);
  // Only the URL on standard output: `URL=$(skav cap invite ...)` takes it.
  EXPECT_EQ(r.out, url + "\n");
  ASSERT_EQ(url.find("https://wiki.example.org/c/"), 0u) << url;
  EXPECT_EQ(path_cap_of(url).size(), 13u);
  EXPECT_NE(url.find("/welcome.html#k="), std::string::npos);
  const std::string key = url.substr(url.find("#k=") + 3);
  // 32 bytes are 256 bits, and at six bits a character without padding that takes 43 characters. A
  // recipient adds its 17-character prefix, which makes the 60 expected below.
  EXPECT_EQ(key.size(), 43u);

  const std::string grants = v.dir.file("grants.toml");
  const std::string recipients = v.dir.file("recipients.toml");
  const std::string recipient = toml_oracle(grants, "d['grant'][0]['recipient']");
  EXPECT_EQ(recipient.size(), 60u);
  // Node derives the public key on its own, so this ties the link to the stored grant without
  // relying on the program's own curve code.
  EXPECT_EQ(node_recipient(key), recipient);
  // The expression is evaluated with d as the parsed file. A tuple comes back with its items
  // separated by blanks, as "1 1", while a list comes back in brackets with its strings quoted.
  EXPECT_EQ(toml_oracle(grants, "d['version'], len(d['grant'])"), "1 1");
  EXPECT_EQ(toml_oracle(grants, "[d['grant'][0][k] for k in ('cohort', 'mode', 'bound', 'name', 'revoked', 'pages')]"),
            "['eng', 'delegated-url', False, 'alice', False, '*']");
  // created and expires are one hour apart, in the 20-character form.
  EXPECT_EQ(toml_oracle(grants,
                        "__import__('datetime').datetime.strptime(d['grant'][0]['expires'], '%Y-%m-%dT%H:%M:%SZ') - "
                        "__import__('datetime').datetime.strptime(d['grant'][0]['created'], '%Y-%m-%dT%H:%M:%SZ')"),
            "1:00:00");
  const std::string id = toml_oracle(grants, "d['grant'][0]['id']");
  EXPECT_EQ(id.size(), 28u);
  EXPECT_EQ(toml_oracle(recipients, "d['cohort'][0]['pubkeys']"), "['" + recipient + "']");
  EXPECT_EQ(toml_oracle(recipients, "len(d['cohort'][0]['salt_stable'])"), "43");
  // Standard error is compared whole, so an extra line, or a change in the order of warning, site
  // notice and grant id, fails here.
  EXPECT_EQ(r.err, kWarning + site_warning("[skav cap invite]") + "[skav cap invite] grant id: " + id + " (stored in " +
                       grants + ")\n");
  // Secrets stay out of standard error, the salt-holding roster stays
  // private, and nothing is wider than 0600 or 0700.
  EXPECT_EQ(r.err.find(key), std::string::npos);
  EXPECT_EQ(v.dir.mode("recipients.toml"), 0600u);
  EXPECT_EQ(v.dir.mode(".skav/caps"), 0700u);

  // The salt is set once: a second grant shares the path-cap; another
  // slug gets another one.
  skav::testing::Run again = v.invite();
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(path_cap_of(url_line(again.out)), path_cap_of(url));
  skav::testing::Run intro = v.invite({"--slug", "intro"});
  ASSERT_EQ(intro.status, 0) << intro.err;
  EXPECT_NE(path_cap_of(url_line(intro.out)), path_cap_of(url));
  EXPECT_NE(url_line(intro.out).find("/intro.html#k="), std::string::npos);
  EXPECT_EQ(toml_oracle(grants, "len(d['grant']), len(set(g['id'] for g in d['grant']))"), "3 3");
  // Each delegated invite adds a key of its own to the cohort, even for the same reader name:
  // three runs, three pubkeys. The mode is checked again below because the file has been rewritten
  // since.
  EXPECT_EQ(toml_oracle(recipients, "len(d['cohort'][0]['pubkeys'])"), "3");
  EXPECT_EQ(v.dir.mode("recipients.toml"), 0600u);
}

TEST(CapInviteCommand, SplitKey) {
  // Both second factors go through the same steps, each with a fresh vault, so that grant 0 is the
  // one just issued.
  for (const char* factor : {"spoken-phrase", "qr"}) {
    CapVault v;
    v.dir.write(".skav/config.toml",
                std::string("[access.split_key]\nenabled = true\nsecond_factor = \"") + factor + "\"\n");
    skav::testing::Run r = v.invite({"--split-key"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string url = url_line(r.out);
    ASSERT_NE(url.find("#k1="), std::string::npos) << r.out;
    const std::string half1 = url.substr(url.find("#k1=") + 4);
    // The 8 skips "half2 = " and the 43 takes one encoded 32-byte half. The next check puts the
    // value back between its neighbours, so a longer or shorter half would be noticed.
    const std::string half2 = r.out.substr(r.out.find("half2 = ") + 8, 43);
    EXPECT_NE(r.out.find(std::string("\nsecond_factor = \"") + factor + "\"\nhalf2 = " + half2 + "\n"),
              std::string::npos);
    EXPECT_NE(r.out.find(url + "\n\n# split-key: convey half2 via a SEPARATE channel"), std::string::npos);
    // Neither half is the key. XOR of the two, byte by byte, must give a private key whose public
    // key is the stored recipient.
    const std::string key = node_eval("const a=Buffer.from('" + half1 + "','base64url'),b=Buffer.from('" + half2 +
                                      "','base64url');for(let i=0;i<32;i++)a[i]^=b[i];"
                                      "process.stdout.write(a.toString('base64url'))");
    EXPECT_EQ(node_recipient(key), toml_oracle(v.dir.file("grants.toml"), "d['grant'][0]['recipient']"));
    EXPECT_EQ(r.err.find(half2), std::string::npos);
  }
}

TEST(CapInviteCommand, HardenedGrantDoesNotDuplicateTheRecipient) {
  const std::string rec = "age-recipient-v1:" + std::string(43, 'Q');
  // The cohort already lists this recipient, so an invite that simply appended it would leave two
  // entries.
  CapVault v("[[cohort]]\nid = \"eng\"\nmode = \"webauthn-prf\"\npubkeys = [\"" + rec + "\"]\n");
  skav::testing::Run r = v.invite({"--recipient", rec});
  ASSERT_EQ(r.status, 0) << r.err;
  // The caller brought the public key, so there is no private key to hand over and the link has no
  // fragment.
  EXPECT_EQ(url_line(r.out).find('#'), std::string::npos);
  EXPECT_EQ(toml_oracle(v.dir.file("recipients.toml"), "d['cohort'][0]['pubkeys']"), "['" + rec + "']");
  EXPECT_EQ(
      toml_oracle(v.dir.file("grants.toml"), "d['grant'][0]['mode'], d['grant'][0]['recipient'] == '" + rec + "'"),
      "webauthn-prf True");
  // The cohort's mode decides: without --recipient the run is refused; it does not fall back to a
  // delegated key.
  skav::testing::Run delegated = v.invite();
  EXPECT_EQ(delegated.status, 1);
  EXPECT_EQ(delegated.err,
            "Error: cohort \"eng\" is configured for webauthn-prf (hardened) mode; pass --recipient <pubkey> or --via "
            "enrol-page\n");
  // Only the final colon is missing, which shows that the whole prefix is required.
  skav::testing::Run bad = v.invite({"--recipient", "age-recipient-v1"});
  EXPECT_EQ(bad.err, "Error: --recipient must carry the `age-recipient-v1:` prefix\n");
}

TEST(CapInviteCommand, EnrolmentLinkChangesNothing) {
  CapVault v;
  // A real grant is issued first so that both files exist with content, and the comparison at the
  // end has something to lose.
  ASSERT_EQ(v.invite().status, 0);
  const std::string recipients = v.recipients();
  const std::string grants = v.grants();
  // The run succeeds without the secret, so an enrolment link does not need it. The quotes in the
  // name must come back escaped in the suggested command, and the final slash of the site URL must
  // not be doubled in the link.
  skav::testing::Run r =
      v.cap({"invite", "bo \"b\"", "--cohort", "eng", "--site-url", "https://wiki.example.org/", "--via", "enrol-page"},
            {}, /*with_secret=*/false);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "https://wiki.example.org/enroll.html?cohort=eng\n");
  EXPECT_EQ(r.err, kWarning + site_warning("[skav cap invite]") +
                       "After the reader sends back their `age-recipient-v1:` pubkey, re-run:\n"
                       "  skav cap invite \"bo \\\"b\\\"\" --cohort eng --recipient <pubkey>\n");
  EXPECT_EQ(v.recipients(), recipients);
  EXPECT_EQ(v.grants(), grants);
  EXPECT_TRUE(v.temp_files().empty());
}

TEST(CapInviteCommand, RefusalsInOrder) {
  CapVault v;
  const std::string refused =
      "Error: `--split-key` refused: requires an explicit opt-in via `[access.split_key] enabled = true` in "
      ".skav/config.toml (default is disabled)\n";
  const std::string unset = "Error: SKAV_CAP_SECRET is not set in the environment; run `skav cap genkey` first\n";
  const std::string rec = "age-recipient-v1:" + std::string(43, 'Q');
  struct Case {
    std::vector<std::string> extra;
    bool secret;
    bool enabled;
    std::string err;
  };
  // Several cases break more than one rule, and the message shows which check comes first. With
  // --split-key and --via and no secret, the opt-in is asked for first; once enabled, the clash
  // with --via is reported although the secret is still missing. With --recipient it is the other
  // way round: the missing secret is reported before the clash.
  const std::vector<Case> cases = {
      {{"--split-key", "--via", "enrol-page"}, false, false, refused},
      {{"--split-key", "--recipient", rec}, true, false, refused},
      {{"--split-key", "--via", "enrol-page"},
       false,
       true,
       "Error: --split-key has no effect with --via enrol-page (hardened mode)\n"},
      {{"--split-key", "--recipient", rec}, false, true, unset},
      {{"--split-key", "--recipient", rec},
       true,
       true,
       "Error: --split-key has no effect with --recipient (hardened mode)\n"},
      {{"--via", "qr"}, false, true, "Error: --via only accepts `enrol-page` today; got \"qr\".\n"},
      {{"--via", "enrol-page", "--recipient", rec},
       false,
       true,
       "Error: --recipient and --via are mutually exclusive\n"},
      {{}, false, true, unset},
      {{"--slug", "x", "--cohort=ops"},
       true,
       true,
       "Error: cohort \"ops\" not found in " + v.dir.file("recipients.toml") + " (known cohorts: eng)\n"},
      {{"--expires", "91d"},
       true,
       true,
       "Error: invalid --expires value \"91d\"\n\nCaused by:\n    --expires \"91d\" exceeds the maximum of 90 days\n"},
      {{"--pages", " "}, true, true, "Error: post-update grants.toml failed validation\n\nCaused by:\n    grant \"g_"},
  };
  for (const Case& c : cases) {
    if (c.enabled) {
      v.dir.write(".skav/config.toml", "[access.split_key]\nenabled = true\n");
    } else {
      // The cases share one vault, so a config left by an earlier case has to go. Removing a file
      // that is not there is no error.
      std::filesystem::remove(v.dir.file(".skav/config.toml"));
    }
    std::vector<std::string> args = {"invite", "alice", "--site-url", "https://h"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // Cases get the known cohort unless they name their own; passing both would leave the result
    // to how repeated options are handled.
    if (std::find(c.extra.begin(), c.extra.end(), "--cohort=ops") == c.extra.end()) args.push_back("--cohort=eng");
    skav::testing::Run r = v.cap(args, {}, c.secret);
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(c.extra);
    // Only the start is compared, as long as the expected text, because the --pages case ends in a
    // grant id that differs from run to run.
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << ::testing::PrintToString(c.extra);
    EXPECT_EQ(r.out, "");
  }
  // The --pages case gets as far as validating the updated grants, so this also shows that
  // validation comes before either file is written: no grants.toml and no salt.
  EXPECT_FALSE(v.has("grants.toml"));
  EXPECT_EQ(v.recipients().find("salt_stable"), std::string::npos);
  skav::testing::Run bad_secret = v.cap({"invite", "a", "--cohort", "eng", "--site-url", "https://h"},
                                        {{"SKAV_CAP_SECRET", genkey_keys().secret.substr(1) + "A"}}, false);
  // 36 characters reach the C of the cause, which shows that a cause follows without fixing its
  // wording.
  EXPECT_EQ(bad_secret.err.substr(0, 36), "Error: SKAV_CAP_SECRET is invalid\n\nC");
}

TEST(CapInviteCommand, SiteUrls) {
  CapVault v;
  // Without the opt-in the --split-key case would stop at that refusal and not reach the rendering
  // of its URL.
  v.dir.write(".skav/config.toml", "[access.split_key]\nenabled = true\n");
  const std::string rec = "age-recipient-v1:" + std::string(43, 'Q');
  const std::string cause = "\n\nCaused by:\n    URL has no scheme://host authority\n";
  struct Case {
    std::string site;
    std::vector<std::string> extra;
    int status;
    std::string text;  // the error, or the URL's start
  };
  const std::vector<Case> cases = {
      {" s://h/// ", {}, 0, "s://h/c/"},
      {"s://h/wiki", {}, 1, "Error: failed to render delegated cap URL" + cause},
      {"s://h/wiki", {"--split-key"}, 1, "Error: failed to render split-key cap URL" + cause},
      {"s://h/wiki", {"--recipient", rec}, 1, "Error: failed to render hardened cap URL" + cause},
      {"https://wiki@evil.example.org", {}, 1, "Error: failed to render delegated cap URL" + cause},
      {"s://h/wiki", {"--via", "enrol-page"}, 0, "s://h/wiki/enroll.html?cohort=eng"},
      {"s://", {}, 1, "Error: --site-url must be of the form <scheme>://<host>\n"},
      {"///",
       {},
       1,
       "Error: skav cap invite requires a canonical site URL: pass --site-url <URL> or set SKAV_CAP_SITE_URL=<URL> "
       "in the environment\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"invite", "alice", "--cohort", "eng", "--site-url", c.site};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    skav::testing::Run r = v.cap(args);
    EXPECT_EQ(r.status, c.status) << c.site << " " << r.err;
    if (c.status == 0) {
      // The rest of the line holds a derived path and a fresh key, so only the fixed start is
      // compared.
      EXPECT_EQ(url_line(r.out).substr(0, c.text.size()), c.text) << r.out;
    } else {
      EXPECT_EQ(r.err, c.text) << c.site;
    }
  }
  // The environment stands in for the option.
  skav::testing::Run env =
      v.cap({"invite", "alice", "--cohort", "eng"}, {{"SKAV_CAP_SITE_URL", "https://env.example.org"}});
  EXPECT_EQ(url_line(env.out).substr(0, 26), "https://env.example.org/c/") << env.err;
}

TEST(CapInviteCommand, FailedSecondWriteLeavesNoTemporaryFile) {
  CapVault v;
  // Enough grants that grants.toml outgrows a file-size limit that
  // recipients.toml stays under; SIGXFSZ ignored so the write fails with
  // EFBIG instead of killing the process.
  std::string grants = "version = 1\n";
  // An entry is about 130 bytes, so sixty come to roughly 7,800, just under the 8,192 bytes that
  // bash's `ulimit -f 8` allows. The rewrite with one more grant has to go past that, so the
  // number of entries and the limit must be changed together.
  for (int i = 0; i < 60; ++i) {
    grants += "\n[[grant]]\nid = \"g_" + std::to_string(i) +
              "\"\ncohort = \"eng\"\nrecipient = \"age-recipient-v1:AAAA\"\nmode = \"delegated-url\"\ncreated = "
              "\"2026-01-01T00:00:00Z\"\n";
  }
  v.dir.write("grants.toml", grants);
  const std::string before = v.grants();
  // run_skav puts the program after the wrapper's arguments: the script
  // gets the vault as $0 and skav as $1.
  skav::testing::Run r = run_skav(
      {"invite", "alice", "--cohort", "eng", "--site-url", "https://h"}, {{"SKAV_CAP_SECRET", genkey_keys().secret}},
      "", {"/bin/bash", "-c", "trap '' XFSZ; ulimit -f 8; exec \"$1\" -d \"$0\" cap \"${@:2}\"", v.dir.path()});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Error: writing " + v.dir.file("grants.toml"));
  // The old grants are unchanged byte for byte, so the failed write did not touch the file in
  // place. recipients.toml was already replaced by then and is not rolled back.
  EXPECT_EQ(v.grants(), before);
  EXPECT_NE(v.recipients().find("salt_stable"), std::string::npos);  // the first write stands
  EXPECT_TRUE(v.temp_files().empty()) << ::testing::PrintToString(v.temp_files());
}

// Once the verbs add the cohorts' salts, recipients.toml is a secret: the
// vault's .gitignore keeps it out of the user's git, with what it held.
TEST(CapInviteCommand, TheSaltsStayOutOfTheUsersGit) {
  // The empty string stands for no .gitignore at all, since the write below is skipped; the other
  // starts with a rule of the user's that has to survive.
  for (const std::string before : {"", "node_modules/\n"}) {
    SCOPED_TRACE(before);
    CapVault v;
    if (!before.empty()) v.dir.write(".gitignore", before);
    git(v.dir.path(), {"init", "-q"});
    // Untracked files are listed one by one, so recipients.toml has a line of its own unless it is
    // ignored.
    const auto untracked = [&] { return git(v.dir.path(), {"status", "--porcelain", "--untracked-files=all"}); };
    EXPECT_NE(untracked().find("?? recipients.toml\n"), std::string::npos) << "no salt in it yet";
    ASSERT_EQ(v.invite().status, 0);
    EXPECT_EQ(untracked().find("recipients.toml"), std::string::npos) << untracked();
    ASSERT_EQ(v.cap({"rotate", "--cohort", "eng"}).status, 0);
    EXPECT_EQ(untracked().find("recipients.toml"), std::string::npos) << untracked();
    // The whole file is compared after both invite and rotate, so a second verb must not add the
    // rule again. An existing file gets a blank line and a heading before the rule; a new one
    // holds the rule alone.
    EXPECT_EQ(v.dir.read(".gitignore"), before.empty() ? std::string("/recipients.toml\n")
                                                       : before +
                                                             "\n# skav capability secrets (auto-added)\n"
                                                             "/recipients.toml\n");
  }
}

}  // namespace
}  // namespace skav::testing
