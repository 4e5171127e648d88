// `skav cap pair` end to end: a grantor process with piped standard input
// and output and a grantee process, driven by a Node script that pastes the
// grantee's three lines into the grantor; the phrase store's reuse window,
// its refusal to overwrite a store it cannot read, and the option checks.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/crypto.hpp"
#include "base/json/json.hpp"
#include "base/proc/proc.hpp"
#include "cap/pair.hpp"
#include "fixture.hpp"
#include "oracle.hpp"
#include "support/run_skav.hpp"
#include "support/temp_dir.hpp"

namespace skav::testing {
namespace {

// Runs the pairing command as real processes and checks what both sides print, how they exit and
// what they leave in the phrase store. Full pairings go through `pair_up`, which hands a JSON
// configuration to a Node driver and turns its JSON answer into two `Side` values. Tests of a
// single side skip the driver: `grantor_with_input` feeds fixed lines on standard input, and
// `grantee_run` makes a genuine grantor message in this process. Since a phrase is refused when
// reused in the same directory, tests take fresh directories unless reuse is the point.
constexpr const char* kPhrase = "abandon ability able about";

// The code stays at -1 when no exit code is known, so a lost result cannot pass for success or for
// an ordinary failure.
struct Side {
  std::string out, err;
  int code = -1;
};
struct Pairing {
  Side grantor, grantee;
};

// A missing or malformed side gives the default `Side`. An object, however, must hold `stdout` and
// `stderr` as strings, since both are read without a check; only the exit code may be absent or
// not a number.
Side side_of(const json::Value* v) {
  Side s;
  if (!v || !v->is_object()) return s;
  s.out = v->find("stdout")->as_string();
  s.err = v->find("stderr")->as_string();
  const json::Value* code = v->find("code");
  s.code = code && code->is_number() ? static_cast<int>(code->to_double()) : -1;
  return s;
}

std::string json_string_list(const std::vector<std::string>& items) {
  json::Value::Array a;
  for (const std::string& s : items) a.emplace_back(s);
  auto t = json::to_compact(json::Value(a));
  return t ? *t : "[]";
}

// Directories and arguments are encoded as JSON because they may contain characters that need
// escaping. `paste` goes between quotes as it stands, so it must be a plain mode name such as
// `crlf`. If the driver fails or its answer does not parse, the test is marked failed and the
// caller still gets a `Pairing` whose codes are -1.
Pairing pair_up(const std::string& grantor_dir, const std::vector<std::string>& grantor_args,
                const std::string& grantee_dir, const std::vector<std::string>& grantee_args, bool json_out,
                const std::string& paste) {
  std::string cfg =
      "{\"skav\":\"" SKAV_BINARY "\",\"grantor\":{\"dir\":" + *json::to_compact(json::Value(grantor_dir)) +
      ",\"args\":" + json_string_list(grantor_args) +
      "},\"grantee\":{\"dir\":" + *json::to_compact(json::Value(grantee_dir)) +
      ",\"args\":" + json_string_list(grantee_args) + "},\"json\":" + (json_out ? "true" : "false") + ",\"paste\":\"" +
      paste + "\"}";
  proc::Command node("node");
  node.args({SKAV_SOURCE_DIR "/tests/cap/pair_driver.js", cfg});
  // The grantor waits for pasted lines, so a pairing that goes wrong could wait for ever; the
  // limit turns that into a failed run.
  node.timeout(std::chrono::seconds(60));
  auto r = node.run();
  EXPECT_TRUE(r && r->status.success()) << (r ? r->err : r.error().error().report());
  Pairing p;
  if (!r) return p;
  auto v = json::from_text<json::Value>(r->out);
  EXPECT_TRUE(v) << r->out;
  if (!v) return p;
  p.grantor = side_of(v->find("grantor"));
  p.grantee = side_of(v->find("grantee"));
  return p;
}

// 32 random bytes become 43 characters without padding. The command checks the encoding and the
// length, so no matching private key is needed.
std::string random_pubkey() { return crypto::base64_encode(*crypto::random_bytes(32), crypto::Padding::Without); }

// Decodes and encodes again instead of copying, because the alphabets differ: a `+` or `/` in the
// standard form becomes `-` or `_` in the recipient. The input must be valid unpadded base64.
std::string recipient_of(const std::string& pubkey_b64) {
  return "age-recipient-v1:" + crypto::base64url_encode(*crypto::base64_decode(pubkey_b64, crypto::Padding::Without));
}

std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The layout must match what the command writes, byte for byte, because one test searches the
// rewritten store for this exact text. The phrase has to be valid, since the parsed result is
// dereferenced unchecked.
std::string store_entry(std::string_view phrase, std::int64_t at) {
  return "[[entries]]\nphrase_hash_hex = \"" +
         crypto::hex_encode(cap::pair::phrase_hash(*cap::pair::parse_phrase(phrase))) +
         "\"\nused_at_unix = " + std::to_string(at) + "\n";
}

TEST(CapPairCommand, SamePhraseVerifiesAndTheRecipientIsAccepted) {
  // The grantor gets a full vault because an invite is issued from it at the end; the grantee
  // needs no more than an empty directory.
  CapVault grantor;
  TempDir grantee;
  std::string pubkey = random_pubkey();
  // The grantee types the phrase with capitals and extra blanks; its lines
  // are pasted with their indent and Windows line ends.
  Pairing p = pair_up(grantor.dir.path(), {"--grantor", "--phrase", kPhrase}, grantee.path(),
                      {"--phrase", "  Abandon   ABILITY able about ", "--pubkey", pubkey}, false, "crlf");
  ASSERT_EQ(p.grantee.code, 0) << p.grantee.err;
  ASSERT_EQ(p.grantor.code, 0) << p.grantor.err;
  EXPECT_EQ(p.grantor.err, "");
  // The comparison stops at `Handshake` because the handshake value after it changes from run to
  // run.
  EXPECT_EQ(p.grantor.out.substr(0, p.grantor.out.find("Handshake")),
            "skav cap pair — session started\n" + std::string(48, '=') +
                "\n\nPairing phrase (share with the peer over a TRUSTED channel only — voice / in person):\n    " +
                kPhrase + "\n\n");
  std::string recipient = recipient_of(pubkey);
  std::string verified = "\nskav cap pair — pubkey verified\n" + std::string(32, '=') +
                         "\n\nVerified pubkey (safe to pass to `skav cap invite --recipient`):\n    " + recipient +
                         "\n";
  // Without this guard a shorter output would make the subtraction below wrap round, and `substr`
  // would throw instead of the test failing cleanly.
  ASSERT_GE(p.grantor.out.size(), verified.size());
  EXPECT_EQ(p.grantor.out.substr(p.grantor.out.size() - verified.size()), verified);
  // The value under the label, as a person would copy it, is what invite takes.
  const std::string label = "--recipient`):\n    ";
  const std::size_t at = p.grantor.out.rfind(label);
  ASSERT_NE(at, std::string::npos);
  // The value starts right after the label and runs to the next line feed; subtracting the start
  // from the position of that line feed gives its length.
  const std::string shown =
      p.grantor.out.substr(at + label.size(), p.grantor.out.find('\n', at + label.size()) - at - label.size());
  EXPECT_EQ(shown, recipient);
  // The indented lines that follow hold values that differ in each run, so the text is cut at the
  // first of them.
  EXPECT_EQ(p.grantee.out.substr(0, p.grantee.out.find("\n    ")),
            "skav cap pair — grantee response\n" + std::string(42, '=') +
                "\nPaste the following three lines into the grantor's running `skav cap pair` terminal:\n");

  testing::Run invite = grantor.invite({"--recipient", shown});
  EXPECT_EQ(invite.status, 0) << invite.err;
  // Both stores hold one hash, readable by their owner only.
  for (const std::string& dir : {grantor.dir.path(), grantee.path()}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/.skav/caps/.pair-nonces").c_str(), &st), 0);
    // The mask drops the file type bits that `st_mode` also carries, leaving the permissions
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST(CapPairCommand, SamePhraseInJsonOutput) {
  TempDir grantor, grantee;
  std::string pubkey = random_pubkey();
  Pairing p = pair_up(grantor.path(), {"--phrase", kPhrase}, grantee.path(), {"--phrase", kPhrase, "--pubkey", pubkey},
                      true, "as-printed");
  ASSERT_EQ(p.grantor.code, 0) << p.grantor.err;
  // In JSON form the grantor prints two documents, one to a line: the prompt before it waits for
  // input and the result after it. They have to be split before parsing, as together they are not
  // one document.
  auto first = json::from_text<json::Value>(p.grantor.out.substr(0, p.grantor.out.find('\n')));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->find("phase")->as_string(), "prompt");
  EXPECT_EQ(first->find("phrase")->as_string(), kPhrase);
  EXPECT_EQ(
      p.grantor.out.substr(p.grantor.out.find('\n') + 1),
      "{\"phase\":\"verified\",\"pubkey_b64\":\"" + pubkey + "\",\"recipient\":\"" + recipient_of(pubkey) + "\"}\n");
  auto response = json::from_text<json::Value>(p.grantee.out);
  ASSERT_TRUE(response) << p.grantee.out;
  EXPECT_EQ(response->find("pubkey_b64")->as_string(), pubkey);
  // The grantee's single document is indented, unlike the grantor's lines. The 22 characters are
  // the brace and line feed (2), the indent (2), the quoted key (15), the colon and blank (2) and
  // the opening quote (1).
  EXPECT_EQ(p.grantee.out.substr(0, 22), "{\n  \"handshake_b64\": \"");
}

TEST(CapPairCommand, DifferentPhrasesFailTheTagCheck) {
  const std::string message =
      "HMAC verification failed (HMAC tag does not authenticate pubkey — abort pairing) — phrase mismatch or MITM. "
      "Abort pairing.";
  for (bool json_out : {false, true}) {
    TempDir grantor, grantee;
    // The phrases differ in the last word only, and both are valid, so the mismatch can show up
    // nowhere but in the tag.
    Pairing p =
        pair_up(grantor.path(), {"--phrase", kPhrase}, grantee.path(),
                {"--phrase", "abandon ability able above", "--pubkey", random_pubkey()}, json_out, "as-printed");
    // The grantee finishes before its answer is judged, so it exits with 0 even here. Only the
    // grantor learns of the mismatch.
    EXPECT_EQ(p.grantee.code, 0) << p.grantee.err;
    EXPECT_EQ(p.grantor.code, 1);
    // In JSON form the error is an indented object that repeats the exit code, and it still goes
    // to standard error.
    EXPECT_EQ(p.grantor.err, json_out ? "{\n  \"error\": \"" + message + "\",\n  \"code\": 1\n}\n" : message + "\n");
    EXPECT_EQ(p.grantor.out.find("verified"), std::string::npos);
  }
  // The same phrase with a forged tag fails the same way.
  TempDir grantor, grantee;
  Pairing p = pair_up(grantor.path(), {"--phrase", kPhrase}, grantee.path(),
                      {"--phrase", kPhrase, "--pubkey", random_pubkey()}, false, "wrong-tag");
  EXPECT_EQ(p.grantor.code, 1);
  EXPECT_EQ(p.grantor.err, message + "\n");
}

TEST(CapPairCommand, EndOfInputAfterTheFirstLineAborts) {
  TempDir grantor, grantee;
  // The grantor is given no phrase, and that does no harm: the input ends before the public key
  // arrives, so the two phrases are never compared.
  Pairing p = pair_up(grantor.path(), {}, grantee.path(), {"--phrase", kPhrase, "--pubkey", random_pubkey()}, false,
                      "first-only");
  EXPECT_EQ(p.grantor.code, 1);
  EXPECT_EQ(p.grantor.err, "Error: EOF on stdin while waiting for peer pubkey — pairing aborted\n");
}

// The grantor fed fixed lines: the checks on what is pasted.
testing::Run grantor_with_input(const std::string& dir, const std::string& input) {
  proc::Command c(SKAV_BINARY);
  c.args({"-d", dir, "-f", "table", "cap", "pair", "--phrase", kPhrase});
  // A phrase set in the environment of whoever runs the tests must not reach the command.
  c.env_remove("SKAV_CAP_PAIR_PHRASE");
  c.stdin_data(input);
  auto r = c.run();
  EXPECT_TRUE(r);
  if (!r) return {};
  // A process that ended without an exit code is reported as -1, which no test expects.
  return testing::Run{r->status.code.value_or(-1), r->out, r->err};
}

// Valid base64 that is one byte short, so it passes the encoding check and reaches the length
// check.
const std::string short_key = crypto::base64_encode(crypto::Bytes(31, 7), crypto::Padding::Without);

TEST(CapPairCommand, PastedLinesAreChecked) {
  std::string key = random_pubkey();
  // 33 bytes encode to 44 characters with no padding needed. The value passes as a handshake until
  // SPAKE2 finishes, and as a tag it is one byte too long.
  std::string handshake = crypto::base64_encode(crypto::Bytes(33, 0x53), crypto::Padding::Without);
  struct Case {
    std::string input, err;
  };
  // In the cases with three lines, those before the faulty one are good enough to get past their
  // own checks, so each message belongs to one line. The SPAKE2 case comes up only when all three
  // lines have the right form: the handshake's content is judged last. The 5000 characters exceed
  // the 4096-byte limit on a line.
  const std::vector<Case> cases = {
      {"", "Error: EOF on stdin while waiting for peer handshake — pairing aborted\n"},
      {"!!\n" + key + "\n" + key + "\n", "Error: peer handshake: peer message is not valid base64\n"},
      {handshake + "\n" + key + "=\n" + key + "\n", "Error: peer pubkey is not valid base64 (standard, no padding)\n"},
      {handshake + "\n" + short_key + "\n" + key + "\n", "Error: peer pubkey must decode to 32 bytes (got 31)\n"},
      {handshake + "\n" + key + "\n" + handshake + "\n", "Error: peer HMAC tag must decode to 32 bytes (got 33)\n"},
      {handshake + "\n" + key + "\n" + key + "\n",
       "Error: SPAKE2 finish failed: SPAKE2 protocol error — phrase mismatch or malformed peer message\n"},
      {std::string(5000, 'A') + "\n",
       "Error: reading peer handshake from stdin\n\nCaused by:\n    line longer than 4096 bytes\n"},
      {"\xff\n", "Error: reading peer handshake from stdin\n\nCaused by:\n    stream did not contain valid UTF-8\n"},
  };
  for (const Case& c : cases) {
    // A fresh directory for each case keeps the phrase store of one run from affecting the next.
    TempDir dir;
    testing::Run r = grantor_with_input(dir.path(), c.input);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(CapPairCommand, GranteeOptionsAreChecked) {
  std::string key = random_pubkey();
  std::string peer = crypto::base64_encode(crypto::Bytes(33, 0x53), crypto::Padding::Without);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Each case gives valid values for the options it does not test, so the message can only come
  // from the one that is missing or wrong. `abilty` is misspelt on purpose, and the message counts
  // words from one. The added `=` would be correct padding for 43 characters, yet the unpadded
  // form is the only one accepted.
  const std::vector<Case> cases = {
      {{"--phrase", kPhrase, "--pubkey", key}, "Error: --peer <HANDSHAKE> is required for --grantee\n"},
      {{"--peer", "@@", "--phrase", kPhrase, "--pubkey", key}, "Error: --peer: peer message is not valid base64\n"},
      {{"--peer", peer, "--pubkey", key}, "Error: --phrase is required for --grantee\n"},
      {{"--peer", peer, "--phrase", "abandon ability able", "--pubkey", key},
       "Error: --phrase: pairing phrase must be 4 words, got 3\n"},
      {{"--peer", peer, "--phrase", "abandon abilty able about", "--pubkey", key},
       "Error: --phrase: pairing phrase word #2 (\"abilty\") is not in the BIP39 English wordlist\n"},
      {{"--peer", peer, "--phrase", kPhrase}, "Error: --pubkey <B64> is required for --grantee\n"},
      {{"--peer", peer, "--phrase", kPhrase, "--pubkey", key + "="},
       "Error: --pubkey is not valid base64 (standard, no padding)\n"},
      {{"--peer", peer, "--phrase", kPhrase, "--pubkey", " " + key},
       "Error: --pubkey is not valid base64 (standard, no padding)\n"},
      {{"--peer", peer, "--phrase", kPhrase, "--pubkey", short_key},
       "Error: --pubkey must decode to 32 bytes (got 31)\n"},
      {{"--peer", peer, "--phrase", kPhrase, "--pubkey", key},
       "Error: SPAKE2 finish failed: SPAKE2 protocol error — phrase mismatch or malformed peer message\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::vector<std::string> args = {"-d", dir.path(), "cap", "pair", "--grantee"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    testing::Run r = run_skav(args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    // A refused grantee must print nothing that could be pasted into the grantor.
    EXPECT_EQ(r.out, "");
  }
  // The phrase may come from the environment.
  TempDir dir;
  // Three words are used so that the complaint itself proves the variable was read; a phrase that
  // was never seen would be reported as missing.
  testing::Run r = run_skav({"-d", dir.path(), "cap", "pair", "--grantee", "--peer", peer, "--pubkey", key},
                            {{"SKAV_CAP_PAIR_PHRASE", "abandon ability able"}});
  EXPECT_EQ(r.err, "Error: --phrase: pairing phrase must be 4 words, got 3\n");
}

// The public key and the handshake are new on every call, so the phrase is the one thing that two
// runs in the same directory share. The grantor's state can be dropped once its message is
// encoded, as the grantee needs only the message.
testing::Run grantee_run(const std::string& dir) {
  // A real grantor handshake, so the run gets past SPAKE2.
  auto phrase = cap::pair::parse_phrase(kPhrase);
  std::string peer = cap::pair::encode_b64(cap::pair::start(*phrase).message());
  return run_skav({"-d", dir, "-f", "table", "cap", "pair", "--grantee", "--peer", peer, "--phrase", kPhrase,
                   "--pubkey", random_pubkey()});
}

TEST(CapPairCommand, APhraseIsRefusedWithinThirtyDays) {
  TempDir dir;
  testing::Run first = grantee_run(dir.path());
  ASSERT_EQ(first.status, 0) << first.err;
  std::string store = dir.read(".skav/caps/.pair-nonces");
  // 15 is the length of `used_at_unix = `, so the text starts at the number; the next line cuts it
  // off at the line feed.
  std::string at = store.substr(store.find("used_at_unix = ") + 15);
  at = at.substr(0, at.find('\n'));
  testing::Run second = grantee_run(dir.path());
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "Error: phrase already used at unix " + at + " (within the 2592000s reuse window)\n");
  // A refused run must not touch the store: writing a new time would extend the wait with each
  // attempt.
  EXPECT_EQ(dir.read(".skav/caps/.pair-nonces"), store);

  // Recorded 30 days and a minute less ago: still refused. 30 days and a
  // few seconds ago: accepted, and the old entry is dropped while a younger
  // one of another phrase stays, oldest first.
  const std::int64_t t = now();
  // 30 days of 86400 seconds.
  const std::int64_t window = 2592000;
  // The entry is 2591940 seconds old when written, which leaves the run 60 seconds to start before
  // the window closes.
  dir.write(".skav/caps/.pair-nonces", store_entry(kPhrase, t - window + 60));
  EXPECT_EQ(grantee_run(dir.path()).status, 1);
  // The second entry is 2592005 seconds old, just outside the window, while the other is only 10
  // seconds old. The run should drop the former, keep the latter and add one for itself, which
  // makes the two entries counted below.
  dir.write(".skav/caps/.pair-nonces", store_entry("zoo zoo zoo zoo", t - 10) + store_entry(kPhrase, t - window - 5));
  testing::Run later = grantee_run(dir.path());
  EXPECT_EQ(later.status, 0) << later.err;
  std::string rewritten = dir.read(".skav/caps/.pair-nonces");
  EXPECT_EQ(toml_oracle(dir.file(".skav/caps/.pair-nonces"), "len(d['entries'])"), "2");
  // Position 0 means that the kept entry comes first, unchanged to the byte, with the new one
  // after it.
  EXPECT_EQ(rewritten.find(store_entry("zoo zoo zoo zoo", t - 10)), 0u) << rewritten;
}

TEST(CapPairCommand, AStoreThatCannotBeReadIsLeftAsItIs) {
  // The last key has no value, so the text is not TOML at all and fails in the parser.
  const std::string corrupt = "[[entries]]\nphrase_hash_hex = \"ab\"\nused_at_unix = \n";
  for (bool grantee : {true, false}) {
    TempDir dir;
    dir.write(".skav/caps/.pair-nonces", corrupt);
    // The grantor gets empty input, yet the error expected is about the store and not about the
    // end of input: the store is read before the first pasted line is awaited.
    testing::Run r = grantee ? grantee_run(dir.path()) : grantor_with_input(dir.path(), "");
    EXPECT_EQ(r.status, 1);
    // The message shows the resolved path, so the temporary directory is resolved as well, in case
    // it lies behind a symbolic link. The parser's own words after the prefix are left open.
    EXPECT_EQ(r.err.find("Error: " + std::filesystem::canonical(dir.path()).string() +
                         "/.skav/caps/.pair-nonces is invalid\n\nCaused by:\n    nonce store TOML parse error: "),
              0u)
        << r.err;
    EXPECT_EQ(r.out, "");
    // Treating a damaged store as empty and writing it anew would forget which phrases were used,
    // so its bytes have to survive the failure.
    EXPECT_EQ(dir.read(".skav/caps/.pair-nonces"), corrupt);
  }
  // A store that is not a file cannot be read: the run stops too.
  TempDir dir;
  // A directory at the store's path makes the read fail for a reason other than absence, which
  // must not be taken for a first run.
  std::filesystem::create_directories(dir.file(".skav/caps/.pair-nonces"));
  testing::Run r = grantee_run(dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(std::filesystem::is_directory(dir.file(".skav/caps/.pair-nonces")));
}

}  // namespace
}  // namespace skav::testing
