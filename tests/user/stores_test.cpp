// The profile store, roles and ids, the server key and .gitignore entries,
// access requests and recovery challenges.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "base/fs/fs.hpp"
#include "support/temp_dir.hpp"
#include "user/access_request.hpp"
#include "user/challenge.hpp"
#include "user/profile.hpp"
#include "user/server_key.hpp"

namespace skav::user {
namespace {

using skav::testing::TempDir;

// Sets the fields the tests vary and leaves the credentials, inviter, recovery key and token
// generation at their defaults.
UserProfile profile(std::string id, std::string name, std::string created_at, bool owner = false) {
  UserProfile p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.created_at = std::move(created_at);
  p.owner = owner;
  return p;
}

TEST(UserIds, SlugAndSuffix) {
  struct Case {
    std::string name;
    std::string prefix;  // the id is prefix + 8 hex digits
  };
  // Runs of spaces, underscores and hyphens become one hyphen, and none stays at either end. Other
  // characters, the tab and non-ASCII letters among them, are dropped without leaving a hyphen.
  // When nothing remains, the id is the eight digits alone, with no hyphen before them.
  const Case cases[] = {
      {"Anna Maria", "anna-maria-"},
      {"  __Bob--Smith__", "bob-smith-"},
      {"Zo\xc3\xab", "zo-"},
      {"\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd", ""},
      {"!!!", ""},
      {"a\tb", "ab-"},
      // Cut to 55 bytes, and a hyphen the cut leaves at the end goes too.
      {std::string(54, 'x') + " y" + std::string(20, 'z'), std::string(54, 'x') + "-"},
      {std::string(70, 'q'), std::string(55, 'q') + "-"},
  };
  for (const Case& c : cases) {
    const std::string id = generate_user_id(c.name);
    // Stops the test on a wrong size, because substr below throws when the id is shorter than the
    // prefix.
    ASSERT_EQ(id.size(), c.prefix.size() + 8) << c.name;
    EXPECT_EQ(id.substr(0, c.prefix.size()), c.prefix);
    EXPECT_TRUE(std::regex_match(id.substr(c.prefix.size()), std::regex("[0-9a-f]{8}"))) << id;
    // The longest id is 55 bytes of slug, one hyphen and 8 digits, which makes 64.
    EXPECT_LE(id.size(), 64u);
  }
  EXPECT_NE(generate_user_id("Anna"), generate_user_id("Anna"));
}

// Parsing ignores case but does not trim, and names are shown in lower case. "owner" is refused as
// a role, since ownership is a flag on the profile. The error quotes the input just as it was
// given.
TEST(Roles, ParseAndShow) {
  EXPECT_EQ(*Role::parse("Editor"), Role::Editor);
  EXPECT_EQ(*Role::parse("ADMIN"), Role::Admin);
  EXPECT_EQ(Role::parse("reader")->as_str(), "reader");
  EXPECT_EQ(Role(Role::Editor).as_str(), "editor");
  for (const char* bad : {"owner", " editor"})
    EXPECT_EQ(Role::parse(bad).error().message(),
              std::string("invalid role '") + bad + "': expected reader, editor, or admin");
}

// The first line with a valid role for the user decides: "banana" is passed over, editor is taken,
// and the later admin line changes nothing. Line endings and outer spaces do not matter.
TEST(Roles, EffectiveRoleFromPolicyLines) {
  TempDir vault;
  const UserProfile u1 = profile("u-1", "U", "2026-01-01T00:00:00Z");
  const UserProfile u10 = profile("u-10", "T", "2026-01-01T00:00:00Z");
  EXPECT_EQ(effective_role(u1, vault.path()), Role::Reader);  // no policy file
  vault.write(".skav/collab/access.tvl",
              "(given (role \"u-1\" banana))\r\n"
              "   (given (role \"u-1\" editor))  \n"
              "(given (role \"u-1\" admin))\n"
              "(given (admin \"u-10\"))\n");
  EXPECT_EQ(effective_role(u1, vault.path()), Role::Editor);
  // The ids must match in full, so the lines for u-1 do not reach u-10, and the admin form is not
  // read as a role. With no line of its own the user stays a reader.
  EXPECT_EQ(effective_role(u10, vault.path()), Role::Reader);
  UserProfile owner = profile("o", "O", "x", true);
  vault.write(".skav/collab/access.tvl", "(given (role \"o\" reader))\n");
  // The owner flag outranks the policy file, even a line that names a lower role.
  EXPECT_EQ(effective_role(owner, vault.path()), Role::Admin);
}

TEST(Profiles, SaveLoadListFind) {
  TempDir vault;
  // A vault without a users directory has an empty list, which is not an error.
  EXPECT_TRUE(list_profiles(vault.path())->empty());
  UserProfile alice = profile("alice-1", "Alice", "2026-03-01T09:05:00Z", true);
  alice.credentials.push_back(WebAuthnCredential{"cid", "fp", 3, "2026-03-01T09:06:00Z", std::nullopt});
  UserProfile bob = profile("bob-2", "Bob", "2026-02-01T09:05:00Z");
  bob.invited_by = "alice-1";
  bob.agent_token_generation = 2;
  ASSERT_TRUE(save_profile(vault.path(), alice));
  ASSERT_TRUE(save_profile(vault.path(), bob));
  // Pins the stored form byte by byte: the key order, a missing inviter written as null, the
  // credential's unset last field left out, and no newline at the end.
  const std::string text = *fs::read_file(profile_path(vault.path(), "alice-1"));
  EXPECT_EQ(
      text,
      "{\n  \"id\": \"alice-1\",\n  \"name\": \"Alice\",\n  \"created_at\": \"2026-03-01T09:05:00Z\",\n"
      "  \"invited_by\": null,\n  \"owner\": true,\n  \"credentials\": [\n    {\n      \"credential_id\": \"cid\",\n"
      "      \"public_key\": \"fp\",\n      \"sign_count\": 3,\n      \"created_at\": \"2026-03-01T09:06:00Z\"\n"
      "    }\n  ],\n  \"recovery_pubkey\": \"\",\n  \"agent_token_generation\": 0\n}");
  // The outer value says whether reading worked, the inner one whether the profile exists. An
  // unknown id, and "..", are therefore a success that holds nothing.
  EXPECT_EQ(**load_profile(vault.path(), "alice-1"), alice);
  EXPECT_FALSE(*load_profile(vault.path(), "nobody"));
  EXPECT_FALSE(*load_profile(vault.path(), ".."));

  // A loose file and a directory without profile.json are passed over with no warning. The broken
  // profile further down is the one that gives a warning, and it does not stop the others from
  // being listed.
  vault.write(".skav/users/stray.txt", "x");
  vault.write(".skav/users/empty/readme", "x");
  // This profile lacks invited_by and agent_token_generation, which must read as no inviter and 0.
  vault.write(
      ".skav/users/old/profile.json",
      R"({"id":"old","name":"Old","created_at":"2025-01-01T00:00:00Z","owner":false,"credentials":[],"recovery_pubkey":""})");
  vault.write(".skav/users/broken/profile.json", R"({"id":"broken"})");
  std::vector<std::string> warnings;
  auto all = list_profiles(vault.path(), [&](std::string_view line) { warnings.emplace_back(line); });
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  // The list runs from the oldest creation time to the newest: 2025-01, 2026-02, 2026-03. Sorting
  // by id would give the reverse, and alice was saved before bob, so neither of those orders can
  // pass by chance.
  EXPECT_EQ((*all)[0].id, "old");
  EXPECT_EQ((*all)[0].agent_token_generation, 0);
  EXPECT_FALSE((*all)[0].invited_by);
  EXPECT_EQ((*all)[1].id, "bob-2");
  EXPECT_EQ((*all)[2].id, "alice-1");
  ASSERT_EQ(warnings.size(), 1u);
  // rfind with position 0 tests for a prefix, so the parser may add more detail after the field's
  // name.
  EXPECT_EQ(warnings[0].rfind("WARN: skipping malformed profile " + vault.path() +
                                  "/.skav/users/broken/profile.json: missing field `name`",
                              0),
            0u)
      << warnings[0];

  // Names are matched without regard to case.
  EXPECT_EQ((*find_profile_by_name(vault.path(), "ALICE"))->id, "alice-1");
  EXPECT_FALSE(*find_profile_by_name(vault.path(), "Carol"));
  EXPECT_TRUE(*owner_exists(vault.path()));
  // Alice counts as an admin through her owner flag, as this vault has no policy file.
  EXPECT_EQ(admin_names(vault.path()), std::vector<std::string>{"Alice"});

  // The callback edits the loaded profile and its status tells whether to go on; the change is
  // then read back from disk. An unknown id gives NotFound.
  ASSERT_TRUE(update_profile(vault.path(), "bob-2", [](UserProfile& p) {
    p.recovery_pubkey = "key";
    return Status{};
  }));
  EXPECT_EQ((*load_profile(vault.path(), "bob-2"))->recovery_pubkey, "key");
  EXPECT_EQ(update_profile(vault.path(), "nobody", [](UserProfile&) { return Status{}; }).error().kind(),
            ErrorKind::NotFound);

  ASSERT_TRUE(remove_profile(vault.path(), "bob-2"));
  // Removing a profile that is already gone succeeds, so a removal can be repeated.
  ASSERT_TRUE(remove_profile(vault.path(), "bob-2"));
  EXPECT_FALSE(*load_profile(vault.path(), "bob-2"));
  // An id becomes part of a path, so one with a slash is refused for removal and for saving.
  EXPECT_FALSE(remove_profile(vault.path(), "../x"));
  EXPECT_FALSE(save_profile(vault.path(), profile("a/b", "x", "y")));
}

// A repeated key is an error and neither value is picked. The message names the file, and the
// cause sits last in the error's chain.
TEST(Profiles, MalformedFilesAreErrorsNamingThePath) {
  TempDir vault;
  vault.write(".skav/users/u/profile.json",
              R"({"id":"u","id":"v","name":"N","created_at":"c","owner":false,"credentials":[],"recovery_pubkey":""})");
  auto r = load_profile(vault.path(), "u");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to parse profile: " + profile_path(vault.path(), "u"));
  EXPECT_NE(r.error().chain().back().find("duplicate field `id`"), std::string::npos);
}

TEST(ServerKey, DerivedKeysAreStableAndRandomOnesKept) {
  TempDir vault;
  const std::string phrase =
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
  auto a = init_server_key(vault.path(), std::string_view(phrase));
  ASSERT_TRUE(a);
  const std::string first = *fs::read_file(invite::server_key_path(vault.path()));
  EXPECT_EQ(first.size(), 32u);
  auto b = init_server_key(vault.path(), std::string_view(phrase));
  // The same phrase must give the same 32 bytes, so a server key can be made again from its
  // phrase.
  EXPECT_EQ(*fs::read_file(invite::server_key_path(vault.path())), first);
  // Without a phrase, the key already on disk is kept. A new random one here would change the
  // public key.
  auto c = init_server_key(vault.path(), std::nullopt);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->public_key(), a->public_key());
  struct ::stat st {};
  ASSERT_EQ(::stat(invite::server_key_path(vault.path()).c_str(), &st), 0);
  // The key file may be read and written by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto bad = init_server_key(vault.path(), std::string_view("abandon"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("invalid BIP39 mnemonic: ", 0), 0u);

  TempDir other;
  // The first call creates the key and the second must read it back, so both show the same public
  // key.
  auto fresh = load_or_create_server_key(other.path());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(load_or_create_server_key(other.path())->public_key(), fresh->public_key());
  // A file of the wrong length is reported with its size; it is neither cut to 32 bytes nor
  // replaced.
  other.write(".skav/collab/server.key", std::string(33, 'x'));
  EXPECT_EQ(load_or_create_server_key(other.path()).error().message(),
            "server key has invalid length (33 bytes, expected 32): " + invite::server_key_path(other.path()));
}

TEST(ServerKey, GitignoreEntries) {
  struct Case {
    // No value means that the vault has no .gitignore at all, as opposed to an empty one.
    std::optional<std::string> before;
    std::string after;
  };
  const std::string block = "# skav collab secrets (auto-added)\n";
  // A missing or empty file gets the bare entries; one with text gets a blank line and the heading
  // first, after a newline if its last line lacks one. Entries already there are not added again,
  // whatever spaces or carriage returns surround them, and a file with all three stays unchanged.
  // A commented entry, or one without its final slash, does not count as present.
  const Case cases[] = {
      {std::nullopt, ".skav/collab/\n.skav/users/\n.skav/sessions/\n"},
      {"", ".skav/collab/\n.skav/users/\n.skav/sessions/\n"},
      {"node_modules", "node_modules\n\n" + block + ".skav/collab/\n.skav/users/\n.skav/sessions/\n"},
      {" .skav/collab/ \r\n.skav/users/\r\n.skav/sessions/", " .skav/collab/ \r\n.skav/users/\r\n.skav/sessions/"},
      {".skav/users/\n", ".skav/users/\n\n" + block + ".skav/collab/\n.skav/sessions/\n"},
      {".skav/collab\n#.skav/users/\n",
       ".skav/collab\n#.skav/users/\n\n" + block + ".skav/collab/\n.skav/users/\n.skav/sessions/\n"},
  };
  for (const Case& c : cases) {
    TempDir vault;
    if (c.before) vault.write(".gitignore", *c.before);
    ASSERT_TRUE(ensure_collab_gitignore(vault.path()));
    EXPECT_EQ(*fs::read_file(vault.path() + "/.gitignore"), c.after) << c.before.value_or("(none)");
  }
}

// record() gives true when it adds a request and false when the same user already has one pending
// for the same page. Another page or another user is a new request.
TEST(AccessRequests, RecordOncePerUserAndPage) {
  TempDir vault;
  EXPECT_TRUE(access_request::load_all(vault.path())->empty());
  EXPECT_TRUE(*access_request::record(vault.path(), "u1", "Una", "Page A"));
  EXPECT_FALSE(*access_request::record(vault.path(), "u1", "Una", "Page A"));
  EXPECT_TRUE(*access_request::record(vault.path(), "u1", "Una", "Page B"));
  EXPECT_TRUE(*access_request::record(vault.path(), "u2", "Dos", "Page A"));
  auto all = *access_request::load_all(vault.path());
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(std::regex_match(all[0].requested_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_EQ(all[0].status, "pending");

  // A request no longer pending does not block a new one; the array form
  // reads too; blank files are empty.
  vault.write(".skav/collab/access-requests.json", R"([["u1","Una","Page A","2026-01-01T00:00:00Z","granted"]])");
  EXPECT_TRUE(*access_request::record(vault.path(), "u1", "Una", "Page A"));
  vault.write(".skav/collab/access-requests.json", "  \n");
  EXPECT_TRUE(access_request::load_all(vault.path())->empty());
  EXPECT_TRUE(*access_request::record(vault.path(), "u1", "Una", "Page A"));
  EXPECT_EQ(access_request::load_all(vault.path())->size(), 1u);
  // This entry has no status, and that fails the whole load; the entry is not skipped.
  vault.write(".skav/collab/access-requests.json", R"([{"user":"u","name":"n","page":"p","requested_at":"t"}])");
  EXPECT_EQ(access_request::load_all(vault.path()).error().message(),
            "failed to parse " + access_request::requests_path(vault.path()));
}

// Each thread reads the list, adds its own user and writes it back. If two of these steps
// overlapped, one write would drop the other's entry and the count would fall below 16.
TEST(AccessRequests, ConcurrentRecordsAllLand) {
  TempDir vault;
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back(
        [&, i] { EXPECT_TRUE(*access_request::record(vault.path(), "u" + std::to_string(i), "N", "P")); });
  // All writers must be done before the count, and the threads hold a reference to the vault.
  for (auto& t : threads) t.join();
  EXPECT_EQ(access_request::load_all(vault.path())->size(), 16u);
}

TEST(Challenges, LifetimeLimitAndSingleUse) {
  using Clock = RecoveryChallengeStore::Clock;
  Clock::time_point now = Clock::now();
  // The store asks this function for the time, and it reads the local variable, so adding to now
  // moves the store's clock without waiting.
  RecoveryChallengeStore store([&] { return now; });
  auto a = store.issue("alice");
  auto b = store.issue("alice");
  auto c = store.issue("alice");
  ASSERT_TRUE(a && b && c);
  // Three open challenges are the limit for a user, so the fourth is refused.
  auto d = store.issue("alice");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "too many active recovery challenges for user");
  // A try under the wrong name must not use the challenge up: alice can still consume it on the
  // next line, and after that it is gone.
  EXPECT_EQ(store.consume("bob", *a), ChallengeStatus::Unknown);
  EXPECT_EQ(store.consume("alice", *a), ChallengeStatus::Valid);
  EXPECT_EQ(store.consume("alice", *a), ChallengeStatus::Unknown);
  // Consuming one challenge freed a place, so issuing works again.
  ASSERT_TRUE(store.issue("alice"));
  now += std::chrono::seconds(299);
  EXPECT_EQ(store.consume("alice", *b), ChallengeStatus::Valid);
  // This makes 300 seconds since the issue. A challenge is good at 299 and expired at exactly 300.
  now += std::chrono::seconds(1);
  EXPECT_EQ(store.consume("alice", *c), ChallengeStatus::Expired);
  // The answer Expired also removed the entry, so a second try finds nothing.
  EXPECT_EQ(store.consume("alice", *c), ChallengeStatus::Unknown);
  // Expired entries stop counting at the next issue.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store.issue("carol"));
  now += std::chrono::seconds(300);
  EXPECT_TRUE(store.issue("carol"));
}

}  // namespace
}  // namespace skav::user
