// `watch` end to end: the real binary on a small vault in a temporary
// directory, its NDJSON lines read as they come. Waits are generous and
// nothing here depends on how fast an answer comes.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "base/proc/proc.hpp"
#include "commands/vault_fixture.hpp"
#include "main/commands/watch_support.hpp"
#include "support/json_member.hpp"

namespace skav::testing {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

constexpr auto kPatience = 10s;

// The whole line has to be one JSON value, so finish() must succeed too. A bad line records a
// failure without stopping the caller, which gets the value as the reader left it.
json::Value parse(const std::string& line) {
  json::Reader r(line);
  json::Value v;
  EXPECT_TRUE(json::read_value(r, v) && r.finish()) << line;
  return v;
}

// A missing or non-string member reads as "", so a comparison with an expected name fails instead
// of dereferencing null, and a check that a name is absent passes for events without that member.
std::string watch_str(const json::Value& v, std::string_view key) {
  const json::Value* x = v.find(key);
  return x && x->is_string() ? x->as_string() : std::string();
}

// An element that is not a string becomes "?", which keeps the list's length and makes a
// comparison with page names fail visibly. A missing member gives an empty list.
std::vector<std::string> strings(const json::Value& v, std::string_view key) {
  std::vector<std::string> out;
  if (const json::Value* x = v.find(key); x && x->is_array())
    for (const auto& e : x->as_array()) out.push_back(e.is_string() ? e.as_string() : "?");
  return out;
}

// One running `skav watch`, its output collected by reader threads.
class WatchProcess {
 public:
  WatchProcess(const Vault& vault, std::vector<std::string> args,
               const std::vector<std::pair<std::string, std::string>>& env = {}) {
    proc::Command c(SKAV_BINARY);
    c.args({"-d", vault.root(), "watch"});
    c.args(args);
    // Settings in the environment of whoever runs the tests could change the output, so they are
    // cleared first; a case's own variables are set afterwards.
    for (const char* name : {"SKAV_DIR", "SKAV_FORMAT", "SKAV_NO_CACHE", "NO_COLOR"}) c.env_remove(name);
    for (const auto& [k, val] : env) c.env(k, val);
    c.stdin_mode(proc::Stdio::Null).stdout_mode(proc::Stdio::Pipe).stderr_mode(proc::Stdio::Pipe);
    auto child = c.spawn();
    EXPECT_TRUE(child) << (child ? "" : child.error().error().report());
    // Without a child no reader is started; the destructor copes with both being absent.
    if (!child) return;
    child_.emplace(std::move(*child));
    // release() gives up the descriptor here, on the constructing thread, and pump takes ownership
    // of it and closes it.
    out_reader_ = std::thread([this, fd = child_->stdout_pipe().release()] { pump(fd, out_); });
    err_reader_ = std::thread([this, fd = child_->stderr_pipe().release()] { pump(fd, err_); });
  }
  ~WatchProcess() {
    // With no recorded status the child may still be running, as after a failed assertion. It has
    // to be ended before the joins below, because the readers stop only at end of file or on a
    // read error. Once wait_exit has recorded a status the child is already reaped and must not be
    // signalled again.
    if (child_ && !status_) {
      child_->kill(SIGKILL);
      child_->wait();
    }
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
  }

  // Complete stdout lines so far.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return split(out_);
  }
  std::string err() {
    std::lock_guard lock(mu_);
    return err_;
  }

  // Waits for the stdout line at `index` (0-based).
  std::optional<json::Value> line(std::size_t index) {
    // The predicate runs with mu_ held, so it never sees a half-done append, and split leaves out
    // an unfinished last line, so parse gets a complete one. A timeout gives nullopt.
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kPatience, [&] { return split(out_).size() > index; })) return std::nullopt;
    return parse(split(out_)[index]);
  }
  // Waits for the next "index_updated" object at or after `from`, and
  // returns the objects from `from` up to and including it.
  std::vector<json::Value> batch(std::size_t& from) {
    // The cursor moves past each line returned, so the next call continues after this batch:
    // starting at 1, a batch of three events leaves it at 4. On a timeout the events gathered so
    // far are returned along with a recorded failure.
    std::vector<json::Value> out;
    for (;;) {
      auto v = line(from);
      if (!v) {
        // joined() and err() lock mu_ themselves, which works here because line() has already
        // released it.
        ADD_FAILURE() << "no index_updated line; output so far:\n" << joined() << "stderr:\n" << err();
        return out;
      }
      ++from;
      out.push_back(*v);
      if (watch_str(*v, "event") == "index_updated") return out;
    }
  }
  // The search covers all of stderr since the start, so a fragment that was printed earlier
  // satisfies the wait at once.
  bool wait_err(const std::string& fragment) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return err_.find(fragment) != std::string::npos; });
  }

  void interrupt() { child_->kill(SIGINT); }
  // The exit status once the process ends.
  std::optional<int> wait_exit() {
    auto st = child_->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kPatience));
    // No status is stored on a timeout, so the destructor still kills the child.
    if (!st) return std::nullopt;
    // Death by a signal is mapped as a shell does it: SIGKILL, signal 9, gives 137. Storing the
    // value also tells the destructor that the child has been reaped.
    status_ = st->code ? *st->code : 128 + st->signal.value_or(0);
    // Joining drains both pipes to their end, so checks made after this call see the complete
    // output.
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
    return status_;
  }

  std::string joined() {
    std::lock_guard lock(mu_);
    return out_;
  }

 private:
  // Only text ended by a newline counts as a line: "a\nb\nc" gives "a" and "b", and "c" waits for
  // its newline.
  static std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(s.substr(start, nl - start));
    return out;
  }
  // Runs on a reader thread until end of file or a read error; an interrupted read is tried again.
  void pump(int fd, std::string& into) {
    fs::UniqueFd owned(fd);
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      {
        // The lock covers only the append, not the blocking read, so the test thread can look at
        // the buffers while the child is silent.
        std::lock_guard lock(mu_);
        into.append(buf, static_cast<std::size_t>(n));
      }
      cv_.notify_all();
    }
    cv_.notify_all();
  }

  std::optional<proc::Child> child_;
  std::thread out_reader_, err_reader_;
  // Guards out_ and err_, which the readers write. child_ and status_ are used by the test thread
  // alone and need no lock.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  std::optional<int> status_;
};

// Hub links to Leaf; Lone stands by itself; Ghost is linked but missing.
void small_vault(const Vault& v) {
  // The counts that tests expect follow from these texts: three pages, three links (Hub to Leaf,
  // Hub to Ghost, Leaf to Hub), one of them dead, and one orphan, Lone, which no page links to.
  // Its other pages link to each other, so removing one can orphan the other.
  v.write("Hub.md", "# Hub\n\nSee [[Leaf]] and [[Ghost]].\n");
  v.write("Leaf.md", "# Leaf\n\nBack to [[Hub]].\n");
  v.write("Lone.md", "# Lone\n");
}

// Keeps the order of arrival, so comparing the result checks the sequence of events as well as
// their kinds.
std::vector<std::string> kinds(const std::vector<json::Value>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(watch_str(e, "event"));
  return out;
}

// `index` runs started together, and beside a running watch, take their
// turns on the vault's re-index lock: every one succeeds, watch goes on
// reporting, and the stores end sound (search answers, history lists).
TEST(WatchCommand, IndexRunsBesideWatchAndEachOtherTakeTurns) {
  Vault v;
  small_vault(v);
  WatchProcess w(v, {"--debounce", "50"});
  ASSERT_TRUE(w.line(0));
  constexpr int kRuns = 6;
  // Sized before the threads start: each thread then writes only its own element and its own page
  // file, so they need no lock among themselves.
  std::vector<skav::testing::Run> runs(kRuns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    threads.emplace_back([&, i] {
      v.write(fmt::format("Page{}.md", i), fmt::format("# Page {}\n\nSee [[Hub]].\n", i));
      runs[i] = v.json({"index"});
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kRuns; ++i) EXPECT_EQ(runs[i].status, 0) << runs[i].err;
  // Six new pages may fall into one window or several, so the test asks for one complete batch and
  // does not fix its contents.
  std::size_t at = 1;
  w.batch(at);
  w.interrupt();
  EXPECT_EQ(w.wait_exit(), 0);
  EXPECT_EQ(w.err().find("re-index error"), std::string::npos) << w.err();
  skav::testing::Run last = v.json({"index"});
  EXPECT_EQ(last.status, 0) << last.err;
  // Three pages from small_vault and the six written by the threads.
  EXPECT_NE(last.out.find("\"files_scanned\": 9"), std::string::npos) << last.out;
  skav::testing::Run found = v.json({"search", "Page"});
  EXPECT_EQ(found.status, 0) << found.err;
  skav::testing::Run listed = v.json({"history", "timeline"});
  EXPECT_EQ(listed.status, 0) << listed.err;
}

TEST(WatchCommand, MissingVaultIsOneJsonLineAndStatusOne) {
  skav::testing::Run r = run_skav({"-d", "/nonexistent/skav-watch-vault", "watch"});
  EXPECT_EQ(r.status, 1);
  // The failure goes to stdout as JSON and stderr stays empty, so a program reading the event
  // stream gets it in the form it already parses.
  EXPECT_EQ(r.out,
            "{\"error\":{\"code\":\"VAULT_NOT_FOUND\",\"message\":\"Path '/nonexistent/skav-watch-vault' does not "
            "exist or is not a directory.\"}}\n");
  EXPECT_EQ(r.err, "");
}

TEST(WatchCommand, AnnouncesTheLoadedVaultFirst) {
  Vault v;
  small_vault(v);
  WatchProcess w(v, {});
  auto first = w.line(0);
  ASSERT_TRUE(first);
  std::string raw = w.lines()[0];
  EXPECT_TRUE(std::regex_match(raw, std::regex(R"(\{"dead_links":1,"event":"index_ready","links":3,"orphans":1,)"
                                               R"("pages":3,"timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\})")))
      << raw;
  w.interrupt();
  EXPECT_EQ(w.wait_exit(), 0);
  EXPECT_EQ(w.err(), "");
}

TEST(WatchCommand, NewDeadLinkGivesLinkAndDeadLinkEvents) {
  Vault v;
  small_vault(v);
  WatchProcess w(v, {});
  ASSERT_TRUE(w.line(0));
  std::size_t at = 1;
  v.write("Lone.md", "# Lone\n\nNow with [[Nowhere]].\n");
  auto events = w.batch(at);
  // One new link to a page that does not exist counts both as a link and as a dead link. Lone gets
  // no orphan event, since an outgoing link does not change who links to it.
  ASSERT_EQ(kinds(events), (std::vector<std::string>{"link_added", "dead_link_added", "index_updated"}));
  for (int i : {0, 1}) {
    EXPECT_EQ(watch_str(events[i], "from"), "Lone");
    EXPECT_EQ(watch_str(events[i], "to"), "Nowhere");
  }
  EXPECT_EQ(strings(events[2], "changed_pages"), std::vector<std::string>{"Lone"});
  // Every object of the batch has the same timestamp.
  EXPECT_EQ(watch_str(events[0], "timestamp"), watch_str(events[2], "timestamp"));
  ASSERT_NE(events[2].find("duration_ms"), nullptr);
  EXPECT_TRUE(member(events[2], "duration_ms").is_number());
  // Without -v nothing is said about batches, snapshots or the end.
  w.interrupt();
  EXPECT_EQ(w.wait_exit(), 0);
  EXPECT_EQ(w.err(), "");
}

TEST(WatchCommand, RenameGivesPageAndOrphanEvents) {
  Vault v;
  small_vault(v);
  WatchProcess w(v, {});
  ASSERT_TRUE(w.line(0));
  std::size_t at = 1;
  stdfs::rename(v.path("Lone.md"), v.path("Solo.md"));
  auto events = w.batch(at);
  // A page is known by its file name, so a rename is an addition and a removal. The new name has
  // no incoming links and becomes an orphan, while the old orphan is resolved by ceasing to exist.
  ASSERT_EQ(kinds(events), (std::vector<std::string>{"page_added", "page_removed", "orphan_gained", "orphan_resolved",
                                                     "index_updated"}));
  EXPECT_EQ(watch_str(events[0], "page"), "Solo");
  EXPECT_EQ(watch_str(events[1], "page"), "Lone");
  EXPECT_EQ(watch_str(events[2], "page"), "Solo");
  EXPECT_EQ(watch_str(events[3], "page"), "Lone");
  auto changed = strings(events[4], "changed_pages");
  // Sorted because the order of the changed pages is not part of what is checked.
  std::sort(changed.begin(), changed.end());
  EXPECT_EQ(changed, (std::vector<std::string>{"Lone", "Solo"}));
}

TEST(WatchCommand, ResolvingLinksAndRemovingPages) {
  Vault v;
  small_vault(v);
  WatchProcess w(v, {});
  ASSERT_TRUE(w.line(0));
  std::size_t at = 1;
  v.write("Ghost.md", "# Ghost\n");
  auto events = w.batch(at);
  // Hub already linked to Ghost, so no link is added and the new page is no orphan; the link
  // merely stops being dead.
  EXPECT_EQ(kinds(events), (std::vector<std::string>{"page_added", "dead_link_resolved", "index_updated"}));
  stdfs::remove(v.path("Leaf.md"));
  events = w.batch(at);
  // Hub keeps its link to Leaf, now a dead one, and loses its only
  // incoming link.
  ASSERT_EQ(kinds(events), (std::vector<std::string>{"page_removed", "link_removed", "orphan_gained", "dead_link_added",
                                                     "index_updated"}));
  EXPECT_EQ(watch_str(events[1], "from"), "Leaf");
  EXPECT_EQ(watch_str(events[1], "to"), "Hub");
  EXPECT_EQ(watch_str(events[2], "page"), "Hub");
  EXPECT_EQ(watch_str(events[3], "from"), "Hub");
  EXPECT_EQ(watch_str(events[3], "to"), "Leaf");
}

TEST(WatchCommand, EditWithoutLinkChangesGivesOnlyTheSummary) {
  Vault v;
  small_vault(v);
  WatchProcess w(v, {});
  ASSERT_TRUE(w.line(0));
  std::size_t at = 1;
  // The words move the links within their line, but their source, targets and line number stay the
  // same.
  v.write("Hub.md", "# Hub\n\nMore words. See [[Leaf]] and [[Ghost]].\n");
  auto events = w.batch(at);
  ASSERT_EQ(kinds(events), std::vector<std::string>{"index_updated"});
  EXPECT_EQ(strings(events[0], "changed_pages"), std::vector<std::string>{"Hub"});
}

TEST(WatchCommand, OnlyMarkdownPagesOutsideTheStateFolderCount) {
  Vault v;
  small_vault(v);
  WatchProcess w(v, {});
  ASSERT_TRUE(w.line(0));
  v.write("Script.fountain", "INT. ROOM - DAY\n");
  v.write("rules.tvl", "(given a)\n");
  v.write("Shout.MD", "# Shout\n");
  v.write(".skav/notes.md", "# not a page\n");
  v.write("notes.txt", "plain\n");
  // The files above may close a window of their own first; such a window
  // emits nothing, so the first batch after index_ready names the page
  // alone (the reload still sees the new Fountain page and rule file).
  v.write("Hub.md", "# Hub\n\nSee [[Leaf]], [[Ghost]] and [[Lone]].\n");
  std::size_t at = 1;
  auto events = w.batch(at);
  // The edit to Hub also adds a link to Lone, so other events can precede the summary; back()
  // picks the index_updated object that ends the batch.
  EXPECT_EQ(strings(events.back(), "changed_pages"), std::vector<std::string>{"Hub"});
  for (const auto& e : events) {
    // Events without a page member read as "" and pass.
    EXPECT_NE(watch_str(e, "page"), "Shout");
    EXPECT_NE(watch_str(e, "page"), "notes");
  }
}

TEST(WatchCommand, SavesWithinOneWindowFormOneBatch) {
  Vault v;
  small_vault(v);
  // A long window, so the three saves surely fall into it.
  WatchProcess w(v, {"--debounce", "3000"});
  ASSERT_TRUE(w.line(0));
  for (int i = 0; i < 3; ++i) v.write("Lone.md", "# Lone\n\nsave " + std::to_string(i) + "\n");
  std::size_t at = 1;
  auto events = w.batch(at);
  ASSERT_EQ(kinds(events), std::vector<std::string>{"index_updated"});
  EXPECT_EQ(strings(events[0], "changed_pages"), std::vector<std::string>{"Lone"});
  // Nothing more came of those saves: the next batch is the next change.
  v.write("Leaf.md", "# Leaf\n\nBack to [[Hub]] again.\n");
  // The cursor has not skipped anything, so a second batch left over from the three saves would
  // arrive here first and name Lone instead of Leaf.
  events = w.batch(at);
  ASSERT_EQ(kinds(events), std::vector<std::string>{"index_updated"});
  EXPECT_EQ(strings(events[0], "changed_pages"), std::vector<std::string>{"Leaf"});
}

TEST(WatchCommand, NewFoldersAndFoldersMovedOut) {
  Vault v;
  small_vault(v);
  // Written before the process starts, so Inner belongs to the first load and its later removal
  // can be seen.
  v.write("box/Inner.md", "# Inner\n\n[[Hub]]\n");
  WatchProcess w(v, {});
  ASSERT_TRUE(w.line(0));
  std::size_t at = 1;
  // Made with its folders in one go.
  v.write("new/deep/Fresh.md", "# Fresh\n");
  auto events = w.batch(at);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(watch_str(events[0], "event"), "page_added");
  EXPECT_EQ(watch_str(events[0], "page"), "Fresh");
  // A folder moved out takes its page along, though no file event names it.
  Vault outside;
  // Both vaults lie under the same temporary directory, and a rename works only within one file
  // system.
  stdfs::rename(v.path("box"), outside.path("box"));
  events = w.batch(at);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(watch_str(events[0], "event"), "page_removed");
  EXPECT_EQ(watch_str(events[0], "page"), "Inner");
  EXPECT_EQ(strings(events.back(), "changed_pages"), std::vector<std::string>{"Inner"});
}

TEST(WatchCommand, ReloadFailureKeepsThePreviousState) {
  Vault v;
  small_vault(v);
  WatchProcess w(v, {});
  ASSERT_TRUE(w.line(0));
  // The bytes ff and fe occur nowhere in valid UTF-8, so the reload cannot accept this page.
  v.write("Bad.md", std::string("# Bad \xff\xfe\n"));
  ASSERT_TRUE(w.wait_err("[skav watch] re-index error: "));
  EXPECT_NE(w.err().find("Bad.md"), std::string::npos) << w.err();
  // The failed reload puts nothing on stdout: index_ready is still the only line.
  EXPECT_EQ(w.lines().size(), 1u);
  // Once fixed, the batch is compared with the state before the failure.
  v.write("Bad.md", "# Bad\n\n[[Hub]]\n");
  std::size_t at = 1;
  auto events = w.batch(at);
  // page_added shows that the failed attempt did not leave Bad in the remembered state. Bad links
  // to Hub but nothing links to Bad, hence orphan_gained.
  ASSERT_EQ(kinds(events), (std::vector<std::string>{"page_added", "link_added", "orphan_gained", "index_updated"}));
  EXPECT_EQ(watch_str(events[0], "page"), "Bad");
}

TEST(WatchCommand, ExecGetsEveryEventLine) {
  Vault v;
  small_vault(v);
  WatchProcess w(v, {"--exec", "cat"});
  ASSERT_TRUE(w.line(1));
  auto lines = w.lines();
  EXPECT_EQ(lines[0], lines[1]);
  EXPECT_EQ(watch_str(parse(lines[0]), "event"), "index_ready");
}

TEST(WatchCommand, ExecFailuresAreReported) {
  Vault v;
  small_vault(v);
  WatchProcess w(v, {"--exec", "exit 3"});
  ASSERT_TRUE(w.line(0));
  EXPECT_TRUE(w.wait_err("[skav watch] --exec exited 3 for event index_ready\n")) << w.err();
  std::size_t at = 1;
  v.write("Lone.md", "# Lone\n\n[[Hub]]\n");
  auto events = w.batch(at);
  // The report goes through another pipe and can arrive later than the event itself, so each one
  // is waited for.
  for (const auto& e : events)
    EXPECT_TRUE(w.wait_err("[skav watch] --exec exited 3 for event " + watch_str(e, "event") + "\n")) << w.err();
}

TEST(WatchCommand, ExecThatCannotStartIsReportedAndWatchingGoesOn) {
  Vault v;
  small_vault(v);
  // With PATH naming a folder that does not exist, the lookup of the program behind --exec fails,
  // which differs from a command that starts and then exits with an error.
  WatchProcess w(v, {"--exec", "cat"}, {{"PATH", "/nonexistent-skav-path"}});
  ASSERT_TRUE(w.line(0));
  EXPECT_TRUE(w.wait_err("[skav watch] --exec spawn failed: No such file or directory")) << w.err();
  std::size_t at = 1;
  v.write("Lone.md", "# Lone\n\nmore\n");
  // A later edit still produces its batch, so the failed spawn did not end the loop.
  EXPECT_EQ(kinds(w.batch(at)), std::vector<std::string>{"index_updated"});
}

TEST(WatchCommand, UnreadablePageIsAReindexError) {
  if (::geteuid() == 0) GTEST_SKIP() << "file modes do not stop root from reading";
  Vault v;
  small_vault(v);
  WatchProcess w(v, {});
  ASSERT_TRUE(w.line(0));
  v.write("Locked.md", "# Locked\n");
  ::chmod(v.path("Locked.md").c_str(), 0);
  // Mode 0 denies reading even to the file's owner, so the reload fails on this page.
  EXPECT_TRUE(w.wait_err("[skav watch] re-index error: ")) << w.err();
  EXPECT_NE(w.err().find("Locked.md"), std::string::npos) << w.err();
}

TEST(WatchCommand, VerboseLinesAndSnapshotsThatStoreTheirIndex) {
  Vault v;
  small_vault(v);
  WatchProcess w(v, {"-v"});
  ASSERT_TRUE(w.line(0));
  // No --debounce is given, so this is also a check of the default window.
  ASSERT_TRUE(w.wait_err("  debounce=150ms  pages=3\n")) << w.err();
  // rfind with position 0 can match only at the start, so this tests that stderr begins with the
  // line.
  EXPECT_EQ(w.err().rfind("[skav watch] started  vault=", 0), 0u) << w.err();
  v.write("Extra.md", "# Extra\n\n[[Hub]]\n");
  std::size_t at = 1;
  w.batch(at);
  EXPECT_TRUE(w.wait_err("[skav watch] batch  changed=1  total_ms=")) << w.err();
  // The snapshot has to exist before the interrupt, because the `--at HEAD` run below loads it.
  EXPECT_TRUE(w.wait_err("[skav watch] snapshot: created change ")) << w.err();
  w.interrupt();
  EXPECT_EQ(w.wait_exit(), 0);
  // The snapshot carries the records of its state, so --at can load it.
  skav::testing::Run r = v.json({"--at", "HEAD", "index"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The three pages of small_vault and Extra.
  EXPECT_NE(r.out.find("\"files_scanned\": 4"), std::string::npos) << r.out;
}

TEST(WatchCommand, InterruptWhileIdleEndsCleanly) {
  Vault v;
  small_vault(v);
  WatchProcess w(v, {"-v"});
  ASSERT_TRUE(w.line(0));
  ASSERT_TRUE(w.wait_err("[skav watch] started  vault="));
  w.interrupt();
  EXPECT_EQ(w.wait_exit(), 0);
  EXPECT_NE(w.err().find("[skav watch] shutdown\n"), std::string::npos) << w.err();
}

TEST(WatchCommand, InterruptDuringAWindowDropsTheBatch) {
  Vault v;
  small_vault(v);
  // The window is far longer than the time between the save and the interrupt, so the change is
  // still pending when the signal arrives.
  WatchProcess w(v, {"--debounce", "5000"});
  ASSERT_TRUE(w.line(0));
  v.write("Lone.md", "# Lone\n\n[[Hub]]\n");
  w.interrupt();
  EXPECT_EQ(w.wait_exit(), 0);
  // wait_exit has drained the pipes, so this count is final: index_ready and nothing for the
  // dropped save.
  EXPECT_EQ(w.lines().size(), 1u) << w.joined();
}

// ---------------------------------------------------------------------------
// The pieces below the loop.

TEST(WatchTimestamp, UtcSecondsTruncatedAndNothingBefore1970) {
  // A time 400 days before the epoch is clamped to it. 1709251199 is the last second of a leap
  // day, and 951782400 falls on 29 February 2000, which exists because a century year divisible by
  // 400 is a leap year.
  const std::pair<std::int64_t, const char*> cases[] = {
      {-86400 * 400, "1970-01-01T00:00:00Z"}, {0, "1970-01-01T00:00:00Z"},
      {1709251199, "2024-02-29T23:59:59Z"},   {951782400, "2000-02-29T00:00:00Z"},
      {4102444799, "2099-12-31T23:59:59Z"},
  };
  for (const auto& [secs, text] : cases) EXPECT_EQ(main::utc_timestamp_at(secs), text) << secs;
  // "1970-01-01T00:00:00Z" has 20 characters, and the current time must have the same form.
  EXPECT_EQ(main::utc_timestamp_now().size(), 20u);
}

TEST(WatchPaths, WhichChangesCount) {
  // The extension must be exactly ".md" in lower case and follow a non-empty stem: "/v/.md" is a
  // hidden name without an extension, while "/v/x..md" has the stem "x.".
  const std::pair<const char*, bool> markdown[] = {
      {"/v/a.md", true},  {"/v/dir/a.b.md", true},  {"/v/.md", false},
      {"/v/a.MD", false}, {"/v/a.fountain", false}, {"/v/rules.tvl", false},
      {"/v/..", false},   {"/v/a.md.bak", false},   {"/v/x..md", true},
  };
  for (const auto& [path, want] : markdown) EXPECT_EQ(main::is_markdown_path(path), want) << path;
  // A whole path component must equal ".skav", at whatever depth, so ".skava" does not match. A
  // path outside the root counts as well.
  const std::pair<const char*, bool> state[] = {
      {"/v/.skav/a.md", true}, {"/v/notes/.skav/a.md", true},   {"/v/.skava/a.md", false},
      {"/v/a.md", false},      {"/elsewhere/.skav/a.md", true}, {"/v/./.skav/x.md", true},
  };
  for (const auto& [path, want] : state) EXPECT_EQ(main::under_state_dir(path, "/v"), want) << path;
  EXPECT_EQ(main::file_stem("/v/dir/Page.md"), "Page");
  EXPECT_EQ(main::file_stem("/v/a.b.md"), "a.b");
  // A stem that is not valid UTF-8 gives no name at all, not an altered one.
  EXPECT_EQ(main::file_stem(std::string("/v/\xff.md")), std::nullopt);
}

TEST(WatchPaths, CollectingMessages) {
  using watch::Change;
  using watch::ChangeKind;
  main::PendingSet p;
  main::collect_watch_paths(Change{ChangeKind::Modified, {"/v/a.md"}, false}, "/v", p);
  main::collect_watch_paths(Change{ChangeKind::Renamed, {"/v/a.md", "/v/b.md"}, false}, "/v", p);
  main::collect_watch_paths(Change{ChangeKind::Created, {"/v/.skav/c.md"}, false}, "/v", p);
  main::collect_watch_paths(Change{ChangeKind::Created, {"/v/c.txt"}, false}, "/v", p);
  // a.md came in two messages but is kept once, in order of first arrival. The state folder's page
  // and the text file are dropped without asking for a full reload.
  EXPECT_EQ(p.paths, (std::vector<std::string>{"/v/a.md", "/v/b.md"}));
  EXPECT_FALSE(p.full_reload);

  // What the paths cannot tell forces a reload of everything.
  const watch::Message forcing[] = {
      Change{ChangeKind::Overflow, {}, false},
      Change{ChangeKind::Removed, {"/v/folder"}, true},
      Change{ChangeKind::Renamed, {"/v/old", "/v/new"}, true},
      watch::Message(tl::unexpected(Error("cannot watch directory /v/x"))),
  };
  for (const auto& m : forcing) {
    main::PendingSet q;
    main::collect_watch_paths(m, "/v", q);
    EXPECT_TRUE(q.full_reload);
    // These messages need not leave a page path to collect, yet the set must not look empty, or
    // the reload they call for could be passed over.
    EXPECT_FALSE(q.empty());
  }
}

// --exclude and --include-hidden shape the first load and every reload.
TEST(WatchCommand, ScanOptionsHoldForTheWholeWatch) {
  struct Case {
    std::vector<std::string> args;
    double pages;
  };
  // Of the three files written below, the default scan leaves out the one in the dot folder,
  // giving 2. Excluding drafts/ leaves 1, and including hidden files gives all 3.
  const std::vector<Case> cases = {
      {{}, 2},
      {{"--exclude", "drafts/"}, 1},
      {{"--include-hidden"}, 3},
  };
  for (const Case& c : cases) {
    Vault v;
    v.write("plain.md", "# Plain\n");
    v.write("drafts/draft.md", "# Draft\n");
    v.write(".notes/hidden.md", "# Hidden\n");
    WatchProcess w(v, c.args);
    auto first = w.line(0);
    ASSERT_TRUE(first) << w.err();
    ASSERT_NE(first->find("pages"), nullptr);
    EXPECT_EQ(member(*first, "pages").to_double(), c.pages) << ::testing::PrintToString(c.args);
    // A reload that forgot the options would add the left-out pages.
    std::size_t at = 1;
    v.write("plain.md", "# Plain\n\nEdited.\n");
    auto events = w.batch(at);
    // An extra page event would betray a changed scan: page_added if an exclusion were lost,
    // page_removed if hidden files were no longer included.
    EXPECT_EQ(kinds(events), std::vector<std::string>{"index_updated"}) << ::testing::PrintToString(c.args);
    w.interrupt();
    EXPECT_EQ(w.wait_exit(), 0);
  }
}

}  // namespace
}  // namespace skav::testing
