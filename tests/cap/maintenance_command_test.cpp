// revoke, rotate, sweep, check and finalise through the built skav.
#include <gtest/gtest.h>

#include "cap/fixture.hpp"
#include "cap/messages.hpp"
#include "cap/oracle.hpp"

namespace skav::testing {
namespace {

// Drives the built command through a temporary vault and compares its exit status, its two output
// streams and the TOML files it leaves behind. A test writes `grants.toml` by hand or issues
// grants through `invite`, runs the verbs in sequence, then reads the files back through Python's
// tomllib or as raw text. The runs within a test share one vault, so their order matters: later
// counts and messages depend on what earlier verbs wrote. Exact comparisons of standard error pin
// the wording, including the site warning added by verbs that change access.
const std::string kRec = "age-recipient-v1:" + std::string(43, 'R');

// The leading line feed lets several grants be joined behind the version line. `extra` goes in as
// raw TOML lines, so it has to carry its own line ends; an empty one gives a grant that has no
// expiry and sets neither `revoked` nor `bound`.
std::string grant(const std::string& id, const std::string& extra) {
  return "\n[[grant]]\nid = \"" + id + "\"\ncohort = \"eng\"\nrecipient = \"" + kRec +
         "\"\nmode = \"delegated-url\"\ncreated = \"2020-01-01T00:00:00Z\"\n" + extra;
}

// The caller passes the bracketed verb as the prefix, because the same warning follows sweep,
// revoke, rotate and reissue, and differs only there.
std::string maintenance_site_warning(const std::string& prefix) {
  return prefix +
         " warning: this skav does not build the capability-mode site: `skav build` writes the plain public site (no "
         "/c/ pages, no encryption, no signatures); do not deploy it to capability-URL readers.\n";
}

TEST(CapMaintenance, CheckSweepCheck) {
  CapVault v;
  // The three grants cover the three outcomes: g_a is past its expiry but already revoked, g_b is
  // past its expiry and still active, and g_c has no expiry. Only g_b should make the check fail.
  v.dir.write("grants.toml", "version = 1\n" + grant("g_a", "expires = \"2020-02-01T00:00:00Z\"\nrevoked = true\n") +
                                 grant("g_b", "expires = \"2020-02-01T00:00:00Z\"\n") + grant("g_c", ""));
  skav::testing::Run fail = v.cap({"check"});
  EXPECT_EQ(fail.status, 1);
  EXPECT_EQ(fail.out, "");
  // The expected text holds `<now>` where the command prints its own time, so the comparison does
  // not depend on the clock.
  EXPECT_EQ(without_now(fail.err),
            "[skav cap check] FAIL at <now>: 1 expired grant(s) are still active (revoked=false). Run `skav cap "
            "sweep` or `skav cap revoke <id>` to resolve.\n"
            "  - g_b  cohort=eng  expires=2020-02-01T00:00:00Z\n");
  skav::testing::Run sweep = v.cap({"sweep"});
  EXPECT_EQ(sweep.status, 0);
  // The counts separate this sweep from earlier revocations: g_b is the 1 revoked now, g_a the 1
  // already revoked, and g_c the 1 still active.
  EXPECT_EQ(without_now(sweep.err),
            "[skav cap sweep] revoked 1 past-expires grant(s) at <now> (active=1, already-revoked-expired=1).\n"
            "  - g_b\n"
            "Next: run `skav build` to rebuild without the swept recipients, then invalidate the `/c/*` cache on your "
            "CDN.\n" +
                maintenance_site_warning("[skav cap sweep]"));
  // The oracle prints a Python list, hence the capitalised booleans. The order is that of the
  // file, so g_a and g_b are revoked and g_c is untouched.
  EXPECT_EQ(toml_oracle(v.dir.file("grants.toml"), "[g['revoked'] for g in d['grant']]"), "[True, True, False]");
  skav::testing::Run ok = v.cap({"check"});
  EXPECT_EQ(ok.status, 0);
  // After the sweep g_b has joined g_a, so expired-revoked rises from 1 to 2 while active stays at
  // 1.
  EXPECT_EQ(without_now(ok.err), "[skav cap check] OK at <now> (active=1, expired-revoked=2).\n");
  // The text is kept so that the second sweep can be shown to leave the file byte for byte as it
  // was, not merely equal in meaning.
  const std::string after = v.grants();
  skav::testing::Run again = v.cap({"sweep"});
  EXPECT_EQ(without_now(again.err),
            "[skav cap sweep] no past-expires grants to revoke at <now> (active=1, already-revoked-expired=2).\n");
  EXPECT_EQ(v.grants(), after);
}

// --json: one document on standard output, the same exit status.
TEST(CapMaintenance, CheckWithJsonPrintsOneDocument) {
  CapVault v;
  v.dir.write("grants.toml", "version = 1\n" + grant("g_a", "expires = \"2020-02-01T00:00:00Z\"\nrevoked = true\n") +
                                 grant("g_b", "expires = \"2020-02-01T00:00:00Z\"\n") + grant("g_c", ""));
  // Here `--json` follows the verb; the later check puts it before the verb, so both positions are
  // covered.
  skav::testing::Run failed = v.cap({"check", "--json"});
  EXPECT_EQ(failed.status, 1) << failed.err;
  auto doc = json::from_text<json::Value>(failed.out);
  // A fatal assertion is needed because the lines below dereference the parsed document. The size
  // assertion further down guards the access to element 0 in the same way.
  ASSERT_TRUE(doc) << failed.out;
  EXPECT_FALSE(doc->find("ok")->as_bool());
  EXPECT_EQ(doc->find("active")->as_u64(), 1u);
  // This counts g_a alone. The expired g_b is not revoked, so it appears in the `unrevoked` array
  // instead.
  EXPECT_EQ(doc->find("expired_revoked")->as_u64(), 1u);
  const auto& unrevoked = doc->find("unrevoked")->as_array();
  ASSERT_EQ(unrevoked.size(), 1u);
  EXPECT_EQ(unrevoked[0].find("id")->as_string(), "g_b");
  EXPECT_EQ(unrevoked[0].find("cohort")->as_string(), "eng");
  EXPECT_EQ(unrevoked[0].find("expires")->as_string(), "2020-02-01T00:00:00Z");
  ASSERT_EQ(v.cap({"sweep"}).status, 0);
  skav::testing::Run ok = v.cap({"--json", "check"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  auto clean = json::from_text<json::Value>(ok.out);
  ASSERT_TRUE(clean) << ok.out;
  EXPECT_TRUE(clean->find("ok")->as_bool());
  // The key has to be present even when there is nothing to report: a passing check gives an empty
  // array, not a missing one.
  EXPECT_TRUE(clean->find("unrevoked")->as_array().empty());
}

// An absent grants file counts as an empty one for check and sweep, and neither creates it. Revoke
// and finalise name a particular grant, so they fail instead, and they leave no file behind
// either.
TEST(CapMaintenance, WithoutGrantsFile) {
  CapVault v;
  EXPECT_EQ(without_now(v.cap({"check"}).err), "[skav cap check] OK at <now> (active=0, expired-revoked=0).\n");
  EXPECT_EQ(without_now(v.cap({"sweep"}).err),
            "[skav cap sweep] no past-expires grants to revoke at <now> (active=0, already-revoked-expired=0).\n");
  EXPECT_FALSE(v.has("grants.toml"));
  skav::testing::Run revoke = v.cap({"revoke", "g_x"});
  EXPECT_EQ(revoke.status, 1);
  EXPECT_EQ(revoke.err, "Error: grant \"g_x\" not found in " + v.dir.file("grants.toml") +
                            "; the issued grants are the [[grant]] entries of that file.\n");
  EXPECT_EQ(v.cap({"finalise", "g_x"}).err, "Error: grant \"g_x\" not found in " + v.dir.file("grants.toml") + ".\n");
  EXPECT_FALSE(v.has("grants.toml"));
}

TEST(CapMaintenance, RevokeAndFinaliseRepeat) {
  CapVault v;
  // The comment line is a marker: it survives only as long as the command does not write the file
  // anew.
  v.dir.write("grants.toml", "# hand-written\nversion = 1\n" + grant("g_a", ""));
  skav::testing::Run first = v.cap({"revoke", "g_a"});
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.err, "[skav cap revoke] grant g_a marked revoked (cohort=eng, recipient=" + kRec +
                           ").\nNext: run `skav build` to rebuild without the revoked recipient, then invalidate the "
                           "`/c/*` cache on your CDN (revocation takes effect after the rebuild + cache expiry).\n" +
                           maintenance_site_warning("[skav cap revoke]"));
  // Revoking rewrites the whole document from its parsed form, so hand-written comments are lost.
  // Anyone keeping notes in this file should expect that.
  EXPECT_EQ(v.grants().find("# hand-written"), std::string::npos);
  // Repeating a revoke succeeds and changes nothing, but it still prints the rebuild steps and the
  // warning, since the earlier rebuild may not have been done.
  skav::testing::Run second = v.cap({"revoke", "g_a"});
  EXPECT_EQ(second.status, 0);
  // Only the first line is compared exactly; the lines after it are searched for separately below.
  EXPECT_EQ(second.err.substr(0, second.err.find('\n')),
            "[skav cap revoke] grant g_a was already revoked; grants.toml unchanged.");
  EXPECT_NE(second.err.find("\nNext: run `skav build`"), std::string::npos);
  EXPECT_NE(second.err.find(maintenance_site_warning("[skav cap revoke]")), std::string::npos);

  const std::string reminder =
      "Reminder: bound=true records operator confirmation of TOFU completion; it is not a cryptographic proof.\n";
  // The grant is already revoked here, and finalise still marks it bound: the two flags are
  // independent, as the last check shows with both set.
  EXPECT_EQ(v.cap({"finalise", "g_a"}).err,
            "[skav cap finalise] grant g_a marked bound=true (cohort=eng, recipient=" + kRec + ").\n" + reminder);
  EXPECT_EQ(v.cap({"finalise", "g_a"}).err,
            "[skav cap finalise] grant g_a was already bound; grants.toml unchanged.\n" + reminder);
  // The expression is pasted into Python's `print(...)`, so two values separated by a comma come
  // out as `True True`.
  EXPECT_EQ(toml_oracle(v.dir.file("grants.toml"), "d['grant'][0]['bound'], d['grant'][0]['revoked']"), "True True");
}

TEST(CapMaintenance, RotateTwiceGivesTwoSalts) {
  CapVault v;
  ASSERT_EQ(v.invite().status, 0);
  // The stable salt is read before the first rotation so that it can be compared after the second.
  // Rotation has to change only the rotated salt, which is why the message can say that URLs are
  // unchanged.
  const std::string stable = toml_oracle(v.dir.file("recipients.toml"), "d['cohort'][0]['salt_stable']");
  skav::testing::Run first = v.cap({"rotate", "--cohort", "eng"});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string salt1 = toml_oracle(v.dir.file("recipients.toml"), "d['cohort'][0]['salt_rotated']");
  // The time cannot be known in advance, so it is taken from the file and then expected in the
  // message; this also ties the printed value to the stored one.
  const std::string when = toml_oracle(v.dir.file("recipients.toml"), "d['cohort'][0]['last_rotated']");
  EXPECT_EQ(first.err, "[skav cap rotate] cohort eng salt rotated (last_rotated=" + when +
                           ", URLs unchanged).\nNext: run `skav build` to re-encrypt every page under the new content "
                           "key, then invalidate the `/c/*` cache on your CDN so readers pick up the new "
                           "ciphertexts.\n" +
                           maintenance_site_warning("[skav cap rotate]"));
  ASSERT_EQ(v.cap({"rotate", "--cohort", "eng"}).status, 0);
  const std::string salt2 = toml_oracle(v.dir.file("recipients.toml"), "d['cohort'][0]['salt_rotated']");
  EXPECT_NE(salt1, salt2);
  EXPECT_EQ(salt1.size(), 43u);
  EXPECT_EQ(toml_oracle(v.dir.file("recipients.toml"), "d['cohort'][0]['salt_stable']"), stable);
  // The file has been rewritten twice by now, and it must still be readable and writable by its
  // owner only.
  EXPECT_EQ(v.dir.mode("recipients.toml"), 0600u);
  skav::testing::Run missing = v.cap({"rotate", "--cohort", "ops"});
  EXPECT_EQ(missing.err,
            "Error: cohort \"ops\" not found in " + v.dir.file("recipients.toml") + " (known cohorts: eng).\n");
}

TEST(CapMaintenance, FinaliseRotateGrant) {
  // The second cohort is a bystander: its grant is issued after the one for eng, so index 0 in
  // both files keeps meaning eng throughout the test.
  CapVault v(
      "[[cohort]]\nid = \"eng\"\nmode = \"delegated-url\"\n[[cohort]]\nid = \"ops\"\nmode = "
      "\"delegated-url\"\n");
  skav::testing::Run issued = v.invite({"--slug", "intro"});
  ASSERT_EQ(issued.status, 0) << issued.err;
  ASSERT_EQ(v.cap({"invite", "bob", "--cohort", "ops", "--site-url", "https://h"}).status, 0);
  const std::string grants = v.dir.file("grants.toml");
  const std::string recipients = v.dir.file("recipients.toml");
  const std::string id = toml_oracle(grants, "d['grant'][0]['id']");
  const std::string old_rec = toml_oracle(grants, "d['grant'][0]['recipient']");
  // Binding the grant first gives the reissue something to undo; without it the later check for
  // `False` would prove nothing.
  ASSERT_EQ(v.cap({"finalise", id}).status, 0);

  skav::testing::Run r = v.cap({"finalise", id, "--rotate-grant"}, {{"SKAV_CAP_SITE_URL", "https://wiki.example.org"}});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string url = url_line(r.out);
  EXPECT_NE(url.find("/welcome.html#k="), std::string::npos) << url;
  const std::string old_url = url_line(issued.out);
  // Each URL is cut before its page name, since `intro` and `welcome` would differ anyway. What
  // has to change is the part in front of them.
  EXPECT_NE(url.substr(0, url.find("/welcome")), old_url.substr(0, old_url.find("/intro")));
  const std::string new_rec = toml_oracle(grants, "d['grant'][0]['recipient']");
  EXPECT_NE(new_rec, old_rec);
  EXPECT_EQ(toml_oracle(grants, "d['grant'][0]['bound']"), "False");
  // The new recipient takes the place of the old one. A one-element list shows that the old key
  // was not kept beside it.
  EXPECT_EQ(toml_oracle(recipients, "d['cohort'][0]['pubkeys']"), "['" + new_rec + "']");
  EXPECT_EQ(r.err, std::string(cap::kSecurityWarning) + maintenance_site_warning("[skav cap finalise --rotate-grant]") +
                       "[skav cap finalise --rotate-grant] reissued invite for grant " + id +
                       " (cohort=eng, new recipient=" + new_rec +
                       "). Old URL is now inert; bound=false until the reader re-TOFUs on the new URL.\n");
  // The 3 skips `#k=`, leaving the key itself. That key belongs on standard output only and must
  // not turn up among the messages on standard error.
  EXPECT_EQ(r.err.find(url.substr(url.find("#k=") + 3)), std::string::npos);

  // The site URL is taken as it stands: a trailing slash reaches the
  // renderer, which refuses it.
  const std::string before = v.grants();
  skav::testing::Run slash = v.cap({"finalise", id, "--rotate-grant"}, {{"SKAV_CAP_SITE_URL", "https://h/"}});
  EXPECT_EQ(slash.status, 1);
  EXPECT_EQ(slash.err,
            "Error: failed to render delegated cap URL\n\nCaused by:\n    URL has no scheme://host authority\n");
  EXPECT_EQ(v.cap({"finalise", id, "--rotate-grant"}).err,
            "Error: skav cap finalise --rotate-grant needs a canonical site URL: set SKAV_CAP_SITE_URL=<URL> in the "
            "environment (same convention as `skav cap invite`).\n");
  // Both refused reissues, the bad URL and the missing one, must leave the grants as they were.
  EXPECT_EQ(v.grants(), before);

  // A recipient the cohort no longer lists cannot be swapped.
  v.dir.write("recipients.toml", v.recipients().replace(v.recipients().find(new_rec), new_rec.size(),
                                                        "age-recipient-v1:" + std::string(43, 'Z')));
  // The grant still names the recipient from the last reissue, while the cohort now lists another,
  // so the swap finds no entry to replace.
  skav::testing::Run gone = v.cap({"finalise", id, "--rotate-grant"}, {{"SKAV_CAP_SITE_URL", "https://h"}});
  EXPECT_EQ(gone.err, "Error: failed to swap cohort pubkey for reissued grant\n\nCaused by:\n    recipient pubkey \"" +
                          new_rec + "\" for grant \"" + id +
                          "\" is not present in cohort \"eng\"; re-issue the grant via `skav cap invite`\n");
}

TEST(CapMaintenance, RotateGrantRefusesHardenedGrants) {
  const std::string rec = "age-recipient-v1:" + std::string(43, 'Q');
  CapVault v;
  // Inviting with an explicit recipient yields a WebauthnPrf grant, not a delegated URL, which is
  // the kind this test needs.
  ASSERT_EQ(v.invite({"--recipient", rec}).status, 0);
  const std::string id = toml_oracle(v.dir.file("grants.toml"), "d['grant'][0]['id']");
  // No site URL is set, yet the message is about the mode, so the mode is checked before the URL
  // is asked for.
  EXPECT_EQ(v.cap({"finalise", id, "--rotate-grant"}).err,
            "Error: grant \"" + id +
                "\" is in WebauthnPrf mode; --rotate-grant only reissues delegated-URL grants (hardened readers "
                "re-enrol via `skav cap invite --via enrol-page`).\n");
}

TEST(CapMaintenance, BrokenFilesStopBeforeAnyWrite) {
  CapVault v;
  v.dir.write("grants.toml", "version = 1\n[[grant]]\nid = \"g\"\nsurprise = 1\n");
  skav::testing::Run r = v.cap({"sweep"});
  EXPECT_EQ(r.status, 1);
  // Only the first line is compared, because what follows it is the parser's own detail.
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Error: " + v.dir.file("grants.toml") + " is invalid TOML");
  // Two grants with one id get through loading and are caught by the validation that runs after
  // the change and before the write, as the message's `post-revoke` says.
  v.dir.write("grants.toml", "version = 1\n" + grant("g_a", "") + grant("g_a", ""));
  skav::testing::Run dup = v.cap({"revoke", "g_a"});
  EXPECT_EQ(dup.err,
            "Error: post-revoke grants.toml failed validation\n\nCaused by:\n    duplicate grant id \"g_a\"\n");
  EXPECT_EQ(v.grants(), "version = 1\n" + grant("g_a", "") + grant("g_a", ""));
}

// The verbs without a JSON form refuse to be asked for one, rather than
// print nothing on standard output.
TEST(CapTextOnlyVerbs, RefuseJson) {
  CapVault v;
  // Five verbs times three spellings of the option give 15 runs. The grant `g_x` does not exist,
  // so status 2 in place of 1 also shows that the refusal comes before any lookup.
  for (const std::vector<std::string>& verb :
       std::vector<std::vector<std::string>>{{"sweep"},
                                             {"revoke", "g_x"},
                                             {"rotate", "--cohort", "eng"},
                                             {"finalise", "g_x"},
                                             {"invite", "ann", "--cohort", "eng"}}) {
    for (const std::vector<std::string>& ask :
         std::vector<std::vector<std::string>>{{"--json"}, {"--format", "json"}, {"--format=json"}}) {
      std::vector<std::string> args = ask;
      args.insert(args.end(), verb.begin(), verb.end());
      skav::testing::Run r = v.cap(args);
      EXPECT_EQ(r.status, 2) << verb.front() << r.err;
      EXPECT_EQ(r.out, "") << verb.front();
      EXPECT_NE(r.err.find("`skav cap " + verb.front() + "` prints text only"), std::string::npos) << r.err;
    }
  }
}

}  // namespace
}  // namespace skav::testing
