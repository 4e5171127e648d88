// The flush of live documents and the recovery of their logs, in process
// over a real vault, write-ahead log and git repository: the commit's
// identity, the steps and their warnings, the on-save hooks, and replays
// after a crash at the awkward moments (mid-restart, after the write but
// before the log went, the file changed or deleted while down).
#include "collab/flush.hpp"
#include "collab/fs_watch.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/fs/fs.hpp"
#include "crdt/document.hpp"
#include "history/git_commit.hpp"
#include "support/git.hpp"
#include "support/temp_dir.hpp"
#include "user/profile.hpp"
#include "vault/change.hpp"
#include "vault/root_identity.hpp"

namespace skav::collab {
namespace {

using testing::TempDir;

// One vault with the server's pieces; `restart` drops the store and the
// log handles as a crash would and makes them anew.
struct Vault {
  TempDir dir;
  std::shared_ptr<WalStore> wal;
  std::shared_ptr<CrdtStore> store;
  // Guards lines, because the hook worker also holds a callback that ends in say.
  std::mutex mu;
  std::vector<std::string> lines;
  std::shared_ptr<vault::GitHandle> git_repo;
  // Declared last, so it is destroyed first: its worker and callbacks capture this and write to mu
  // and lines, which must outlive them.
  FlushEnv env;

  // With git, the vault starts from one commit, so a flush has a parent to build on. Without it,
  // git_repo stays null and restart leaves env.git unset.
  explicit Vault(bool git = true) {
    dir.write("other.md", "# Other\n");
    if (git) {
      testing::git(dir.path(), {"init", "-q"});
      testing::git(dir.path(), {"add", "."});
      testing::git(dir.path(), {"commit", "-qm", "start"});
      git_repo = std::make_shared<vault::GitHandle>(history::GitRepository::open(dir.path()).value());
    }
    restart();
  }
  // Nothing is flushed on the way down: what survives is what lies on disk, plus the git handle
  // and the collected lines. The log store comes first because the new document store writes its
  // edits through it.
  void restart() {
    wal = std::make_shared<WalStore>(crdt_dir(dir.path()));
    store = std::make_shared<CrdtStore>(dir.path(), wal_edit_log(wal));
    // Starting from an empty FlushEnv also clears root_id, so a test that needs the folder's
    // identity checked sets it after this call.
    env = FlushEnv{};
    env.vault_root = dir.path();
    env.store = store;
    env.wal = wal;
    env.self_writes = std::make_shared<SelfWriteSet>();
    env.hooks = std::make_shared<SaveHookWorker>([this](std::string_view l) { say(l); });
    env.log = [this](std::string_view l) { say(l); };
    if (git_repo) env.git = git_repo;
  }
  void say(std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  }
  // Returns the lines since the last call. The drain comes before the lock: a hook that reports
  // through say needs mu, so waiting for it with mu held could deadlock.
  std::vector<std::string> take_lines() {
    env.hooks->drain();
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
  std::string read(const std::string& rel) { return fs::read_file(dir / rel).value_or("(missing)"); }
  // Each call is one batch, which the recovery's batch count shows. An empty who records no
  // editor. A failing ASSERT here leaves only this helper, and the calling test goes on.
  void edit(const std::string& page, const std::string& who, std::vector<OpEntry> ops) {
    ASSERT_TRUE(store->get_or_load(page));
    ASSERT_TRUE(store->apply_client_op(page, who, ClientOp{std::move(ops), std::nullopt, std::nullopt}, {}));
  }
  void profile(const std::string& id, const std::string& name) {
    user::UserProfile p;
    p.id = id;
    p.name = name;
    ASSERT_TRUE(user::save_profile(dir.path(), p));
  }
  std::string git_log(const std::string& format) {
    return testing::git(dir.path(), {"log", "-1", "--format=" + format});
  }
};

// Inserts without deleting: the position counts from the start of the text as it stands, so ins(3,
// "!") turns "one" into "one!".
Splice ins(std::uint64_t pos, std::string text) { return Splice{pos, 0, std::move(text)}; }

// Matches by prefix because some lines end in text that differs from run to run, such as a
// snapshot's id.
bool has_line(const std::vector<std::string>& lines, std::string_view prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

TEST(CommitIdentity, NamesTheLastEditorAndTheOthersAsCoAuthors) {
  Vault v(false);
  v.profile("a1", "Ada");
  // The brackets and the line break could forge an address or a second trailer. They are dropped,
  // so the whole name stays on one line as "Bob b@evilCo-authored-by: Eve e@x".
  v.profile("b2", "Bob <b@evil>\nCo-authored-by: Eve <e@x>");
  v.profile("c3", "Cy");
  // Nothing is left of this name once the brackets go, so the id d4 stands in for it.
  v.profile("d4", "<>");
  struct Case {
    std::vector<std::string> editors;
    std::string name, id, message;
  };
  // The last editor in the list becomes the author and the earlier ones become trailers in their
  // order. An id without a profile turns into skav-crdt in either place, except skav itself, which
  // keeps its own name.
  const std::vector<Case> cases = {
      {{}, "skav-crdt", "skav-crdt", "edit: notes/p (crdt flush)"},
      // Single-user mode's one person, who has no profile.
      {{"skav"}, "skav", "skav", "edit: notes/p (crdt flush)"},
      {{"a1", "b2", "c3"},
       "Cy",
       "c3",
       "edit: notes/p (crdt flush)\n\nCo-authored-by: Ada <a1@vault>\n"
       "Co-authored-by: Bob b@evilCo-authored-by: Eve e@x <b2@vault>"},
      {{"a1", "ghost"}, "skav-crdt", "skav-crdt", "edit: notes/p (crdt flush)\n\nCo-authored-by: Ada <a1@vault>"},
      {{"ghost", "d4"}, "d4", "d4", "edit: notes/p (crdt flush)\n\nCo-authored-by: skav-crdt <skav-crdt@vault>"},
  };
  for (const Case& c : cases) {
    CommitIdentity id = commit_identity(v.dir.path(), "notes/p", c.editors);
    EXPECT_EQ(id.author_name, c.name);
    EXPECT_EQ(id.author_id, c.id);
    EXPECT_EQ(id.message, c.message);
  }
}

TEST(FlushPage, WritesCommitsSnapshotsAndDropsTheLog) {
  Vault v;
  v.profile("a1", "Ada");
  v.profile("b2", "Bob <x>\nB");
  v.profile("c3", "Cy");
  v.dir.write("notes/Ideas.md", "one\n");
  EXPECT_FALSE(flush_page(v.env, "notes/ideas")) << "not loaded";
  // The key is lower case and the file name is not. The path is registered before the first edit
  // loads the page, so that the text comes from Ideas.md and the flush goes back to it.
  v.store->register_file_path("notes/ideas", v.dir / "notes/Ideas.md");
  // Each insert goes to the front, so "one" grows to "Aone", "BAone" and "CBAone". The order also
  // makes c3 the last editor and so the commit's author.
  v.edit("notes/ideas", "a1", {ins(0, "A")});
  v.edit("notes/ideas", "b2", {ins(0, "B")});
  v.edit("notes/ideas", "c3", {ins(0, "C")});
  auto r = flush_page(v.env, "notes/ideas");
  ASSERT_TRUE(r);
  // The streamed front() runs only when the check fails, that is, when there is a warning to show;
  // on an empty vector it would be undefined.
  EXPECT_TRUE(r->warnings.empty()) << r->warnings.front();
  ASSERT_TRUE(r->vault_root_hash);
  EXPECT_EQ(r->vault_root_hash->size(), 64u);
  EXPECT_EQ(v.read("notes/Ideas.md"), "CBAone\n");
  EXPECT_EQ(v.wal->size("notes/ideas"), 0u);
  // The base and the log are one pair, so the base has to go as well.
  EXPECT_FALSE(std::filesystem::exists(base_path(v.wal->dir(), "notes/ideas")));
  // The write is noted so that the watcher can tell it from an edit made outside the server.
  EXPECT_TRUE(v.env.self_writes->contains(v.dir / "notes/Ideas.md"));
  EXPECT_EQ(v.git_log("%an <%ae>|%B"),
            "Cy <c3@vault>|edit: notes/ideas (crdt flush)\n\nCo-authored-by: Ada <a1@vault>\n"
            "Co-authored-by: Bob xB <b2@vault>\n");
  const auto lines = v.take_lines();
  EXPECT_TRUE(has_line(lines, "flush: jj snapshot ")) << lines.size();
  EXPECT_FALSE(flush_page(v.env, "notes/ideas")) << "clean now";

  // No editor: the fixed identity; the same state: no second snapshot.
  v.edit("notes/ideas", "", {ins(0, "x")});
  // Taking the "x" out again leaves the page dirty with its old text. The flush still runs and
  // commits, but the vault's state has not changed.
  v.edit("notes/ideas", "", {Splice{0, 1, ""}});
  r = flush_page(v.env, "notes/ideas");
  ASSERT_TRUE(r);
  EXPECT_EQ(v.git_log("%an <%ae>|%B"), "skav-crdt <skav-crdt@vault>|edit: notes/ideas (crdt flush)\n");
  EXPECT_FALSE(has_line(v.take_lines(), "flush: jj snapshot ")) << "the vault is as the newest snapshot has it";
}

// A vault folder renamed (or deleted and made anew) under the server takes
// no flush: no stray page or folder at its old path, and the log stays for
// the vault wherever it went.
TEST(FlushPage, AVaultFolderMovedOrReplacedTakesNoFlushAndKeepsTheLog) {
  Vault v(false);
  // The identity is taken while the folder is in its place. It belongs to the folder and not to
  // the path, which is how a new folder of the same name is told apart.
  v.env.root_id = std::make_shared<const vault::RootIdentity>(vault::RootIdentity::of(v.dir.path()));
  v.dir.write("trace.md", "t\n");
  v.store->register_file_path("trace", v.dir / "trace.md");
  v.edit("trace", "a1", {ins(0, "X")});
  const std::string root = v.dir.path();
  const std::string moved = root + "-moved";
  std::filesystem::rename(root, moved);
  EXPECT_FALSE(flush_page(v.env, "trace"));
  EXPECT_FALSE(std::filesystem::exists(root));
  // Now the path exists again, so a mere check for existence would pass and the flush would write
  // a stray page here.
  std::filesystem::create_directory(root);
  EXPECT_FALSE(flush_page(v.env, "trace"));
  // The periodic pass and the stop's flush are held to the same refusal as a single page's flush.
  flush_pass(v.env);
  EXPECT_TRUE(flush_all(v.env, std::chrono::seconds(5)).empty());
  EXPECT_TRUE(std::filesystem::is_empty(root));
  EXPECT_EQ(fs::read_file(moved + "/trace.md").value_or(""), "t\n");
  // The edit was logged before the rename, so its log travelled with the folder.
  EXPECT_GT(std::filesystem::file_size(moved + "/.skav/crdt/trace.wal"), 0u);
  // Back in place, the edit goes to the file.
  std::filesystem::remove(root);
  // The same folder is back under its path, so its identity matches again. The refused flushes
  // left the edit pending in memory, and it can be written now.
  std::filesystem::rename(moved, root);
  EXPECT_TRUE(flush_page(v.env, "trace"));
  EXPECT_EQ(v.read("trace.md"), "Xt\n");
}

// The stop's flush writes every page with edits, due or not.
TEST(FlushAll, WritesEveryDirtyPageAtOnce) {
  Vault v(false);
  v.dir.write("a.md", "a\n");
  v.dir.write("b.md", "b\n");
  v.store->register_file_path("a", v.dir / "a.md");
  v.store->register_file_path("b", v.dir / "b.md");
  v.edit("a", "a1", {ins(0, "1")});
  v.edit("b", "a1", {ins(0, "2")});
  // Loaded but never edited, so it must not appear among the two pages written.
  ASSERT_TRUE(v.store->get_or_load("other"));
  const auto done = flush_all(v.env, std::chrono::seconds(30));
  EXPECT_EQ(done.size(), 2u);
  EXPECT_EQ(v.read("a.md"), "1a\n");
  EXPECT_EQ(v.read("b.md"), "2b\n");
  EXPECT_EQ(v.wal->size("a") + v.wal->size("b"), 0u);
}

TEST(FlushPage, WithoutGitOrIndexTheStepsSayOnlyWhatFailed) {
  Vault v(false);
  // There is no p.md yet: the page starts empty, and the flush creates the file under the key's
  // name.
  v.edit("p", "a1", {ins(0, "one")});
  auto r = flush_page(v.env, "p");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->warnings.empty()) << "no git repository is no warning";
  EXPECT_EQ(v.read("p.md"), "one");

  // The re-index lock cannot be taken: only the reindex warning, and the
  // editors wait for the next flush.
  std::filesystem::remove(v.dir / ".skav/reindex.lock");
  // A directory where the lock file belongs makes opening it fail. A file left there by the first
  // flush has to be removed first, or the directory could not be made.
  std::filesystem::create_directories(v.dir / ".skav/reindex.lock");
  v.edit("p", "a1", {ins(3, "!")});
  r = flush_page(v.env, "p");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->warnings.size(), 1u);
  EXPECT_TRUE(r->warnings[0].starts_with("reindex: ")) << r->warnings[0];
  // The root hash comes from the step that failed, so it is absent, although the page itself was
  // written.
  EXPECT_FALSE(r->vault_root_hash);
  EXPECT_EQ(v.read("p.md"), "one!");
  std::filesystem::remove(v.dir / ".skav/reindex.lock");
  v.edit("p", "b2", {ins(0, "-")});
  // a1 is still listed from the flush whose reindex failed, ahead of b2, so the earlier editor is
  // not lost to the next commit.
  EXPECT_EQ(v.store->take_editors("p"), (std::vector<std::string>{"a1", "b2"}));
}

TEST(FlushPage, OnSaveHooksSeeTheSavedPageAndReportFailures) {
  Vault v(false);
  // The script records its environment in seen and its standard input in ctx, then exits 3 if the
  // content length is 4. "abc" before "x" gives "abcx", so this save takes the failing branch. It
  // needs mode 0755 to be run.
  v.dir.write(".skav/hooks/on-save",
              "#!/bin/sh\nprintf '%s|%s|%s\\n' \"$SKAV_SAVED_FILE\" \"$SKAV_SAVED_PAGE\" \"$SKAV_HOOK_DEPTH\" >> "
              "\"$SKAV_VAULT_ROOT/seen\"\ncat > \"$SKAV_VAULT_ROOT/ctx\"\n"
              "grep -q '\"content_length\": 4' \"$SKAV_VAULT_ROOT/ctx\" && exit 3\nexit 0\n",
              0755);
  v.dir.write("notes/ideas.md", "x");
  v.store->register_file_path("notes/ideas", v.dir / "notes/ideas.md");
  v.edit("notes/ideas", "a1", {ins(0, "abc")});
  // The hook's failure does not fail the flush; it shows up only as a warning line.
  ASSERT_TRUE(flush_page(v.env, "notes/ideas"));
  // This also waits for the hook to finish, so it has to come before seen and ctx are read.
  const auto lines = v.take_lines();
  EXPECT_EQ(v.read("seen"), "notes/ideas.md|ideas|1\n");
  // The flush's input leaves a false is_external out (a web save says it).
  const std::string ctx = v.read("ctx");
  EXPECT_NE(ctx.find("\"saved\""), std::string::npos) << ctx;
  EXPECT_EQ(ctx.find("is_external"), std::string::npos) << ctx;
  EXPECT_TRUE(std::find(lines.begin(), lines.end(), "warning: flush on-save hook 'on-save' (vault) exited 3") !=
              lines.end());
}

// A crash leaves logs; the next start replays each from its base.
TEST(RecoverAll, ReplaysFromTheBaseAndMergesAFileChangedMeanwhile) {
  Vault v;
  v.dir.write("plain.md", "start\n");
  v.dir.write("changed.md", "top\nbottom\n");
  v.dir.write("gone.md", "was here\n");
  // "start" is 5 characters, so " one" goes in at 5 and ends at 9, where the next edit puts "
  // two". The second position is right only if the first batch is replayed before it.
  v.edit("plain", "a1", {ins(5, " one")});
  v.edit("plain", "a1", {ins(9, " two")});
  v.edit("changed", "a1", {ins(0, "typed ")});
  v.edit("gone", "a1", {ins(0, "more ")});
  // No file exists for this page, so its log is replayed over an empty text and recovery creates
  // the file.
  v.edit("fresh", "a1", {ins(0, "new page\n")});
  v.restart();  // crash: nothing flushed
  // The base is "top\nbottom\n": the log adds "typed " to its first line and the file adds a line
  // in the middle. Merging against that base keeps both.
  v.dir.write("changed.md", "top\nmiddle\nbottom\n");
  std::filesystem::remove(v.dir / "gone.md");

  recover_all(v.env);
  const auto lines = v.take_lines();
  // One log for each page: plain, changed, gone and fresh. The two edits of plain share one.
  EXPECT_EQ(lines.front(), "[skav] WAL recovery: found 4 pending WAL(s)");
  EXPECT_TRUE(has_line(lines, "[skav] WAL recovery: replayed 2 ops (2 batches) for plain"));
  EXPECT_TRUE(has_line(lines, "[skav] WAL recovery: flushed plain"));
  EXPECT_EQ(v.read("plain.md"), "start one two\n");
  EXPECT_EQ(v.read("changed.md"), "typed top\nmiddle\nbottom\n") << "both changes, each once";
  EXPECT_EQ(v.read(".skav/recovery/changed.md"), "typed top\nbottom\n") << "the replayed text, kept aside";
  EXPECT_FALSE(std::filesystem::exists(v.dir / "gone.md")) << "no resurrection";
  EXPECT_EQ(v.read(".skav/recovery/gone.md"), "more was here\n");
  EXPECT_EQ(v.read("fresh.md"), "new page\n");
  EXPECT_TRUE(v.wal->list_pending().empty());

  v.restart();
  // A second recovery must find nothing, or the merged edits would be applied again.
  recover_all(v.env);
  EXPECT_TRUE(v.take_lines().empty()) << "nothing pending: nothing said";
  EXPECT_EQ(v.read("changed.md"), "typed top\nmiddle\nbottom\n");
}

TEST(RecoverAll, NeverReplaysWhatTheFileAlreadyHolds) {
  Vault v(false);
  v.dir.write("p.md", "abc");
  // The log now holds "d" at 3 over the base "abc". Replayed onto a file that already reads
  // "abcd", it would give "abcdd"; replayed from the base, it gives the file's own text.
  v.edit("p", "a1", {ins(3, "d")});
  // A flush that wrote the file and died before the log went.
  ASSERT_TRUE(fs::write_file_atomic(v.dir / "p.md", "abcd"));
  v.restart();
  recover_all(v.env);
  EXPECT_EQ(v.read("p.md"), "abcd");
  EXPECT_TRUE(v.wal->list_pending().empty());

  // Unreadable lines only: nothing to write, the log goes.
  ASSERT_TRUE(fs::create_dirs(v.wal->dir()));
  ASSERT_TRUE(fs::write_file_atomic(wal_path(v.wal->dir(), "q"), "garbage"));
  v.restart();
  recover_all(v.env);
  const auto lines = v.take_lines();
  EXPECT_TRUE(has_line(lines, "[skav] WAL recovery: replayed 0 ops (0 batches) for q"));
  EXPECT_FALSE(has_line(lines, "[skav] WAL recovery: flushed q"));
  // A log left behind here would be found pending again at every start.
  EXPECT_TRUE(v.wal->list_pending().empty());
}

// The merge of a file change restarts the log from the file; a crash
// halfway through that restart leaves one pair or the other whole.
TEST(RecoverAll, AHalfDoneRestartIsFinishedOrUndone) {
  // At 0 only the new log's .next file exists, at 1 both .next files do, and in both cases the old
  // pair is still whole and is used. At 2 the new log is already in place while its base is still
  // .next, so recovery must finish the swap: the new log over the old base would be a mixed pair.
  for (int crash_at : {0, 1, 2}) {
    SCOPED_TRACE(crash_at);
    Vault v(false);
    v.dir.write("p.md", "one\n");
    v.edit("p", "a1", {ins(0, "A")});
    const std::string dir = v.wal->dir();
    const std::string log = wal_path(dir, "p"), base = base_path(dir, "p");
    // The new pair, as restart would leave it at each point.
    auto outside = crdt::TextCrdtBackend::from_markdown("one\ntwo\n").value();
    std::vector<OpEntry> batch{ins(0, "A")};
    // The new pair is built in a folder of its own, so the real log of the page stays untouched
    // until the copies below.
    WalStore other(dir + "/x");
    ASSERT_TRUE(other.restart("p", outside->encode().value(), batch));
    const std::string new_log = wal_path(dir + "/x", "p"), new_base = base_path(dir + "/x", "p");
    if (crash_at >= 0) std::filesystem::copy_file(new_log, log + ".next");
    if (crash_at >= 1) std::filesystem::copy_file(new_base, base + ".next");
    if (crash_at >= 2) std::filesystem::rename(log + ".next", log);
    // At 2 the file holds the outside change that the new base was made from. Before that, it
    // still has the old text.
    v.dir.write("p.md", crash_at >= 2 ? "one\ntwo\n" : "one\n");
    v.restart();
    recover_all(v.env);
    EXPECT_EQ(v.read("p.md"), crash_at >= 2 ? "Aone\ntwo\n" : "Aone\n");
  }
}

TEST(FlushPass, EvictsIdleDocumentsAfterWritingThem) {
  Vault v(false);
  CrdtStore::Options o;
  // Zero makes a document idle at once, while the debounce of an hour keeps an ordinary flush from
  // being due. The text at the end can therefore only have been written because of the eviction.
  o.idle_evict_after = std::chrono::seconds(0);
  o.flush_debounce = std::chrono::hours(1);
  v.store = std::make_shared<CrdtStore>(v.dir.path(), wal_edit_log(v.wal), o);
  // env still points at the store made by restart. Without this line, the pass would look at that
  // one and never see the edit.
  v.env.store = v.store;
  v.edit("p", "a1", {ins(0, "idle")});
  v.store->join_client("p");
  flush_pass(v.env);
  EXPECT_TRUE(v.store->is_loaded("p")) << "a client is on it";
  v.store->leave_client("p");
  flush_pass(v.env);
  EXPECT_FALSE(v.store->is_loaded("p"));
  EXPECT_EQ(v.read("p.md"), "idle");
  EXPECT_EQ(v.wal->size("p"), 0u);
  EXPECT_TRUE(v.take_lines().empty()) << "no commit, no snapshot, no hook";
}

TEST(SelfWriteSet, ForgetsAPathOnceSeenOrAfterItsLifetime) {
  SelfWriteSet set;
  auto now = std::chrono::steady_clock::now();
  // The clock reads now by reference, so the test moves time on by changing the variable and needs
  // no sleep.
  set.set_clock([&] { return now; });
  set.insert("/v/a.md", "abc");
  EXPECT_FALSE(set.take("/v/a.md", "abcd")) << "changed again since";
  // Inserted anew, so the next check does not depend on whether a take with other text keeps the
  // entry.
  set.insert("/v/a.md", "abc");
  EXPECT_TRUE(set.take("/v/a.md", "abc"));
  EXPECT_FALSE(set.take("/v/a.md", "abc")) << "seen once";
  set.insert("/v/b.md", "x");
  // Exactly the lifetime, not a moment more: an entry is already gone at the limit.
  now += kSelfWriteLifetime;
  EXPECT_FALSE(set.contains("/v/b.md"));
  EXPECT_FALSE(set.take("/v/b.md", "x"));
}

}  // namespace
}  // namespace skav::collab

namespace skav::collab {
namespace {

TEST(WatchFilter, KeepsMarkdownPagesOutsideSkippedFolders) {
  TempDir v;
  // A .skav folder inside sub makes it a vault of its own, which is why sub/x.md is not kept
  // below.
  std::filesystem::create_directories(v / "sub/.skav");
  struct Case {
    std::string rel;
    // Passed on as the filter's third argument; when true, pages in hidden folders are kept.
    bool hidden = false;
    bool kept;
  };
  // The extension must be exactly .md in lower case, with a name before it. The hidden rule looks
  // at folders and not at the file, so notes/.wip.md is kept even without the flag.
  const std::vector<Case> cases = {
      {"notes/a.md", false, true},  {"README.MD", false, false},         {"a.markdown", false, false},
      {".md", false, false},        {"node_modules/x.md", false, false}, {".git/x.md", false, false},
      {".skav/x.md", false, false}, {"sub/x.md", false, false},          {".hidden/x.md", false, false},
      {".hidden/x.md", true, true}, {"notes/.wip.md", false, true},      {"a.md.txt", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_watched_page(v.path(), v / c.rel, c.hidden), c.kept) << c.rel;
  }
  // The key keeps capitals and spaces and loses only the root and the extension. A path outside
  // the vault has no key.
  EXPECT_EQ(page_key_of(v.path(), v / "Notes/My Page.md"), "Notes/My Page");
  EXPECT_EQ(page_key_of(v.path(), "/elsewhere/a.md"), std::nullopt);
}

}  // namespace
}  // namespace skav::collab
