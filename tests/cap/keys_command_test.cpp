// `cap genkey`, `cap rotate-signing-key`, the verbs not built yet and the
// emergency-shutdown runbook, run through the built skav.
#include <gtest/gtest.h>

#include "cap/fixture.hpp"
#include "cap/oracle.hpp"
#include "main/commands/cap/verbs.hpp"

namespace skav::testing {
namespace {

// Covers the verbs that handle keys or only report. The first test calls the raw-argument scan
// directly; the others run the built program and look at its status, its output and the vault
// afterwards. Key rotation is checked from both ends, by comparing the public key in the file with
// the one Node derives from the printed secret. The reporting verbs are run as text and as JSON,
// and the shutdown runbook must leave the vault as it found it.
TEST(CapFront, RawArgumentJsonScan) {
  struct Case {
    std::vector<std::string> args;
    bool json;
  };
  // A value in its own argument is matched in any letter case, but one joined by "=" must be
  // lower-case "json". A final --format has no value to read. The scan knows no other options that
  // take a value, so the --json after -d counts as a request although -d would take it as its
  // directory.
  const Case cases[] = {
      {{"skav", "cap", "genkey"}, false},
      {{"skav", "--json", "cap", "genkey"}, true},
      {{"skav", "cap", "genkey", "--json"}, true},
      {{"skav", "--format", "json", "cap", "genkey"}, true},
      {{"skav", "--format", "JSON", "cap", "genkey"}, true},
      {{"skav", "-f", "Json", "cap", "genkey"}, true},
      {{"skav", "--format=json", "cap", "genkey"}, true},
      {{"skav", "-f=json", "cap", "genkey"}, true},
      {{"skav", "--format=JSON", "cap", "genkey"}, false},
      {{"skav", "--format", "table", "cap", "genkey"}, false},
      {{"skav", "--format"}, false},
      // The argument after --format is taken by the test either way.
      {{"skav", "--format", "--json"}, false},
      {{"skav", "-d", "--json", "cap"}, true},
      {{"--json"}, false},  // the program name is skipped
  };
  for (const Case& c : cases) {
    EXPECT_EQ(main::raw_args_ask_for_json(c.args), c.json) << ::testing::PrintToString(c.args);
  }
}

TEST(CapGenkey, OutputChoice) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    bool json;
  };
  // SKAV_FORMAT does not switch genkey to JSON; only the arguments do.
  const Case cases[] = {
      {{"cap", "genkey"}, {}, false},
      {{"cap", "genkey"}, {{"SKAV_FORMAT", "json"}}, false},
      {{"--json", "cap", "genkey"}, {}, true},
      {{"--format", "json", "cap", "genkey"}, {}, true},
      {{"-f", "json", "cap", "genkey"}, {}, true},
      {{"-f=json", "cap", "genkey"}, {}, true},
  };
  for (const Case& c : cases) {
    skav::testing::Run r = run_skav(c.args, c.env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The first character tells the two forms apart: a JSON object opens with a brace and the text
    // form does not.
    EXPECT_EQ(r.out.front() == '{', c.json) << r.out;
  }
  skav::testing::Run a = run_skav({"cap", "genkey"});
  skav::testing::Run b = run_skav({"cap", "genkey"});
  EXPECT_NE(a.out, b.out);
  EXPECT_NE(a.out.find("export SKAV_CAP_SECRET='"), std::string::npos);
}

TEST(CapRotateSigningKey, ReplacesOnlyTheKey) {
  // The cohort has a name and a salt so that a rewrite which drops either shows up in the
  // comparison below.
  CapVault v("[[cohort]]\nid = \"eng\"\nname = \"E\"\nmode = \"delegated-url\"\npubkeys = []\nsalt_stable = \"s\"\n");
  // The parsed cohorts are compared, not the text, so a different layout after the rewrite does
  // not matter.
  std::string before = toml_oracle(v.dir.file("recipients.toml"), "d['cohort']");
  skav::testing::Run r = v.cap({"rotate-signing-key"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string key = toml_oracle(v.dir.file("recipients.toml"), "d['vault']['signing_pubkey']");
  EXPECT_NE(key, genkey_keys().signing_pubkey);
  // "ed25519:" has 8 characters and 32 bytes in base64url take 43, which makes 51.
  EXPECT_EQ(key.size(), 51u);
  EXPECT_EQ(toml_oracle(v.dir.file("recipients.toml"), "d['cohort']"), before);
  EXPECT_NE(r.out.find("#   " + key + "\n#\nexport SKAV_CAP_SIGNING_KEY='"), std::string::npos) << r.out;
  const std::string path = v.dir.file("recipients.toml");
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "[skav cap rotate-signing-key] new public key written to " + path + ".");
  EXPECT_NE(r.err.find("cache-invalidate `/assets/shim.js` (and any versioned shim URL) at the CDN so readers with a "
                       "cached OLD shim pick up the new embedded pubkey.\n[skav cap rotate-signing-key] warning: this "
                       "skav does not build the capability-mode site"),
            std::string::npos)
      << r.err;
  // The printed secret key is the seed of the key now in the file.
  std::string seed = r.out.substr(r.out.find("KEY='") + 5, 44);
  std::string pub = node_eval(
      "const c=require('crypto');"
      "const der=Buffer.concat([Buffer.from('302e020100300506032b657004220420','hex'),Buffer.from('" +
      seed +
      "','base64')]);"
      "const "
      "spki=c.createPublicKey(c.createPrivateKey({key:der,format:'der',type:'pkcs8'})).export({format:'der',type:'spki'"
      "});"
      "process.stdout.write('ed25519:'+spki.subarray(12).toString('base64url'))");
  EXPECT_EQ(pub, key);
  // The secret goes to standard output only; a run whose standard error is logged must not leak it
  // there.
  EXPECT_EQ(r.err.find(seed), std::string::npos);
  EXPECT_EQ(v.dir.mode("recipients.toml"), 0600u);  // it holds a salt
}

TEST(CapRotateSigningKey, WithoutRecipientsFailsAndPrintsNothing) {
  // A bare directory is used because CapVault would bring a recipients.toml. Empty output matters
  // here: a key printed without being stored would match no public key in the vault.
  TempDir t;
  skav::testing::Run r = run_skav({"-d", t.path(), "cap", "rotate-signing-key"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: Cannot read " + t.file("recipients.toml") +
                       ". Capability-mode operations need an initialised recipients.toml.\n\nCaused by:\n    No such "
                       "file or directory (os error 2)\n");
}

TEST(CapStubs, ListShareAndPublicSafety) {
  CapVault v;
  struct Case {
    std::vector<std::string> args;
    std::string verb;
  };
  const Case cases[] = {
      {{"list", "--cohort", "eng"}, "list"},
      {{"share", "g_1"}, "share"},
      {{"check", "--public-safety"}, "check --public-safety"},
  };
  for (const Case& c : cases) {
    // The text form is asked for by name, so the comparison does not rest on the default format.
    std::vector<std::string> table = {"--format", "table", "-d", v.dir.path(), "cap"};
    table.insert(table.end(), c.args.begin(), c.args.end());
    skav::testing::Run r = run_skav(table);
    // Status 2 sets an unbuilt verb apart from the 1 that failed runs give.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "\tskav cap " + c.verb +
                         ": not-yet-implemented\nHint: this verb is planned but its implementation has not landed "
                         "yet.\n");
    std::vector<std::string> json = {"--json", "-d", v.dir.path(), "cap"};
    json.insert(json.end(), c.args.begin(), c.args.end());
    skav::testing::Run j = run_skav(json);
    EXPECT_EQ(j.status, 2);
    // The leading tab of the text message is kept and appears as an escape in the JSON string. The
    // hint is left out of the JSON form.
    EXPECT_EQ(j.err, "{\n  \"error\": \"\\tskav cap " + c.verb + ": not-yet-implemented\",\n  \"code\": 2\n}\n");
  }
  // No pass is ever claimed.
  skav::testing::Run r = v.cap({"check", "--public-safety"});
  EXPECT_EQ(r.err.find("passed"), std::string::npos);
}

TEST(CapEmergencyShutdown, ReadsAndChangesNothing) {
  CapVault v("[[cohort]]\nid = \"eng\"\nname = \"Engineering\"\nmode = \"delegated-url\"\n");
  const std::string before = v.recipients();
  skav::testing::Run text = v.cap({"emergency-shutdown"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.err, "");
  EXPECT_NE(text.out.find("vault:  " + std::filesystem::path(v.dir.path()).filename().string() + "\n"),
            std::string::npos);
  EXPECT_NE(text.out.find("  * Current `[vault].signing_pubkey` on disk: " + genkey_keys().signing_pubkey + "\n"),
            std::string::npos);
  EXPECT_NE(text.out.find("      - eng (Engineering)\n"), std::string::npos);
  // JSON can be asked for before the verb or after it, and both runs must give the same signing
  // key and the one cohort.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--json", "-d", v.dir.path(), "cap", "emergency-shutdown"},
        {"-d", v.dir.path(), "cap", "emergency-shutdown", "--format", "json"}}) {
    skav::testing::Run j = run_skav(args);
    ASSERT_EQ(j.status, 0) << j.err;
    auto value = json::from_text<json::Value>(j.out);
    ASSERT_TRUE(value) << j.out;
    EXPECT_EQ(value->find("signing_pubkey")->as_string(), genkey_keys().signing_pubkey);
    EXPECT_EQ(value->find("cohorts")->as_array().size(), 1u);
  }
  EXPECT_EQ(v.recipients(), before);
  // Neither the grants file nor the .skav directory existed beforehand, and a verb that only reads
  // must not create them as a side effect.
  EXPECT_FALSE(v.has("grants.toml"));
  EXPECT_FALSE(v.has(".skav"));
  EXPECT_TRUE(v.temp_files().empty());

  // With a version it does not support, the verb still prints the runbook and exits with 0. The
  // reason goes to standard error, and the text says the file was not usable where the current key
  // would stand.
  v.dir.write("recipients.toml", "version = 2\n[vault]\nsigning_pubkey = \"ed25519:AAAA\"\n");
  skav::testing::Run bad = v.cap({"emergency-shutdown"});
  EXPECT_EQ(bad.status, 0);
  EXPECT_NE(bad.err.find("unsupported recipients-file version 2 (current: 1)"), std::string::npos) << bad.err;
  EXPECT_NE(bad.out.find("was not found or parseable"), std::string::npos);
}

}  // namespace
}  // namespace skav::testing
