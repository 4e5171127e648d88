/*
 * Pins down the exact text, error messages and file modes of three capability stores:
 * `grants.toml`, `recipients.toml` and the nonce store under `.skav/caps`. Parsing rules are
 * checked on strings in memory, while loading and saving run against a fresh temporary vault in
 * each test. A save takes the lock from `lock_cap_state`, so tests that write acquire it first and
 * pass it in. Each store is then read back and compared as a whole value, which ties the writer to
 * the reader. Saves that fail validation must leave the old bytes on disk.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "config/caps.hpp"
#include "temp_dir.hpp"

namespace skav::config {
namespace {

using testing::TempDir;

const char* kGrant =
    "[[grant]]\nid = \"g_1\"\ncohort = \"team\"\nrecipient = \"age-recipient-v1:abc\"\nmode = \"delegated-url\"\n"
    "created = \"2026-01-01T00:00:00Z\"\n";

// Gives "read" for text that parses, so a case that unexpectedly succeeds fails the comparison
// with a readable value and never asks a good result for its error.
std::string grants_error(const std::string& text) {
  auto r = GrantsFile::from_toml(text);
  return r ? "read" : r.error().display();
}

TEST(GrantsReading, DefaultsAndRejections) {
  auto g = GrantsFile::from_toml(kGrant);
  ASSERT_TRUE(g) << g.error().display();
  // A text with no `version` keeps it unset instead of taking 1. The save test below depends on
  // this: a file without the line is written back without it.
  EXPECT_FALSE(g->version);
  ASSERT_EQ(g->grant.size(), 1u);
  EXPECT_EQ(g->grant[0].pages, "*");
  EXPECT_FALSE(g->grant[0].bound);
  EXPECT_FALSE(g->grant[0].revoked);
  EXPECT_FALSE(g->grant[0].expires);

  // Unknown keys are refused, not skipped, and the message lists the accepted fields in
  // declaration order.
  EXPECT_EQ(grants_error(std::string(kGrant) + "note = 'x'\n"),
            "TOML parse error at line 7, column 1\n  |\n7 | note = 'x'\n  | ^^^^\n"
            "unknown field `note`, expected one of `id`, `cohort`, `recipient`, `mode`, `bound`, `name`, `created`, "
            "`expires`, `revoked`, `pages`\n");
  EXPECT_EQ(grants_error("grants = []\n"),
            "TOML parse error at line 1, column 1\n  |\n1 | grants = []\n  | ^^^^^^\n"
            "unknown field `grants`, expected `version` or `grant`\n");
  // Single brackets make one table where an array of tables is needed, and the caret marks the
  // whole header.
  EXPECT_EQ(grants_error("[grant]\nid = 'x'\n"),
            "TOML parse error at line 1, column 1\n  |\n1 | [grant]\n  | ^^^^^^^\n"
            "invalid type: map, expected a sequence\n");
  // Both `cohort` and `created` are absent here; the one reported is the first in field order.
  EXPECT_NE(
      grants_error("[[grant]]\nid = 'a'\nrecipient = 'r'\nmode = 'delegated-url'\n").find("missing field `cohort`"),
      std::string::npos);
  EXPECT_NE(grants_error("[[grant]]\nid='a'\ncohort='c'\nrecipient='r'\nmode='delegated_url'\ncreated='x'\n")
                .find("unknown variant `delegated_url`, expected `delegated-url` or `webauthn-prf`"),
            std::string::npos);
  // An unquoted timestamp is a native TOML date-time, reported as a map. Times have to be quoted
  // strings.
  EXPECT_NE(
      grants_error("[[grant]]\nid='a'\ncohort='c'\nrecipient='r'\nmode='delegated-url'\ncreated=2026-01-01T00:00:00Z\n")
          .find("invalid type: map, expected a string"),
      std::string::npos);
  // A grant may be given as a plain array, matched by position. These six values fill `id` to
  // `name`, so the seventh, `created`, is the one that is missing.
  EXPECT_NE(grants_error("grant = [['a', 'c', 'r', 'delegated-url', true, 'n']]\n")
                .find("invalid length 6, expected struct Grant with 10 elements"),
            std::string::npos);
}

// The check looks at digits and separators, not the calendar: month 13, day 45 and hour 99 pass.
// It insists on an upper-case `T` and `Z`, at least one digit after a point, and nothing before or
// after.
TEST(GrantsTimestamps, ShapeOnly) {
  for (const char* ok : {"2026-13-45T99:99:99Z", "2026-01-01T00:00:00.123Z", "2026-01-01T00:00:00Z"}) {
    EXPECT_TRUE(is_cap_timestamp(ok)) << ok;
  }
  for (const char* bad : {"2026-01-01T00:00:00+00:00", "2026-01-01 00:00:00Z", "2026-01-01t00:00:00z",
                          "2026-01-01T00:00:00.Z", "2026-01-01T00:00:00Zx", " 2026-01-01T00:00:00Z", ""}) {
    EXPECT_FALSE(is_cap_timestamp(bad)) << bad;
  }
}

// A grant that passes validation against the cohort "team", for tests to break one field at a
// time. The payload mixes letters, digits, `-` and `_` to cover the base64url alphabet. It expires
// three days after creation, which the expiry test below counts on.
Grant good(std::string id = "g_1") {
  Grant g;
  g.id = std::move(id);
  g.cohort = "team";
  g.recipient = "age-recipient-v1:abc_-XYZ09";
  g.created = "2026-01-01T00:00:00Z";
  g.expires = "2026-01-04T00:00:00Z";
  return g;
}

// Each row spoils a valid pair of grants and names the one message expected, so the table fixes
// both the wording and the order of the checks.
TEST(GrantsValidation, FirstFailureInOrder) {
  struct Row {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything; an edit works
    // only on the grants it is handed.
    void (*edit)(std::vector<Grant>&);
    // Null means the edited grants must still validate.
    const char* message;
  };
  const std::set<std::string> cohorts{"team"};
  // Times are compared as text. In FractionSortsBeforeZ, `00.5Z` is half a second later than
  // `00Z`, yet `.` sorts before `Z`, so the grant counts as not expiring after its creation.
  // Quotes, tabs and line feeds taken from the input appear escaped in the messages.
  for (const Row& r : std::vector<Row>{
           {"Valid", [](std::vector<Grant>&) {}, nullptr},
           {"BlankId", [](std::vector<Grant>& g) { g[0].id = " \t"; }, "grant id \" \\t\" is empty or whitespace"},
           {"BlankIdHidesLaterGrant",
            [](std::vector<Grant>& g) {
              // Both grants are broken, and the first one's fault is reported: all checks on one
              // grant come before those on the next.
              g[0].id = "";
              g[1].recipient = "x";
            },
            "grant id \"\" is empty or whitespace"},
           {"UpperPrefix", [](std::vector<Grant>& g) { g[0].recipient = "AGE-RECIPIENT-V1:abc"; },
            "grant \"g_1\" recipient does not carry the `age-recipient-v1:` prefix"},
           {"EmptyPayload", [](std::vector<Grant>& g) { g[0].recipient = "age-recipient-v1:"; },
            "grant \"g_1\" recipient payload is empty"},
           {"Padding", [](std::vector<Grant>& g) { g[0].recipient = "age-recipient-v1:abc="; },
            "grant \"g_1\" recipient payload contains non-base64url character '='"},
           {"LineFeed", [](std::vector<Grant>& g) { g[0].recipient = "age-recipient-v1:a\nb"; },
            "grant \"g_1\" recipient payload contains non-base64url character '\\n'"},
           {"BadCreated", [](std::vector<Grant>& g) { g[0].created = "2026-01-01"; },
            "grant \"g_1\" `created` is not a valid RFC 3339 timestamp"},
           {"BadExpires", [](std::vector<Grant>& g) { g[0].expires = "soon"; },
            "grant \"g_1\" `expires` is not a valid RFC 3339 timestamp"},
           {"ExpiresEqual", [](std::vector<Grant>& g) { g[0].expires = g[0].created; },
            "grant \"g_1\" `expires` is not after `created`"},
           {"FractionSortsBeforeZ", [](std::vector<Grant>& g) { g[0].expires = "2026-01-01T00:00:00.5Z"; },
            "grant \"g_1\" `expires` is not after `created`"},
           {"NoExpiresIsFine", [](std::vector<Grant>& g) { g[0].expires.reset(); }, nullptr},
           {"BlankPages", [](std::vector<Grant>& g) { g[0].pages = " "; }, "grant \"g_1\" `pages` glob is empty"},
           {"Duplicate", [](std::vector<Grant>& g) { g[1].id = "g_1"; }, "duplicate grant id \"g_1\""},
           {"UnknownCohort", [](std::vector<Grant>& g) { g[1].cohort = "o\"ther"; },
            "grant \"g_2\" references unknown cohort \"o\\\"ther\""},
       }) {
    // Built anew for each row, so one edit cannot leak into the next.
    GrantsFile f{1, {good("g_1"), good("g_2")}};
    r.edit(f.grant);
    auto v = f.validate(cohorts);
    if (!r.message) {
      EXPECT_TRUE(v) << r.name << ": " << v.error().message;
    } else {
      ASSERT_FALSE(v) << r.name;
      EXPECT_EQ(v.error().message, r.message) << r.name;
    }
  }
  // An empty cohort set turns the cohort check off instead of rejecting every grant, so "nowhere"
  // passes.
  GrantsFile any_cohort{1, {good()}};
  any_cohort.grant[0].cohort = "nowhere";
  EXPECT_TRUE(any_cohort.validate({}));
  EXPECT_TRUE(GrantsFile{}.validate(cohorts));
}

// A missing file and one holding only white space both load as version 1 with no grants. Any other
// content goes through the parser, and a failure there is returned as an error.
TEST(GrantsFileStore, LoadMissingBlankAndBroken) {
  TempDir vault;
  auto missing = GrantsFile::load(vault.path());
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, (GrantsFile{1, {}}));
  vault.write("grants.toml", "\n  \n\t\n");
  EXPECT_EQ(*GrantsFile::load(vault.path()), (GrantsFile{1, {}}));
  // The version number is kept as found; loading does not reject 7.
  vault.write("grants.toml", "version = 7\n");
  EXPECT_EQ(*GrantsFile::load(vault.path()), (GrantsFile{7, {}}));
  vault.write("grants.toml", "version = true\n");
  auto bad = GrantsFile::load(vault.path());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), vault.file("grants.toml") + " is invalid TOML");
  // The last link of the chain is the root cause, here the parser's own text. `version = ` takes
  // ten columns, so the value starts at column 11.
  EXPECT_EQ(bad.error().chain().back(),
            "TOML parse error at line 1, column 11\n  |\n1 | version = true\n  |           ^^^^\n"
            "invalid type: boolean `true`, expected u32");
  // A file that exists but cannot be read is not an empty file.
  vault.write("grants.toml", std::string(kGrant) + "name = \"\xff\"\n");
  // The byte 0xff cannot occur in UTF-8. Were this read as an empty store, a later save would
  // replace the existing grants with nothing.
  EXPECT_FALSE(GrantsFile::load(vault.path()));
}

// The input has its keys shuffled, a comment and single quotes. Saving rewrites all of it: the
// comment goes, the keys take the fixed order, and the default `bound = false` is spelled out,
// while the unset `version` and `expires` are omitted.
TEST(GrantsFileStore, WritesTheFixedOrderAndReadsBackEqual) {
  TempDir vault;
  vault.write("grants.toml",
              "# comment\n[[grant]]\npages = 'docs/**'\nrevoked = true\ncreated = '2026-01-01T00:00:00Z'\n"
              "mode = 'webauthn-prf'\nrecipient = 'age-recipient-v1:k'\ncohort = 'team'\nid = 'g_2'\nname = 'Ann'\n");
  auto f = GrantsFile::load(vault.path());
  ASSERT_TRUE(f);
  auto lock = lock_cap_state(vault.path());
  ASSERT_TRUE(lock) << lock.error().report();
  // The third argument becomes the outer error message if validation fails before the write.
  ASSERT_TRUE(f->save(vault.path(), {"team"}, "post-revoke grants.toml failed validation", *lock));
  EXPECT_EQ(vault.read("grants.toml"),
            "[[grant]]\nid = \"g_2\"\ncohort = \"team\"\nrecipient = \"age-recipient-v1:k\"\nmode = \"webauthn-prf\"\n"
            "bound = false\nname = \"Ann\"\ncreated = \"2026-01-01T00:00:00Z\"\nrevoked = true\npages = \"docs/**\"\n");
  EXPECT_EQ(*GrantsFile::load(vault.path()), *f);

  GrantsFile full{1, {good("g_1"), good("g_2")}};
  // A quote and a line feed must be escaped by the writer, or the text would not parse back to the
  // same name.
  full.grant[1].name = "B \"quoted\"\n";
  std::string text = full.to_toml();
  // `rfind` with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("version = 1\n\n[[grant]]\nid = \"g_1\"\n", 0), 0u) << text;
  EXPECT_EQ(*GrantsFile::from_toml(text), full);
}

// The blank `pages` loads without complaint, since loading grants does not validate them; only the
// save catches it. The `revoked` change made in memory must then not reach the disk.
TEST(GrantsFileStore, FailedCheckWritesNothing) {
  TempDir vault;
  const std::string before = std::string(kGrant) + "pages = ''\n";
  vault.write("grants.toml", before);
  auto f = GrantsFile::load(vault.path());
  ASSERT_TRUE(f);
  f->grant[0].revoked = true;
  auto lock = lock_cap_state(vault.path());
  auto saved = f->save(vault.path(), {}, "post-revoke grants.toml failed validation", *lock);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "post-revoke grants.toml failed validation");
  EXPECT_EQ(saved.error().chain().back(), "grant \"g_1\" `pages` glob is empty");
  EXPECT_EQ(saved.error().kind(), ErrorKind::Invalid);
  EXPECT_EQ(vault.read("grants.toml"), before);
}

// The moment of expiry itself already counts as expired: one second before is still valid, the
// exact time is not. With no `expires`, a grant does not run out.
TEST(GrantsFileStore, ExpiryComparesText) {
  Grant g = good();
  EXPECT_FALSE(grant_expired(g, "2026-01-03T23:59:59Z"));
  EXPECT_TRUE(grant_expired(g, "2026-01-04T00:00:00Z"));
  g.expires.reset();
  EXPECT_FALSE(grant_expired(g, "9999-01-01T00:00:00Z"));
}

// --- recipients ---------------------------------------------------------------------

const char* kRoster =
    "version = 1\n[vault]\nsigning_pubkey = \"ed25519:AAAA\"\n"
    "[[cohort]]\nid = \"team\"\nmode = \"delegated-url\"\n";

// Unlike the grants reader, `RecipientsFile::parse` also validates, so both TOML errors and rule
// violations arrive through this one call.
std::string roster_error(const std::string& text) {
  auto r = RecipientsFile::parse(text);
  return r ? "valid" : r.error().message;
}

TEST(Recipients, ReadingAndValidation) {
  auto r = RecipientsFile::parse(kRoster);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->cohort[0].pubkeys.empty());
  EXPECT_FALSE(r->cohort[0].pages);
  const std::string head = "version = 1\n[vault]\nsigning_pubkey = \"ed25519:AAAA\"\n";
  struct Row {
    std::string text;
    std::string want;
  };
  // An unsupported version is reported ahead of a bad signing key. Cohort ids take lower-case
  // letters, digits and hyphens, and may end but not start with a hyphen. Recipients are counted
  // from 0, so the third one is "recipient 2". A key repeated inside one cohort is refused, while
  // two cohorts may share it.
  for (const Row& row : std::vector<Row>{
           {"version = 1\n[vault]\nsigning_pubkey = 'ed25519:x'\n", "valid"},
           {"version = 2\n[vault]\nsigning_pubkey = 'bad'\n", "unsupported recipients-file version 2 (current: 1)"},
           {"[vault]\nsigning_pubkey = 'x'\n",
            "TOML parse error at line 1, column 1\n  |\n1 | [vault]\n  | ^\nmissing field `version`"},
           {"version = 1\n[vault]\nsigning_pubkey = 'ED25519:x'\n",
            "vault.signing_pubkey is missing the `ed25519:` prefix"},
           {"version = 1\n[vault]\nsigning_pubkey = 'ed25519:'\n", "vault.signing_pubkey payload is empty"},
           {"version = 1\n[vault]\nsigning_pubkey = 'ed25519:ab='\n",
            "vault.signing_pubkey payload contains non-base64url character '='"},
           {"version = 1\n[vault]\nsigning_pubkey = 'ed25519:x'\nextra = 1\n",
            "TOML parse error at line 4, column 1\n  |\n4 | extra = 1\n  | ^^^^^\n"
            "unknown field `extra`, expected `signing_pubkey`"},
           {head + "[[cohort]]\nid = 'Team'\nmode = 'delegated-url'\n",
            "cohort id \"Team\" is empty or not a valid identifier"},
           {head + "[[cohort]]\nid = '-team'\nmode = 'delegated-url'\n",
            "cohort id \"-team\" is empty or not a valid identifier"},
           {head + "[[cohort]]\nid = 'team_1'\nmode = 'delegated-url'\n",
            "cohort id \"team_1\" is empty or not a valid identifier"},
           {head + "[[cohort]]\nid = ''\nmode = 'delegated-url'\n",
            "cohort id \"\" is empty or not a valid identifier"},
           {head + "[[cohort]]\nid = 'team-'\nmode = 'delegated-url'\n[[cohort]]\nid = '0-x'\nmode = 'webauthn-prf'\n",
            "valid"},
           {head + "[[cohort]]\nid = 'a'\nmode = 'delegated-url'\n[[cohort]]\nid = 'a'\nmode = 'delegated-url'\n",
            "duplicate cohort id \"a\""},
           {head + "[[cohort]]\nid = 'a'\nmode = 'delegated-url'\npubkeys = ['age-recipient-v1:k', "
                   "'age-recipient-v1:j', 'k']\n",
            "cohort \"a\" recipient 2 is missing the `age-recipient-v1:` prefix"},
           {head + "[[cohort]]\nid = 'a'\nmode = 'delegated-url'\npubkeys = ['age-recipient-v1:']\n",
            "cohort \"a\" recipient 0 payload is empty"},
           {head + "[[cohort]]\nid = 'a'\nmode = 'delegated-url'\npubkeys = ['age-recipient-v1:a+b']\n",
            "cohort \"a\" recipient 0 payload contains non-base64url character '+'"},
           {head + "[[cohort]]\nid = 'a'\nmode = 'delegated-url'\npubkeys = ['age-recipient-v1:k', "
                   "'age-recipient-v1:k']\n",
            "cohort \"a\" contains a duplicate recipient pubkey"},
           {head + "[[cohort]]\nid = 'a'\nmode = 'delegated-url'\npubkeys = ['age-recipient-v1:k']\n"
                   "[[cohort]]\nid = 'b'\nmode = 'delegated-url'\npubkeys = ['age-recipient-v1:k']\n",
            "valid"},
           {head + "[[cohort]]\nid = 'a'\nmode = 'delegated-url'\npages = '  '\n",
            "cohort \"a\" has an empty pages glob"},
           {head + "[[cohort]]\nid = 'a'\nmode = 'delegated_url'\n",
            "TOML parse error at line 6, column 8\n  |\n6 | mode = 'delegated_url'\n  |        ^^^^^^^^^^^^^^^\n"
            "unknown variant `delegated_url`, expected `delegated-url` or `webauthn-prf`"},
           {head + "[[cohort]]\nid = 'a'\nmode = 'delegated-url'\nlast_rotated = 2026-01-01T00:00:00Z\n",
            "TOML parse error at line 7, column 16\n  |\n7 | last_rotated = 2026-01-01T00:00:00Z\n"
            "  |                ^^^^^^^^^^^^^^^^^^^^\ninvalid type: map, expected a string"},
       }) {
    EXPECT_EQ(roster_error(row.text), row.want) << row.text;
  }
}

// A missing roster is an error, unlike missing grants. Passing `true` changes only the advice
// after the path, to suit issuing invites.
TEST(Recipients, LoadMessages) {
  TempDir vault;
  auto missing = RecipientsFile::load(vault.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Cannot read " + vault.file("recipients.toml") +
                                           ". Capability-mode operations need an initialised recipients.toml.");
  auto invite = RecipientsFile::load(vault.path(), true);
  EXPECT_EQ(invite.error().message(),
            "Cannot read " + vault.file("recipients.toml") +
                ". Run `skav cap genkey` + populate `recipients.toml` before issuing invites.");
  vault.write("recipients.toml", "version = 2\n[vault]\nsigning_pubkey = 'x'\n");
  auto bad = RecipientsFile::load(vault.path());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), vault.file("recipients.toml") + " is invalid");
  EXPECT_EQ(bad.error().chain().back(), "unsupported recipients-file version 2 (current: 1)");
  EXPECT_EQ(bad.error().kind(), ErrorKind::Invalid);
}

TEST(Recipients, WritesTheFixedOrderAndSecretMode) {
  TempDir vault;
  vault.write("recipients.toml",
              "# roster\nversion = 1\n[[cohort]]\nlast_rotated = '2026-01-01T00:00:00Z'\nmode = 'webauthn-prf'\n"
              "id = 'team'\n[vault]\nsigning_pubkey = 'ed25519:k'\n");
  ::chmod(vault.file("recipients.toml").c_str(), 0644);
  // The file was set to 0644 just before, so that the mode after each save shows whether the save
  // kept or tightened it.
  auto r = RecipientsFile::load(vault.path());
  ASSERT_TRUE(r) << r.error().report();
  auto lock = lock_cap_state(vault.path());
  ASSERT_TRUE(r->save(vault.path(), "post-rotate recipients.toml failed validation", *lock));
  EXPECT_EQ(vault.read("recipients.toml"),
            "version = 1\n\n[vault]\nsigning_pubkey = \"ed25519:k\"\n\n[[cohort]]\nid = \"team\"\n"
            "mode = \"webauthn-prf\"\npubkeys = []\nlast_rotated = \"2026-01-01T00:00:00Z\"\n");
  // With no `salt_stable` in the roster the existing mode survives the rewrite.
  EXPECT_EQ(vault.mode("recipients.toml"), 0644u);
  EXPECT_EQ(*RecipientsFile::load(vault.path()), *r);

  // Once a cohort carries this value, the next save narrows the file to 0600, even though it was
  // readable by others before.
  r->cohort[0].salt_stable = "c2FsdA";
  ASSERT_TRUE(r->save(vault.path(), "post-update recipients.toml failed validation", *lock));
  EXPECT_EQ(vault.mode("recipients.toml"), 0600u);
  EXPECT_EQ(*RecipientsFile::load(vault.path()), *r);

  // Upper-case letters are not allowed in a cohort id, so validation stops the save and the
  // previous text stays.
  std::string before = vault.read("recipients.toml");
  r->cohort[0].id = "Bad";
  auto failed = r->save(vault.path(), "post-update recipients.toml failed validation", *lock);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "post-update recipients.toml failed validation");
  EXPECT_EQ(vault.read("recipients.toml"), before);
}

// --- nonce store -----------------------------------------------------------------------

const std::string kHashA(64, 'a');
// Like `kHashA`, 64 characters long, the length `to_hex` gives for a 32-byte digest.
const std::string kHashB(64, 'b');

// Unknown keys are ignored here, both at the top and inside an entry, whereas the grants and
// recipients readers refuse them. Times must be non-negative integers, and the largest signed
// 64-bit value is still accepted.
TEST(NonceStoreFile, ParseRules) {
  EXPECT_EQ(*NonceStore::parse(""), NonceStore{});
  EXPECT_EQ(*NonceStore::parse("\n \n"), NonceStore{});
  auto extra = NonceStore::parse("top = 1\n[[entries]]\nphrase_hash_hex = 'x'\nused_at_unix = 5\nnote = 'y'\n");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->entries, (std::vector<NonceEntry>{{"x", 5}}));
  auto negative = NonceStore::parse("[[entries]]\nphrase_hash_hex = 'x'\nused_at_unix = -1\n");
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message,
            "nonce store TOML parse error: TOML parse error at line 3, column 16\n  |\n"
            "3 | used_at_unix = -1\n  |                ^^\ninvalid value: integer `-1`, expected u64");
  auto text = NonceStore::parse("[[entries]]\nphrase_hash_hex = 'x'\nused_at_unix = '5'\n");
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().message.find("invalid type: string \"5\", expected u64"), std::string::npos);
  EXPECT_TRUE(NonceStore::parse("[[entries]]\nphrase_hash_hex = 'x'\nused_at_unix = 9223372036854775807\n"));
}

// The window is inclusive: a phrase used at 1700000000 is refused at 1702592000, exactly 2592000
// seconds later, and accepted one second after that. The accepted use leaves a single entry with
// the new time, the old one being gone.
TEST(NonceStoreFile, ReuseWindow) {
  const std::uint64_t t = 1'700'000'000;
  NonceStore s{{{kHashA, t}}};
  auto refused = NonceStore::record_use(s, kHashA, t + kNonceReuseWindow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "phrase already used at unix 1700000000 (within the 2592000s reuse window)");
  EXPECT_EQ(refused.error().to_error().message(), refused.error().message);
  EXPECT_EQ(refused.error().to_error().kind(), ErrorKind::Conflict);
  auto again = NonceStore::record_use(s, kHashA, t + kNonceReuseWindow + 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->entries, (std::vector<NonceEntry>{{kHashA, t + kNonceReuseWindow + 1}}));

  // An entry 100 seconds ahead of the clock still blocks reuse. A bare unsigned `now - used` would
  // wrap to a huge age and let the phrase through.
  NonceStore future{{{kHashA, t + 100}}};
  EXPECT_FALSE(NonceStore::record_use(future, kHashA, t));
  // Hashes are compared with case, so the upper-case form counts as another phrase and both
  // entries stay.
  NonceStore upper{{{std::string(64, 'A'), t}}};
  auto appended = NonceStore::record_use(upper, kHashA, t);
  ASSERT_TRUE(appended);
  EXPECT_EQ(appended->entries.size(), 2u);
  // Zero is an ordinary time here, not a mark for an unset entry, and the new entry goes at the
  // end.
  auto at_zero = NonceStore::record_use(NonceStore{{{kHashB, 0}}}, kHashA, 0);
  EXPECT_EQ(at_zero->entries, (std::vector<NonceEntry>{{kHashB, 0}, {kHashA, 0}}));

  // Checks that digits are lower case, the first byte comes first, and small bytes keep their
  // leading zero: 0x01 gives "01", for 2 + 60 + 2 characters.
  std::array<std::uint8_t, 32> digest{};
  digest[0] = 0xab;
  digest[31] = 0x01;
  EXPECT_EQ(to_hex(digest), "ab" + std::string(60, '0') + "01");
}

// Entries are written oldest first whatever their order in memory. The two at time 20 come out
// with `kHashB` before "c", which is their input order as well as their hash order.
TEST(NonceStoreFile, WritesByTimeAndReadsBack) {
  TempDir vault;
  NonceStore s{{{kHashB, 20}, {kHashA, 10}, {"c", 20}}};
  auto lock = lock_cap_state(vault.path());
  ASSERT_TRUE(lock);
  ASSERT_TRUE(s.save(vault.path(), *lock));
  EXPECT_EQ(vault.read(".skav/caps/.pair-nonces"),
            "[[entries]]\nphrase_hash_hex = \"" + kHashA +
                "\"\nused_at_unix = 10\n\n[[entries]]\nphrase_hash_hex = \"" + kHashB +
                "\"\nused_at_unix = 20\n\n[[entries]]\nphrase_hash_hex = \"c\"\nused_at_unix = 20\n");
  auto back = NonceStore::load(vault.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->entries, (std::vector<NonceEntry>{{kHashA, 10}, {kHashB, 20}, {"c", 20}}));
}

// No store yet means no phrase used yet. A damaged one must fail instead, because treating it as
// empty would let used phrases be accepted again. The entry here lacks `used_at_unix`.
TEST(NonceStoreFile, BrokenStoreIsAnErrorNotEmpty) {
  TempDir vault;
  EXPECT_EQ(*NonceStore::load(vault.path()), NonceStore{});
  vault.write(".skav/caps/.pair-nonces", "[[entries]]\nphrase_hash_hex = 'x'\n");
  auto bad = NonceStore::load(vault.path());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), vault.file(".skav/caps/.pair-nonces") + " is invalid");
  EXPECT_EQ(bad.error().chain().back().rfind("nonce store TOML parse error: TOML parse error at line 1", 0), 0u);
  EXPECT_EQ(bad.error().kind(), ErrorKind::Invalid);
}

// Taking the lock in an empty vault also creates `.skav/caps`. The mask 0077 picks out the group
// and other bits, all of which must be clear.
TEST(CapStateLock, CreatesTheDirectoryPrivate) {
  TempDir vault;
  auto lock = lock_cap_state(vault.path());
  ASSERT_TRUE(lock);
  EXPECT_EQ(vault.mode(".skav/caps") & 0077, 0u);
  auto second = fs::FileLock::try_acquire(vault.file(".skav/caps/.lock"));
  // The outer result says the attempt itself worked; the inner one says whether the lock was
  // obtained.
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);  // held
}

}  // namespace
}  // namespace skav::config
