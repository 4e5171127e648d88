// The key and token commands end to end: the built skav on a small vault,
// with ssh-keygen and PyJWT as independent readers of what it writes.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>

#include "base/crypto/crypto.hpp"
#include "base/json/json.hpp"
#include "base/proc/proc.hpp"
#include "base/time/time.hpp"
#include "support/run_skav.hpp"
#include "support/temp_dir.hpp"
#include "user/agent_token.hpp"
#include "user/invite.hpp"
#include "user/profile.hpp"
#include "user/recovery.hpp"

namespace skav {
namespace {

using SkavRun = skav::testing::Run;
using skav::testing::run_skav;
using skav::testing::TempDir;

// The vault's owner and the SSH and delegate keys all derive from this phrase, so expected values
// can be computed in the test instead of being written out.
constexpr const char* kPhrase =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
// A phrase that passes the mnemonic check but whose key belongs to nobody in CollabVault, so the
// refusal it meets is "no user matches" and not "invalid mnemonic".
constexpr const char* kStranger = "legal winner thank year wave sausage worth useful legal winner thank yellow";
// Built on the source directory, so the script is found whatever directory the tests run in.
const std::string kOracle = std::string(SKAV_SOURCE_DIR) + "/tests/user/jwt_oracle.py";

// Runs skav with `input` on standard input.
SkavRun run_with_input(const std::vector<std::string>& args, const std::string& input,
                       const std::vector<std::pair<std::string, std::string>>& env = {}) {
  proc::Command c(SKAV_BINARY);
  c.args(args).stdin_data(input);
  for (const auto& [k, v] : env) c.env(k, v);
  auto r = c.run();
  // A fatal ASSERT cannot be used in a function that returns a value, so the failure is recorded
  // here and the early return below keeps r from being read.
  EXPECT_TRUE(r);
  SkavRun out;
  if (!r) return out;
  // A run that ended without an exit code becomes -1, which matches neither the 0 nor the 1 that
  // the tests expect.
  out.status = r->status.code.value_or(-1);
  out.out = r->out;
  out.err = r->err;
  return out;
}

// Runs argv[0] with the rest as its arguments and returns its standard output. argv must not be
// empty. A failing program fails the test but still returns what it printed; one that could not be
// run returns an empty string.
std::string run_program(const std::vector<std::string>& argv) {
  proc::Command c(argv.front());
  c.args({argv.begin() + 1, argv.end()});
  auto r = c.run();
  EXPECT_TRUE(r && r->status.success()) << argv.front() << (r ? r->err : "");
  return r ? r->out : "";
}

// A vault whose owner Alice holds kPhrase's recovery key.
struct CollabVault {
  TempDir dir;
  // Saves the profile to disk, because skav runs as a separate process and sees only what is in
  // the directory. dir is a member, so the vault lasts as long as the CollabVault does.
  CollabVault() {
    user::UserProfile alice;
    alice.id = "alice-1a2b3c4d";
    alice.name = "Alice";
    alice.created_at = "2026-03-01T09:05:00Z";
    alice.owner = true;
    // Only the public key is stored, in its text form; agent-token has to derive the same key from
    // the phrase to find Alice.
    alice.recovery_pubkey =
        user::recovery::public_key_text(user::recovery::derive_recovery_keypair(kPhrase)->public_key);
    // The agent-token test passes this number to verify and expects it in the JSON, so the three
    // must change together.
    alice.agent_token_generation = 2;
    // Not an ASSERT, since a constructor cannot use one.
    EXPECT_TRUE(user::save_profile(dir.path(), alice));
  }
};

// Compared as the whole of standard error or as its beginning, so its wording and final newline
// matter. derive-ssh-key has a longer text of its own, which also names its environment variable.
const std::string kWarning =
    "warning: a recovery phrase given on the command line can be seen by other local users; pass `--mnemonic -` to "
    "read it from standard input\n";

TEST(InviteCommand, JsonKeysInOrderWithCanonicalRole) {
  CollabVault v;
  // The user is found although the case differs from both the name Alice and the id, and "Editor"
  // must come out as "editor" in the JSON as well as in the signed claims.
  SkavRun r =
      run_skav({"--dir", v.dir.path(), "--json", "invite", "--as", "ALICE", "--role", "Editor", "--port", "8080"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m,
                               std::regex("\\{\n  \"inviter\": \"alice-1a2b3c4d\",\n  \"pages\": null,\n"
                                          "  \"role\": \"editor\",\n  \"token\": \"([^\"]+)\",\n"
                                          "  \"url\": \"http://localhost:8080/auth/accept\\?token=([^\"]+)\"\n\\}\n")))
      << r.out;
  // The first capture is the token field and the second is the token inside the URL; both must be
  // the same invitation.
  EXPECT_EQ(m[1], m[2]);
  EXPECT_EQ(r.err, "");
  auto claims = user::invite::verify_invite_token(v.dir.path(), m[1].str());
  ASSERT_TRUE(claims) << claims.error().report();
  EXPECT_EQ(claims->role, "editor");
  EXPECT_EQ(claims->iss, "alice-1a2b3c4d");
  // Without --expires an invitation lasts 259200 seconds, which is 3 days. The 5 seconds allow for
  // the time between signing in skav and reading the clock here.
  EXPECT_NEAR(static_cast<double>(claims->exp), static_cast<double>(time::unix_seconds_now() + 259200), 5);
}

TEST(InviteCommand, TableModeAndAHangingClipboard) {
  CollabVault v;
  // A clipboard program that never ends must not hold the command up.
  TempDir bin;
  // The fake program comes first in PATH, with the system directories kept behind it for sh and
  // sleep. Thanks to exec the sleep replaces the shell, so it is the very process skav started and
  // not a child of it.
  bin.write("pbcopy", "#!/bin/sh\nexec sleep 30\n", 0755);
  const auto start = std::chrono::steady_clock::now();
  SkavRun r = run_skav({"--dir", v.dir.path(), "--format", "table", "invite", "--as", "alice-1a2b3c4d", "--role",
                        "reader", "--pages", "projects/*", "--expires", " 12h "},
                       {{"PATH", bin.path() + ":/usr/bin:/bin"}});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.status, 0) << r.err;
  // The bound lies below the 30 seconds of the sleep, so a command that waits for the clipboard
  // program to finish fails here.
  EXPECT_LT(took, std::chrono::seconds(20));
  // The words for people go to standard error, which leaves the URL alone on standard output for
  // use in a pipe.
  EXPECT_EQ(r.err, "Invitation created by Alice (alice-1a2b3c4d)\n  role: reader  pages: projects/*\n\n");
  ASSERT_EQ(r.out.rfind("http://localhost:3000/auth/accept?token=", 0), 0u);
  // The URL up to and including "token=" is 40 characters, and the last character is the newline,
  // so the token is the size less 41.
  auto claims = user::invite::verify_invite_token(v.dir.path(), r.out.substr(40, r.out.size() - 41));
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->pages, "projects/*");
  // The blanks around " 12h " are ignored, and 12 * 3600 gives 43200.
  EXPECT_NEAR(static_cast<double>(claims->exp), static_cast<double>(time::unix_seconds_now() + 43200), 5);
}

TEST(InviteCommand, Refusals) {
  CollabVault v;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Each --expires row stops at a different point: "h" has a suffix but no number, blanks alone
  // count as empty, and "3x" has no known suffix and is read as a plain number. The last row has
  // digits that fit in 64 bits, but times 86400 they pass the unsigned limit: 213503982334601 days
  // still fit, one more does not.
  const Case cases[] = {
      {{"--as", "carol", "--role", "reader"}, "Error: user 'carol' not found in this vault\n"},
      {{"--as", "alice", "--role", "owner"},
       "Error: invalid --role value\n\nCaused by:\n    invalid role 'owner': expected reader, editor, or admin\n"},
      {{"--as", "alice", "--role", "reader", "--expires", "h"},
       "Error: invalid hours in duration\n\nCaused by:\n    cannot parse integer from empty string\n"},
      {{"--as", "alice", "--role", "reader", "--expires", "  "}, "Error: empty duration string\n"},
      {{"--as", "alice", "--role", "reader", "--expires", "3x"},
       "Error: invalid duration: expected a number or suffix (h/d/m)\n\nCaused by:\n    invalid digit found in "
       "string\n"},
      {{"--as", "alice", "--role", "reader", "--expires", "213503982334602d"},
       "Error: invalid days in duration\n\nCaused by:\n    number too large to fit in target type\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--dir", v.dir.path(), "invite"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SkavRun r = run_skav(args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    // A refusal prints nothing on standard output, so a script that captures the URL gets an empty
    // string and no partial result.
    EXPECT_EQ(r.out, "");
  }
}

TEST(AgentTokenCommand, MintsForTheMatchingUser) {
  CollabVault v;
  SkavRun r = run_skav({"--dir", v.dir.path(), "--format", "table", "agent-token", "--mnemonic", kPhrase});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, kWarning);
  // 172 characters of token and a newline.
  ASSERT_EQ(r.out.size(), 173u);
  const std::string token = r.out.substr(0, 172);
  // Derived afresh from the phrase, not read from the profile, so the token is checked against the
  // phrase itself.
  const std::string pub = user::recovery::public_key_text(user::recovery::derive_recovery_keypair(kPhrase)->public_key);
  auto ok = user::agent_token::verify(token, pub, 2);
  ASSERT_TRUE(ok) << ok.error().report();
  EXPECT_EQ(ok->user_id, "alice-1a2b3c4d");

  // From standard input: no warning, the same token; JSON keys in order.
  SkavRun piped =
      run_with_input({"--dir", v.dir.path(), "--json", "agent-token", "--mnemonic", "-"}, std::string(kPhrase) + "\n");
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.err, "");
  // The token comes from the earlier run, so two runs must mint identical text; a time stamp or a
  // random part in it would break this comparison.
  EXPECT_EQ(piped.out,
            "{\n  \"generation\": 2,\n  \"token\": \"" + token + "\",\n  \"user_id\": \"alice-1a2b3c4d\"\n}\n");
}

TEST(AgentTokenCommand, Refusals) {
  CollabVault v;
  SkavRun none = run_skav({"--dir", v.dir.path(), "agent-token", "--mnemonic", kStranger});
  EXPECT_EQ(none.status, 1);
  // The warning comes first even when the command then fails, since the phrase was already visible
  // on the command line.
  EXPECT_EQ(none.err, kWarning + "Error: no user in this vault matches the provided mnemonic's public key\n");
  EXPECT_EQ(none.out, "");
  // Two words are too few for a mnemonic. The phrase comes through standard input, so the error
  // stands without kWarning before it.
  SkavRun bad = run_with_input({"--dir", v.dir.path(), "agent-token", "--mnemonic", "-"}, "Abandon about\n");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(
      bad.err,
      "Error: invalid BIP39 mnemonic\n\nCaused by:\n    invalid BIP39 mnemonic: mnemonic has an invalid word count: 2. "
      "Word count must be 12, 15, 18, 21, or 24\n");
  // The missing directory is what gets reported, although no phrase is supplied either. Only the
  // start of the message is compared.
  SkavRun missing = run_skav({"--dir", v.dir.path() + "/nowhere", "agent-token", "--mnemonic", "-"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err.rfind("Error: Cannot resolve vault directory: " + v.dir.path() + "/nowhere\n", 0), 0u)
      << missing.err;
}

TEST(DeriveSshKeyCommand, WritesAKeySshKeygenReads) {
  TempDir t;
  // The test does not create the keys directory; the command has to, and its mode is checked
  // below.
  const std::string k = t.path() + "/keys/k";
  SkavRun r = run_skav({"derive-ssh-key", "--mnemonic", kPhrase, "--out", k});
  ASSERT_EQ(r.status, 0) << r.err;
  std::ifstream pub_in(k + ".pub");
  const std::string pub((std::istreambuf_iterator<char>(pub_in)), {});
  // pub was read whole and ends with its own newline, which is why nothing follows it in the
  // expected text.
  EXPECT_EQ(r.err,
            "warning: a recovery phrase given on the command line can be seen by other local users; set "
            "SKAV_SERVER_KEY_SEED or pass `--mnemonic -` to read it from standard input\n"
            "SSH key written to " +
                k + "\nPublic key written to " + k + ".pub\nPublic key: " + pub);
  struct ::stat st {};
  ASSERT_EQ(::stat(k.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions. The private key is
  // for its owner alone, while the public one may be read by others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((k + ".pub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((t.path() + "/keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // ssh-keygen prints the public line from the private key file alone, so the two files must
  // belong together, down to the final newline.
  EXPECT_EQ(run_program({"/usr/bin/ssh-keygen", "-y", "-f", k}), pub);
  const std::string print = run_program({"/usr/bin/ssh-keygen", "-l", "-f", k});
  EXPECT_TRUE(std::regex_match(print, std::regex("256 SHA256:\\S+ skav-collab \\(ED25519\\)\n"))) << print;

  // The same phrase from the environment: no warning, the same bytes on
  // standard output.
  std::ifstream in(k);
  const std::string first((std::istreambuf_iterator<char>(in)), {});
  SkavRun again = run_skav({"derive-ssh-key"}, {{"SKAV_SERVER_KEY_SEED", kPhrase}});
  ASSERT_EQ(again.status, 0);
  // Without --out the private key goes to standard output. It must equal the file byte for byte,
  // so nothing in the key may vary from run to run.
  EXPECT_EQ(again.out, first);
  EXPECT_EQ(again.err, "Public key: " + pub);
  SkavRun bad = run_skav({"derive-ssh-key", "--mnemonic", "-"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err.find("abandon"), std::string::npos);
  EXPECT_EQ(bad.err.rfind("Error: failed to derive SSH key from mnemonic\n", 0), 0u) << bad.err;
}

// Returns the decoded middle part of a token without checking its signature. The token must have
// both dots: for "h.p.s" they are at 1 and 3, so one character is taken from position 2, "p". The
// string is built in the same statement as the decoded bytes, before that temporary is gone.
std::string payload_of(const std::string& token) {
  const std::size_t a = token.find('.');
  const std::size_t b = token.find('.', a + 1);
  return std::string(crypto::View(*crypto::base64url_decode(token.substr(a + 1, b - a - 1))).text());
}

TEST(DelegateCommand, KeyFromPhraseSavedAndReused) {
  TempDir t;
  // The runs that share this directory depend on their order: the first must find no key, the next
  // saves one, and the later ones sign with it. It also keeps the test away from the real
  // configuration of whoever runs it.
  const std::vector<std::pair<std::string, std::string>> env = {{"XDG_CONFIG_HOME", t.path() + "/cfg"}};
  const std::string key_path = t.path() + "/cfg/skav/identity.key";
  SkavRun none = run_skav({"delegate"}, env);
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "Error: No identity key found at " + key_path +
                          " and no --mnemonic provided.\nEither:\n  1. Run with --mnemonic \"word1 word2 ... word12\" "
                          "to derive a key\n  2. Add --save-key to persist the derived key for future use\n");

  SkavRun first =
      run_with_input({"delegate", "--mnemonic", "-", "--save-key", "--tools", "search, get,,links", "--expiry", "1h"},
                     std::string(kPhrase) + "\n", env);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "Saved identity key to " + key_path + "\n");
  struct ::stat st {};
  ASSERT_EQ(::stat(key_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file holds the 32 raw bytes, with no text encoding and no newline.
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat((t.path() + "/cfg/skav").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The issuer is the public key itself. The base64url alphabet has no character that is special
  // in a regex here, so it goes into the patterns unescaped.
  const std::string iss = crypto::base64url_encode(user::recovery::derive_recovery_keypair(kPhrase)->public_key);
  const std::string token = first.out.substr(0, first.out.size() - 1);
  const std::regex shape("\\{\"iss\":\"" + iss +
                         "\",\"sub\":\"skav-mcp\",\"aud\":\"\",\"iat\":(\\d+),\"exp\":(\\d+),"
                         "\"tools\":\\[\"search\",\"get\",\"links\"\\]\\}");
  std::smatch m;
  // A named variable, because the matches in m point into this string and are read after the
  // match.
  const std::string payload = payload_of(token);
  ASSERT_TRUE(std::regex_match(payload, m, shape)) << payload;
  // Both times come from the token, so the hour is exact and needs no allowance for a slow run,
  // unlike the invitation checks.
  EXPECT_EQ(std::stoull(m[2]) - std::stoull(m[1]), 3600u);
  proc::Command py("/usr/bin/python3");
  // The script gets the issuer as the key to verify with, so the token has to be valid by the key
  // it names.
  py.args({kOracle, "verify", iss, token});
  auto checked = py.run();
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->status.code, 0) << checked->err;

  // The saved key now signs without a phrase; no tools, no scope: no keys.
  SkavRun second = run_skav({"delegate", "--scope", "projects/**"}, env);
  ASSERT_EQ(second.status, 0) << second.err;
  // Without --expiry the exp claim is 0 instead of being left out, while tools, which was not
  // given, has no key at all.
  EXPECT_TRUE(std::regex_match(payload_of(second.out.substr(0, second.out.size() - 1)),
                               std::regex("\\{\"iss\":\"" + iss +
                                          "\",\"sub\":\"skav-mcp\",\"aud\":\"\",\"iat\":\\d+,"
                                          "\"exp\":0,\"scope\":\\[\"projects/\\*\\*\"\\]\\}")));
  SkavRun plain = run_skav({"delegate"}, env);
  EXPECT_TRUE(std::regex_match(
      payload_of(plain.out.substr(0, plain.out.size() - 1)),
      std::regex("\\{\"iss\":\"" + iss + "\",\"sub\":\"skav-mcp\",\"aud\":\"\",\"iat\":\\d+,\"exp\":0\\}")));
}

TEST(DelegateCommand, JsonPrintsTheTokenAndItsClaims) {
  TempDir t;
  SkavRun r = run_skav({"--json", "delegate", "--mnemonic", kPhrase, "--tools", "search", "--expiry", "1h"},
                       {{"XDG_CONFIG_HOME", t.path() + "/cfg"}});
  ASSERT_EQ(r.status, 0) << r.err;
  auto doc = json::from_text<json::Value>(r.out);
  ASSERT_TRUE(doc) << r.out;
  const std::string token = doc->find("token")->as_string();
  const std::string iss = crypto::base64url_encode(user::recovery::derive_recovery_keypair(kPhrase)->public_key);
  EXPECT_EQ(doc->find("claims")->find("iss")->as_string(), iss);
  // The claims printed beside the token must agree with those signed inside it, so the issuer is
  // looked up in both places.
  EXPECT_NE(payload_of(token).find("\"iss\":\"" + iss + "\""), std::string::npos);
  proc::Command py("/usr/bin/python3");
  py.args({kOracle, "verify", iss, token});
  auto checked = py.run();
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->status.code, 0) << checked->err;
}

TEST(DelegateCommand, Refusals) {
  TempDir t;
  // One byte short of the 32 that a saved key has, so a truncated file is refused with its size
  // and path.
  t.write("cfg/skav/identity.key", std::string(31, 'k'));
  const std::string key_path = t.path() + "/cfg/skav/identity.key";
  SkavRun wrong = run_skav({"delegate"}, {{"XDG_CONFIG_HOME", t.path() + "/cfg"}});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.err, "Error: identity key file has wrong size (31 bytes, expected 32): " + key_path + "\n");
  // Minutes are refused here, although the --expires of invite names m among its suffixes. The
  // separate directory keeps the short key file of the previous step out of this run.
  SkavRun expiry =
      run_skav({"delegate", "--mnemonic", kPhrase, "--expiry", "1m"}, {{"XDG_CONFIG_HOME", t.path() + "/fresh"}});
  EXPECT_EQ(expiry.status, 1);
  EXPECT_EQ(expiry.err, kWarning + "Error: parsing --expiry\n\nCaused by:\n    invalid expiry duration: 1m\n");
  // Never a relative configuration directory.
  SkavRun homeless = run_skav({"delegate"}, {{"XDG_CONFIG_HOME", ""}, {"HOME", ""}});
  EXPECT_EQ(homeless.status, 1);
  EXPECT_EQ(homeless.err, "Error: cannot find the configuration directory: neither XDG_CONFIG_HOME nor HOME is set\n");
}

}  // namespace
}  // namespace skav
