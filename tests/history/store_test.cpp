// The snapshot repository: creation, snapshots, listing, what a snapshot
// records, concurrent writers and damaged stores.
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/compress/compress.hpp"
#include "fixture.hpp"
#include "history/jj_backend.hpp"
#include "history/pack_writer.hpp"

namespace skav::history {
namespace {

using namespace testing;

// One file of one snapshot, as SnapshotFiles::read gives it.
Result<std::optional<std::string>> read_snapshot_file(const std::string& vault_root, const std::string& commit_id,
                                                      const std::string& path) {
  // Two kinds of absence stay apart here: a snapshot that cannot be opened makes the Result an
  // error, while a path the snapshot did not record gives an empty optional inside a successful
  // Result. The store is opened anew on each call, so what comes back does not depend on a handle
  // held by the caller.
  auto files = SnapshotFiles::open(vault_root, commit_id);
  if (!files) return fail(std::move(files.error()));
  return files->read(path);
}

// Runs git on the vault's store and returns its standard output untouched, with the closing
// newline git prints after an id. Callers that build paths from an id must cut it off first. A
// non-zero exit is recorded with EXPECT_EQ, which does not stop the caller, so a call whose result
// is dropped still checks that git succeeded.
std::string store_git(const TempDir& vault, std::vector<std::string> args) {
  // git takes --git-dir only ahead of the subcommand, so the pair goes to the front of whatever
  // arguments the caller gave.
  args.insert(args.begin(), {"--git-dir", vault / ".skav/jj"});
  GitRun r = run_git(vault.path(), args);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// git stores a loose object under a folder named by the first 2 of its 40 hex digits, in a file
// named by the other 38. The walk also enters objects/pack, but a name such as pack-<40
// digits>.pack has 50 characters and is not counted.
std::size_t loose_count(const TempDir& vault) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(vault / ".skav/jj/objects"))
    if (e.is_regular_file() && e.path().filename().string().size() == 38) ++n;
  return n;
}

// Gives full paths, sorted so that the order does not hang on how the directory is read. The
// extension is compared whole and with its dot: ".pack" leaves out the .idx, .keep and .rev files
// that share a pack's stem.
std::vector<std::string> pack_files(const TempDir& vault, std::string_view ext) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(vault / ".skav/jj/objects/pack"))
    if (e.path().extension() == ext) out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Turns the store's packs back into loose objects, as an older build left
// a store of small snapshots.
void unpack_store(const TempDir& vault) {
  // unpack-objects skips every object the repository already has, so the pack must leave the store
  // before it is fed back in. Its index goes too, since an index without its pack would still
  // promise those objects. Cutting 5 characters takes ".pack" off the path and leaves the stem.
  for (const std::string& pack : pack_files(vault, ".pack")) {
    const std::string moved = vault / "moved.pack";
    std::filesystem::rename(pack, moved);
    std::filesystem::remove(pack.substr(0, pack.size() - 5) + ".idx");
    // The pack's bytes go in through standard input. A failed assertion below leaves this helper
    // only, and the calling test runs on.
    GitRun r =
        run_git(vault.path(), {"--git-dir", vault / ".skav/jj", "unpack-objects", "-q"}, {}, *fs::read_file(moved));
    ASSERT_EQ(r.status, 0) << r.err;
    std::filesystem::remove(moved);
  }
}

// A wrong path must not turn into a new vault: the open fails with the root named in its message,
// and the folder is still absent afterwards.
TEST(SnapshotStore, MissingVaultRootFailsBeforeCreatingAnything) {
  TempDir dir;
  std::string root = dir / "absent";
  auto repo = open_workspace(root);
  ASSERT_FALSE(repo.has_value());
  EXPECT_EQ(repo.error().message(), "vault root does not exist: " + root);
  EXPECT_FALSE(std::filesystem::exists(root));
}

// Opening a vault with no store makes one. A history without a snapshot then lists as an empty
// success, so callers need no special case for a vault that has never been recorded.
TEST(SnapshotStore, FirstOpenCreatesAnEmptyHistory) {
  TempDir vault;
  auto repo = open_workspace(vault.path());
  ASSERT_TRUE(repo.has_value()) << repo.error().report();
  EXPECT_TRUE(std::filesystem::exists(vault / ".skav/jj/HEAD"));
  auto listed = list_snapshots(*repo, 10);
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
}

TEST(SnapshotStore, SnapshotsFormANewestFirstChain) {
  TempDir vault;
  write(vault / "a.md", "one");
  auto repo = open_workspace(vault.path());
  ASSERT_TRUE(repo.has_value());
  // snapshot_commit answers on two levels: the Result tells whether it worked, and the optional
  // inside holds the new change id, or nothing when the files are as the last snapshot recorded
  // them.
  auto first = snapshot_commit(*repo, "first", std::nullopt);
  ASSERT_TRUE(first.has_value()) << first.error().report();
  ASSERT_TRUE(first->has_value());
  // No file changed: nothing is recorded.
  auto again = snapshot_commit(*repo, "again", std::nullopt);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
  ASSERT_EQ(list_snapshots(*repo, 10)->size(), 1u);

  write(vault / "a.md", "two");
  // The message has a blank line and a trailer and must come back whole, not just its first line.
  // This is also the one snapshot with an author of its own, so it shows author and committer
  // being kept apart.
  auto second = snapshot_commit(*repo, "second\n\nCo-authored-by: B <b@x>", Author{"Alice", "alice@vault"});
  ASSERT_TRUE(second.has_value() && second->has_value());
  write(vault / "b.md", "new");
  auto third = snapshot_commit(*repo, "third", std::nullopt);
  ASSERT_TRUE(third.has_value() && third->has_value());

  auto all = list_snapshots(*repo, 100);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].change_id, **third);
  EXPECT_EQ((*all)[1].change_id, **second);
  EXPECT_EQ((*all)[2].change_id, **first);
  EXPECT_EQ((*all)[1].description, "second\n\nCo-authored-by: B <b@x>");
  EXPECT_EQ((*all)[1].author_name, "Alice");
  EXPECT_EQ((*all)[1].author_email, "alice@vault");
  EXPECT_EQ((*all)[0].author_name, kSnapshotUserName);
  EXPECT_EQ((*all)[0].author_email, kSnapshotUserEmail);
  // Not a strict comparison: snapshots can follow one another faster than the clock's step and
  // then carry equal times. The order of the list is proved by the change ids above, not by the
  // times.
  EXPECT_GE((*all)[0].timestamp, (*all)[2].timestamp);
  for (const SnapshotInfo& s : *all) {
    EXPECT_EQ(s.change_id.size(), 12u);
    // Change ids are written with the letters z down to k and commit ids with hex digits. The two
    // alphabets share no character, so an id of one kind cannot be mistaken for the other.
    EXPECT_EQ(s.change_id.find_first_not_of("zyxwvutsrqponmlk"), std::string::npos) << s.change_id;
    EXPECT_EQ(s.commit_id.size(), 12u);
    EXPECT_EQ(s.commit_id.find_first_not_of("0123456789abcdef"), std::string::npos) << s.commit_id;
  }
  // The committer is always the fixed identity.
  EXPECT_EQ(store_git(vault, {"log", "-1", "--skip=1", "--format=%an|%cn|%ce", "snapshots"}),
            fmt::format("Alice|{}|{}\n", kSnapshotUserName, kSnapshotUserEmail));

  // The limit counts from the newest end, so 1 gives the third snapshot. 0 gives an empty list and
  // does not stand for "no limit".
  auto newest = list_snapshots(*repo, 1);
  ASSERT_EQ(newest->size(), 1u);
  EXPECT_EQ(newest->front().change_id, **third);
  EXPECT_TRUE(list_snapshots(*repo, 0)->empty());
}

TEST(SnapshotStore, SameSizeEditsRightAfterASnapshotAreRecorded) {
  TempDir vault;
  write(vault / "a.md", "aaaa");
  write(vault / "b.md", "keep");
  auto repo = open_workspace(vault.path());
  // Every text is 4 bytes long, so the size never gives an edit away, and the write follows the
  // snapshot so closely that the modification time may not have moved either. A cache trusting
  // size and time alone would miss the edit. The snapshot at the top of a pass leaves the cache
  // fresh just before the write that must be noticed.
  for (const char* text : {"bbbb", "cccc", "dddd"}) {
    ASSERT_TRUE(snapshot_commit(*repo, "d", std::nullopt).has_value());
    write(vault / "a.md", text);
    auto r = snapshot_commit(*repo, "d", std::nullopt);
    ASSERT_TRUE(r.has_value() && r->has_value()) << text;
    EXPECT_EQ(store_git(vault, {"show", "snapshots:a.md"}), text);
  }
  EXPECT_EQ(store_git(vault, {"show", "snapshots:b.md"}), "keep");
  // A lost stat cache only costs speed.
  std::filesystem::remove(vault / ".skav/jj/snapshot.index");
  // Without the cache the files have to be read again, but they give the same tree as the newest
  // snapshot, so nothing is recorded.
  auto same = snapshot_commit(*repo, "d", std::nullopt);
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(same->has_value());
}

// A file's status taken before the snapshot stands for the file as it was
// then: a change made after it is not seen by that snapshot, and the next
// one, statting the file itself, records it.
TEST(SnapshotStore, StatusTakenEarlierIsUsedAndAChangeAfterItIsReadNextTime) {
  TempDir vault;
  write(vault / "a.md", "old text");
  write(vault / "b.md", "b");
  ::usleep(20000);  // the stat cache written past the file system's clock step
  auto repo = open_workspace(vault.path());
  ASSERT_TRUE(snapshot_commit(*repo, "d", std::nullopt).has_value());
  for (const bool same_size : {false, true}) {
    SCOPED_TRACE(same_size ? "same size" : "another size");
    ::usleep(20000);
    // The status is taken before the write, so it describes the file as the last snapshot left it,
    // while the file on disk already holds the new text.
    struct stat taken {};
    ASSERT_EQ(::lstat((vault / "a.md").c_str(), &taken), 0);
    const std::string text = same_size ? "new text" : "newer, longer text";
    write(vault / "a.md", text);
    int asked = 0;
    // The callback gets a path relative to the vault and answers with a status or with null, which
    // leaves that file to be statted by the snapshot. The pointer refers to a local, which has to
    // live until snapshot_commit returns.
    const KnownStat known = [&](const std::string& rel) -> const struct stat* {
      ++asked;
      return rel == "a.md" ? &taken : nullptr;
    };
    auto early = snapshot_commit(*repo, "d", std::nullopt, {}, known);
    ASSERT_TRUE(early.has_value()) << early.error().report();
    // The old status of a.md agrees with the stat cache, so the file counts as unchanged and the
    // new text is not picked up.
    EXPECT_FALSE(early->has_value());
    // One question for each of the two files, a.md and b.md: the callback stands in for the stat
    // of every page and is not asked twice about one.
    EXPECT_EQ(asked, 2);
    ::usleep(20000);
    // No callback this time, so a.md is statted afresh and its edit is found. The early snapshot
    // must not have stored anything that makes the new text look already recorded.
    auto next = snapshot_commit(*repo, "d", std::nullopt);
    ASSERT_TRUE(next.has_value() && next->has_value());
    EXPECT_EQ(store_git(vault, {"show", "snapshots:a.md"}), text);
    EXPECT_EQ(store_git(vault, {"show", "snapshots:b.md"}), "b");
  }
}

// A snapshot writes anew only the trees of folders with a change and
// takes the others from the last one's index: after each step its tree is
// the very tree a store with no past records for the same files.
TEST(SnapshotStore, EachTreeIsTheOneAFreshStoreRecordsForTheSameFiles) {
  namespace sfs = std::filesystem;
  TempDir vault;
  // remove_all takes a file or a whole folder alike and is quiet about a path that does not exist,
  // so one helper serves all the steps.
  const auto remove = [&](const char* rel) { sfs::remove_all(vault / rel); };
  const auto cache = vault / ".skav/jj/snapshot.index";
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  // The steps build on each other: each starts from the files and the stat cache the ones before
  // it left, so moving or dropping one changes what later ones exercise. Each must also leave at
  // least one difference from the newest snapshot, because the loop below expects every step to
  // record something.
  const std::vector<Step> steps = {
      {"first",
       [&] {
         write(vault / "a.md", "a");
         write(vault / "notes/b.md", "b");
         write(vault / "notes/deep/c.md", "c");
         write(vault / "projects/x/y.md", "y");
         write(vault / "projects/z.md", "z");
       }},
      {"a deep edit", [&] { write(vault / "notes/deep/c.md", "c, edited"); }},
      {"a new folder", [&] { write(vault / "new/d.md", "d"); }},
      {"a folder emptied", [&] { remove("projects/x/y.md"); }},
      {"a file becomes a folder",
       [&] {
         // The old entry has to go first, since a path cannot be a file and a folder at once. In
         // the snapshot the name a.md must likewise change from a page to a tree without leaving
         // the old entry behind.
         remove("a.md");
         write(vault / "a.md/inner.md", "inner");
       }},
      {"a folder becomes a file",
       [&] {
         remove("a.md");
         write(vault / "a.md", "a again");
       }},
      {"a mode change",
       [&] { sfs::permissions(vault / "notes/b.md", sfs::perms::owner_exec, sfs::perm_options::add); }},
      {"files added across folders",
       [&] {
         write(vault / "notes/e.md", "e");
         write(vault / "projects/x2/f.md", "f");
         write(vault / "top.md", "top");
       }},
      {"names that sort around a folder's",
       [&] {
         // git orders a folder in a tree as if its name ended in a slash. The bytes for '-', '.',
         // '/' and '0' follow one another, so the right order is notes-a, notes.md, notes (the
         // folder), notes0.md. Sorting by bare name would put the folder first and give another
         // tree id. The edit below notes/deep makes the folder's own tree change in the same
         // snapshot.
         write(vault / "notes.md", "n");
         write(vault / "notes-a/x.md", "x");
         write(vault / "notes0.md", "0");
         write(vault / "notes/deep/c.md", "c, edited again");
       }},
      {"renamed into new folders",
       [&] {
         // Both files keep their contents, so only trees differ: three nested folders that did not
         // exist before, and the two folders the files left.
         sfs::create_directories(vault / "moved/deeper/still");
         sfs::rename(vault / "projects/z.md", vault / "moved/deeper/still/z.md");
         sfs::rename(vault / "notes/e.md", vault / "moved/e.md");
       }},
      {"a link", [&] { sfs::create_symlink("../top.md", vault / "notes/link.md"); }},
      {"a stat cache from before the newest snapshot",
       [&] {
         // The cache is kept, another handle records one more snapshot, and then the old cache is
         // put back. It now describes the snapshot before the newest. Both moved/e.md and z.md lie
         // below moved, so taking that folder's state from the old cache would bring back the text
         // of e.md from before its edit.
         const std::string kept = *fs::read_file(cache);
         write(vault / "moved/e.md", "e, edited");
         auto between = open_workspace(vault.path());
         // An assertion that fails inside this lambda returns from the lambda only. The loop that
         // runs the steps goes on.
         ASSERT_TRUE(between.has_value() && snapshot_commit(*between, "d", std::nullopt).has_value());
         write(cache, kept);
         write(vault / "moved/deeper/still/z.md", "z, moved and edited");
       }},
      {"a stat cache written as git's index",
       [&] {
         // A separate repository with the vault as its work tree lets git itself write an index of
         // the same files, which then takes the cache's place. Its entries carry blob ids the
         // store already holds, because the last step's snapshot recorded these very files.
         TempDir other;
         const std::vector<std::string> to = {"--git-dir", other / "g", "--work-tree", vault.path()};
         ASSERT_EQ(run_git(vault.path(), {"init", "-q", "--bare", other / "g"}).status, 0);
         std::vector<std::string> add = to;
         add.insert(add.end(), {"add", "-A", "--", ".", ":(exclude).skav"});
         ASSERT_EQ(run_git(vault.path(), add).status, 0);
         ::usleep(20000);
         write(cache, *fs::read_file(other / "g/index"));
         // Changed after the index was written, so there is something to record and the foreign
         // index cannot simply be taken as the present state.
         write(vault / "notes0.md", "0, edited");
       }},
      {"a whole folder removed", [&] { remove("notes"); }},
      {"the stat cache lost",
       [&] {
         sfs::remove(cache);
         write(vault / "projects/z.md", "z, edited");
       }},
      {"the stat cache damaged",
       [&] {
         // Bytes that are no index at all must cost no more than a missing cache: the snapshot
         // still succeeds, and with the right tree.
         write(cache, "not an index");
         write(vault / "new/d.md", "d, edited");
       }},
  };
  auto repo = open_workspace(vault.path());
  ASSERT_TRUE(repo.has_value());
  // One handle lives through all the steps, even those that swap the cache or record through
  // another handle, so it must not rely on what it remembers of the store.
  for (const Step& step : steps) {
    step.change();
    auto taken = snapshot_commit(*repo, "d", std::nullopt);
    ASSERT_TRUE(taken.has_value()) << step.what << ": " << taken.error().report();
    EXPECT_TRUE(taken->has_value()) << step.what;
    TempDir fresh;
    // Copies everything but the store, so the second vault has the same files and no past. Links
    // are copied as links; following them would put the target's text where the snapshot holds a
    // link.
    for (const auto& e : sfs::directory_iterator(vault.path())) {
      if (e.path().filename() != ".skav")
        sfs::copy(e.path(), fresh / e.path().filename().string(),
                  sfs::copy_options::recursive | sfs::copy_options::copy_symlinks);
    }
    auto other = open_workspace(fresh.path());
    ASSERT_TRUE(other.has_value() && snapshot_commit(*other, "d", std::nullopt).has_value()) << step.what;
    // A tree's id is a hash over its names, modes and the ids below it. Two equal ids therefore
    // mean equal files all the way down, and comparing this one line covers the whole vault.
    const std::string tree = store_git(vault, {"rev-parse", "snapshots^{tree}"});
    EXPECT_EQ(tree, store_git(fresh, {"rev-parse", "snapshots^{tree}"}))
        << step.what << "\n"
        << store_git(vault, {"ls-tree", "-r", "snapshots"});
    // And the tree git itself writes for those files.
    TempDir g;
    const std::vector<std::string> to = {"--git-dir", g / "g", "--work-tree", fresh.path()};
    ASSERT_EQ(run_git(fresh.path(), {"init", "-q", "--bare", g / "g"}).status, 0);
    // Two command lines on the same repository: add fills its index and write-tree turns that
    // index into a tree and prints the id. The output ends in a newline, as does the one from
    // rev-parse, so the two compare as they are.
    std::vector<std::string> add = to, write_tree = to;
    add.insert(add.end(), {"add", "-A", "--", ".", ":(exclude).skav"});
    write_tree.push_back("write-tree");
    ASSERT_EQ(run_git(fresh.path(), add).status, 0);
    EXPECT_EQ(tree, run_git(fresh.path(), write_tree).out) << step.what;
  }
  // What should be left after all the steps: notes is gone with everything below it, link.md
  // included, while the neighbours whose names begin the same way stay. projects/z.md is there
  // again because a later step wrote it anew after the rename.
  EXPECT_EQ(store_git(vault, {"ls-tree", "-r", "--name-only", "snapshots"}),
            "a.md\nmoved/deeper/still/z.md\nmoved/e.md\nnew/d.md\nnotes-a/x.md\nnotes.md\nnotes0.md\n"
            "projects/x2/f.md\nprojects/z.md\ntop.md\n");
  // git prints dangling objects on standard output, so an empty result says more than a zero exit:
  // the snapshots also left no object that nothing refers to.
  EXPECT_EQ(store_git(vault, {"fsck", "--no-progress"}), "");
}

TEST(SnapshotStore, ChangeIdText) {
  // Each half byte becomes one letter, counted back from z: 0 is z, 1 is y and 15 is k. So 0x1f
  // gives "yk" and 0xa5 gives "pu" (10 back from z is p, 5 back is u). The 7 bytes make 14
  // letters, of which the short form keeps the first 12.
  const std::uint8_t bytes[] = {0x00, 0x1f, 0xa5, 0xff, 0x12, 0x34, 0x56};
  EXPECT_EQ(reverse_hex(bytes), "zzykpukkyxwvut");
  EXPECT_EQ(short_change_id(bytes), "zzykpukkyxwv");
  // Input with fewer than 12 letters to give comes back whole, neither padded nor refused.
  const std::uint8_t few[] = {0x0f};
  EXPECT_EQ(short_change_id(few), "zk");
}

TEST(SnapshotStore, TimestampsKeepTheCommitterOffset) {
  // The value is copied at once, since setenv may invalidate the string getenv returned. After
  // that the pointer only tells whether TZ was set at all.
  const char* old_tz = ::getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "XYZ-05:30", 1);
  ::tzset();
  TempDir vault;
  write(vault / "a.md", "x");
  auto repo = open_workspace(vault.path());
  ASSERT_TRUE(snapshot_commit(*repo, "d", std::nullopt).has_value());
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  write(vault / "a.md", "y");
  ASSERT_TRUE(snapshot_commit(*repo, "d", std::nullopt).has_value());
  // The zone is put back before the snapshots are listed, so the offsets checked below must come
  // from the store and not from the zone in force now. A variable that was not set is removed,
  // because an empty TZ is not the same as none.
  if (old_tz) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
  auto all = list_snapshots(*repo, 10);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].timestamp.offset, 0);
  EXPECT_TRUE(time::to_rfc3339((*all)[0].timestamp).ends_with("+00:00"));
  // In a POSIX TZ string the sign is turned round: "-05:30" means 5 hours 30 minutes east of UTC.
  // The offset is thus 5 * 3600 + 30 * 60 = 19800 seconds, written as +05:30.
  EXPECT_EQ((*all)[1].timestamp.offset, 5 * 3600 + 30 * 60);
  EXPECT_TRUE(time::to_rfc3339((*all)[1].timestamp).ends_with("+05:30"));
}

TEST(SnapshotStore, NeverRecordsTheStoreOrGitDirectories) {
  TempDir vault;
  write(vault / "a.md", "a");
  write(vault / "notes/b.md", "b");
  // The reserved folders appear at the top and again below nested. All of nested must be absent
  // from the snapshot, as it has nothing else in it.
  write(vault / ".skav/index.json", "{}");
  write(vault / ".git/config", "[core]");
  write(vault / "nested/.git/HEAD", "x");
  write(vault / "nested/.skav/x", "x");
  std::filesystem::create_symlink("a.md", vault / "link.md");
  // A link to a directory is never entered, and is no page to record.
  std::filesystem::create_directory_symlink("notes", vault / "shortcut");
  auto repo = open_workspace(vault.path());
  ASSERT_TRUE(snapshot_commit(*repo, "d", std::nullopt).has_value());
  EXPECT_EQ(store_git(vault, {"ls-tree", "-r", "--name-only", "snapshots"}), "a.md\nlink.md\nnotes/b.md\n");
  // The link is recorded as a link: its blob holds the target's path, "a.md", and not the text of
  // the page it leads to.
  EXPECT_EQ(store_git(vault, {"cat-file", "-p", "snapshots:link.md"}), "a.md");

  // A lister decides what is recorded, but cannot bring in the store, git
  // directories or paths outside the vault.
  FileLister lister = [](const std::string&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"notes/b.md",  ".skav/index.json", ".git/config", "../escape.md",
                                    "/etc/passwd", "gone.md",          "notes/b.md",  "nested/.git/HEAD"};
  };
  // Of the eight names only notes/b.md survives, and its second mention adds nothing. gone.md does
  // not exist and is passed over without failing the snapshot. a.md is still in the vault but the
  // lister did not name it, so it drops out of this snapshot.
  auto taken = snapshot_commit(*repo, "d", std::nullopt, lister);
  ASSERT_TRUE(taken.has_value()) << taken.error().report();
  EXPECT_EQ(store_git(vault, {"ls-tree", "-r", "--name-only", "snapshots"}), "notes/b.md\n");
}

// A snapshot's files read back as they were when it was taken, whatever
// the vault holds now; what it did not record reads as nothing.
TEST(SnapshotStore, ReadsAFileAsASnapshotRecordedIt) {
  TempDir vault;
  write(vault / "a.md", "old text\n");
  write(vault / "notes/b.md", "b");
  std::filesystem::create_symlink("a.md", vault / "link.md");
  auto repo = open_workspace(vault.path());
  ASSERT_TRUE(snapshot_commit(*repo, "d", std::nullopt).has_value());
  // The 12-digit commit id from the list is enough to open a snapshot; callers need not find the
  // full 40 digits.
  const std::string old_id = list_snapshots(*repo, 1)->front().commit_id;
  write(vault / "a.md", "new text\n");
  write(vault / "c.md", "c");
  ASSERT_TRUE(snapshot_commit(*repo, "d", std::nullopt).has_value());

  auto files = SnapshotFiles::open(vault.path(), old_id);
  ASSERT_TRUE(files.has_value()) << files.error().report();
  struct Case {
    std::string path;
    std::optional<std::string> bytes;
  };
  // Only the first two are pages this snapshot holds. c.md was written after it, notes is a
  // folder, link.md is a link, and the rest are an empty path or lead out of the vault. All of
  // these read as a successful nothing rather than an error, so a caller can ask for any path.
  for (const Case& c : std::vector<Case>{{"a.md", "old text\n"},
                                         {"notes/b.md", "b"},
                                         {"c.md", std::nullopt},
                                         {"notes", std::nullopt},
                                         {"link.md", std::nullopt},
                                         {"../a.md", std::nullopt},
                                         {"/etc/passwd", std::nullopt},
                                         {"", std::nullopt}}) {
    auto read = files->read(c.path);
    ASSERT_TRUE(read.has_value()) << c.path << ": " << read.error().report();
    EXPECT_EQ(*read, c.bytes) << c.path;
  }
  auto newest = read_snapshot_file(vault.path(), list_snapshots(*repo, 1)->front().commit_id, "a.md");
  ASSERT_TRUE(newest.has_value());
  EXPECT_EQ(*newest, std::optional<std::string>("new text\n"));
}

TEST(SnapshotStore, ReadingAnUnknownSnapshotIsAnErrorAndCreatesNothing) {
  TempDir vault;
  write(vault / "a.md", "a");
  // No store yet: reading fails rather than creating one.
  EXPECT_FALSE(read_snapshot_file(vault.path(), "0123456789ab", "a.md").has_value());
  EXPECT_FALSE(std::filesystem::exists(vault / ".skav"));
  auto repo = open_workspace(vault.path());
  ASSERT_TRUE(snapshot_commit(*repo, "d", std::nullopt).has_value());
  // An unknown id, an empty one, one of only three digits, one that is not hex and one in
  // capitals. Each is refused when the snapshot is opened, before any path is looked up.
  for (const std::string id : {"0123456789ab", "", "abc", "not-hex!", "ABCDEF012345"})
    EXPECT_FALSE(SnapshotFiles::open(vault.path(), id).has_value()) << id;
}

TEST(SnapshotStore, AFailedSnapshotLeavesTheHistoryAsItWas) {
  TempDir vault;
  write(vault / "a.md", "a");
  auto repo = open_workspace(vault.path());
  ASSERT_TRUE(snapshot_commit(*repo, "d", std::nullopt).has_value());
  // The branch's commit is noted so that both failures below can be shown to have left it where it
  // was.
  std::string head = store_git(vault, {"rev-parse", "snapshots"});
  write(vault / "a.md", "changed");
  FileLister broken = [](const std::string&) -> Result<std::vector<std::string>> {
    return fail("walk failed: permission denied");
  };
  auto r = snapshot_commit(*repo, "d", std::nullopt, broken);
  ASSERT_FALSE(r.has_value());
  // The chain runs from the outermost context to the cause, so the lister's own message survives
  // as the last entry.
  EXPECT_EQ(r.error().chain(),
            (std::vector<std::string>{"working copy snapshot failed", "walk failed: permission denied"}));
  // A name git refuses fails the same way, before anything moves.
  FileLister bad_name = [](const std::string&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"a.md", "sub/.GIT/x"};
  };
  // The file really exists, so the refusal comes from its name and not from a missing file. git
  // rejects .GIT in any mix of case, because on a file system that ignores case it would be the
  // .git folder.
  write(vault / "sub/.GIT/x", "x");
  EXPECT_FALSE(snapshot_commit(*repo, "d", std::nullopt, bad_name).has_value());
  EXPECT_EQ(store_git(vault, {"rev-parse", "snapshots"}), head);
  EXPECT_EQ(list_snapshots(*repo, 10)->size(), 1u);
}

TEST(SnapshotStore, ConcurrentWritersAreSerialised) {
  TempDir vault;
  write(vault / "seed.md", "seed");
  // The store is made before the threads start, so they compete over snapshots and not over its
  // creation.
  ASSERT_TRUE(open_workspace(vault.path()).has_value());
  constexpr int kThreads = 8;
  std::vector<std::string> ids[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The loop variable is captured by value, since it moves on while the thread runs. The rest is
    // captured by reference, which holds because every thread is joined before those locals go.
    // Each thread appends to its own element of ids and so needs no lock.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        write(vault / fmt::format("t{}.md", t), fmt::format("{}", i));
        auto repo = open_workspace(vault.path());
        if (!repo) continue;
        // A snapshot covers the whole vault, so one thread may record another's write. The other
        // then finds nothing changed and gets an empty optional. That is a success, and only ids
        // really handed out are kept for the count below.
        auto r = snapshot_commit(*repo, "d", std::nullopt);
        EXPECT_TRUE(r.has_value()) << r.error().report();
        if (r && *r) ids[t].push_back(**r);
      }
    });
  }
  for (auto& th : threads) th.join();
  auto repo = open_workspace(vault.path());
  auto all = list_snapshots(*repo, 1000);
  ASSERT_TRUE(all.has_value());
  std::set<std::string> listed;
  for (const auto& s : *all) listed.insert(s.change_id);
  std::size_t made = 0;
  for (const auto& v : ids) {
    made += v.size();
    for (const auto& id : v) EXPECT_TRUE(listed.count(id)) << id << " was lost";
  }
  // With every id found in the list, equal counts rule out the reverse as well: no snapshot stands
  // in the history that no thread was told of. At most 8 * 5 = 40 can exist, far below the limit
  // of 1000 asked for.
  EXPECT_EQ(all->size(), made);
  // The final snapshot holds every thread's last write.
  EXPECT_EQ(store_git(vault, {"show", "snapshots:t3.md"}), "4");
}

TEST(SnapshotStore, DamagedStoresReportTheirFailure) {
  {
    TempDir vault;
    // The HEAD file makes the store look present, so it is loaded rather than created anew, and
    // its contents then make the load fail.
    write(vault / ".skav/jj/HEAD", "garbage\n");
    auto repo = open_workspace(vault.path());
    ASSERT_FALSE(repo.has_value());
    EXPECT_EQ(repo.error().message(), "failed to load jj repo from " + (vault / ".skav/jj"));
    EXPECT_GE(repo.error().chain().size(), 2u);
  }
  {
    TempDir vault;
    write(vault / "a.md", "a");
    auto repo = open_workspace(vault.path());
    ASSERT_TRUE(snapshot_commit(*repo, "d", std::nullopt).has_value());
    write(vault / "a.md", "b");
    ASSERT_TRUE(snapshot_commit(*repo, "d", std::nullopt).has_value());
    // Only a loose object is a file of its own. Inside a pack, a single commit could not be taken
    // away.
    unpack_store(vault);
    // Lose the older commit object.
    std::string older = store_git(vault, {"rev-parse", "snapshots~1"});
    older.pop_back();
    std::filesystem::remove(vault / (".skav/jj/objects/" + older.substr(0, 2) + "/" + older.substr(2)));
    auto fresh = open_workspace(vault.path());
    ASSERT_TRUE(fresh.has_value());
    // One entry needs only the newest commit, which is intact. Asking for more walks on to the
    // lost parent, and then the whole listing fails instead of coming back shortened.
    EXPECT_EQ(list_snapshots(*fresh, 1)->size(), 1u);
    auto all = list_snapshots(*fresh, 10);
    ASSERT_FALSE(all.has_value());
    EXPECT_EQ(all.error().message(), "failed to load commit");
    // A ref file holding garbage.
    write(vault / ".skav/jj/refs/heads/snapshots", "not an id\n");
    // Opening does not look at what the branch holds, so it succeeds. The damage shows when a
    // listing tries to start from that branch.
    auto broken = open_workspace(vault.path());
    ASSERT_TRUE(broken.has_value());
    auto listed = list_snapshots(*broken, 10);
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().message(), "failed to evaluate revset");
  }
}

// Exactly what a scan of the vault reads goes into a snapshot: nothing the
// ignore files, the fixed skips or the scan options leave out.
TEST(SnapshotStore, RecordsExactlyTheFilesTheVaultWalkKeeps) {
  TempDir outside;
  write(outside / "secret.md", "outside");
  TempDir vault;
  // The vault is made a git working tree so that its .gitignore counts; the build/ entry in the
  // table depends on it.
  ASSERT_EQ(run_git(vault.path(), {"init", "-q"}).status, 0);
  struct File {
    std::string path;
    bool recorded;
  };
  const std::vector<File> files = {
      {"Home.md", true},
      {"notes/plan.md", true},
      {"rules/base.tvl", true},
      {"script.fountain", true},
      {".skavignore", false},  // not a page
      {".gitignore", false},
      {".env", false},  // not a page, whatever the ignore files say
      {"private/id_rsa", false},
      {"private/keys.md", false},   // .skavignore
      {"build/out.md", false},      // .gitignore inside a git working tree
      {".hidden/diary.md", false},  // hidden folder
      {"node_modules/pkg/readme.md", false},
      {"drafts/wip.md", false},            // --exclude
      {"nested/.skav/index.json", false},  // a vault of its own
      {"nested/page.md", false},
  };
  for (const File& f : files)
    write(vault / f.path, f.path == ".skavignore" ? "private/\n" : f.path == ".gitignore" ? "build/\n" : "x");
  // Both are links to a page, but one leads out of the vault and the other stays inside. Only the
  // inner one may be recorded.
  std::filesystem::create_symlink(outside / "secret.md", vault / "leak.md");
  std::filesystem::create_symlink("Home.md", vault / "alias.md");

  auto repo = open_workspace(vault.path());
  ASSERT_TRUE(repo.has_value());
  scanner::ScanOptions scan;
  scan.exclude = {"drafts/"};
  auto taken = snapshot_commit(*repo, "d", std::nullopt, vault_walk_lister(scan));
  ASSERT_TRUE(taken.has_value()) << taken.error().report();
  std::string expected;
  // The links are not in the table, so the one that is kept is added by hand. Sorting by bytes
  // then gives the order of git's listing, with Home.md ahead of the lower-case names.
  std::vector<std::string> kept = {"alias.md"};
  for (const File& f : files)
    if (f.recorded) kept.push_back(f.path);
  std::sort(kept.begin(), kept.end());
  for (const std::string& k : kept) expected += k + "\n";
  EXPECT_EQ(store_git(vault, {"ls-tree", "-r", "--name-only", "snapshots"}), expected);

  // Without a lister the walk's default options decide.
  write(vault / "Home.md", "changed");
  ASSERT_TRUE(snapshot_commit(*repo, "d", std::nullopt).has_value());
  const std::string listed = store_git(vault, {"ls-tree", "-r", "--name-only", "snapshots"});
  // drafts was left out by the option passed to the lister and by nothing else, so it comes back
  // once the default options decide. The .env file and the link out of the vault stay out
  // regardless.
  EXPECT_NE(listed.find("drafts/wip.md"), std::string::npos);
  EXPECT_EQ(listed.find(".env"), std::string::npos);
  EXPECT_EQ(listed.find("leak.md"), std::string::npos);
}

// A loose object cut short (a crash, a full disk) made every reader spin
// for ever inside libgit2; now each read fails and names the store.
TEST(SnapshotStore, ATruncatedObjectIsAnErrorThatNamesTheStore) {
  struct Case {
    const char* object;  // the revision whose object is cut
    std::size_t keep;    // bytes left
  };
  // The cuts fall on each kind of object a snapshot has: the newest commit, its parent, the top
  // tree and a page. They range from an empty file to one that breaks off in the middle of the
  // compressed data.
  const std::vector<Case> cases = {{"snapshots", 0},      {"snapshots", 2},      {"snapshots", 5},
                                   {"snapshots", 30},     {"snapshots~1", 5},    {"snapshots^{tree}", 5},
                                   {"snapshots:a.md", 5}, {"snapshots:a.md", 11}};
  for (const Case& c : cases) {
    TempDir vault;
    write(vault / "a.md", "a first version of the page, long enough to compress into several bytes");
    auto repo = open_workspace(vault.path());
    ASSERT_TRUE(snapshot_commit(*repo, "d", std::nullopt).has_value());
    write(vault / "a.md", "a second version of the page, long enough to compress into several bytes");
    ASSERT_TRUE(snapshot_commit(*repo, "d", std::nullopt).has_value());
    unpack_store(vault);
    std::string id = store_git(vault, {"rev-parse", c.object});
    id.pop_back();
    const std::string object = vault / (".skav/jj/objects/" + id.substr(0, 2) + "/" + id.substr(2));
    std::string bytes = fs::read_file(object).value();
    // git writes object files without write permission, so it has to be added before the file can
    // be shortened.
    std::filesystem::permissions(object, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    // The cap of one byte less than the full size makes sure something is lost even if the object
    // is shorter than the case expects.
    std::filesystem::resize_file(object, std::min(c.keep, bytes.size() - 1));

    const std::string named = "the snapshot store " + (vault / ".skav/jj") + " is damaged: object " + id;
    auto report = [&](const Error& e) {
      std::string all;
      for (const auto& m : e.chain()) all += m + "\n";
      return all;
    };
    auto fresh = open_workspace(vault.path());
    ASSERT_TRUE(fresh.has_value());
    auto listed = list_snapshots(*fresh, 10);
    // A revision without '^' or ':' names a commit here: "snapshots" and "snapshots~1". A listing
    // reads commits only, so a cut tree or page need not disturb it and no failure is demanded
    // there.
    const bool commit_cut = std::string(c.object).find_first_of("^:") == std::string::npos;
    if (commit_cut) {
      ASSERT_FALSE(listed.has_value()) << c.object << " " << c.keep;
      EXPECT_NE(report(listed.error()).find(named), std::string::npos) << report(listed.error());
    }
    // A new snapshot over the damage fails the same way, or records the
    // files anew where it needs nothing damaged.
    write(vault / "a.md", "third");
    // Whether this fails depends on what was cut, so both outcomes are accepted. What is fixed is
    // that a failure names the store and the full id of the damaged object.
    auto again = snapshot_commit(*fresh, "d", std::nullopt);
    if (!again.has_value()) {
      EXPECT_NE(report(again.error()).find(named), std::string::npos) << report(again.error());
    }
  }
}

// The entries the stat cache carries are taken unchecked only while it is
// the newest snapshot's; otherwise each is checked against the store, and
// a damaged page is reported with the store's name, never recorded.
TEST(SnapshotStore, ADamagedPageIsReportedWhenTheStatCacheIsNotTheNewestSnapshots) {
  const std::vector<std::pair<const char*, bool>> cases = {{"a stat cache from before the newest snapshot", true},
                                                           {"no stat cache", false}};
  for (const auto& [what, stale] : cases) {
    TempDir vault;
    const auto cache = vault / ".skav/jj/snapshot.index";
    write(vault / "a.md", "a first version of the page, long enough to compress into several bytes");
    write(vault / "b.md", "a page that stays as it is, long enough to compress into several bytes");
    auto repo = open_workspace(vault.path());
    ASSERT_TRUE(snapshot_commit(*repo, "d", std::nullopt).has_value());
    // Taken between the two snapshots, this copy matches the first one. Put back later, it is a
    // well-formed cache that no longer belongs to the newest snapshot.
    const std::string kept = *fs::read_file(cache);
    write(vault / "a.md", "a second version");
    ASSERT_TRUE(snapshot_commit(*repo, "d", std::nullopt).has_value());
    unpack_store(vault);
    if (stale) write(cache, kept);
    else std::filesystem::remove(cache);
    // b.md is the page that never changes. Its entry could be carried over without a look at the
    // object, which is exactly what must not happen in these two states of the cache.
    std::string id = store_git(vault, {"rev-parse", "snapshots:b.md"});
    id.pop_back();
    const std::string object = vault / (".skav/jj/objects/" + id.substr(0, 2) + "/" + id.substr(2));
    std::filesystem::permissions(object, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    std::filesystem::resize_file(object, 5);
    // Some other page has to change, so that there is a new snapshot to build at all.
    write(vault / "a.md", "a third version");
    auto fresh = open_workspace(vault.path());
    ASSERT_TRUE(fresh.has_value());
    auto again = snapshot_commit(*fresh, "d", std::nullopt);
    ASSERT_FALSE(again.has_value()) << what;
    EXPECT_NE(again.error().report().find("the snapshot store " + (vault / ".skav/jj") + " is damaged: object " + id),
              std::string::npos)
        << what << ": " << again.error().report();
    // The refused snapshot added nothing: the two from before are still listed, since a listing
    // does not read pages.
    EXPECT_EQ(list_snapshots(*fresh, 10)->size(), 2u) << what;
  }
}

// A snapshot killed half way leaves libgit2's lock and temporary files;
// the next one clears them instead of failing on the ref lock for ever.
TEST(SnapshotStore, LeftoversOfAKilledSnapshotAreCleared) {
  TempDir vault;
  write(vault / "a.md", "a");
  auto repo = open_workspace(vault.path());
  ASSERT_TRUE(snapshot_commit(*repo, "d", std::nullopt).has_value());
  // Locks on the branch and on the stat cache, half-written loose and pack files, and a pack with
  // a final name but no index beside it. git finds packs by their index, so that last one would
  // never be read and would only take up space.
  const std::vector<std::string> leftovers = {
      ".skav/jj/refs/heads/snapshots.lock",      ".skav/jj/snapshot.index.lock",
      ".skav/jj/objects/tmp_object_git2_a1b2c3", ".skav/jj/objects/pack/pack_git2_d4e5f6",
      ".skav/jj/objects/pack/tmp_pack_snapshot", ".skav/jj/objects/pack/pack-" + std::string(40, 'a') + ".pack"};
  for (const std::string& f : leftovers) write(vault / f, "partial");
  write(vault / "a.md", "b");
  auto taken = snapshot_commit(*repo, "d", std::nullopt);
  ASSERT_TRUE(taken.has_value()) << taken.error().report();
  EXPECT_TRUE(taken->has_value());
  for (const std::string& f : leftovers) EXPECT_FALSE(std::filesystem::exists(vault / f)) << f;
  EXPECT_EQ(list_snapshots(*repo, 10)->size(), 2u);
}

// The first snapshot of a vault goes into one pack rather than a loose
// object per file; a small snapshot after it is folded into that pack
// while it is small, and the store reads it through a new handle too.
TEST(SnapshotStore, ALargeSnapshotIsWrittenAsAPack) {
  TempDir vault;
  // The pages are dealt out by i % 4 over d0 to d3, 50 to a folder. Written one by one, the
  // snapshot would be 206 loose objects: 200 pages, 4 folder trees, the top tree and the commit.
  for (int i = 0; i < 200; ++i) write(vault / fmt::format("d{}/p{:03}.md", i % 4, i), fmt::format("page {}\n", i));
  auto repo = open_workspace(vault.path());
  ASSERT_TRUE(repo.has_value());
  ASSERT_TRUE(snapshot_commit(*repo, "big", std::nullopt).has_value());
  // An empty extension asks for loose objects, recognised by their 38-character names; otherwise
  // files with that ending are counted.
  const auto count = [&](const std::string& rel, std::string_view ext) {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(vault / rel)) {
      const std::string name = e.path().filename().string();
      if (e.is_regular_file() && (ext.empty() ? name.size() == 38 : name.ends_with(ext))) ++n;
    }
    return n;
  };
  EXPECT_EQ(count(".skav/jj/objects/pack", ".pack"), 1u);
  EXPECT_LT(count(".skav/jj/objects", ""), 40u);  // loose objects, 38 hex digits a name

  write(vault / "d1/p001.md", "edited\n");
  auto small = snapshot_commit(*repo, "small", std::nullopt);
  ASSERT_TRUE(small.has_value() && small->has_value()) << (small ? "" : small.error().report());
  EXPECT_EQ(count(".skav/jj/objects/pack", ".pack"), 1u);
  EXPECT_EQ(count(".skav/jj/objects", ""), 0u);

  // The older snapshot must still be readable after the fold, as its objects now stand in a pack
  // that was written anew. 199 % 4 is 3, so page 199 lies in d3.
  EXPECT_EQ(store_git(vault, {"show", "snapshots~1:d3/p199.md"}), "page 199\n");
  EXPECT_EQ(store_git(vault, {"show", "snapshots:d1/p001.md"}), "edited\n");
  // The output is dropped on purpose; store_git itself fails the test if git exits with an error.
  store_git(vault, {"fsck", "--strict"});
  auto reopened = open_workspace(vault.path());
  ASSERT_TRUE(reopened.has_value());
  auto listed = list_snapshots(*reopened, 10);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 2u);
  // Nothing changed: nothing is recorded, and no pack is added.
  auto again = snapshot_commit(*reopened, "again", std::nullopt);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
  EXPECT_EQ(count(".skav/jj/objects/pack", ".pack"), 1u);
}

// The pack the store writes itself: objects whose sizes sit at the edges
// of the size header's 4-bit first byte and 7-bit later bytes, and an
// empty one, read back through libgit2 on a new handle and through git.
TEST(SnapshotStore, PackedObjectsOfEverySizeHeaderLengthReadBack) {
  TempDir vault;
  // The first byte of the header holds 4 bits of the size and each later one 7 more. One byte thus
  // reaches 15, two reach 2047 and three reach 262143, so 16, 2048 and 262144 each need one byte
  // more. The values on both sides of each step are listed.
  const std::vector<std::size_t> sizes = {0, 1, 15, 16, 17, 2047, 2048, 2049, 262143, 262144, 9u << 20};
  std::vector<std::string> contents;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::string c;
    // The text is computed, so a failure repeats exactly, and it starts from the file's own
    // number, so no two files share an object. It is built past the wanted size and then cut to
    // it; for size 0 the loop does not run.
    for (std::size_t k = 0; c.size() < sizes[i]; ++k) c += fmt::format("{} {} ", i, k * 2654435761u % 1000003);
    c.resize(sizes[i]);
    contents.push_back(c);
    write(vault / fmt::format("s{:02}.md", i), c);
  }
  // Enough other pages that the snapshot goes to a pack; the largest
  // page is compressed while the snapshot is still being written.
  for (int i = 0; i < 40; ++i) write(vault / fmt::format("f/p{:02}.md", i), fmt::format("filler {}\n", i));
  {
    // The handle lives in this block only and is gone before the store is read back, so nothing it
    // holds in memory can hide a fault in the files.
    auto repo = open_workspace(vault.path());
    ASSERT_TRUE(repo.has_value());
    auto taken = snapshot_commit(*repo, "sizes", std::nullopt);
    ASSERT_TRUE(taken.has_value() && taken->has_value()) << (taken ? "" : taken.error().report());
  }
  std::size_t packs = 0;
  for (const auto& e : std::filesystem::directory_iterator(vault / ".skav/jj/objects/pack"))
    packs += e.path().extension() == ".pack";
  ASSERT_EQ(packs, 1u);

  // libgit2 on a fresh handle: a second snapshot of the same files finds
  // every object in the pack and records nothing new.
  auto reopened = open_workspace(vault.path());
  ASSERT_TRUE(reopened.has_value());
  auto again = snapshot_commit(*reopened, "again", std::nullopt);
  ASSERT_TRUE(again.has_value()) << again.error().report();
  EXPECT_FALSE(again->has_value());

  if (run_git(vault.path(), {"--version"}).status != 0) GTEST_SKIP() << "git is not installed";
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(store_git(vault, {"cat-file", "-s", fmt::format("snapshots:s{:02}.md", i)}),
              fmt::format("{}\n", sizes[i]));
    // Compared inside EXPECT_TRUE so that a mismatch prints the size and not megabytes of text.
    EXPECT_TRUE(store_git(vault, {"cat-file", "blob", fmt::format("snapshots:s{:02}.md", i)}) == contents[i])
        << sizes[i];
  }
  store_git(vault, {"fsck", "--strict", "--full"});
  std::string idx;
  for (const auto& e : std::filesystem::directory_iterator(vault / ".skav/jj/objects/pack"))
    if (e.path().extension() == ".idx") idx = e.path().string();
  store_git(vault, {"verify-pack", "-v", idx});
  // The index written beside the pack is the one git makes of it.
  const std::string pack = idx.substr(0, idx.size() - 4) + ".pack";
  // git's index goes into a folder of its own, or it would overwrite the one it is to be compared
  // with.
  TempDir made;
  store_git(vault, {"index-pack", "-o", made / "git.idx", pack});
  EXPECT_TRUE(fs::read_file(made / "git.idx").value() == fs::read_file(idx).value());
}

// A snapshot of more files than are read at once: objects compressed as
// they are read join those still held whole, pages with equal content are
// one object, and the pack reads back through libgit2 and git alike.
TEST(SnapshotStore, ManyPagesReadInBatchesMakeOneSoundPack) {
  TempDir vault;
  constexpr int kPages = 1300;
  // Every page whose number ends in 9 has the same text, so 130 of the 1300 files share one
  // object.
  for (int i = 0; i < kPages; ++i)
    write(vault / fmt::format("p{:04}.md", i), i % 10 == 9 ? std::string("same page\n") : fmt::format("page {}\n", i));
  {
    auto repo = open_workspace(vault.path());
    ASSERT_TRUE(repo.has_value());
    auto taken = snapshot_commit(*repo, "many", std::nullopt);
    ASSERT_TRUE(taken.has_value() && taken->has_value()) << (taken ? "" : taken.error().report());
  }
  std::string idx;
  for (const auto& e : std::filesystem::directory_iterator(vault / ".skav/jj/objects/pack"))
    if (e.path().extension() == ".idx") idx = e.path().string();
  ASSERT_FALSE(idx.empty());
  // The first and last page, some in between, and both kinds of text: 9, 1029 and 1299 are shared
  // pages, the others have text of their own. The store is opened anew for each.
  for (int i : {0, 9, 511, 512, 513, 1029, 1299}) {
    auto read = read_snapshot_file(vault.path(), list_snapshots(*open_workspace(vault.path()), 1)->front().commit_id,
                                   fmt::format("p{:04}.md", i));
    ASSERT_TRUE(read && *read) << i;
    EXPECT_EQ(**read, i % 10 == 9 ? std::string("same page\n") : fmt::format("page {}\n", i));
  }
  if (run_git(vault.path(), {"--version"}).status != 0) GTEST_SKIP() << "git is not installed";
  store_git(vault, {"fsck", "--strict", "--full"});
  // Every distinct page once, the tree and the commit, loose or packed.
  const std::string counted = store_git(vault, {"count-objects", "-v"});
  std::size_t loose = 0, packed = 0;
  std::istringstream lines(counted);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("count: ")) loose = std::stoul(line.substr(7));
    if (line.starts_with("in-pack: ")) packed = std::stoul(line.substr(9));
  }
  // 1300 pages less the 130 that share their text, plus 1 for that text, plus the tree and the
  // commit: 1173. All pages lie at the top, hence the single tree. An object standing both loose
  // and in the pack would be counted twice and break the sum.
  EXPECT_EQ(loose + packed, static_cast<std::size_t>(kPages - kPages / 10 + 1 + 2)) << counted;
  EXPECT_GT(packed, loose);
  store_git(vault, {"verify-pack", idx});
  TempDir made;
  store_git(vault, {"index-pack", "-o", made / "git.idx", idx.substr(0, idx.size() - 4) + ".pack"});
  EXPECT_TRUE(fs::read_file(made / "git.idx").value() == fs::read_file(idx).value());
}

// The objects `git verify-pack -v` lists as a change from another object.
std::set<std::string> deltas_in(const TempDir& vault, const std::string& idx) {
  // verify-pack gives a whole object five columns and a changed one seven, adding the depth and
  // the id of its base. The summary lines at the end are told apart by their first word, which is
  // not 40 characters long.
  std::set<std::string> out;
  std::istringstream lines(store_git(vault, {"verify-pack", "-v", idx}));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    if (w.size() == 7 && w[0].size() == 40) out.insert(w[0]);
  }
  return out;
}

// Snapshots of a few edits after a large first one: their objects end up
// in the store's one small pack, a few snapshots' worth at a time, the
// edited pages and the trees above them kept as changes from their
// previous versions; every snapshot reads back through libgit2 and git,
// and git's own index of the pack is the one written.
TEST(SnapshotStore, SmallSnapshotsFoldIntoOnePackOfChanges) {
  if (run_git("/", {"--version"}).status != 0) GTEST_SKIP() << "git is not installed";
  TempDir vault;
  std::map<std::string, std::string> pages;
  for (int i = 0; i < 200; ++i) {
    std::string text;
    for (int k = 0; k < 40; ++k) text += fmt::format("Line {} of page {}, with words enough to repeat.\n", k, i);
    pages[fmt::format("d{}/p{:03}.md", i % 4, i)] = text;
  }
  for (const auto& [path, text] : pages) write(vault / path, text);
  auto repo = open_workspace(vault.path());
  ASSERT_TRUE(repo.has_value());
  ASSERT_TRUE(snapshot_commit(*repo, "first", std::nullopt).has_value());
  // states[k] holds all pages as the k-th snapshot should have them, oldest first, with the first
  // snapshot at 0. edited[k - 1] names the page that snapshot k changed.
  std::vector<std::map<std::string, std::string>> states{pages};
  constexpr int kEdits = 12;
  std::vector<std::string> edited;
  for (int e = 0; e < kEdits; ++e) {
    // Rounding down to a multiple of 4 and adding e % 4 keeps page and folder in step. For e = 6,
    // 222 % 200 is 22, which rounds to 20, and 20 + 2 gives d2/p022.md, one of the pages made
    // above. A path that did not fit would add a page instead of editing one.
    const std::string path = fmt::format("d{}/p{:03}.md", e % 4, (e * 37) % 200 / 4 * 4 + e % 4);
    edited.push_back(path);
    pages[path] += fmt::format("Edit {}.\n", e);
    if (e == 5) pages[fmt::format("new/n{}.md", e)] = "a new page\n";
    // Every page is written again, changed or not. The untouched ones get a new modification time
    // but the same text, and must not add objects to the snapshot.
    for (const auto& [p, text] : pages) write(vault / p, text);
    auto taken = snapshot_commit(*repo, fmt::format("edit {}", e), std::nullopt);
    ASSERT_TRUE(taken.has_value() && taken->has_value()) << (taken ? "" : taken.error().report());
    // A few snapshots' objects wait loose, then go to the pack together.
    EXPECT_LT(loose_count(vault), 16u) << e;
    EXPECT_EQ(pack_files(vault, ".pack").size(), 1u) << e;
    states.push_back(pages);
  }
  // Folding happens only every few snapshots, so edits go on until nothing is left loose, for at
  // most 8 more. These all fall in d3, as did the last edit of the loop above (e = 11), so d3's
  // tree and the last edited page are in the final fold whether or not this loop runs.
  for (int e = kEdits; loose_count(vault) != 0 && e < kEdits + 8; ++e) {
    const std::string path = fmt::format("d3/p{:03}.md", 3 + 4 * e);
    edited.push_back(path);
    pages[path] += fmt::format("Edit {}.\n", e);
    write(vault / path, pages[path]);
    ASSERT_TRUE(snapshot_commit(*repo, fmt::format("edit {}", e), std::nullopt).has_value());
    states.push_back(pages);
  }
  EXPECT_EQ(loose_count(vault), 0u);
  store_git(vault, {"fsck", "--strict", "--full"});
  auto listed = list_snapshots(*open_workspace(vault.path()), 100);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), states.size());
  for (std::size_t k = 0; k < states.size(); ++k) {
    // The listing is newest first and states is oldest first, so the index is mirrored: with n
    // states, k = 0 meets entry n - 1. The same distance serves as the number of steps back from
    // the branch in the git command below.
    const SnapshotInfo& s = (*listed)[states.size() - 1 - k];
    for (const auto& [path, text] : states[k]) {
      auto read = read_snapshot_file(vault.path(), s.commit_id, path);
      ASSERT_TRUE(read.has_value() && read->has_value()) << k << " " << path;
      EXPECT_TRUE(**read == text) << k << " " << path;
    }
    if (k > 0) {
      const std::string& path = edited[k - 1];
      EXPECT_TRUE(store_git(vault, {"show", fmt::format("snapshots~{}:{}", states.size() - 1 - k, path)}) ==
                  states[k][path]);
    }
  }
  // The newest top tree, a folder's tree and an edited page are changes.
  ASSERT_EQ(pack_files(vault, ".idx").size(), 1u);
  const std::string small_idx = pack_files(vault, ".idx").front();
  // Reading back would also succeed if every object were stored whole. Only this list proves that
  // the pack really keeps changes.
  const std::set<std::string> deltas = deltas_in(vault, small_idx);
  const auto id_of = [&](const std::string& rev) {
    std::string id = store_git(vault, {"rev-parse", rev});
    return id.substr(0, 40);
  };
  EXPECT_TRUE(deltas.count(id_of("snapshots^{tree}")));
  EXPECT_TRUE(deltas.count(id_of("snapshots:d3")));
  EXPECT_TRUE(deltas.count(id_of("snapshots:" + edited.back())));
  EXPECT_TRUE(deltas.count(id_of("snapshots~1^{tree}")));
  TempDir made;
  store_git(vault, {"index-pack", "-o", made / "git.idx", small_idx.substr(0, small_idx.size() - 4) + ".pack"});
  EXPECT_TRUE(fs::read_file(made / "git.idx").value() == fs::read_file(small_idx).value());
}

// A store whose small snapshots were written loose (by an older build):
// the next snapshot folds those objects too, and every snapshot still
// reads back.
TEST(SnapshotStore, LooseObjectsOfAnOlderStoreAreFolded) {
  if (run_git("/", {"--version"}).status != 0) GTEST_SKIP() << "git is not installed";
  TempDir vault;
  write(vault / "a.md", "first a\n");
  write(vault / "sub/b.md", "first b\n");
  auto repo = open_workspace(vault.path());
  ASSERT_TRUE(repo.has_value());
  for (int e = 0; e < 4; ++e) {
    // The page is overwritten before the first snapshot, so "first b" is never recorded and edit 0
    // is the oldest text of sub/b.md in the store.
    write(vault / "sub/b.md", fmt::format("b after edit {}\n", e));
    ASSERT_TRUE(snapshot_commit(*repo, fmt::format("edit {}", e), std::nullopt).has_value());
  }
  EXPECT_EQ(loose_count(vault), 0u);
  unpack_store(vault);
  // The first snapshot made 5 objects (commit, two trees, two pages) and each of the three after
  // it made 4, as a.md stayed the same: 17 in all.
  ASSERT_GT(loose_count(vault), 16u);
  ASSERT_TRUE(pack_files(vault, ".pack").empty());
  write(vault / "a.md", "second a\n");
  auto reopened = open_workspace(vault.path());
  ASSERT_TRUE(reopened.has_value());
  auto taken = snapshot_commit(*reopened, "after", std::nullopt);
  ASSERT_TRUE(taken.has_value() && taken->has_value()) << (taken ? "" : taken.error().report());
  EXPECT_EQ(loose_count(vault), 0u);
  EXPECT_EQ(pack_files(vault, ".pack").size(), 1u);
  store_git(vault, {"fsck", "--strict", "--full"});
  // Newest first, so entry 0 is the snapshot taken after the unpacking and edit e stands at 4 - e.
  // Edit 0 is the last entry.
  auto listed = list_snapshots(*reopened, 10);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 5u);
  EXPECT_EQ(read_snapshot_file(vault.path(), (*listed)[0].commit_id, "a.md").value(),
            std::optional<std::string>("second a\n"));
  for (int e = 0; e < 4; ++e)
    EXPECT_EQ(read_snapshot_file(vault.path(), (*listed)[4 - e].commit_id, "sub/b.md").value(),
              std::optional<std::string>(fmt::format("b after edit {}\n", e)));
}

// A pack that git is told to keep (or holds more git files about) is
// never rewritten: later snapshots fold into a pack of their own.
TEST(SnapshotStore, APackGitKeepsIsLeftAlone) {
  if (run_git("/", {"--version"}).status != 0) GTEST_SKIP() << "git is not installed";
  for (const char* companion : {".keep", ".rev"}) {
    SCOPED_TRACE(companion);
    TempDir vault;
    auto repo = open_workspace(vault.path());
    ASSERT_TRUE(repo.has_value());
    int e = 0;
    // Records edits until a snapshot leaves nothing loose, and fails after 12 without a fold. The
    // edit number is shared through the capture and runs on from call to call, which keeps the
    // texts different.
    const auto edit_until_folded = [&] {
      for (int n = 0; n < 12; ++n, ++e) {
        write(vault / fmt::format("p{}.md", e % 3), fmt::format("page after edit {}\n", e));
        ASSERT_TRUE(snapshot_commit(*repo, fmt::format("edit {}", e), std::nullopt).has_value());
        if (loose_count(vault) == 0) return;
      }
      FAIL() << "never folded";
    };
    edit_until_folded();
    ASSERT_EQ(pack_files(vault, ".pack").size(), 1u);
    const std::string kept = pack_files(vault, ".pack").front();
    const std::string kept_bytes = fs::read_file(kept).value();
    // The companion has the pack's stem with another ending. Its mere presence counts, so it is
    // left empty.
    write(kept.substr(0, kept.size() - 5) + companion, "");
    // The lambda returns from the middle of its loop and so skips the step of e. Without this line
    // the next call would begin by writing the same text to the same page, and that snapshot would
    // record nothing.
    ++e;
    edit_until_folded();
    EXPECT_EQ(pack_files(vault, ".pack").size(), 2u);
    EXPECT_TRUE(fs::read_file(kept).value() == kept_bytes);
    // Removed before git looks at the store: a .rev file is the pack's reverse index to git, and
    // an empty one is not valid.
    std::filesystem::remove(kept.substr(0, kept.size() - 5) + companion);
    store_git(vault, {"fsck", "--strict", "--full"});
  }
}

// The change from one text to another, as git's delta: it gives the
// target back, is refused past its limit, and a damaged one is refused.
TEST(PackDelta, ChangesGiveTheirTargetBack) {
  std::string page;
  for (int k = 0; k < 300; ++k) page += fmt::format("line {} of a page\n", k);
  // One long run of x with every seventh byte changed, so that the text is big and still has
  // places that can be told apart when matches are sought.
  std::string big(200000, 'x');
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  const struct {
    std::string base, target;
  } cases[] = {
      {"", ""},
      {"", "only inserted"},
      {page, ""},
      {page, page},
      {page, page + "one more line\n"},
      {page, "a first line\n" + page},
      {page, page.substr(0, 2000) + "changed" + page.substr(2100)},
      {page, page.substr(3000) + page.substr(0, 3000)},
      {big, big.substr(0, 70000) + std::string(300, 'q') + big.substr(70000)},  // copies past 64 KiB
  };
  for (const auto& c : cases) {
    // The limit is a little above the target's size, because a target with nothing to copy makes a
    // delta longer than itself: the two sizes and the insert commands come on top of the text.
    auto delta = make_delta(c.base, c.target, c.target.size() + 64);
    ASSERT_TRUE(delta.has_value()) << c.target.size();
    EXPECT_EQ(apply_delta(c.base, *delta), std::optional<std::string>(c.target)) << c.target.size();
    // Only where both texts are long is there enough to copy for the delta to be much shorter.
    // Without this check, a delta that inserted the whole target would pass as well.
    if (c.target.size() > 1000 && c.base.size() > 1000) {
      EXPECT_LT(delta->size(), c.target.size() / 10);
    }
  }
  // With nothing to copy, the text would have to be inserted whole, which cannot fit in 10 bytes.
  // No delta is given then, and the caller can store the object whole.
  EXPECT_FALSE(make_delta(page, "nothing in common with the base at all", 10).has_value());
  auto delta = make_delta(page, page + "tail\n", 1000);
  ASSERT_TRUE(delta.has_value());
  // A delta begins with the length of its base, so a base of another length is found out before
  // anything is copied.
  EXPECT_FALSE(apply_delta(page + "x", *delta).has_value());                         // another base
  EXPECT_FALSE(apply_delta(page, delta->substr(0, delta->size() - 1)).has_value());  // cut short
  EXPECT_FALSE(apply_delta("short", *delta).has_value());
}

// A pack with changes whose bases stand 1 to 3 bytes of offset back, and
// objects of an earlier pack taken as they stand, reads back through git.
TEST(PackDelta, ChangesAtEveryOffsetLengthReadBackThroughGit) {
  if (run_git("/", {"--version"}).status != 0) GTEST_SKIP() << "git is not installed";
  TempDir dir;
  ASSERT_EQ(run_git(dir.path(), {"init", "-q", "--bare", "store"}).status, 0);
  const std::string store = dir / "store";
  // A base short enough that a change right after it stands less than
  // 128 bytes on; fillers push the other changes' bases 2 and 3 bytes of
  // offset back.
  const std::string base = "a short base that the changes copy from\nand a second line of it\n";
  std::vector<std::string> contents;
  // Each pass adds a filler and then a change of the base, so even positions in contents are whole
  // objects and odd ones become deltas. The loops below rely on that order.
  for (std::size_t filler : {0, 100, 60000}) {
    std::string f;
    for (std::size_t i = 0; f.size() < filler; ++i) f += fmt::format("{} ", i * 2654435761u % 1000003);
    contents.push_back(f);
    contents.push_back(base + fmt::format("after a filler of {} bytes\n", filler));
  }
  const auto blob_id = [&](const std::string& c) {
    // Without -w, hash-object only works out the id and stores nothing. The blobs read back at the
    // end can therefore only come from the pack written here.
    GitRun r = run_git(dir.path(), {"hash-object", "--stdin"}, {}, c);
    return r.out.substr(0, 40);
  };
  const auto hex_bytes = [](const std::string& hex) {
    std::array<std::uint8_t, 20> id{};
    for (std::size_t i = 0; i < 20; ++i)
      id[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return id;
  };
  // First a pack of the base alone, then one that takes it as its prefix.
  std::string deflated_base = compress::zlib_deflate(base).value();
  std::string first;
  PackLayout first_layout;
  ASSERT_TRUE(write_pack(
                  std::vector<PackObject>{{.type = 3, .size = base.size(), .deflated = deflated_base}},
                  [&](std::string_view b) -> Status {
                    first.append(b);
                    return {};
                  },
                  &first_layout)
                  .has_value());
  std::vector<std::string> deflated;
  std::vector<PackObject> objects;
  // Room for all strings at once means that adding one never moves the earlier ones, from which
  // objects have already been made.
  deflated.reserve(contents.size());
  for (std::size_t i = 0; i < contents.size(); ++i) {
    if (i % 2 == 0) {
      deflated.push_back(compress::zlib_deflate(contents[i]).value());
      objects.push_back({.type = 3, .size = contents[i].size(), .deflated = deflated.back()});
    } else {
      // The limit is the target's own size: these changes copy the whole base and insert one short
      // line, so they stay below it.
      const std::string d = make_delta(base, contents[i], contents[i].size()).value();
      deflated.push_back(compress::zlib_deflate(d).value());
      // For a delta the size is that of the delta text before compression, not of the page it
      // yields. The base is the first object in the pack, and a pack's header takes 12 bytes
      // (signature, version and count), so it stands at offset 12.
      objects.push_back({.type = kOfsDelta, .size = d.size(), .deflated = deflated.back(), .base_offset = 12});
    }
  }
  // The bare object data of the first pack: its 12-byte header and its closing 20-byte checksum,
  // 32 bytes together, are left out, since the new pack gets its own. The 1 is the number of
  // objects in that stretch.
  const PackPrefix prefix{std::string_view(first).substr(12, first.size() - 32), 1};
  std::string pack;
  PackLayout layout;
  ASSERT_TRUE(write_pack(
                  objects.size(), [&](std::size_t i) -> Result<PackObject> { return objects[i]; },
                  [&](std::string_view b) -> Status {
                    pack.append(b);
                    return {};
                  },
                  &layout, &prefix)
                  .has_value());
  // Ids, offsets and checksums must line up by position, so the base comes first here and is put
  // in front of the other two lists as well.
  std::vector<std::array<std::uint8_t, 20>> ids{hex_bytes(blob_id(base))};
  // The layout covers only the objects written in this call. The base came in with the prefix, so
  // its offset and checksum are taken from the first pack. They still hold, because its bytes are
  // the same and stand behind a header of the same length.
  PackLayout all = layout;
  all.offsets.insert(all.offsets.begin(), first_layout.offsets.front());
  all.crcs.insert(all.crcs.begin(), first_layout.crcs.front());
  for (const std::string& c : contents) ids.push_back(hex_bytes(blob_id(c)));
  auto index = pack_index(ids, all);
  ASSERT_TRUE(index.has_value());
  // The distance back to the base takes one byte below 128, two bytes up to 16511 and three from
  // 16512 on. Entries 1 and 5 are the first and last change, so these two checks hold the short
  // and the long end in place if the fillers are altered.
  EXPECT_LT(layout.offsets[1] - 12, 128u);
  EXPECT_GT(layout.offsets[5] - 12, 16512u);
  for (std::size_t i = 0; i < objects.size(); ++i) {
    auto head = read_pack_header(pack, layout.offsets[i]);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->type, objects[i].type);
    if (objects[i].type == kOfsDelta) {
      EXPECT_EQ(head->base_offset, 12u);
    }
  }
  auto read_back = read_pack_index(*index);
  ASSERT_TRUE(read_back.has_value());
  EXPECT_EQ(read_back->entries.size(), ids.size());
  // git finds packs through the .idx files in this folder, so the two need the same stem.
  write(store + "/objects/pack/pack-test.pack", pack);
  write(store + "/objects/pack/pack-test.idx", *index);
  GitRun verified = run_git(dir.path(), {"--git-dir", store, "verify-pack", store + "/objects/pack/pack-test.idx"});
  EXPECT_EQ(verified.status, 0) << verified.err;
  for (const std::string& c : contents) {
    GitRun r = run_git(dir.path(), {"--git-dir", store, "cat-file", "blob", blob_id(c)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == c) << c.size();
  }
}

TEST(SnapshotStore, AStoreThatLeadsOutOfTheVaultIsRefused) {
  for (const char* linked : {".skav", ".skav/jj"}) {
    TempDir outside;
    TempDir vault;
    write(vault / "a.md", "a");
    // For the inner case the parent has to be a real folder, so that the link stands at .skav/jj
    // and not above it.
    if (std::string(linked) == ".skav/jj") std::filesystem::create_directory(vault / ".skav");
    std::filesystem::create_directory_symlink(outside.path(), vault / linked);
    auto repo = open_workspace(vault.path());
    ASSERT_FALSE(repo.has_value()) << linked;
    // The refusal has a kind of its own, which lets a caller tell it from a damaged or unreadable
    // store.
    EXPECT_EQ(repo.error().kind(), ErrorKind::Refused);
    EXPECT_NE(repo.error().message().find("refusing to use " + (vault / linked)), std::string::npos)
        << repo.error().message();
    // The check has to come before anything is created, or the first files of the store would
    // already be written through the link.
    EXPECT_TRUE(std::filesystem::is_empty(outside.path())) << linked;
  }
}

}  // namespace
}  // namespace skav::history
