// Vault and page histories, deltas, co-authors, trends, timelines, the
// historical index cache and the diff's comparison, over states built by
// hand.
#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "base/compress/compress.hpp"
#include "fixture.hpp"
#include "history/core.hpp"
#include "history/historical_index.hpp"
#include "types/cache.hpp"
#include "types/index_summary.hpp"

namespace skav::history {
namespace {

using namespace testing;
using types::ParsedFile;

// States are shared pointers to constant records, so several snapshots can hold one state and a
// null pointer can stand for a snapshot whose index is not cached.
State state(const std::vector<ParsedFile>& files) { return std::make_shared<const StateRecords>(state_records(files)); }

// Carries the same hash that save files an index under, so a snapshot described by desc(n) is
// matched with the files saved under n.
std::string desc(int n) { return "skav-snapshot vault_root_hash=" + hash_of(n); }

void save(const TempDir& vault, int n, const std::vector<ParsedFile>& files) {
  // The 100 is the number of index files that pruning leaves in place. A failed assertion here
  // returns from this helper only; the calling test goes on and fails at its own checks.
  ASSERT_TRUE(historical_index::save(100, vault.path(), hash_of(n), files).has_value());
}

TEST(VaultRootHash, FindsTheFirstWellFormedToken) {
  std::string h(64, 'a');
  EXPECT_EQ(core::find_vault_root_hash("skav-snapshot vault_root_hash=" + h), h);
  // Upper-case digits are accepted and returned as written, and a line break ends the token as a
  // space does.
  EXPECT_EQ(core::find_vault_root_hash("x\nvault_root_hash=" + std::string(64, 'F') + "\n\nCo-authored-by: a <b>"),
            std::string(64, 'F'));
  // The token must have exactly 64 hex digits. One digit short, a letter outside the hex range and
  // one digit too many are each refused; the 65-digit token is not cut down to 64.
  EXPECT_EQ(core::find_vault_root_hash("vault_root_hash=" + std::string(63, 'a')), std::nullopt);
  EXPECT_EQ(core::find_vault_root_hash("vault_root_hash=" + std::string(63, 'a') + "g"), std::nullopt);
  EXPECT_EQ(core::find_vault_root_hash("vault_root_hash=" + std::string(65, 'a')), std::nullopt);
  // A malformed token does not end the search, so the well-formed one after it is still found.
  EXPECT_EQ(core::find_vault_root_hash("vault_root_hash=" + std::string(63, 'a') + "g vault_root_hash=" + h), h);
  EXPECT_EQ(core::find_vault_root_hash("skav-snapshot"), std::nullopt);
}

TEST(SnapshotDelta, PagesByExactNameAndLinkTotals) {
  // Names are compared with their case, so "Note" leaves and "note" arrives, and the two pages
  // named "Note" are listed once. Links are compared by total alone: one link on each side gives 0
  // and 0, although a different page holds it.
  auto d = core::snapshot_delta({page("A", {"X"}), page("Note"), page("Note")}, {page("B", {"X"}), page("note")});
  EXPECT_EQ(d.pages_added, (std::vector<std::string>{"B", "note"}));
  EXPECT_EQ(d.pages_removed, (std::vector<std::string>{"A", "Note"}));
  EXPECT_EQ(d.links_added, 0u);
  EXPECT_EQ(d.links_removed, 0u);
  // The total goes from 1 to 3, with the repeated link to X counted twice, so 2 links are added.
  // The change is a net figure and shows on one side only.
  auto more = core::snapshot_delta({page("A", {"X"})}, {page("A", {"X", "X", "Y"})});
  EXPECT_EQ(more.links_added, 2u);
  EXPECT_EQ(more.links_removed, 0u);
  // Written through a json::Value, the keys come out in alphabetical order, not in the order the
  // struct's fields are initialised elsewhere in these tests.
  auto json = json::to_value(more);
  ASSERT_TRUE(json.has_value());
  json::Writer w;
  json::write_value(w, *json);
  EXPECT_EQ(w.take(), R"({"links_added":2,"links_removed":0,"pages_added":[],"pages_removed":[]})");
}

// State 1 is page A with one link, state 2 adds page B with two more, and state 3 keeps B alone
// with one link. Among the six snapshots, state 2 appears twice in a row and state 1 appears at
// both ends, so neighbouring repeats and returns to an earlier state are both covered.
class VaultHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    save(vault, 1, {page("A", {"B"})});
    save(vault, 2, {page("A", {"B"}), page("B", {"A", "C"})});
    save(vault, 3, {page("B", {"A"})});
    // Newest first: state 1 again, 3, 2 twice, an unindexed one, 1.
    snaps = {snap("kkkkkkkkkkk6", "2024-01-16T00:00:00+01:00", desc(1)),
             snap("kkkkkkkkkkk5", "2024-01-15T00:00:00+01:00", desc(3)),
             snap("kkkkkkkkkkk4", "2024-01-14T00:00:00+01:00", desc(2)),
             snap("kkkkkkkkkkk3", "2024-01-13T00:00:00+01:00", desc(2)),
             snap("kkkkkkkkkkk2", "2024-01-12T00:00:00+01:00", "skav-snapshot"),
             snap("kkkkkkkkkkk1", "2024-01-11T00:00:00+01:00", desc(1))};
  }
  TempDir vault;
  std::vector<SnapshotInfo> snaps;
  // A fixed time later than all the snapshots, so the results do not depend on the clock.
  time::DateTime now = at("2024-01-17T12:00:00+01:00");
};

TEST_F(VaultHistoryTest, OneRowPerStateWithDeltas) {
  // Each state keeps the newest snapshot that holds it. That drops kkkkkkkkkkk3, a repeat of state
  // 2, and kkkkkkkkkkk1, the older holder of state 1. Deltas are taken afterwards, between a row
  // and the next older row that is left.
  auto rows = core::vault_history(snaps, vault.path(), std::nullopt, core::kNoLimit, now);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 4u);  // states 1, 3, 2 and the unindexed row
  EXPECT_EQ((*rows)[0].change_id, "kkkkkkkkkkk6");
  EXPECT_EQ((*rows)[1].change_id, "kkkkkkkkkkk5");
  EXPECT_EQ((*rows)[2].change_id, "kkkkkkkkkkk4");
  EXPECT_EQ((*rows)[3].change_id, "kkkkkkkkkkk2");
  EXPECT_EQ((*rows)[0].total_pages, 1u);
  EXPECT_EQ((*rows)[2].total_links, 3u);
  // State 1 against state 3: A is back and B is gone, and both have one link, so the link counts
  // are 0.
  EXPECT_EQ((*rows)[0].delta, (SnapshotDelta{{"A"}, {"B"}, 0, 0}));
  // State 3 against state 2: the total falls from 3 links to 1, which gives 2 removed.
  EXPECT_EQ((*rows)[1].delta, (SnapshotDelta{{}, {"A"}, 0, 2}));
  // Neither the state before the unindexed row nor that row has a delta.
  EXPECT_EQ((*rows)[2].delta, std::nullopt);
  EXPECT_EQ((*rows)[3].vault_root_hash, std::nullopt);
  EXPECT_EQ((*rows)[3].total_pages, 0u);
  EXPECT_EQ((*rows)[3].delta, std::nullopt);

  // The limit cuts the rows, not what they are compared with: the single row still has its delta,
  // taken from a state that is itself left out.
  auto one = core::vault_history(snaps, vault.path(), std::nullopt, 1, now);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_TRUE((*one)[0].delta.has_value());
  // A limit of zero means no rows; kNoLimit is the value for all of them.
  EXPECT_TRUE(core::vault_history(snaps, vault.path(), std::nullopt, 0, now)->empty());

  auto value = json::to_value((*rows)[3]);
  json::Writer w;
  json::write_value(w, *value);
  EXPECT_EQ(w.take(),
            R"({"change_id":"kkkkkkkkkkk2","delta":null,"timestamp":"2024-01-12T00:00:00+01:00","total_links":0,)"
            R"("total_pages":0,"vault_root_hash":null})");
}

TEST_F(VaultHistoryTest, SinceCuts) {
  // On an error it returns 999, a count none of the checks below expects, so the failure shows at
  // the caller as well.
  auto count = [&](const char* since) {
    auto r = core::vault_history(snaps, vault.path(), std::string(since), core::kNoLimit, now);
    EXPECT_TRUE(r.has_value()) << since;
    return r ? r->size() : 999;
  };
  EXPECT_EQ(count("HEAD"), 1u);
  // The snapshot named by the reference is itself included: HEAD gives one row, and HEAD~1 takes
  // in the two newest snapshots, which hold different states.
  EXPECT_EQ(count("HEAD~1"), 2u);
  // Counting back past the oldest snapshot takes the whole history and is no error.
  EXPECT_EQ(count("HEAD~99"), 4u);
  EXPECT_EQ(count("2024-01-14T00:00:00+01:00"), 3u);  // equal instants count
  // A date later than all the snapshots is valid and gives no rows, unlike a reference that
  // matches nothing.
  EXPECT_EQ(count("2024-01-20"), 0u);
  EXPECT_EQ(count("kkkkkkkkkkk4"), 3u);
  // Four rows mean that the cut reaches back at least to the unindexed snapshot, whose whole
  // description is this text. Stopping at the newest snapshot, whose description only starts with
  // it, would give one row.
  EXPECT_EQ(count("skav-snapshot"), 4u);
  // A commit-id prefix is no ref here.
  auto by_commit = core::vault_history(snaps, vault.path(), std::string("aaaa"), core::kNoLimit, now);
  ASSERT_FALSE(by_commit.has_value());
  EXPECT_EQ(by_commit.error().message(), "SNAPSHOT_NOT_FOUND: no snapshot matching ref aaaa");
  // A reference into an empty history is an error, while an empty history without a reference
  // gives an empty list.
  auto empty = core::vault_history({}, vault.path(), std::string("abc"), core::kNoLimit, now);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "SNAPSHOT_NOT_FOUND: no snapshot matching ref abc");
  EXPECT_TRUE(core::vault_history({}, vault.path(), std::nullopt, core::kNoLimit, now)->empty());
  // A blank reference is refused and not treated as if none had been given.
  EXPECT_FALSE(core::vault_history(snaps, vault.path(), std::string(" "), core::kNoLimit, now).has_value());
}

TEST(CoAuthors, ReadsTrailerLines) {
  // The key is read in any letter case, spaces around the line and a carriage return are dropped,
  // and no space is needed after the colon. A line is skipped when it has no name, no address in
  // angle brackets, an unclosed bracket or a space before the colon. Four of the eight trailer
  // lines remain, in their order, and the repeated X entry is kept.
  auto got = core::parse_co_authors(
      "skav-snapshot\n\nCo-authored-by: Reviewer One <reviewer-one>\r\n"
      "CO-AUTHORED-BY: X <x@y>\n"
      "Co-authored-by: <reviewer-one>\n"
      "Co-authored-by: Reviewer One\n"
      "Co-authored-by: Reviewer > One <x\n"
      "Co-authored-by : A <a>\n"
      "  co-authored-by:Reviewer One<r1>  \n"
      "Co-authored-by: X <x@y>");
  EXPECT_EQ(got, (std::vector<CoAuthor>{
                     {"Reviewer One", "reviewer-one"}, {"X", "x@y"}, {"Reviewer One", "r1"}, {"X", "x@y"}}));
  EXPECT_TRUE(core::parse_co_authors("skav-snapshot").empty());
}

// Read through the states' lookups, a page's rows and first link times
// are those of reading every record; a state past the lookups' budget is
// read record by record.
TEST(PageHistory, LookupsGiveWhatTheRecordsGive) {
  std::vector<SnapshotInfo> snaps;
  SnapshotStates states;
  auto add = [&](const char* id, const char* when, std::optional<std::vector<ParsedFile>> files) {
    // New entries go to the front of both lists, which keeps them newest first and keeps snaps[i]
    // paired with states[i]. A snapshot added without files gets a null state.
    snaps.insert(snaps.begin(), snap(id, when, "d"));
    states.insert(states.begin(), files ? state(*files) : nullptr);
  };
  add("s1", "2024-01-01T00:00:00Z", {{page("Other", {"b", "B"}), page("Self", {"self"})}});
  // Two files of one name: the first is the page, the second links nowhere for it.
  add("s2", "2024-01-02T00:00:00Z", {{page("B", {"C"}, 1), page("b", {"b", "Other"}, 2), page("Other", {"B"})}});
  add("s3", "2024-01-03T00:00:00Z", std::nullopt);
  add("s4", "2024-01-04T00:00:00Z", {{page("B", {"c", "C"}, 3), page("Über", {"b"}), page("Self", {"self", "B"})}});
  // The oldest snapshot, s0, thus holds the very state of the newest one, so a lookup built for it
  // serves two positions in the list.
  states.push_back(states[0]);  // a state two snapshots share
  snaps.push_back(snap("s0", "2023-12-31T00:00:00Z", "d"));
  // Flattens a row into one line with its id, link and backlink totals, change flags and the sizes
  // of three delta lists, so that a mismatch can be read directly in the test output.
  const auto summary = [](const std::vector<PageHistoryEntry>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows)
      out.push_back(r.change_id + " " + std::to_string(r.link_count) + " " + std::to_string(r.backlink_count) + " " +
                    (!r.delta
                         ? std::string("no delta")
                         : std::string(r.delta->appeared ? "+" : "") + (r.delta->disappeared ? "-" : "") +
                               (r.delta->content_modified ? "~" : "") + std::to_string(r.delta->links_added.size()) +
                               "/" + std::to_string(r.delta->backlinks_added.size()) + "/" +
                               std::to_string(r.delta->backlinks_removed.size())));
    return out;
  };
  const core::StateLookups all = core::build_state_lookups(states);
  // The newest state has three records and uses up the budget of 3. The state at index 2 then has
  // no lookup, and page_history has to read its records while still using the lookup at index 0.
  const core::StateLookups first = core::build_state_lookups(states, 3);  // the newest state only
  EXPECT_TRUE(first[0] && !first[2]);
  // The names cover two files that differ only in case, a page that links to itself, C, which is
  // linked to but has no file, a name outside ASCII, and one that occurs nowhere.
  for (const char* name : {"B", "b", "Other", "Self", "C", "über", "none"}) {
    SCOPED_TRACE(name);
    // The call without lookups is the reference; the full and the partial lookups must both agree
    // with it.
    const auto plain = summary(core::page_history(name, snaps, states, core::kNoLimit));
    EXPECT_EQ(summary(core::page_history(name, snaps, states, core::kNoLimit, &all)), plain);
    EXPECT_EQ(summary(core::page_history(name, snaps, states, core::kNoLimit, &first)), plain);
    const std::vector<std::string> targets = {"c", "B", "other", "self", "nowhere"};
    const auto when = core::first_link_timestamps(name, targets, snaps, states, states.size());
    EXPECT_EQ(core::first_link_timestamps(name, targets, snaps, states, states.size(), &all), when);
    EXPECT_EQ(core::first_link_timestamps(name, targets, snaps, states, states.size(), &first), when);
  }
  // Guards against the comparisons above passing merely because both sides were empty.
  EXPECT_FALSE(core::page_history("B", snaps, states, core::kNoLimit, &all).empty());
}

// Read through the index of the states' records, a page's rows and first
// link times are those of reading every record: states that share
// records, a record that comes back after a change, two files of one
// name, a state two snapshots share and one not cached. A state out of
// path order leaves the index unused.
TEST(PageHistory, RecordIndexGivesWhatTheRecordsGive) {
  // Describes one record of a state under construction: either a record that an earlier state
  // already holds, or a new file.
  struct Rec {
    const State* from = nullptr;  // a record of this earlier state, shared
    std::size_t at = 0;
    ParsedFile file;  // else a new one
  };
  // Keeps the address of the state, so it must be given a named state that is still alive when
  // make runs.
  const auto held = [](const State& s, std::size_t at) { return Rec{&s, at, {}}; };
  const auto fresh = [](ParsedFile f) { return Rec{nullptr, 0, std::move(f)}; };
  const auto make = [](const std::vector<Rec>& recs) {
    auto out = std::make_shared<StateRecords>();
    for (const Rec& r : recs) {
      // Adds the address of the existing record together with the state that owns it. The new
      // state then refers to the same object, not to an equal copy, and the owner is kept along
      // with it.
      if (r.from) out->push_back(&(**r.from)[r.at], *r.from);
      else out->push_back(state_records({r.file})[0]);
    }
    return State(std::move(out));
  };
  const State s1 = make({fresh(page("A", {"B"}, 1)), fresh(page("B", {}, 2)), fresh(page("C", {"a", "A"}, 3))});
  const State s2 = make({held(s1, 0), held(s1, 1), fresh(page("C", {"B"}, 4)), fresh(page("D", {"a"}, 5))});
  // Takes B from s1 by way of s2, C in its first form from s1, and D from s2. No new record is
  // made here.
  const State s3 = make({held(s2, 1), held(s1, 2), held(s2, 3)});  // A gone, C as it was
  const State s4 =
      make({fresh(page("A", {"b"}, 6)), held(s3, 0), held(s3, 1), fresh(page("b", {"C", "c"}, 7, "sub/b.md"))});
  const std::vector<SnapshotInfo> snaps = {snap("s5", "2024-01-05T00:00:00Z"), snap("s4", "2024-01-04T00:00:00Z"),
                                           snap("s3", "2024-01-03T00:00:00Z"), snap("sx", "2024-01-02T12:00:00Z"),
                                           snap("s2", "2024-01-02T00:00:00Z"), snap("s1", "2024-01-01T00:00:00Z")};
  // The two newest snapshots share s4, and the null entry is the snapshot that is not cached.
  const SnapshotStates states = {s4, s4, s3, nullptr, s2, s1};

  const core::RecordIndex index = core::build_record_index(states);
  ASSERT_TRUE(index.usable);
  // Each distinct record once: C's first record came back, not a copy.
  EXPECT_EQ(index.pages.at("c").size(), 2u);
  EXPECT_EQ(index.pages.at("b").size(), 2u);
  // Three records come from s1, the changed C and D from s2, none from s3, and the new A and the
  // second b from s4, which makes seven.
  EXPECT_EQ(index.records.size(), 7u);
  const std::vector<std::string> targets = {"b", "A", "c", "nowhere"};
  for (const char* name : {"A", "b", "B", "C", "D", "none"}) {
    SCOPED_TRACE(name);
    const auto plain = core::page_history(name, snaps, states, core::kNoLimit);
    EXPECT_EQ(core::page_history(name, snaps, states, core::kNoLimit, nullptr, &index), plain);
    const auto when = core::first_link_timestamps(name, targets, snaps, states, states.size());
    EXPECT_EQ(core::first_link_timestamps(name, targets, snaps, states, states.size(), nullptr, &index), when);
  }
  // s1 creates the page, s2 adds a backlink from C, s3 loses those of A and C, and s4 gains A's
  // again. s5 holds the same state as s4 and adds no row.
  EXPECT_EQ(core::page_history("b", snaps, states, core::kNoLimit, nullptr, &index).size(), 4u);

  // B stands before A in the first state, which breaks the path order the index relies on.
  const SnapshotStates unordered = {make({fresh(page("B", {"A"})), fresh(page("A"))}), s1};
  const core::RecordIndex unused = core::build_record_index(unordered);
  EXPECT_FALSE(unused.usable);
  // Only the number of snapshots and their order matter here: the last two are paired with the two
  // unordered states.
  const std::vector<SnapshotInfo> two(snaps.end() - 2, snaps.end());
  // Passing an index marked unusable must give the same rows as passing none, so callers need not
  // check the flag first.
  EXPECT_EQ(core::page_history("A", two, unordered, core::kNoLimit, nullptr, &unused),
            core::page_history("A", two, unordered, core::kNoLimit));
}

TEST(PageHistory, RowsFollowThePage) {
  std::vector<SnapshotInfo> snaps;
  SnapshotStates states;
  auto add = [&](const char* id, const char* when, std::optional<std::vector<ParsedFile>> files,
                 std::string description = "d") {
    // As the oldest snapshot is added first and each insertion is at the front, index 0 ends up as
    // s7 and index 6 as s1.
    snaps.insert(snaps.begin(), snap(id, when, description));
    states.insert(states.begin(), files ? state(*files) : nullptr);
  };
  // Oldest first here; the lists end up newest first.
  add("s1", "2024-01-01T00:00:00Z", {{page("Other", {"target"})}});                       // B absent, gains a backlink
  add("s2", "2024-01-02T00:00:00Z", {{page("B", {"C", "c"}, 1), page("Other", {"B"})}});  // appears
  add("s3", "2024-01-03T00:00:00Z", {{page("B", {"c"}, 1), page("Other", {"B"})}});       // nothing changed
  add("s4", "2024-01-04T00:00:00Z", std::nullopt);                                        // not cached
  add("s5", "2024-01-05T00:00:00Z", {{page("b", {"C"}, 2), page("Other", {"B"})}},        // content only
      "d\n\nCo-authored-by: Ann <ann@vault>");
  add("s6", "2024-01-06T00:00:00Z", {{page("Other", {"x"})}});  // disappears
  add("s7", "2024-01-07T00:00:00Z", {{page("B", {"B"}, 3)}});   // re-created

  auto rows = core::page_history("B", snaps, states, core::kNoLimit);
  // The first state, without the page, gives no row; s3 changed nothing
  // and s4 is not cached.
  ASSERT_EQ(rows.size(), 4u);
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.change_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"s7", "s6", "s5", "s2"}));

  // The links "C" and "c" fold to one, stored in lower case, which is why the link count below is
  // 1. The backlink from Other counts as added together with the page's appearance.
  EXPECT_EQ(rows[3].delta, (PageDelta{true, false, {"c"}, {}, {"other"}, {}, false}));
  EXPECT_EQ(rows[3].link_count, 1u);
  EXPECT_EQ(rows[3].backlink_count, 1u);
  EXPECT_FALSE(rows[3].is_orphan);

  // s5 is compared with s3, across the uncached s4. The name changes case and the links stay the
  // same once folded, so the different content hash is the one change left.
  EXPECT_EQ(rows[2].delta, (PageDelta{false, false, {}, {}, {}, {}, true}));
  EXPECT_EQ(rows[2].co_authors, (std::vector<CoAuthor>{{"Ann", "ann@vault"}}));

  // A page that disappears gives up its links and, as Other now points elsewhere, its backlink
  // too. With neither left it counts as an orphan.
  EXPECT_EQ(rows[1].delta, (PageDelta{false, true, {}, {"c"}, {}, {"other"}, false}));
  EXPECT_TRUE(rows[1].is_orphan);

  // Re-created: appeared, never "modified"; a self-link is no backlink.
  EXPECT_EQ(rows[0].delta, (PageDelta{true, false, {"b"}, {}, {}, {}, false}));
  EXPECT_EQ(rows[0].link_count, 1u);
  EXPECT_EQ(rows[0].backlink_count, 0u);
  // The link to itself is left out of the backlinks but still counts as a link, and that is enough
  // for the page not to be an orphan.
  EXPECT_FALSE(rows[0].is_orphan);

  // Limiting to two rows must not change their content: the older of the two keeps the delta it
  // has in the full list.
  auto two = core::page_history("b", snaps, states, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].delta, rows[1].delta);

  EXPECT_EQ(core::first_link_timestamp("other", "B", snaps, states, snaps.size()), "2024-01-02T00:00:00+00:00");
  EXPECT_EQ(core::first_link_timestamp("Other", "target", snaps, states, snaps.size()), "2024-01-01T00:00:00+00:00");
  // The last argument is how many of the newest states are searched. Six stop short of s1, the one
  // state where Other links to target, so nothing is found.
  EXPECT_EQ(core::first_link_timestamp("Other", "target", snaps, states, 6), std::nullopt);
  EXPECT_EQ(core::first_link_timestamp("Other", "nothing", snaps, states, snaps.size()), std::nullopt);

  // Co-authors are written as pairs of name and address in an array, not as objects with keys.
  auto value = json::to_value(rows[2]);
  json::Writer w;
  json::write_value(w, *value);
  EXPECT_EQ(w.take(),
            R"({"author_email":"skav@example.org","author_name":"skav","backlink_count":1,"change_id":"s5",)"
            R"("co_authors":[["Ann","ann@vault"]],"delta":{"appeared":false,"backlinks_added":[],)"
            R"("backlinks_removed":[],"content_modified":true,"disappeared":false,"links_added":[],)"
            R"("links_removed":[]},"is_orphan":false,"link_count":1,"timestamp":"2024-01-05T00:00:00+00:00"})");
}

// A reader who may not know of a page reads the history of a vault that
// never held it: no snapshot where only that page changed, no record of
// it, its links to others gone, and states alike as one.
TEST(SeenHistory, IsTheHistoryOfAVaultWithoutThePage) {
  std::vector<SnapshotInfo> snaps;
  SnapshotStates with, twin;
  std::vector<SnapshotInfo> twin_snaps;
  auto add = [&](const char* id, const char* when, std::vector<ParsedFile> files, bool in_twin) {
    // The number grows with each snapshot, so each gets a hash of its own; s1 and s6 differ in
    // hash although their files are alike.
    snaps.insert(snaps.begin(), snap(id, when, desc(static_cast<int>(snaps.size()) + 1)));
    with.insert(with.begin(), state(files));
    // The flag marks the snapshots that a vault without the page would have had. The full state is
    // stored before this point, so removing the page from files below affects the twin alone.
    if (!in_twin) return;
    std::erase_if(files, [](const ParsedFile& f) { return f.page_name == "Secret"; });
    twin_snaps.insert(twin_snaps.begin(), snaps.front());
    twin.insert(twin.begin(), state(files));
  };
  // Oldest first; the secret comes, changes alone, and goes, and the
  // vault comes back to a state it had.
  add("s1", "2024-01-01T00:00:00Z", {page("Pub", {"secret"}, 1)}, true);
  add("s2", "2024-01-02T00:00:00Z", {page("Pub", {"secret"}, 1), page("Secret", {"pub"}, 1)}, false);
  add("s3", "2024-01-03T00:00:00Z", {page("Pub", {"secret", "x"}, 2), page("Secret", {"pub"}, 1)}, true);
  add("s4", "2024-01-04T00:00:00Z", {page("Pub", {"secret", "x"}, 2), page("Secret", {}, 2)}, false);
  add("s5", "2024-01-05T00:00:00Z", {page("Pub", {"secret"}, 1), page("Secret", {}, 2)}, true);
  add("s6", "2024-01-06T00:00:00Z", {page("Pub", {"secret"}, 1)}, false);
  const auto unseen = [](std::string_view name) { return name == "Secret"; };
  const core::SeenHistory seen = core::seen_history(snaps, with, unseen, "");
  std::vector<std::string> ids;
  for (const SnapshotInfo& s : seen.snapshots) ids.push_back(s.change_id);
  // Of neighbouring snapshots that look the same without the page, the older is kept: s1 over s2,
  // s3 over s4 and s5 over s6. The last pair differs only in that the page was deleted.
  EXPECT_EQ(ids, (std::vector<std::string>{"s5", "s3", "s1"}));
  ASSERT_EQ(seen.states.size(), twin.size());
  for (std::size_t i = 0; i < twin.size(); ++i) EXPECT_EQ(*seen.states[i], *twin[i]) << i;
  // Compares pointers: s5 and s1 are alike once the page is taken out, and the two must share one
  // state, though s3 lies between them.
  EXPECT_EQ(seen.states[0], seen.states[2]);

  const auto rows = core::vault_history_rows(seen.snapshots, seen.states, core::kNoLimit);
  ASSERT_EQ(rows.size(), 2u);  // s1 is the state of s5 again
  EXPECT_EQ(rows[0].change_id, "s5");
  // The link from Pub to the unseen page is part of Pub's own record, so it stays and counts.
  EXPECT_EQ(rows[0].total_links, 1u);
  EXPECT_EQ(core::page_history("Pub", seen.snapshots, seen.states, core::kNoLimit),
            core::page_history("Pub", twin_snaps, twin, core::kNoLimit));
  // One row for the page's first appearance in s1, one for the change in s3 and one for the change
  // back in s5. Page rows are not merged when an earlier state returns, unlike the vault rows
  // above.
  EXPECT_EQ(core::page_history("Pub", seen.snapshots, seen.states, core::kNoLimit).size(), 3u);
  // Whoever sees every page reads every snapshot.
  EXPECT_EQ(core::seen_history(
                snaps, with, [](std::string_view) { return false; }, "")
                .snapshots.size(),
            snaps.size());
}

TEST(PageHistory, BacklinksOfAMissingPageAndRecordsWithoutHashes) {
  std::vector<SnapshotInfo> snaps = {snap("s3", "2024-01-03T00:00:00Z"), snap("s2", "2024-01-02T00:00:00Z"),
                                     snap("s1", "2024-01-01T00:00:00Z")};
  // Ghost has no file in these states, so its rows come from backlinks alone. The oldest state has
  // no link to it and gives no row.
  SnapshotStates states = {state({page("X", {"ghost"})}), state({page("Y", {"ghost"})}), state({page("Y")})};
  auto rows = core::page_history("Ghost", snaps, states, core::kNoLimit);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].delta, (PageDelta{false, false, {}, {}, {"y"}, {}, false}));
  // The link moves from Y to X, so one delta holds both an added and a removed backlink while the
  // total stays at one.
  EXPECT_EQ(rows[0].delta, (PageDelta{false, false, {}, {}, {"x"}, {"y"}, false}));

  // Names fold with full Unicode lower-casing.
  SnapshotStates unicode = {state({page("Über", {"ÉTÉ"}), page("Été")})};
  auto uber = core::page_history("üBER", {snaps[0]}, unicode, core::kNoLimit);
  ASSERT_EQ(uber.size(), 1u);
  EXPECT_EQ(uber[0].delta->links_added, std::vector<std::string>{"été"});
  EXPECT_EQ(core::page_history("été", {snaps[0]}, unicode, core::kNoLimit)[0].delta->backlinks_added,
            std::vector<std::string>{"über"});

  // The older record has hash 5 and the newer one is made with -1. No content change is reported
  // between them, so the page's creation is the single row.
  SnapshotStates edits = {state({page("P", {}, -1)}), state({page("P", {}, 5)})};
  EXPECT_EQ(core::page_history("P", {snaps[0], snaps[1]}, edits, core::kNoLimit).size(), 1u);
}

// A long history: each row's delta and totals are its own state's, and a
// link naming one of the vault's attachments (by file name or path, from
// the index cache's list whether read from its summary or from
// index.json) counts as no link.
TEST(Trends, EveryStateOfALongHistoryIsCountedOnItsOwn) {
  TempDir vault;
  constexpr int kStates = 24;
  std::vector<SnapshotInfo> snaps;
  for (int n = 1; n <= kStates; ++n) {
    std::vector<ParsedFile> files;
    // State n holds pages P0 to P(n-1), each with three links: one to a page and two that name the
    // same attachment, by file name and by path.
    for (int p = 0; p < n; ++p) files.push_back(page("P" + std::to_string(p), {"P0", "report.pdf", "docs/report.pdf"}));
    save(vault, n, files);
  }
  for (int n = kStates; n >= 1; --n)
    snaps.push_back(snap("s" + std::to_string(n), fmt::format("2024-02-{:02}T00:00:00Z", n), desc(n)));
  // With i counting from the newest row, the state there has 24 - i pages. Row 0 thus has 24
  // pages, with 72 links at three per page or 24 at one. Each state adds one page, so its delta
  // names that page and gains links_per_page links; the oldest has nothing to compare with.
  const auto check = [&](std::uint64_t links_per_page, const char* road) {
    auto rows = core::vault_history(snaps, vault.path(), std::nullopt, core::kNoLimit, at("2024-03-01T00:00:00Z"));
    ASSERT_TRUE(rows.has_value()) << road;
    ASSERT_EQ(rows->size(), static_cast<std::size_t>(kStates)) << road;
    for (int i = 0; i < kStates; ++i) {
      const std::uint64_t pages = kStates - i;
      EXPECT_EQ((*rows)[i].total_pages, pages) << road << " " << i;
      EXPECT_EQ((*rows)[i].total_links, pages * links_per_page) << road << " " << i;
      if (i + 1 == kStates) {
        EXPECT_EQ((*rows)[i].delta, std::nullopt) << road;
      } else {
        EXPECT_EQ((*rows)[i].delta, (SnapshotDelta{{"P" + std::to_string(pages - 1)}, {}, links_per_page, 0}))
            << road << " " << i;
      }
    }
  };
  // With no index cache there is no list of attachments yet, so all three links count.
  check(3, "no index cache");
  const std::vector<ParsedFile> today = {page("P0")};
  // Saving the present index with its attachment list changes how the past states are counted,
  // though their own saved files stay as they are.
  ASSERT_TRUE(types::CacheIndex::save(vault.path(), today, [](const auto&) { return types::Hash32::zero(); },
                                      {"docs/report.pdf"}));
  ASSERT_TRUE(types::IndexSummary::open(vault.path()).has_value());
  check(1, "summary");
  std::filesystem::remove(vault.path() + "/.skav/index.summary");
  // Makes sure the summary cannot be opened any more, so the check that follows really depends on
  // index.json.
  ASSERT_FALSE(types::IndexSummary::open(vault.path()).has_value());
  check(1, "index.json");
}

TEST(Trends, EvenlySpaced) {
  std::vector<int> v(45);
  for (int i = 0; i < 45; ++i) v[i] = i;
  // The result fits element i * (n - 1) / (count - 1), rounded down: for 45 values and 30 picks
  // the positions are i * 44 / 29, which gives 0, 1, 3, 4, 6, 7. First and last are both kept.
  auto got = core::evenly_spaced(v, 30);
  ASSERT_EQ(got.size(), 30u);
  EXPECT_EQ((std::vector<int>(got.begin(), got.begin() + 6)), (std::vector<int>{0, 1, 3, 4, 6, 7}));
  EXPECT_EQ(got.back(), 44);
  std::vector<int> thirty(v.begin(), v.begin() + 30);
  EXPECT_EQ(core::evenly_spaced(thirty, 10), (std::vector<int>{0, 3, 6, 9, 12, 16, 19, 22, 25, 29}));
  EXPECT_EQ(core::evenly_spaced(thirty, 30), thirty);
  // A count of 1 would make the divisor zero in that spacing, so it is a case of its own and gives
  // the first element.
  EXPECT_EQ(core::evenly_spaced(thirty, 1), std::vector<int>{0});
  EXPECT_TRUE(core::evenly_spaced(thirty, 0).empty());
}

TEST(Trends, VaultTrendAndPageEvolution) {
  TempDir vault;
  save(vault, 1, {page("A")});
  std::vector<SnapshotInfo> snaps = {snap("s3", "2024-01-03T00:00:00Z", desc(1)),
                                     snap("s2", "2024-01-02T00:00:00Z", desc(1)),
                                     snap("s1", "2024-01-01T00:00:00Z", desc(1))};
  auto trend = core::build_vault_trend(snaps, vault.path(), at("2024-01-04T00:00:00Z"));
  // Two layers are checked: the outer one tells whether the histories could be read, the inner one
  // whether there is any history at all.
  ASSERT_TRUE(trend.has_value() && trend->has_value());
  EXPECT_EQ((*trend)->snapshot_count, 3u);
  EXPECT_EQ((*trend)->unique_states, 1u);
  EXPECT_EQ((*trend)->trend.size(), 1u);
  // The three snapshots hold one state, which keeps the time of its newest holder. The oldest and
  // newest dates come from the remaining rows, so both are 3 January and not the date of s1.
  EXPECT_EQ((*trend)->oldest, "2024-01-03T00:00:00+00:00");
  EXPECT_EQ((*trend)->newest, (*trend)->oldest);
  EXPECT_EQ((*trend)->epoch, (*trend)->oldest);
  // An empty history is a success that holds no trend, not an error.
  EXPECT_FALSE(core::build_vault_trend({}, vault.path(), at("2024-01-04T00:00:00Z"))->has_value());

  std::vector<SnapshotInfo> two = {snap("s2", "2024-01-02T12:00:00Z"), snap("s1", "2024-01-01T00:00:00Z")};
  SnapshotStates states = {state({page("P", {"Q"})}), state({page("P")})};
  auto evo = core::build_page_evolution("p", two, states, at("2024-01-02T12:00:00Z"));
  ASSERT_TRUE(evo.has_value());
  EXPECT_EQ(evo->created_at, "2024-01-01T00:00:00+00:00");
  EXPECT_EQ(evo->last_changed, "2024-01-02T12:00:00+00:00");
  // Ages are whole days rounded down, so the 36 hours since creation give 1.
  EXPECT_EQ(evo->age_days, 1);  // 36 hours
  EXPECT_EQ(evo->stable_days, 0);
  // Trend points run from oldest to newest, the reverse of the snapshot list they are built from.
  EXPECT_EQ(evo->link_trend,
            (std::vector<PageTrendPoint>{{"2024-01-01T00:00:00+00:00", 0, 0}, {"2024-01-02T12:00:00+00:00", 1, 0}}));
  EXPECT_EQ(evo->recent_changes.size(), 2u);
  // A "now" before the page existed never gives negative ages.
  EXPECT_EQ(core::build_page_evolution("P", two, states, at("2023-01-01T00:00:00Z"))->age_days, 0);
  // A page with no history gives no evolution, where page P above gives one even for a time before
  // it existed.
  EXPECT_FALSE(core::build_page_evolution("none", two, states, at("2024-01-02T12:00:00Z")).has_value());

  // The same page is passed twice and written once, since pages are keys of an object in the
  // document.
  auto doc = core::build_history_index_document(**trend, {{"P", *evo}, {"P", *evo}});
  json::Writer w;
  json::write_value(w, doc);
  EXPECT_EQ(w.take(),
            R"({"pages":{"P":{"created_at":"2024-01-01T00:00:00+00:00","last_changed":"2024-01-02T12:00:00+00:00",)"
            R"("link_trend":[{"backlink_count":0,"link_count":0,"timestamp":"2024-01-01T00:00:00+00:00"},)"
            R"({"backlink_count":0,"link_count":1,"timestamp":"2024-01-02T12:00:00+00:00"}]}},)"
            R"("vault":{"newest":"2024-01-03T00:00:00+00:00","oldest":"2024-01-03T00:00:00+00:00",)"
            R"("snapshot_count":3,"trend":[{"timestamp":"2024-01-03T00:00:00+00:00","total_links":0,)"
            R"("total_pages":1}],"unique_states":1}})");
}

TEST(Timeline, AddedModifiedRemovedBetweenIndexedNeighbours) {
  TempDir vault;
  save(vault, 1, {page("Keep", {}, 1), page("Gone", {}, 1), page("Moved", {}, 7, "a/Moved.md")});
  save(vault, 2,
       {page("Keep", {}, 2), page("Zeta", {}, 1), page("Alpha Page", {}, 1, "sub/Alpha Page.md"),
        page("Moved", {}, 7, "b/Moved.md")});
  save(vault, 3, {page("Other", {}, 1)});
  std::vector<SnapshotInfo> snaps = {
      snap("s4", "2024-01-04T00:00:00Z", desc(3)), snap("s3", "2024-01-03T00:00:00Z", "skav-snapshot"),
      snap("s2", "2024-01-02T00:00:00Z", desc(2)), snap("s1", "2024-01-01T00:00:00Z", desc(1))};
  // Only s2 against s1 can be compared, because s3 has no index and so neither s4 nor s3 has an
  // indexed neighbour on both sides. Moved keeps its name and hash under a new path and is not
  // reported. Added and modified pages come first, sorted by name together, then the removed ones.
  auto changes = core::vault_timeline(snaps, vault.path(), 100);
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_EQ(changes[0], (RecentChange{"Alpha Page", "sub/alpha-page", "2024-01-02T00:00:00+00:00", ChangeKind::Added}));
  EXPECT_EQ(changes[1], (RecentChange{"Keep", "keep", "2024-01-02T00:00:00+00:00", ChangeKind::Modified}));
  EXPECT_EQ(changes[2], (RecentChange{"Zeta", "zeta", "2024-01-02T00:00:00+00:00", ChangeKind::Added}));
  EXPECT_EQ(changes[3], (RecentChange{"Gone", "gone", "2024-01-02T00:00:00+00:00", ChangeKind::Removed}));
  EXPECT_EQ(core::vault_timeline(snaps, vault.path(), 2).size(), 2u);
  EXPECT_TRUE(core::vault_timeline(snaps, vault.path(), 0).empty());
  // Without the changes of pages a reader may not know of, the limit
  // counting what is left.
  const auto unseen = [](std::string_view name) { return name == "Alpha Page" || name == "Keep"; };
  // The filter must come before the limit. Cutting to two first would leave Alpha Page and Keep,
  // both hidden, and the result would be empty.
  EXPECT_EQ(core::vault_timeline(snaps, vault.path(), 2, unseen), (std::vector<RecentChange>{changes[2], changes[3]}));
  auto value = json::to_value(changes[3]);
  json::Writer w;
  json::write_value(w, *value);
  EXPECT_EQ(
      w.take(),
      R"({"change_kind":"removed","changed_at":"2024-01-02T00:00:00+00:00","page_slug":"gone","page_title":"Gone"})");
}

TEST(HistoricalIndexCache, LoadSaveAndPrune) {
  TempDir vault;
  // An index that was not saved is a success holding nothing, so callers can tell it from a file
  // that cannot be read.
  EXPECT_EQ(*historical_index::load(vault.path(), hash_of(9)), std::nullopt);
  ParsedFile early = page("A", {"B"}, 1, "a.md");
  ParsedFile late = page("A2", {}, 2, "a.md");
  // Two of the records share the path a.md. The index is keyed by path and the later record wins,
  // which leaves two files out of three.
  ASSERT_TRUE(historical_index::save(100, vault.path(), hash_of(1), {early, late, page("B")}).has_value());
  auto loaded = historical_index::load(vault.path(), hash_of(1));
  ASSERT_TRUE(loaded.has_value() && loaded->has_value()) << loaded.error().report();
  ASSERT_EQ((*loaded)->size(), 2u);
  EXPECT_EQ((*loaded)->at("a.md").page_name, "A2");
  // Stored compact and compressed.
  auto text = compress::zstd_decompress(*fs::read_file(historical_index::path(vault.path(), hash_of(1))), 1 << 20);
  ASSERT_TRUE(text) << text.error().report();
  EXPECT_TRUE(text->starts_with(R"({"version":2,"files":{)")) << *text;
  // Byte for byte the document of the records it holds.
  types::HistoricalIndex same;
  same.version = types::kCacheVersion;
  same.files = **loaded;
  same.vault_root_hash = hash_of(1);
  EXPECT_EQ(*text, *same.to_compact_json());

  write(historical_index::path(vault.path(), hash_of(2)),
        R"({"version":1,"files":{"x":{"old":true}},"vault_root_hash":"x"})");
  // A document of an earlier version counts as not cached and is no error, whereas broken JSON and
  // a wrong shape below are errors.
  EXPECT_EQ(*historical_index::load(vault.path(), hash_of(2)), std::nullopt);
  write(historical_index::path(vault.path(), hash_of(3)), "{not json");
  EXPECT_FALSE(historical_index::load(vault.path(), hash_of(3)).has_value());
  write(historical_index::path(vault.path(), hash_of(4)), "[]");
  auto wrong = historical_index::load(vault.path(), hash_of(4));
  ASSERT_FALSE(wrong.has_value());
  // The message names the type that was expected, which points to a valid JSON document of the
  // wrong shape.
  EXPECT_NE(wrong.error().message().find("struct HistoricalIndex"), std::string::npos) << wrong.error().message();
  ParsedFile escaping = page("E", {}, -1, "../outside.md");
  write(historical_index::path(vault.path(), hash_of(5)), R"({"version":2,"files":{"../x.md":)" +
                                                              *json::to_text(page("E"), json::Layout::Compact) +
                                                              R"(},"vault_root_hash":"x"})");
  // A path that climbs out of the vault makes the whole load fail; the entry is not just skipped.
  EXPECT_FALSE(historical_index::load(vault.path(), hash_of(5)).has_value());

  // Pruning: 101 ".json" files leave the 100 newest; other names stay.
  TempDir big;
  std::string dir = big / ".skav/history";
  for (int i = 0; i < 100; ++i) {
    std::string p = historical_index::path(big.path(), hash_of(1000 + i));
    write(p, "{}");
    // Modification times rise with i, so hash_of(1000) is the oldest file and the one saved below,
    // with the present time, is the newest.
    struct utimbuf t {
      static_cast<time_t>(1'000'000 + i), static_cast<time_t>(1'000'000 + i)
    };
    ::utime(p.c_str(), &t);
  }
  write(dir + "/notes.txt", "x");
  // The extension is matched with its case. If these two extra files were counted there would be
  // 103, and hash_of(1001) would be removed as well.
  write(dir + "/UPPER.JSON", "x");
  ASSERT_TRUE(historical_index::save(100, big.path(), hash_of(1), {page("A")}).has_value());
  EXPECT_FALSE(std::filesystem::exists(historical_index::path(big.path(), hash_of(1000))));
  EXPECT_TRUE(std::filesystem::exists(historical_index::path(big.path(), hash_of(1001))));
  EXPECT_TRUE(std::filesystem::exists(historical_index::path(big.path(), hash_of(1))));
  EXPECT_TRUE(std::filesystem::exists(dir + "/notes.txt"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/UPPER.JSON"));

  std::vector<SnapshotInfo> snaps = {
      snap("a", "2024-01-01T00:00:00Z", desc(1)), snap("b", "2024-01-01T00:00:00Z", "no hash"),
      snap("c", "2024-01-01T00:00:00Z", desc(3)), snap("d", "2024-01-01T00:00:00Z", desc(77)),
      snap("e", "2024-01-01T00:00:00Z", desc(1))};
  // One entry is given per snapshot, in the same order. A description without a hash, a file that
  // does not parse and a hash with no file each leave a null entry, and the others still load.
  auto states = load_snapshot_files(snaps, vault.path());
  ASSERT_EQ(states.size(), 5u);
  EXPECT_TRUE(states[0] && states[0]->size() == 2u);
  EXPECT_FALSE(states[1]);
  EXPECT_FALSE(states[2]);
  EXPECT_FALSE(states[3]);
  // Compares pointers: snapshots with the same hash share one state.
  EXPECT_EQ(states[4], states[0]);
}

TEST(Diff, ComparesEachCategory) {
  // Each side lists its pages, links, orphans and dead links, given separately. compare_states
  // takes the difference of each list on its own and does not work out orphans or dead links from
  // the links.
  core::DiffSide base{{"A", "Orphan"}, {{"A", "B"}, {"A", "Missing"}}, {"Orphan"}, {{"A", "Missing"}}};
  core::DiffSide cur{{"B", "Orphan", "Missing"}, {{"B", "Orphan"}, {"A", "Missing"}}, {"B"}, {}};
  DiffRef from{"zzzz", std::string("abc"), std::string("2024-01-01T00:00:00+00:00")};
  auto r = core::compare_states(base, cur, std::nullopt, from, DiffRef{"HEAD", {}, {}});
  EXPECT_EQ(r.pages_added, (std::vector<std::string>{"B", "Missing"}));
  EXPECT_EQ(r.pages_removed, (std::vector<std::string>{"A"}));
  EXPECT_EQ(r.links_added, (std::vector<LinkPair>{{"B", "Orphan"}}));
  EXPECT_EQ(r.links_removed, (std::vector<LinkPair>{{"A", "B"}}));
  EXPECT_EQ(r.orphans_gained, (std::vector<std::string>{"B"}));
  EXPECT_EQ(r.orphans_resolved, (std::vector<std::string>{"Orphan"}));
  // The link from A to Missing is on both sides, so it is neither added nor removed; it is
  // resolved because it is no longer among the dead links.
  EXPECT_EQ(r.dead_links_resolved, (std::vector<LinkPair>{{"A", "Missing"}}));
  EXPECT_EQ(r.dead_links_added, std::vector<LinkPair>{});

  // With one category chosen, the keys of the others are left out of the JSON altogether and are
  // not written as empty lists.
  auto links = core::compare_states(base, cur, DiffCategory::Links, from, DiffRef{"HEAD", {}, {}});
  auto text = json::to_compact(links);
  EXPECT_EQ(*text,
            R"({"from":{"ref":"zzzz","commit":"abc","timestamp":"2024-01-01T00:00:00+00:00"},)"
            R"("to":{"ref":"HEAD","commit":null,"timestamp":null},)"
            R"("links_added":[{"source":"B","target":"Orphan"}],"links_removed":[{"source":"A","target":"B"}]})");
}

TEST(Diff, BaselineSelectionAndItsErrors) {
  time::DateTime now = at("2024-01-17T12:00:00Z");
  std::vector<SnapshotInfo> snaps = {snap("new", "2024-01-16T00:00:00Z", desc(2)),
                                     snap("old", "2024-01-15T00:00:00Z", desc(1))};
  // Without a reference the baseline is the second newest snapshot, since the newest stands for
  // the state being compared.
  EXPECT_EQ((*core::select_diff_baseline(snaps, std::nullopt, std::nullopt, now))->change_id, "old");
  // When both references are given the first one wins; the next line shows the second being used
  // when it stands alone.
  EXPECT_EQ((*core::select_diff_baseline(snaps, std::string("HEAD"), std::string("HEAD~1"), now))->change_id, "new");
  EXPECT_EQ((*core::select_diff_baseline(snaps, std::nullopt, std::string("HEAD~1"), now))->change_id, "old");
  auto none = core::select_diff_baseline({}, std::nullopt, std::nullopt, now);
  EXPECT_EQ(none.error().message(), "NO_HISTORY: No snapshots found. Run `skav index` to create the first snapshot.");
  auto single = core::select_diff_baseline({snaps[0]}, std::nullopt, std::nullopt, now);
  EXPECT_EQ(single.error().message(),
            "NO_PREVIOUS_SNAPSHOT: only one snapshot exists; run `skav index` again after making changes to create a "
            "second snapshot to diff against.");
  // An explicit reference works with a single snapshot, so the error above belongs to the default
  // choice and not to the length of the history.
  EXPECT_TRUE(core::select_diff_baseline({snaps[0]}, std::string("HEAD"), std::nullopt, now).has_value());
  auto unmatched = core::select_diff_baseline(snaps, std::string("no \"such\""), std::nullopt, now);
  // The outer step comes first in the chain and quotes the reference with escapes, while the inner
  // message repeats it as typed.
  EXPECT_EQ(unmatched.error().chain(),
            (std::vector<std::string>{R"(resolving diff baseline "no \"such\"")",
                                      R"(SNAPSHOT_NOT_FOUND: no snapshot matching ref no "such")"}));

  TempDir vault;
  auto no_hash = core::load_diff_baseline(vault.path(), snap("abc", "2024-01-15T00:00:00Z", "skav-snapshot"));
  EXPECT_EQ(no_hash.error().message(),
            "Baseline snapshot abc has no vault_root_hash. Run `skav index` to populate the historical index.");
  // load itself treats a file that is not there as no error; here, where a baseline is required,
  // it becomes one that names the snapshot and its hash.
  auto missing = core::load_diff_baseline(vault.path(), snaps[1]);
  EXPECT_EQ(missing.error().message(), "No cached index for baseline snapshot old (vault_root_hash=" + hash_of(1) +
                                           "). Run `skav index` at that point in time to populate the cache.");
  write(historical_index::path(vault.path(), hash_of(1)), "{");
  auto broken = core::load_diff_baseline(vault.path(), snaps[1]);
  // message() gives the outermost step alone, so the parse error beneath it does not show here.
  EXPECT_EQ(broken.error().message(), "reading historical index cache");
  // Replaces the broken file under the same hash, after which the same snapshot loads.
  save(vault, 1, {page("A"), page("B")});
  EXPECT_EQ(core::load_diff_baseline(vault.path(), snaps[1])->size(), 2u);
}

TEST(HistoryCommands, TimelineEntriesAndChangeCells) {
  std::vector<SnapshotInfo> snaps = {snap("a", "2024-01-02T00:00:00Z", desc(1)),
                                     snap("b", "2024-01-01T00:00:00Z", "x")};
  // No vault path is passed, so has_cached_index is decided from the snapshot itself: the one
  // whose description carries a hash has it set, though no index was saved in this test.
  auto entries = core::timeline_entries(snaps, 5);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[0].has_cached_index);
  EXPECT_FALSE(entries[1].has_cached_index);
  EXPECT_EQ(core::timeline_entries(snaps, 1).size(), 1u);
  auto value = json::to_value(entries[1]);
  json::Writer w;
  json::write_value(w, *value);
  EXPECT_EQ(
      w.take(),
      R"({"change_id":"b","commit_id":"aaaaaaaaaaaa","description":"x","has_cached_index":false,"timestamp":"2024-01-01T00:00:00+00:00"})");

  EXPECT_EQ(core::page_changes_text(std::nullopt), "-");
  // Appearing takes the place of the counts, so the added link is not shown.
  EXPECT_EQ(core::page_changes_text(PageDelta{true, false, {"a"}, {}, {}, {}, false}), "appeared");
  EXPECT_EQ(core::page_changes_text(PageDelta{false, true, {}, {}, {}, {}, false}), "disappeared");
  // L counts links and B counts backlinks, and counts of zero are left out.
  EXPECT_EQ(core::page_changes_text(PageDelta{false, false, {"a", "b"}, {}, {}, {"c"}, false}), "+2L -1B");
  EXPECT_EQ(core::page_changes_text(PageDelta{false, false, {}, {"a"}, {"b"}, {}, true}), "-1L +1B");
  // A change of content alone has no mark of its own and reads the same as a row without a delta.
  EXPECT_EQ(core::page_changes_text(PageDelta{false, false, {}, {}, {}, {}, true}), "-");
}

}  // namespace
}  // namespace skav::history
