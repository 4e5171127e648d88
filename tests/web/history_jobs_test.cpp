// The history API's jobs on vaults whose history the built skav makes
// with `skav index`, checked against `skav history` on the same vault.
#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "base/time/time.hpp"
#include "history/records.hpp"
#include "support/run_skav.hpp"
#include "support/temp_dir.hpp"
#include "web/services/history_jobs.hpp"

namespace skav::web {
namespace {

using ::skav::testing::run_skav;
using ::skav::testing::TempDir;

// ASSERT_EQ leaves only this helper when it fails. The calling test is marked as failed but runs
// on, and the command's error text in the message tells why the later checks fail too.
void index(const TempDir& vault) {
  auto r = run_skav({"-d", vault.path(), "index"});
  ASSERT_EQ(r.status, 0) << r.err;
}

// Turns a job's result into a json::Value first and then into compact text. member_json ends with
// the same two steps, so both sides of a comparison have one layout and plain string equality is
// enough.
template <class T>
std::string sorted_json(const T& v) {
  json::Writer w(json::Layout::Compact);
  json::write_value(w, json::to_value(v).value());
  return w.take();
}

// Takes one member out of the command's JSON document and writes it again, which drops the
// command's own spacing. What stands around the member, such as other top-level keys, plays no
// part in the comparison.
std::string member_json(const std::string& text, const std::string& member) {
  auto v = json::from_text<json::Value>(text);
  EXPECT_TRUE(v) << text;
  json::Writer w(json::Layout::Compact);
  json::write_value(w, (*v)[member]);
  return w.take();
}

// Two snapshots: Notes gains a link to a new page Extra.
struct TwoSnapshots {
  TempDir vault;
  // The first index run must come before the second pair of writes, or there would be no HEAD~1 to
  // compare with. HEAD~1 holds Home and Notes, with Home's two links. HEAD adds the page Extra and
  // the links from Notes to Extra and to Home, which gives one page and two links added.
  TwoSnapshots() {
    vault.write("Home.md", "# Home\n\n[[Notes]] and [[Missing]]\n");
    vault.write("Notes.md", "# Notes\n");
    index(vault);
    vault.write("Notes.md", "# Notes\n\nSee [[Extra]] and [[Home]].\n");
    vault.write("Extra.md", "# Extra\n");
    index(vault);
  }
};

TEST(HistoryJobs, WithoutAStoreEveryJobSaysNoHistory) {
  TempDir vault;
  vault.write("Home.md", "# Home\n");
  // The four jobs must give this same text, with the error code in front of the colon, since the
  // checks compare the whole message.
  const std::string no_history = "NO_HISTORY: No history available. Run `skav index` to create the first snapshot.";
  EXPECT_EQ(history_log_job(vault.path(), std::nullopt, 50).error().message(), no_history);
  EXPECT_EQ(history_at_job(vault.path(), "HEAD").error().message(), no_history);
  EXPECT_EQ(history_diff_job(vault.path(), "HEAD~1", "HEAD").error().message(), no_history);
  EXPECT_EQ(history_page_job(vault.path(), "Home", 50).error().message(), no_history);
  // Asking for history must not create the store as a side effect. Otherwise a later request would
  // find an empty history in place of the hint to run the index command.
  EXPECT_FALSE(std::filesystem::exists(vault / ".skav/jj"));
}

TEST(HistoryJobs, LogAndPageMatchTheCommands) {
  TwoSnapshots h;
  auto log = history_log_job(h.vault.path(), std::nullopt, 50);
  ASSERT_TRUE(log) << log.error().report();
  // One entry for each index run of the fixture. Without this count, two equally wrong lists could
  // still pass the comparison below.
  ASSERT_EQ(log->size(), 2u);
  auto cli_log = run_skav({"-d", h.vault.path(), "--json", "history", "log"});
  ASSERT_EQ(cli_log.status, 0);
  EXPECT_EQ(sorted_json(*log), member_json(cli_log.out, "entries"));

  // The lower-case spelling goes to both the job and the command, so the two must resolve a page
  // name alike. No rows are written out here, because the command's answer is the yardstick.
  for (const std::string page : {"Notes", "notes", "Home", "Extra"}) {
    auto rows = history_page_job(h.vault.path(), page, 50);
    ASSERT_TRUE(rows) << page << ": " << rows.error().report();
    auto cli = run_skav({"-d", h.vault.path(), "--json", "history", "page", page});
    ASSERT_EQ(cli.status, 0);
    EXPECT_EQ(sorted_json(*rows), member_json(cli.out, "snapshots")) << page;
  }
  // A name found in no snapshot is an error that quotes the name as it was asked for, not an empty
  // list of rows.
  auto missing = history_page_job(h.vault.path(), "Nowhere Page", 50);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "PAGE_NOT_FOUND: page 'Nowhere Page' not found in any snapshot");

  // With a ref the log holds that one snapshot, although HEAD has a predecessor. With nullopt, as
  // above, it lists both.
  auto one = history_log_job(h.vault.path(), "HEAD", 50);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  EXPECT_FALSE(history_log_job(h.vault.path(), "no-such-ref", 50));
}

TEST(HistoryJobs, DiffBetweenSnapshots) {
  TwoSnapshots h;
  auto diff = history_diff_job(h.vault.path(), "HEAD~1", "HEAD");
  ASSERT_TRUE(diff) << diff.error().report();
  ASSERT_TRUE(diff->delta);
  // Extra is the one new page file. Notes was there before and changed only in content, so it must
  // not be listed as added.
  EXPECT_EQ(diff->delta->pages_added, (std::vector<std::string>{"Extra"}));
  EXPECT_TRUE(diff->delta->pages_removed.empty());
  EXPECT_EQ(diff->delta->links_added, 2u);
  EXPECT_EQ(diff->delta->links_removed, 0u);
  EXPECT_TRUE(time::parse_rfc3339(diff->from.timestamp)) << diff->from.timestamp;

  // Comparing a snapshot with itself gives a delta that is present but equal to a default one. A
  // missing delta means something else: a state that could not be read, as the test after this one
  // shows.
  auto same = history_diff_job(h.vault.path(), "HEAD", "HEAD");
  ASSERT_TRUE(same && same->delta);
  EXPECT_EQ(*same->delta, history::SnapshotDelta{});
  EXPECT_EQ(same->from, same->to);

  // The predicate gets a page name and returns true to hide it. Extra is the sole added page, so
  // the list must come back empty.
  auto hidden = history_diff_job(h.vault.path(), "HEAD~1", "HEAD", [](std::string_view n) { return n == "Extra"; });
  ASSERT_TRUE(hidden && hidden->delta);
  EXPECT_TRUE(hidden->delta->pages_added.empty());

  // HEAD~5 reaches back past the two snapshots there are, and must fail rather than stop at the
  // oldest. Only the code in front of the message is pinned.
  auto far = history_diff_job(h.vault.path(), "HEAD~5", "HEAD");
  ASSERT_FALSE(far);
  EXPECT_TRUE(far.error().message().starts_with("SNAPSHOT_NOT_FOUND: ")) << far.error().message();
}

TEST(HistoryJobs, AtOrdersRowsByBytesAndShowsAMissingState) {
  TempDir vault;
  // 21 pages whose names mix cases, so byte order differs from case-blind order.
  std::vector<std::string> names;
  // The names run Zed00, alpha01, Beta02, Zed03 and so on up to Beta20. By bytes the upper-case
  // names come first, so the order is Beta, Zed, alpha; a case-blind sort would give alpha, Beta,
  // Zed.
  for (int i = 0; i < 21; ++i)
    names.push_back(fmt::format("{}{:02d}", i % 3 == 0 ? "Zed" : i % 3 == 1 ? "alpha" : "Beta", i));
  // Each page holds one link to Zed00, and Zed00 links to itself, so each row must show a link
  // count of 1.
  for (const std::string& n : names) vault.write(n + ".md", "# " + n + "\n\n[[Zed00]]\n");
  index(vault);
  // The last name is Beta20. Its removal between the two runs leaves 21 pages in HEAD~1 and 20 in
  // HEAD.
  std::filesystem::remove(vault / (names.back() + ".md"));
  index(vault);

  std::vector<std::string> sorted = names;
  // std::string compares characters as unsigned bytes, which is the order the job's rows are held
  // to.
  std::sort(sorted.begin(), sorted.end());
  for (const auto& [t, count] : std::vector<std::pair<std::string, std::size_t>>{{"HEAD~1", 21}, {"HEAD", 20}}) {
    auto at = history_at_job(vault.path(), t);
    ASSERT_TRUE(at) << at.error().report();
    ASSERT_TRUE(at->pages);
    ASSERT_EQ(at->pages->size(), count);
    std::vector<std::string> expected = sorted;
    // The removed page has to go from the expected names for HEAD, while HEAD~1 must still show it
    // although its file is no longer in the vault.
    if (count == 20) expected.erase(std::find(expected.begin(), expected.end(), names.back()));
    std::vector<std::string> got;
    for (const json::Value& row : *at->pages) {
      got.push_back(row.find("page_name")->as_string());
      EXPECT_EQ(row.find("link_count")->as_u64(), 1u);
    }
    EXPECT_EQ(got, expected) << t;
    ASSERT_TRUE(at->vault_root_hash);
    EXPECT_EQ(at->vault_root_hash->size(), 64u);
  }

  // The state file of the newest snapshot goes: a summary and a hash, no rows.
  auto head = history_at_job(vault.path(), "HEAD");
  // The answer is kept from before the deletion, both to find the file by its hash and to compare
  // with the answer afterwards.
  ASSERT_TRUE(head && head->vault_root_hash);
  // The state file carries the root hash as its name without the extension, so the search works
  // whatever the extension is.
  for (const auto& e : std::filesystem::directory_iterator(vault / ".skav/history"))
    if (e.path().stem() == *head->vault_root_hash) std::filesystem::remove(e.path());
  auto gone = history_at_job(vault.path(), "HEAD");
  // A lost state file is no error. The snapshot and hash stay as they were, and only the rows are
  // absent, which differs from an empty list of rows.
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->snapshot, head->snapshot);
  EXPECT_EQ(gone->vault_root_hash, head->vault_root_hash);
  EXPECT_FALSE(gone->pages);

  // Only one side has a state: no delta.
  auto diff = history_diff_job(vault.path(), "HEAD~1", "HEAD");
  ASSERT_TRUE(diff);
  EXPECT_FALSE(diff->delta);

  // An empty name is refused, not read as a short way to say HEAD.
  auto none = history_at_job(vault.path(), "");
  EXPECT_FALSE(none);
}

TEST(HistoryJobs, HiddenPagesAreLeftOut) {
  TwoSnapshots h;
  // Both spellings are needed: the rows carry the name as Notes, while the link lists checked
  // below are searched for notes.
  const HiddenPage hide_notes = [](std::string_view n) { return n == "Notes" || n == "notes"; };
  auto at = history_at_job(h.vault.path(), "HEAD", hide_notes);
  ASSERT_TRUE(at && at->pages);
  for (const json::Value& row : *at->pages) EXPECT_NE(row.find("page_name")->as_string(), "Notes");
  // HEAD holds Home, Notes and Extra, so two rows remain once Notes is hidden.
  EXPECT_EQ(at->pages->size(), 2u);

  // A hidden page gets the very message of an unknown one, so the answer does not tell that the
  // page exists.
  auto page = history_page_job(h.vault.path(), "Notes", 50, hide_notes);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message(), "PAGE_NOT_FOUND: page 'Notes' not found in any snapshot");
  auto home = history_page_job(h.vault.path(), "Home", 50, hide_notes);
  ASSERT_TRUE(home);
  for (const auto& e : *home) {
    ASSERT_TRUE(e.delta);
    // Home links to Notes from the first snapshot, and Notes links back from the second. A hidden
    // name could therefore leak through either list of a visible page, and both are searched.
    EXPECT_TRUE(std::find(e.delta->links_added.begin(), e.delta->links_added.end(), "notes") ==
                e.delta->links_added.end());
    EXPECT_TRUE(e.delta->backlinks_added.empty() ||
                std::find(e.delta->backlinks_added.begin(), e.delta->backlinks_added.end(), "notes") ==
                    e.delta->backlinks_added.end());
  }
}

}  // namespace
}  // namespace skav::web
