// The page comment store: file stems, the signature against openssl, load
// and save, verification, pruning, concurrent adds, and the hourly task.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/crypto/crypto.hpp"
#include "base/json/json.hpp"
#include "base/proc/proc.hpp"
#include "base/time/time.hpp"
#include "support/temp_dir.hpp"
#include "web/services/comments.hpp"
#include "web/services/tasks.hpp"

namespace skav::web {
namespace {

using ::skav::testing::TempDir;
namespace c = comments;

// The store tests follow a comment from page name to file stem, through signing and saving, to the
// verdict shown to readers and its removal by age. Functions ending in _at take the time as an
// argument, so kNow gives exact timestamps and signatures, while add() and the background tasks
// run on the real clock. A signature covers the page's stem, so the same page name, in any case,
// must be given when signing and when checking. The task tests wait in bounded loops, since the
// work is done in the background.
const std::string kKey(32, '\x07');
constexpr std::int64_t kNow = 1767225600;  // 2026-01-01T00:00:00Z

// The path is relative to the vault and takes a stem, not a page name: a page with an underscore
// or a percent sign has to be given in its escaped form.
std::string stem_file(const std::string& stem) { return ".skav/comments/" + stem + ".json"; }

TEST(Comments, StemsKeepDistinctPagesApartAndRefuseEscapes) {
  struct Case {
    std::string page;
    std::string stem;
  };
  // A slash turns into an underscore, so a real underscore must become %5F, or notes/today and
  // notes_today would share one file. The percent sign is escaped as %25 for the same reason. Two
  // dots are refused only as a whole segment, with either kind of slash around them, so a..b/c is
  // still a page. The row with a zero byte gives its length, 3, because a plain literal would stop
  // at the zero and test the page "a".
  const std::vector<Case> cases = {
      {"notes/today", "notes_today"},
      {"notes\\today", "notes%5Ctoday"},
      {"notes_today", "notes%5Ftoday"},
      {"Notes/Today", "notes_today"},  // the canonical page: case does not split a page's comments
      {"100%/done", "100%25_done"},
      {"../secret", "invalid"},
      {"a/../b", "invalid"},
      {"a\\..\\b", "invalid"},
      {"", "invalid"},
      {std::string("a\0b", 3), "invalid"},
      {"a..b/c", "a..b_c"},
  };
  for (const Case& k : cases) EXPECT_EQ(c::comment_stem(k.page), k.stem) << k.page;
  EXPECT_EQ(c::comments_path("/v", "notes/today"), "/v/.skav/comments/notes_today.json");
}

// The lengths written before the parts fix where each one ends: "alice" is 5 and "Nice page" is 9.
// The page goes in by its stem, so signing for Notes/Today must equal openssl's result over
// notes_today.
TEST(Comments, SignatureMatchesOpenssl) {
  const std::string key = "\x01\x02\xfe\xff secret";
  std::string hexkey;
  // The loop variable is unsigned so that the byte 0xfe counts as 254 and prints as fe, whether or
  // not char is signed on the platform.
  for (unsigned char ch : key) hexkey += fmt::format("{:02x}", ch);
  proc::Command openssl("openssl");
  openssl.args({"mac", "-digest", "SHA256", "-macopt", "hexkey:" + hexkey, "HMAC"});
  // The page's stem, then each part after its length.
  openssl.stdin_data(
      "skav-comment-2\n"
      "11:notes_today"
      "5:alice"
      "9:Nice page"
      "20:2026-01-01T00:00:00Z");
  auto out = openssl.run();
  ASSERT_TRUE(out && out->status.success());
  // SHA-256 gives 32 bytes, hence 64 hex digits; the cut drops the line end after them.
  // Lower-casing then removes any difference in how openssl prints the digits.
  std::string expected = out->out.substr(0, 64);
  std::transform(expected.begin(), expected.end(), expected.begin(), [](unsigned char ch) { return std::tolower(ch); });
  EXPECT_EQ(c::compute_hmac(key, "Notes/Today", "alice", "Nice page", "2026-01-01T00:00:00Z"), expected);
}

TEST(Comments, AddSaveAndLoadRoundTrip) {
  TempDir vault;
  auto added = c::add_at(vault.path(), "notes/today", "alice", "first", kKey, kNow);
  ASSERT_TRUE(added) << added.error().report();
  EXPECT_EQ(added->at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(added->hmac, c::compute_hmac(kKey, "notes/today", "alice", "first", "2026-01-01T00:00:00Z"));
  // This pins the exact bytes on disk: the order of the keys, the indent of two spaces and no line
  // end after the bracket.
  EXPECT_EQ(vault.read(stem_file("notes_today")),
            "[\n  {\n    \"user\": \"alice\",\n    \"text\": \"first\",\n    \"at\": \"2026-01-01T00:00:00Z\",\n"
            "    \"hmac\": \"" +
                *added->hmac + "\"\n  }\n]");
  // The other spelling of the page reaches the same file, so the load below finds both comments,
  // in the order they were added.
  ASSERT_TRUE(c::add_at(vault.path(), "Notes/Today", "bob", "second", kKey, kNow + 1));
  auto loaded = c::load(vault.path(), "notes/today");
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[1].user, "bob");

  // An empty list removes the file; with no file it does nothing.
  ASSERT_TRUE(c::save(vault.path(), "notes/today", {}));
  EXPECT_FALSE(std::filesystem::exists(vault / stem_file("notes_today")));
  EXPECT_TRUE(c::save(vault.path(), "notes/today", {}));
  // Nothing is left in the comments folder: its lock lives elsewhere.
  EXPECT_TRUE(std::filesystem::is_empty(vault / ".skav/comments"));
}

TEST(Comments, LoadReadsWhiteSpaceAsEmptyAndRefusesOtherShapes) {
  TempDir vault;
  // A page with no file loads as an empty list and not as an error.
  EXPECT_TRUE(c::load(vault.path(), "none")->empty());
  vault.write(stem_file("blank"), " \n\t ");
  EXPECT_TRUE(c::load(vault.path(), "blank")->empty());
  vault.write(stem_file("object"), "{}");
  auto bad = c::load(vault.path(), "object");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "failed to parse " + vault / stem_file("object"));
  // A repeated key fails the load, so neither of the two users is quietly chosen.
  vault.write(stem_file("twice"), R"([{"user":"a","user":"b","text":"t","at":"x"}])");
  EXPECT_FALSE(c::load(vault.path(), "twice"));

  // A malformed file is never rewritten by an add or a prune.
  EXPECT_FALSE(c::add_at(vault.path(), "object", "alice", "hi", kKey, kNow));
  EXPECT_FALSE(c::prune_all_at(vault.path(), 10, kNow));
  EXPECT_EQ(vault.read(stem_file("object")), "{}");
}

TEST(Comments, VerifyNeedsTheExactLowerCaseSignature) {
  const std::string at = "2026-01-01T00:00:00Z";
  const std::string sig = c::compute_hmac(kKey, "p", "alice", "text", at);
  // Signed by the older message, user‖text‖at alone: it loads, and shows
  // unverified.
  const std::string old_form = crypto::hex_encode(crypto::hmac_sha256(kKey, "alicetext" + at));
  std::string upper = sig;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
  struct Case {
    std::string name;
    c::Comment comment;
    bool verified;
  };
  // Each row below the first departs from the signed comment in one respect. "alic" with "etext"
  // joins to the same letters as "alice" with "text", so only the lengths in the signed message
  // tell them apart.
  const std::vector<Case> cases = {
      {"signed", {"alice", "text", at, sig}, true},
      {"upper-case hmac", {"alice", "text", at, upper}, false},
      {"no hmac", {"alice", "text", at, std::nullopt}, false},
      {"edited text", {"alice", "texT", at, sig}, false},
      {"edited user", {"alicf", "text", at, sig}, false},
      {"short hmac", {"alice", "text", at, sig.substr(0, 63)}, false},
      {"a byte moved from user to text", {"alic", "etext", at, sig}, false},
      {"signed without its page", {"alice", "text", at, old_form}, false},
  };
  for (const Case& k : cases) EXPECT_EQ(c::verify(kKey, "p", k.comment), k.verified) << k.name;
  // This and the next two checks use the first row, so the correctly signed comment must stay at
  // the head of the table.
  EXPECT_FALSE(c::verify("another key", "p", cases[0].comment));
  EXPECT_TRUE(c::verify(kKey, "P", cases[0].comment)) << "one page, one file, one signature";
  EXPECT_FALSE(c::verify(kKey, "q", cases[0].comment)) << "another page";

  TempDir vault;
  // The first entry has a null hmac and a key the store does not know. Both are accepted on
  // loading, and the entry then shows as unverified.
  vault.write(stem_file("p"), R"([{"user":"alice","text":"text","at":")" + at +
                                  R"(","hmac":null,"extra":1},)"
                                  R"({"user":"alice","text":"text","at":")" +
                                  at + R"(","hmac":")" + sig + R"("}])");
  auto loaded = c::load(vault.path(), "p");
  ASSERT_TRUE(loaded);
  const auto views = c::to_views(*loaded, "p", kKey);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_FALSE(views[0].verified);
  EXPECT_TRUE(views[1].verified);
  // The JSON of a view gives the verdict and leaves the hmac out.
  EXPECT_EQ(json::to_compact(views).value(),
            R"([{"user":"alice","text":"text","at":"2026-01-01T00:00:00Z","verified":false},)"
            R"({"user":"alice","text":"text","at":"2026-01-01T00:00:00Z","verified":true}])");
}

// A comment copied into another page's file, whole and signed, shows
// there as unverified; at its own page it still verifies.
TEST(Comments, ACommentMovedToAnotherPageFailsVerification) {
  TempDir vault;
  ASSERT_TRUE(c::add_at(vault.path(), "notes/today", "alice", "ship it", kKey, kNow));
  ASSERT_TRUE(c::add_at(vault.path(), "plans", "bob", "later", kKey, kNow));
  auto moved = c::load(vault.path(), "notes/today");
  ASSERT_TRUE(moved);
  auto plans = c::load(vault.path(), "plans");
  ASSERT_TRUE(plans);
  // The copy takes its hmac along, and save() writes it as given without signing again, so the
  // signature still speaks for notes/today.
  plans->push_back(moved->front());
  ASSERT_TRUE(c::save(vault.path(), "plans", *plans));
  const auto views = c::to_views(*c::load(vault.path(), "plans"), "plans", kKey);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_TRUE(views[0].verified);
  EXPECT_FALSE(views[1].verified);
  EXPECT_EQ(views[1].text, "ship it");
  EXPECT_TRUE(c::to_views(*moved, "Notes/Today", kKey).front().verified);
}

TEST(Comments, PruneKeepsTheCutoffAndDropsWhatSortsBeforeIt) {
  const std::uint64_t age = c::kDefaultMaxAgeSeconds;
  // The default age is 30 days, which leads from 1 January 2026 back to 2 December 2025.
  const std::string cutoff = c::prune_cutoff(kNow, age);
  EXPECT_EQ(cutoff, "2025-12-02T00:00:00Z");
  // Five seconds less ten would fall before 1970, so the cutoff stops at the epoch.
  EXPECT_EQ(c::prune_cutoff(5, 10), "1970-01-01T00:00:00Z");
  struct Case {
    std::string at;
    bool kept;
  };
  // Ages are compared as text, which works because timestamps of this fixed form sort in order of
  // time. A time equal to the cutoff stays, and the empty string sorts before everything and goes.
  const std::vector<Case> cases = {
      {cutoff, true},
      {"2025-12-01T23:59:59Z", false},  // a second older
      {"", false},
      {"Zulu", true},  // a letter sorts after every digit
      {"2026-01-01T00:00:00Z", true},
  };
  TempDir vault;
  std::vector<c::Comment> list;
  for (const Case& k : cases) list.push_back({"u", k.at, k.at, std::nullopt});
  ASSERT_TRUE(c::save(vault.path(), "p", list));
  auto dropped = c::prune_all_at(vault.path(), age, kNow);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(*dropped, 2u);
  auto left = c::load(vault.path(), "p");
  ASSERT_TRUE(left);
  std::vector<std::string> kept;
  for (const auto& k : *left) kept.push_back(k.at);
  EXPECT_EQ(kept, (std::vector<std::string>{cutoff, "Zulu", "2026-01-01T00:00:00Z"}));

  // Nothing expired: the file is not rewritten.
  const auto before = std::filesystem::last_write_time(vault / stem_file("p"));
  // The pause gives a rewrite a later modification time, so that one would show in the comparison
  // below.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(*c::prune_all_at(vault.path(), age, kNow), 0u);
  EXPECT_EQ(std::filesystem::last_write_time(vault / stem_file("p")), before);

  // Far later, all but the letter go; then the last one, and the file with it.
  EXPECT_EQ(*c::prune_all_at(vault.path(), 0, kNow + 1000000000), 2u);
  EXPECT_EQ(c::load(vault.path(), "p")->size(), 1u);
  // Saving replaces the whole list, so the "Zulu" entry is gone and the one comment left is old
  // enough to prune.
  ASSERT_TRUE(c::save(vault.path(), "p", {{"u", "t", "2000-01-01T00:00:00Z", std::nullopt}}));
  EXPECT_EQ(*c::prune_all_at(vault.path(), 0, kNow), 1u);
  EXPECT_FALSE(std::filesystem::exists(vault / stem_file("p")));
}

TEST(Comments, PruneAllWalksJsonFilesByPath) {
  TempDir vault;
  EXPECT_EQ(*c::prune_all_at(vault.path(), 10, kNow), 0u);  // no comments directory
  const std::string old = R"([{"user":"u","text":"t","at":"2000-01-01T00:00:00Z"}])";
  // Only a name with something before a lower-case .json ending is taken. Three of the six
  // qualify, and with one old comment in each the count below is 3.
  for (const std::string name : {"x.txt", "x.JSON", ".json", "a.b.json", "notes%5Ftoday.json", "notes_today.json"})
    vault.write(".skav/comments/" + name, old);
  auto dropped = c::prune_all_at(vault.path(), 10, kNow);
  ASSERT_TRUE(dropped) << dropped.error().report();
  EXPECT_EQ(*dropped, 3u);
  for (const std::string name : {"x.txt", "x.JSON", ".json"})
    EXPECT_TRUE(std::filesystem::exists(vault / (".skav/comments/" + name))) << name;
  for (const std::string name : {"a.b.json", "notes%5Ftoday.json", "notes_today.json"})
    EXPECT_FALSE(std::filesystem::exists(vault / (".skav/comments/" + name))) << name;
}

TEST(Comments, ConcurrentAddsToOnePageAllLand) {
  TempDir vault;
  std::vector<std::thread> threads;
  // An add has to read the list, append and write it back. If two threads started from the same
  // list, the later write would lose the other's comment and fewer than 8 would remain. The index
  // is captured by value because the loop goes on changing it.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { ASSERT_TRUE(c::add(vault.path(), "busy", "u" + std::to_string(i), "t", kKey)); });
  for (auto& t : threads) t.join();
  auto loaded = c::load(vault.path(), "busy");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->size(), 8u);
}

TEST(CommentPrune, FirstTickRemovesAMonthOldCommentAndReports) {
  TempDir vault;
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  const std::string old_at = time::utc_timestamp(now - 31 * 86400);
  vault.write(stem_file("p"), R"([{"user":"u","text":"t","at":")" + old_at + R"("}])");
  std::mutex mu;
  std::vector<std::string> lines;
  {
    // The callback may run on the task's own thread, hence the lock around the list. The check
    // after the block takes no lock, so it relies on the task having ended once its handle is
    // destroyed there.
    auto task = spawn_comment_prune(std::make_shared<const std::string>(vault.path()), [&](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    });
    // This waits at most about two seconds, 200 times 10 ms. The file can vanish before its line
    // is logged, which is why the lines are looked at only after the block.
    for (int i = 0; i < 200 && std::filesystem::exists(vault / stem_file("p")); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(std::filesystem::exists(vault / stem_file("p")));
  EXPECT_EQ(lines, (std::vector<std::string>{"comment prune: removed 1 expired comments"}));
}

TEST(CommentPrune, JobIsQuietWithNothingAndReportsErrors) {
  TempDir vault;
  std::vector<std::string> lines;
  const auto log = [&](std::string_view l) { lines.emplace_back(l); };
  // The job is called directly on this thread, so the list needs no lock here. With no comments
  // folder it drops nothing and logs nothing.
  comment_prune_job(vault.path(), log);
  EXPECT_TRUE(lines.empty());
  // A comments "directory" that is a file cannot be listed.
  vault.write(".skav/comments", "not a directory");
  comment_prune_job(vault.path(), log);
  ASSERT_EQ(lines.size(), 1u);
  // Only the start is compared, since the reason after the colon is not fixed by this test.
  EXPECT_TRUE(lines[0].starts_with("comment prune error: failed to read " + vault / ".skav/comments: ")) << lines[0];
}

TEST(SessionHousekeeping, PrunesAtOnceAndThenEveryInterval) {
  // The counter is atomic because the task raises it while this thread reads it, and it stands
  // outside the block so that it outlives the task.
  std::atomic<int> prunes{0};
  {
    auto task = session_housekeeping([&] { ++prunes; }, std::chrono::milliseconds(20));
    // The loop gives up after about a second. Three prunes need roughly 40 ms, as the first comes
    // at once and the others follow 20 ms apart.
    for (int i = 0; i < 200 && prunes < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(task->ticks(), 3u);
  }
  EXPECT_GE(prunes.load(), 3);
  // A pruner that throws does not end the task.
  std::atomic<int> tries{0};
  {
    auto task = session_housekeeping(
        [&] {
          // Counting comes before the throw, so each failed run is counted and reaching 3 shows
          // that the task went on after two exceptions.
          ++tries;
          throw std::runtime_error("store gone");
        },
        std::chrono::milliseconds(5));
    for (int i = 0; i < 200 && tries < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(tries.load(), 3);
}

TEST(SessionHousekeeping, FirstTickComesAtOnce) {
  std::atomic<int> prunes{0};
  // With an hour between ticks, only the immediate first one can happen during the test, so the
  // count must be exactly 1. The task is declared after the counter and is therefore destroyed
  // before it.
  auto task = session_housekeeping([&] { ++prunes; }, std::chrono::hours(1));
  for (int i = 0; i < 200 && prunes == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(prunes.load(), 1);
}

}  // namespace
}  // namespace skav::web
