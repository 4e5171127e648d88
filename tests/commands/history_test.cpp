// `history timeline`, `history page`, `history log` and the global `--at`
// over a vault changed step by step, with `skav index` taking a snapshot
// after each step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "base/table.hpp"
#include "snapshot_vault.hpp"
#include "support/json_member.hpp"

namespace skav::testing {
namespace {

// A failed parse is recorded without stopping the test: stdout and stderr go into the message, and
// the caller gets a default Value, so later lookups run on a value without the expected members.
json::Value parse(const Run& r) {
  auto v = json::from_text<json::Value>(r.out);
  EXPECT_TRUE(v.has_value()) << r.out << r.err;
  return v.value_or(json::Value());
}

// Returns a reference into v, or to the static marker when the key is absent or not a string, so v
// must outlive the result. The marker lets a comparison fail with a readable value instead of
// going through a null pointer.
const std::string& history_str(const json::Value& v, std::string_view key) {
  static const std::string kMissing = "<missing>";
  const json::Value* f = v.find(key);
  return f && f->is_string() ? f->as_string() : kMissing;
}

// Owns copies of the strings, since the parsed timeline they are read from does not outlive the
// function that collects them.
struct HistorySnap {
  std::string change_id, commit_id, timestamp, description;
};

// build() records five vault states, and snaps holds what the JSON timeline says about them,
// oldest first, so S(n) matches the S1 to S5 of the step list. A test that does not call build()
// starts with snaps empty; the last one fills it itself with two entries.
class HistoryVault : public SnapshotVault {
 protected:
  // S1: A -> B.  S2: B's text edited.  S3: C -> A, B added.  S4: B renamed
  // to D (links to B go dead).  S5: A -> D, C deleted.
  void build() {
    // Totals the tests rely on, as pages and links: S1 has 2 and 1, S2 the same, S3 has 3 and 3,
    // S4 still 3 and 3 because dead links count, S5 has 2 and 1. A changed step here means
    // reworking the expected rows of the page and log tests.
    v.write("A.md", "# A\n[[B]]\n");
    v.write("B.md", "plain\n");
    index();
    v.write("B.md", "plain, edited\n");
    index();
    v.write("C.md", "[[A]] and [[B]]\n");
    index();
    std::filesystem::rename(v.path("B.md"), v.path("D.md"));
    index();
    v.write("A.md", "# A\n[[D]]\n");
    v.remove("C.md");
    index();
    auto t = json({"history", "timeline"});
    // A fatal assertion returns from build() alone. The calling test carries on with snaps empty,
    // and its first S() call throws from at().
    ASSERT_EQ(t.status, 0) << t.err;
    const json::Value doc = parse(t);
    // The timeline lists newest first, so inserting at the front turns it round: S5 goes in first
    // and ends up last. doc is a named value because the loop walks an array inside it.
    for (const auto& e : member(doc, "snapshots").as_array())
      snaps.insert(snaps.begin(), HistorySnap{history_str(e, "change_id"), history_str(e, "commit_id"),
                                              history_str(e, "timestamp"), history_str(e, "description")});
    ASSERT_EQ(snaps.size(), 5u);  // snaps[0] is S1, the oldest
  }
  // Checked: when build() failed the test fails here rather than crashing.
  const HistorySnap& S(int n) const { return snaps.at(static_cast<std::size_t>(n - 1)); }

  std::vector<HistorySnap> snaps;
};

// Six runs, three subcommands in two modes, come before the check for .skav/jj, so none of them
// may create the repository as a side effect. Errors are plain text on stderr in JSON mode too,
// and the context line leaves out the page argument.
TEST_F(HistoryVault, WithoutHistoryEverySubcommandFailsAndCreatesNothing) {
  v.write("A.md", "[[B]]\n");
  for (const auto& [args, what] :
       std::vector<std::pair<std::vector<std::string>, std::string>>{{{"history", "timeline"}, "history timeline"},
                                                                     {{"history", "page", "A"}, "history page"},
                                                                     {{"history", "log"}, "history log"}}) {
    for (bool as_json : {false, true}) {
      auto r = as_json ? json(args) : table(args);
      EXPECT_EQ(r.status, 1) << what;
      EXPECT_EQ(r.out, "") << what;
      EXPECT_EQ(r.err, "Error: opening jj workspace for " + what +
                           "\n\nCaused by:\n    NO_HISTORY: No history available. Run `skav index` to create the "
                           "first snapshot.\n")
          << what;
    }
  }
  EXPECT_FALSE(v.exists(".skav/jj"));
}

// With a repository but no snapshots, timeline and log print a message on stdout, in JSON beside
// an empty list. The page query fails even though A.md is on disk, because it looks in snapshots
// and not in the working files.
TEST_F(HistoryVault, AnEmptyRepositoryHasItsOwnMessages) {
  v.write("A.md", "[[B]]\n");
  // The bare directory is enough to get past the NO_HISTORY error of the previous test.
  std::filesystem::create_directories(v.path(".skav/jj"));
  const std::string yet = "No snapshots yet. Run `skav index` to create the first snapshot.";
  const std::string found = "No snapshots found. Run `skav index` to create the first snapshot.";
  EXPECT_EQ(table({"history", "timeline"}).out, yet + "\n");
  EXPECT_EQ(json({"history", "timeline"}).out, "{\n  \"message\": \"" + yet + "\",\n  \"snapshots\": []\n}\n");
  EXPECT_EQ(table({"history", "log"}).out, found + "\n");
  EXPECT_EQ(json({"history", "log"}).out, "{\n  \"entries\": [],\n  \"message\": \"" + found + "\"\n}\n");
  auto page = json({"history", "page", "A"});
  EXPECT_EQ(page.status, 1);
  EXPECT_EQ(page.out, "");
  EXPECT_EQ(page.err, "Error: PAGE_NOT_FOUND: page 'A' not found in any snapshot\n");
}

// Ids and timestamps differ from run to run, so the expected table is rendered from what build()
// read through the JSON timeline. That checks the two modes against each other; the last four
// lines check the shape of the values themselves.
TEST_F(HistoryVault, TimelineListsSnapshotsNewestFirst) {
  build();
  // An unchanged vault takes no new snapshot.
  index();
  Table expected({"Change ID", "Timestamp", "Indexed"});
  for (int n = 5; n >= 1; --n) expected.add_row({S(n).change_id, S(n).timestamp, "yes"});
  auto t = table({"history", "timeline"});
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.out, expected.render());

  Table three({"Change ID", "Timestamp", "Indexed"});
  for (int n = 5; n >= 3; --n) three.add_row({S(n).change_id, S(n).timestamp, "yes"});
  EXPECT_EQ(table({"history", "timeline", "--limit", "3"}).out, three.render());
  // A limit of 0 differs from an empty repository: the table keeps its header, and the JSON list
  // is empty with no message beside it.
  EXPECT_EQ(table({"history", "timeline", "--limit", "0"}).out, Table({"Change ID", "Timestamp", "Indexed"}).render());
  EXPECT_EQ(json({"history", "timeline", "--limit", "0"}).out, "{\n  \"snapshots\": []\n}\n");

  auto j = json({"history", "timeline", "--limit", "1"});
  const std::string entry = "{\n  \"snapshots\": [\n    {\n      \"change_id\": \"" + S(5).change_id +
                            "\",\n      \"commit_id\": \"" + S(5).commit_id + "\",\n      \"description\": \"" +
                            S(5).description + "\",\n      \"has_cached_index\": true,\n      \"timestamp\": \"" +
                            S(5).timestamp + "\"\n    }\n  ]\n}\n";
  EXPECT_EQ(j.out, entry);
  EXPECT_EQ(S(5).change_id.size(), 12u);
  EXPECT_EQ(S(5).commit_id.size(), 12u);
  // With position 0, rfind can match only at the start, which makes this a prefix test.
  EXPECT_EQ(S(5).description.rfind("skav-snapshot vault_root_hash=", 0), 0u);
  EXPECT_EQ(S(5).timestamp.substr(S(5).timestamp.size() - 6), "+00:00");
}

// A page is followed by its name, found without regard to case (b finds B). The rename to D
// therefore reads as B disappearing, not as a history that goes on under D.
TEST_F(HistoryVault, PageFollowsOnePageAcrossSnapshots) {
  build();
  // Read upwards from S1: A's link gives one backlink, S2 changes no link and shows a dash, S3
  // adds C's link. In S4 the file is gone but both links remain, so the count stays 2. In S5 A
  // points to D and C is deleted, hence -2B and an orphan.
  Table expected({"Timestamp", "Links", "Backlinks", "Orphan", "Changes"});
  expected.add_row({S(5).timestamp, "0", "0", "yes", "-2B"});
  expected.add_row({S(4).timestamp, "0", "2", "no", "disappeared"});
  expected.add_row({S(3).timestamp, "0", "2", "no", "+1B"});
  expected.add_row({S(2).timestamp, "0", "1", "no", "-"});  // the text alone changed
  expected.add_row({S(1).timestamp, "0", "1", "no", "appeared"});
  auto t = table({"history", "page", "b"});
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.out, expected.render());

  // Two rows reach back to S3 because S4 did not change A: its link went dead, but its text and
  // links are the same. The limit thus counts rows of this page, not snapshots. In S5 A gains the
  // link to D and loses the link to B and C's backlink; one outgoing link is enough not to be an
  // orphan.
  Table a({"Timestamp", "Links", "Backlinks", "Orphan", "Changes"});
  a.add_row({S(5).timestamp, "1", "0", "no", "+1L -1L -1B"});
  a.add_row({S(3).timestamp, "1", "1", "no", "+1B"});
  EXPECT_EQ(table({"history", "page", "A", "--limit", "2"}).out, a.render());

  auto j = json({"history", "page", "B", "--limit", "1"});
  json::Value doc = parse(j);
  EXPECT_EQ(history_str(doc, "page"), "B");
  const auto& rows = member(doc, "snapshots").as_array();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(history_str(rows[0], "change_id"), S(5).change_id);
  EXPECT_EQ(history_str(rows[0], "author_name"), "skav");
  EXPECT_TRUE(member(rows[0], "co_authors").as_array().empty());
  // The two backlinks lost are those from A and C. B has no file in S4 or S5, so there is no
  // content change to report.
  const json::Value& delta = member(rows[0], "delta");
  EXPECT_EQ(member(delta, "backlinks_removed").as_array().size(), 2u);
  EXPECT_FALSE(member(delta, "content_modified").as_bool());
  // Keys in byte order, records and envelope alike.
  EXPECT_LT(j.out.find("\"author_email\""), j.out.find("\"author_name\""));
  EXPECT_LT(j.out.find("\"is_orphan\""), j.out.find("\"link_count\""));
  EXPECT_LT(j.out.find("\"page\""), j.out.find("\"snapshots\""));

  auto missing = table({"history", "page", "Nowhere"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "Error: PAGE_NOT_FOUND: page 'Nowhere' not found in any snapshot\n");
}

TEST_F(HistoryVault, LogShowsVaultDeltasAndCutsBySince) {
  build();
  // The oldest snapshot has nothing before it to compare with, so its delta cells hold a dash,
  // which is not the same as zero.
  const std::string dash = "\u2014";
  auto row = [&](int n, std::vector<std::string> cells) {
    cells.insert(cells.begin(), {S(n).change_id, S(n).timestamp});
    return cells;
  };
  // Pages are compared by name, so the rename in S4 gives one added and one removed. Link cells
  // show the change in the total: S5 goes from 3 links to 1, which reads as 0 added and 2 removed
  // even though A's link to D is new.
  std::vector<std::vector<std::string>> rows = {
      row(5, {"2", "1", "0", "1", "0", "2"}), row(4, {"3", "3", "1", "1", "0", "0"}),
      row(3, {"3", "3", "1", "0", "2", "0"}), row(2, {"2", "1", "0", "0", "0", "0"}),
      row(1, {"2", "1", dash, dash, dash, dash})};
  // The first n rows; a `since` cut leaves the last of them without the
  // older state its delta would need.
  auto render = [&](std::size_t n, bool cut) {
    Table t({"Change ID", "Timestamp", "Pages", "Links", "+Pages", "-Pages", "+Links", "-Links"});
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<std::string> r = rows[i];
      // Cells 0 to 3 are id, timestamp, pages and links, so the delta starts at 4. With five rows
      // the last is S1, which has dashes already.
      if (cut && i + 1 == n) std::fill(r.begin() + 4, r.end(), dash);
      t.add_row(std::move(r));
    }
    return t.render();
  };
  EXPECT_EQ(table({"history", "log"}).out, render(5, false));

  struct Case {
    std::vector<std::string> extra;
    std::size_t rows;
  };
  // The snapshot named by --since is included: HEAD gives S5 alone, and S3's timestamp gives S5,
  // S4 and S3. HEAD~99 reaches past the oldest and yields all five rows instead of an error. A
  // future date leaves none and brings the empty message.
  for (const Case& c : std::vector<Case>{{{"--limit", "1"}, 1},
                                         {{"--since", "HEAD"}, 1},
                                         {{"--since", "HEAD~1"}, 2},
                                         {{"--since", "HEAD~99"}, 5},
                                         {{"--since", S(3).timestamp}, 3},
                                         {{"--since", S(2).change_id.substr(0, 5)}, 4},
                                         {{"--since", "yesterday"}, 5},
                                         {{"--since", "2999-01-01"}, 0}}) {
    std::vector<std::string> args = {"history", "log"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = table(args);
    EXPECT_EQ(r.status, 0) << c.extra.back() << r.err;
    if (c.rows == 0) {
      EXPECT_EQ(r.out, "No snapshots found. Run `skav index` to create the first snapshot.\n");
    } else {
      EXPECT_EQ(r.out, render(c.rows, c.extra[0] == "--since")) << c.extra.back();
    }
  }

  json::Value doc = parse(json({"history", "log", "--limit", "2"}));
  const auto& entries = member(doc, "entries").as_array();
  ASSERT_EQ(entries.size(), 2u);
  // 30 is the length of "skav-snapshot vault_root_hash=", the prefix checked in the timeline test,
  // so what remains is the hash.
  EXPECT_EQ(history_str(entries[0], "vault_root_hash"), S(5).description.substr(30));
  const json::Value& d = member(entries[0], "delta");
  EXPECT_EQ(member(d, "pages_removed").as_array()[0].as_string(), "C");
  EXPECT_EQ(member(d, "links_removed").as_u64(), 2u);
  // A limit cuts after the deltas are made: the last row keeps its own.
  EXPECT_TRUE(member(entries[1], "delta").is_object());
  EXPECT_TRUE(
      member(member(parse(json({"history", "log", "--since", "HEAD"})), "entries").as_array()[0], "delta").is_null());

  // A commit id is no `--since` reference (change ids and descriptions are).
  for (const std::string& bad : {S(2).commit_id, std::string("nope")}) {
    auto r = json({"history", "log", "--since", bad});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: building vault history\n\nCaused by:\n    SNAPSHOT_NOT_FOUND: no snapshot matching ref " +
                         bad + "\n");
  }
}

TEST_F(HistoryVault, AtSelectsAPastStateByEveryKindOfExpression) {
  build();
  std::string t3 = S(3).timestamp;
  std::string t3_spaced = t3;
  // Index 10 is the separator after the ten-character date; both spellings must lead to S3.
  t3_spaced[10] = ' ';
  struct Case {
    std::string expr;
    int snap;
  };
  // HEAD~n counts back from the newest, so HEAD~2 is S3. A date picks the latest snapshot at or
  // before it, so "-1 days ago", which lies a day ahead, gives S5. Unlike --since, a commit id
  // prefix works here.
  for (const Case& c : std::vector<Case>{{"HEAD", 5},
                                         {"  head  ", 5},
                                         {"HEAD~2", 3},
                                         {"HEAD~4", 1},
                                         {S(2).change_id.substr(0, 4), 2},
                                         {S(1).commit_id.substr(0, 7), 1},
                                         {S(4).description, 4},
                                         {t3, 3},
                                         {t3_spaced, 3},
                                         {"2999-12-31", 5},
                                         {"now", 5},
                                         {"-1 days ago", 5}}) {
    // The = form keeps an expression with a leading dash, such as "-1 days ago", attached to its
    // option.
    auto r = json({"--at=" + c.expr, "links", "A"});
    ASSERT_EQ(r.status, 0) << c.expr << r.err;
    const json::Value doc = parse(r);
    const json::Value* snap = doc.find("snapshot");
    ASSERT_NE(snap, nullptr) << c.expr;
    EXPECT_EQ(history_str(*snap, "change_id"), S(c.snap).change_id) << c.expr;
  }
  // The state read is the past one: at S3, A still links to B.
  auto at3 = parse(json({"--at", "HEAD~2", "links", "A"}));
  EXPECT_EQ(history_str(member(at3, "links").as_array()[0], "target"), "B");

  struct Bad {
    std::string expr;
    std::string cause;
  };
  // With five snapshots HEAD~4 is the oldest, so HEAD~5 is an error here. A bare date stands for
  // the end of that day in UTC, while a given offset is kept in the message. HEAD ignores case
  // only without a ~ suffix.
  for (const Bad& b :
       std::vector<Bad>{{"HEAD~5", "SNAPSHOT_NOT_FOUND: HEAD~5 is out of range (only 5 snapshot(s))"},
                        {"2000-01-01", "SNAPSHOT_NOT_FOUND: no snapshot at or before 2000-01-01 23:59:59 +00:00"},
                        {"2000-01-01T12:00:00.5+02:00",
                         "SNAPSHOT_NOT_FOUND: no snapshot at or before 2000-01-01 12:00:00.500 +02:00"},
                        {"Head~2", "SNAPSHOT_NOT_FOUND: no snapshot matching ref Head~2"},
                        {"nope", "SNAPSHOT_NOT_FOUND: no snapshot matching ref nope"}}) {
    auto r = table({"--at", b.expr, "links", "A"});
    EXPECT_EQ(r.status, 1) << b.expr;
    EXPECT_EQ(r.out, "") << b.expr;
    EXPECT_EQ(r.err, "Error: resolving --at expression " + b.expr + "\n\nCaused by:\n    " + b.cause + "\n");
  }
  // Every snapshot was taken moments ago.
  for (const char* expr : {"1 day ago", "yesterday", "last week"}) {
    auto r = table({"--at", expr, "links", "A"});
    EXPECT_EQ(r.status, 1) << expr;
    EXPECT_NE(r.err.find("SNAPSHOT_NOT_FOUND: no snapshot at or before "), std::string::npos) << r.err;
  }
}

// `--at` answers from the snapshot it names, for every report: a line added
// after it is not found there and a hit is labelled with its snapshot;
// `stats` and `check` count that state's links, `history log` counts them
// the same way, and `diff` of a one-line change lists only that change (an
// image link, which no page graph holds, is no change at all).
TEST_F(HistoryVault, EveryReportAnswersFromTheSnapshotItNames) {
  v.write("A.md", "# A\nFirst words here.\n[[B]] ![[pic.png]]\n");
  v.write("B.md", "plain\n");
  v.write("pic.png", "not really a png\n");
  index();
  v.write("B.md", "plain\nA new line. [[Nowhere]]\n");
  index();
  auto t = json({"history", "timeline"});
  ASSERT_EQ(t.status, 0) << t.err;
  const json::Value timeline = parse(t);
  for (const auto& e : member(timeline, "snapshots").as_array())
    snaps.insert(snaps.begin(), HistorySnap{history_str(e, "change_id"), history_str(e, "commit_id"),
                                            history_str(e, "timestamp"), history_str(e, "description")});
  ASSERT_EQ(snaps.size(), 2u);

  struct Case {
    int snap;
    std::string query;
    std::uint64_t matches;
  };
  for (const Case& c : std::vector<Case>{{1, "\"A new line\"", 0}, {2, "\"A new line\"", 1}, {1, "First", 1}}) {
    auto r = json({"--at", S(c.snap).change_id, "search", c.query});
    const json::Value doc = parse(r);
    EXPECT_EQ(member(doc, "total_matches").as_u64(), c.matches) << c.snap << " " << c.query;
    EXPECT_EQ(history_str(member(doc, "snapshot"), "change_id"), S(c.snap).change_id) << c.query;
    // The marker from history_str stands for an absent context, so each hit must carry one. A
    // search with no matches skips the loop.
    for (const auto& hit : member(doc, "results").as_array()) EXPECT_NE(history_str(hit, "context"), "<missing>");
  }
  // Today's index is left as it was: the line is found there.
  const json::Value today = parse(json({"search", "\"A new line\""}));
  EXPECT_EQ(member(today, "total_matches").as_u64(), 1u);

  struct Counts {
    int snap;
    std::uint64_t links, dead;
  };
  auto log = parse(json({"history", "log"}));
  const auto& entries = member(log, "entries").as_array();
  ASSERT_EQ(entries.size(), 2u);
  // S1 counts A->B and leaves out the image, giving 1 link and 0 dead. S2 adds B->Nowhere, which
  // has no page behind it, giving 2 and 1.
  for (const Counts& c : std::vector<Counts>{{1, 1, 0}, {2, 2, 1}}) {
    const json::Value stats = parse(json({"--at", S(c.snap).change_id, "stats"}));
    EXPECT_EQ(member(stats, "links").as_u64(), c.links) << c.snap;
    EXPECT_EQ(member(stats, "dead_links").as_u64(), c.dead) << c.snap;
    EXPECT_EQ(history_str(member(stats, "snapshot"), "change_id"), S(c.snap).change_id);
    const std::string& desc = S(c.snap).description;
    // The text after the first '=' is the hash, so stats must report the same hash that the
    // snapshot's description recorded.
    EXPECT_EQ(history_str(stats, "vault_content_hash"), desc.substr(desc.find('=') + 1)) << c.snap;
    // The log lists newest first.
    EXPECT_EQ(member(entries[c.snap == 2 ? 0 : 1], "total_links").as_u64(), c.links) << c.snap;
    auto check = json({"--at", S(c.snap).change_id, "check"});
    const json::Value checked = parse(check);
    EXPECT_EQ(member(checked, "dead_links").as_array().size(), c.dead) << c.snap << check.out;
  }

  const json::Value diff = parse(json({"diff", "--from", S(1).change_id}));
  auto pairs = [&](std::string_view key) {
    std::vector<std::string> out;
    for (const auto& p : member(diff, key).as_array())
      out.push_back(history_str(p, "source") + "->" + history_str(p, "target"));
    return out;
  };
  // A new link to a page that does not exist belongs in both lists, as an added link and as an
  // added dead link.
  EXPECT_EQ(pairs("links_added"), std::vector<std::string>{"B->Nowhere"});
  EXPECT_EQ(pairs("links_removed"), std::vector<std::string>{});
  EXPECT_EQ(pairs("dead_links_added"), std::vector<std::string>{"B->Nowhere"});
  EXPECT_EQ(pairs("dead_links_resolved"), std::vector<std::string>{});
  // A links to B in both states, so neither page becomes or stops being an orphan.
  for (const char* key : {"pages_added", "pages_removed", "orphans_gained", "orphans_resolved"})
    EXPECT_TRUE(member(diff, key).as_array().empty()) << key;
}

}  // namespace
}  // namespace skav::testing
