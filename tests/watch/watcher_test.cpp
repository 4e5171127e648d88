/*
 * Drives the watcher against real directories and checks the change messages that come back. In
 * the fixture-driven cases a filesystem call makes the kernel raise events, the watcher puts
 * messages on its channel, and wait_for moves them into the fixture's changes_ and errors_, where
 * predicates look for an exact change. Expected changes are waited for under a deadline. Absence
 * is checked only after a marker file has come through, since a missing message proves nothing
 * earlier. The last cases use TreeWatch directly, so that the test decides when events are read or
 * feeds a record in itself.
 */
#include "watch/watcher.hpp"

#include <sys/inotify.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace skav::watch {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// A fresh directory holding the watched root ("root") and a place outside
// it ("outside") for moves in and out.
class WatchTest : public ::testing::Test {
 protected:
  // mkdtemp overwrites the six X in the buffer it is given, so it needs the mutable tmpl.data(),
  // and base_ takes the finished name from its return value.
  void SetUp() override {
    std::string tmpl = (stdfs::temp_directory_path() / "skav-watch-XXXXXX").string();
    base_ = ::mkdtemp(tmpl.data());
    root_ = base_ + "/root";
    stdfs::create_directories(root_);
    stdfs::create_directories(base_ + "/outside");
  }
  // The watcher goes first, so that it is no longer watching while its tree is deleted. Passing an
  // error_code keeps remove_all from throwing out of the teardown, also for a test that has
  // already removed the root.
  void TearDown() override {
    watcher_.reset();
    std::error_code ec;
    stdfs::remove_all(base_, ec);
  }

  std::string path(const std::string& rel) const { return root_ + "/" + rel; }
  // Creates missing parent folders and replaces any earlier content. The temporary stream is
  // closed at the end of its statement, so the text has been handed to the kernel when write
  // returns.
  void write(const std::string& rel, const std::string& text = "x") const {
    stdfs::create_directories(stdfs::path(path(rel)).parent_path());
    std::ofstream(path(rel), std::ios::binary) << text;
  }

  // A failed ASSERT here leaves start() only; the calling test runs on with whatever watcher_ then
  // holds.
  void start(Filter filter = {}) {
    auto w = Watcher::create(std::move(filter));
    ASSERT_TRUE(w) << w.error().report();
    watcher_ = std::move(*w);
    ASSERT_TRUE(watcher_->start(root_));
  }

  // Collects messages until `done` holds for what has arrived, or a
  // generous time has passed.
  bool wait_for(const std::function<bool(const std::vector<Change>&)>& done) {
    // One deadline covers the whole wait, not each message, so a steady flow of unrelated changes
    // cannot prolong it.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done(changes_)) {
      Message m;
      // A timeout or a closed channel ends the wait with a last look at what was collected.
      if (watcher_->messages().receive_until(deadline, m) != Channel<Message>::Wait::Got) return done(changes_);
      if (m) changes_.push_back(std::move(*m));
      else errors_.push_back(m.error().report());
    }
    return true;
  }
  // Compares the whole path list in order, so a rename matches only as {old, new}. The lambda
  // captures copies because it outlives this call's arguments.
  static auto has(ChangeKind kind, std::vector<std::string> paths) {
    return [kind, paths](const std::vector<Change>& cs) {
      return std::any_of(cs.begin(), cs.end(), [&](const Change& c) { return c.kind == kind && c.paths == paths; });
    };
  }
  bool seen(ChangeKind kind, std::vector<std::string> paths) const { return has(kind, std::move(paths))(changes_); }
  // Looks for the fragment anywhere in the absolute paths. The temporary folder's own name
  // contains "skav" but no ".skav", so a search for the hidden folder does not hit every path.
  bool mentions(const std::string& fragment) const {
    for (const Change& c : changes_)
      for (const std::string& p : c.paths)
        if (p.find(fragment) != std::string::npos) return true;
    return false;
  }
  // Writes a marker file and waits for it: every event queued before it
  // has then arrived too.
  void sync(const std::string& name = "sync-marker") {
    // changes_ is never emptied, so a second sync with the same name in one test would be
    // satisfied at once by the first marker. Give a further call a new name.
    write(name);
    ASSERT_TRUE(wait_for(has(ChangeKind::Created, {path(name)})));
  }

  std::string base_, root_;
  std::unique_ptr<Watcher> watcher_;
  std::vector<Change> changes_;
  std::vector<std::string> errors_;
};

TEST_F(WatchTest, ReportsCreateEditAndDelete) {
  // Made before start(), so that the later write to it is an edit of a known file rather than a
  // creation.
  write("old.md");
  start();
  write("new.md");
  EXPECT_TRUE(wait_for(has(ChangeKind::Created, {path("new.md")})));
  EXPECT_TRUE(wait_for(has(ChangeKind::Modified, {path("new.md")})));
  write("old.md", "edited");
  EXPECT_TRUE(wait_for(has(ChangeKind::Modified, {path("old.md")})));
  stdfs::remove(path("old.md"));
  EXPECT_TRUE(wait_for(has(ChangeKind::Removed, {path("old.md")})));
  EXPECT_TRUE(errors_.empty());
}

TEST_F(WatchTest, PairsRenamesAndTellsMovesInAndOut) {
  write("a.md");
  write("leaving.md");
  std::ofstream(base_ + "/outside/coming.md") << "x";
  start();
  stdfs::rename(path("a.md"), path("b.md"));
  EXPECT_TRUE(wait_for(has(ChangeKind::Renamed, {path("a.md"), path("b.md")})));
  stdfs::rename(path("leaving.md"), base_ + "/outside/leaving.md");
  EXPECT_TRUE(wait_for(has(ChangeKind::Removed, {path("leaving.md")})));
  stdfs::rename(base_ + "/outside/coming.md", path("coming.md"));
  EXPECT_TRUE(wait_for(has(ChangeKind::Created, {path("coming.md")})));
}

TEST_F(WatchTest, WatchesNewNestedFoldersAndFilesMadeBeforeTheirWatch) {
  start();
  // Made in one go: the deepest file may exist before its folder's watch.
  write("a/b/c/deep.md");
  EXPECT_TRUE(wait_for(has(ChangeKind::Created, {path("a/b/c/deep.md")})));
  // Checked without waiting: by the time the deepest file is reported, its topmost folder must
  // have been reported already.
  EXPECT_TRUE(seen(ChangeKind::Created, {path("a")}));
  // Once watched, later files in it are reported by the kernel.
  write("a/b/c/later.md");
  EXPECT_TRUE(wait_for(has(ChangeKind::Modified, {path("a/b/c/later.md")})));
}

TEST_F(WatchTest, FollowsFoldersRenamedWithinAndDropsThoseMovedOut) {
  write("dir/sub/page.md");
  write("gone/page.md");
  start();
  stdfs::rename(path("dir"), path("moved"));
  EXPECT_TRUE(wait_for(has(ChangeKind::Renamed, {path("dir"), path("moved")})));
  // wait_for tests the predicate after each message it adds, so it stops with the matching rename
  // as the last element.
  EXPECT_TRUE(changes_.back().is_dir);
  write("moved/sub/fresh.md");
  EXPECT_TRUE(wait_for(has(ChangeKind::Created, {path("moved/sub/fresh.md")})));

  stdfs::rename(path("gone"), base_ + "/outside/gone");
  EXPECT_TRUE(wait_for(has(ChangeKind::Removed, {path("gone")})));
  // An inotify watch belongs to the folder itself, not to its path. One left on the moved folder
  // would still deliver this write, under the old name gone/after.md, which the search for
  // after.md would catch.
  std::ofstream(base_ + "/outside/gone/after.md") << "x";
  sync();
  EXPECT_FALSE(mentions("after.md"));
  EXPECT_FALSE(mentions("outside"));
}

TEST_F(WatchTest, FoldersMovedInAreScanned) {
  stdfs::create_directories(base_ + "/outside/pack/inner");
  std::ofstream(base_ + "/outside/pack/inner/p.md") << "x";
  start();
  stdfs::rename(base_ + "/outside/pack", path("pack"));
  EXPECT_TRUE(wait_for(has(ChangeKind::Created, {path("pack/inner/p.md")})));
  write("pack/inner/q.md");
  EXPECT_TRUE(wait_for(has(ChangeKind::Modified, {path("pack/inner/q.md")})));
}

TEST_F(WatchTest, LeavesHiddenStateAndFilteredFoldersAlone) {
  write(".skav/index.json");
  write(".git/HEAD");
  write("drafts/x.md");
  // The filter gets the path relative to the root, here "drafts", and returning true refuses the
  // entry. Refusing the folder is enough to silence the files in it.
  start([](std::string_view rel, const std::string&, bool is_dir) { return is_dir && rel == "drafts"; });
  write(".skav/index.json", "changed");
  write(".git/objects/ab");
  write("drafts/y.md");
  write("drafts/x.md", "changed");
  // Made after start: still refused.
  write("other/.git/config");
  sync();
  EXPECT_FALSE(mentions(".skav"));
  EXPECT_FALSE(mentions("drafts"));
  EXPECT_FALSE(mentions(".git"));
}

TEST_F(WatchTest, RenamesAcrossTheFilterCountAsArrivalOrDeparture) {
  write("shown/p.md");
  write(".skav/tmp/q.md");
  start();
  stdfs::rename(path("shown"), path(".git"));
  EXPECT_TRUE(wait_for(has(ChangeKind::Removed, {path("shown")})));
  // The old place is refused and the new one is not, so nothing can be paired: the folder counts
  // as new, and q.md, which was in it all along, is announced as created.
  stdfs::rename(path(".skav/tmp"), path("back"));
  EXPECT_TRUE(wait_for(has(ChangeKind::Created, {path("back/q.md")})));
  // This folder was watched under its former name. The write shows that its watch ended when it
  // moved to a refused name.
  write(".git/p.md", "again");
  sync();
  EXPECT_FALSE(mentions(".git"));
}

TEST_F(WatchTest, BurstsLoseNothing) {
  start();
  const int n = 2000;
  for (int i = 0; i < n; ++i) write("burst/" + std::to_string(i) + ".md");
  // Counts as messages come (the predicate sees each change once).
  std::vector<bool> got(n);
  int count = 0;
  // wait_for passes the whole growing vector each time; looked remembers where the last call
  // stopped, so 2000 files do not mean rescanning everything per message.
  std::size_t looked = 0;
  const std::string dir = path("burst/");
  auto all = [&](const std::vector<Change>& cs) {
    for (; looked < cs.size(); ++looked) {
      const Change& c = cs[looked];
      // Either kind proves that the file was noticed, and got keeps a file reported both ways from
      // counting twice.
      if (c.kind != ChangeKind::Created && c.kind != ChangeKind::Modified) continue;
      const std::string& p = c.paths[0];
      if (p.rfind(dir, 0) != 0 || p.size() < 4 || p.substr(p.size() - 3) != ".md") continue;
      // For ".../burst/17.md" the pointer skips the prefix to "17.md" and atoi stops at the dot,
      // giving 17. The names written run from 0 to 1999, so k stays inside got.
      int k = std::atoi(p.c_str() + dir.size());
      if (!got[k]) ++count;
      got[k] = true;
    }
    return count == n;
  };
  EXPECT_TRUE(wait_for(all));
  EXPECT_TRUE(errors_.empty());
}

TEST_F(WatchTest, RootRemovalEndsTheWatch) {
  start();
  stdfs::remove_all(root_);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  bool closed = false;
  // Messages are drained until the channel closes, since the removal also produces ordinary
  // changes. A timeout falls through and the loop condition then ends it.
  while (std::chrono::steady_clock::now() < deadline) {
    Message m;
    auto w = watcher_->messages().receive_until(deadline, m);
    if (w == Channel<Message>::Wait::Closed) {
      closed = true;
      break;
    }
    if (w == Channel<Message>::Wait::Got && !m) errors_.push_back(m.error().message());
  }
  EXPECT_TRUE(closed);
  // Must be an ASSERT, as back() on an empty vector is undefined.
  ASSERT_FALSE(errors_.empty());
  EXPECT_NE(errors_.back().find("was removed"), std::string::npos) << errors_.back();
}

TEST(TreeWatchTest, MissingRootIsAnError) {
  auto tree = TreeWatch::create();
  ASSERT_TRUE(tree);
  std::vector<Message> out;
  Status s = tree->add_root("/nonexistent/skav-watch-root", out);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "cannot watch directory /nonexistent/skav-watch-root");
}

// The kernel queue really overflowing: events pile up while nobody reads.
// Afterwards the watch reports the overflow and still covers a folder made
// while events were being dropped.
TEST_F(WatchTest, QueueOverflowIsReportedAndWatchesAreRebuilt) {
  // TreeWatch is used without a Watcher so that nothing empties the kernel queue before the read
  // loop below.
  auto tree = TreeWatch::create();
  ASSERT_TRUE(tree);
  std::vector<Message> out;
  ASSERT_TRUE(tree->add_root(root_, out));
  write("a.md");
  write("b.md");
  // Alternate between two files so the kernel cannot merge the events.
  for (int i = 0; i < 20000; ++i) {
    std::ofstream(path(i % 2 ? "a.md" : "b.md"), std::ios::app) << "x";
  }
  write("late/inner/page.md");
  bool overflow = false;
  // At most 200 reads of 100 ms, so about 20 seconds of waiting before the test gives up.
  for (int i = 0; i < 200 && !overflow; ++i) {
    ASSERT_TRUE(tree->read(100ms, out));
    for (const Message& m : out)
      if (m && m->kind == ChangeKind::Overflow) overflow = true;
  }
  EXPECT_TRUE(overflow);
  std::vector<std::string> dirs = tree->watched_dirs();
  EXPECT_NE(std::find(dirs.begin(), dirs.end(), "late/inner"), dirs.end());
}

// An overflow record fed in by hand, as the kernel writes it.
TEST_F(WatchTest, OverflowRecordResyncs) {
  auto tree = TreeWatch::create();
  ASSERT_TRUE(tree);
  std::vector<Message> out;
  ASSERT_TRUE(tree->add_root(root_, out));
  // Made after add_root and never read from the kernel, so it can enter watched_dirs() only
  // through the rescan that the overflow record sets off.
  stdfs::create_directories(path("unseen"));
  inotify_event ev{};
  // inotify marks an overflow with descriptor -1, as it belongs to no single watch. The zeroed len
  // means that no name follows, so the header alone is the complete record.
  ev.wd = -1;
  ev.mask = IN_Q_OVERFLOW;
  char buf[sizeof ev];
  std::memcpy(buf, &ev, sizeof ev);
  // Drops whatever add_root produced, so that out.front() below is the first message handle()
  // made.
  out.clear();
  tree->handle(buf, sizeof buf, out);
  ASSERT_FALSE(out.empty());
  ASSERT_TRUE(out.front());
  EXPECT_EQ(out.front()->kind, ChangeKind::Overflow);
  std::vector<std::string> dirs = tree->watched_dirs();
  EXPECT_NE(std::find(dirs.begin(), dirs.end(), "unseen"), dirs.end());
}

}  // namespace
}  // namespace skav::watch
