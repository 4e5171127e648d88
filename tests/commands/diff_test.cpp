// `diff`: the current link graph against a baseline snapshot chosen by
// default, `--from`, `--since` or `--at`, with every filter, and the
// errors of each step that picks and loads the baseline.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "base/table.hpp"
#include "snapshot_vault.hpp"
#include "support/json_member.hpp"
#include "support/json_text.hpp"

namespace skav::testing {
namespace {

// Reads one string member. An absent key or a value of another type gives "<missing>", so a
// malformed document turns up as a failed comparison that shows this word.
std::string str(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  return f && f->is_string() ? f->as_string() : "<missing>";
}

// One timeline entry, holding the texts exactly as `history timeline` prints them, so they can be
// passed back as refs and compared with the `from` side of a diff.
struct Snap {
  std::string change_id, commit_id, timestamp, description;
  // The text after the first '=' of the description names the snapshot's files under
  // .skav/history. Without an '=', find gives npos, npos + 1 wraps to 0, and the whole description
  // comes back.
  std::string hash() const { return description.substr(description.find('=') + 1); }
};

class DiffVault : public SnapshotVault {
 protected:
  // Runs the real `history timeline`, which lists the newest snapshot first, and inserts at the
  // front to reverse it. With three snapshots, index 0 is therefore HEAD~2 and index 2 is HEAD.
  std::vector<Snap> snapshots() const {  // oldest first
    std::vector<Snap> out;
    auto t = json({"history", "timeline"});
    // The document needs a name because the loop below walks an array inside it; a temporary could
    // be gone before the first element is read.
    const json::Value doc = parse_json(t.out);
    for (const auto& e : member(doc, "snapshots").as_array())
      out.insert(out.begin(),
                 Snap{str(e, "change_id"), str(e, "commit_id"), str(e, "timestamp"), str(e, "description")});
    return out;
  }

  // The baseline: A -> B, A -> Ghost (dead), B -> A; O and Old are orphans.
  void baseline() {
    // A holds one link that resolves and one that is dead. change() swaps the two without touching
    // this page.
    v.write("A.md", "[[B]] [[Ghost]]\n");
    v.write("B.md", "[[A]]\n");
    v.write("O.md", "alone\n");
    v.write("Old.md", "old\n");
    index();
  }
  // Then B and Old go, Ghost is created, and N links to O, Nowhere (dead)
  // and twice to A.
  void change() {
    // Removing B drops the link B -> A and turns A -> B into a dead link, although A.md itself
    // stays the same.
    v.remove("B.md");
    v.remove("Old.md");
    // The dead link A -> Ghost now finds its page. As A links to it, Ghost is a new page but no
    // orphan.
    v.write("Ghost.md", "here now\n");
    // The second [[A]] must not count again: N adds three links, to O, Nowhere and A. Nothing
    // links to N, so it is a new orphan.
    v.write("N.md", "[[O]] [[Nowhere]] [[A]] and [[A]]\n");
  }
};

// Renders a snapshot as the `from` object of the JSON report. The line breaks and indentation
// matter, since the report is compared as one whole string.
std::string side(const Snap& s) {
  return "{\n    \"ref\": \"" + s.change_id + "\",\n    \"commit\": \"" + s.commit_id + "\",\n    \"timestamp\": \"" +
         s.timestamp + "\"\n  }";
}
// The `to` side is the current graph and no stored snapshot, hence the null commit and timestamp.
const std::string kHead = "{\n    \"ref\": \"HEAD\",\n    \"commit\": null,\n    \"timestamp\": null\n  }";

TEST_F(DiffVault, ReportsEachCategoryAgainstThePreviousSnapshot) {
  baseline();
  change();
  index();
  auto snaps = snapshots();
  // The two index runs must have made two snapshots; snaps[0] is then the one before the newest,
  // which a plain `diff` takes as its baseline.
  ASSERT_EQ(snaps.size(), 2u);

  Table expected({"Category", "Added / Gained", "Removed / Resolved"});
  // Ghost and N came, B and Old went.
  expected.add_row({"Pages", "2", "2"});
  // N -> A, N -> Nowhere and N -> O are new, B -> A is gone. A -> B stays a link even though its
  // target was removed.
  expected.add_row({"Links", "3", "1"});
  // N is gained. O is resolved because N links to it, and Old because the page no longer exists.
  expected.add_row({"Orphans", "1", "2"});
  // A -> B and N -> Nowhere are newly dead, A -> Ghost is resolved.
  expected.add_row({"Dead links", "2", "1"});
  auto t = table({"diff"});
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.out, expected.render());

  auto pair = [](const std::string& s, const std::string& t) {
    return "    {\n      \"source\": \"" + s + "\",\n      \"target\": \"" + t + "\"\n    }";
  };
  // The full expected text fixes the key order as well as the order inside the lists, which is
  // alphabetical by page, or by source and then target.
  const std::string report =
      "{\n  \"from\": " + side(snaps[0]) + ",\n  \"to\": " + kHead +
      ",\n  \"pages_added\": [\n    \"Ghost\",\n    \"N\"\n  ],\n  \"pages_removed\": [\n    \"B\",\n    \"Old\"\n  "
      "],\n"
      "  \"links_added\": [\n" +
      pair("N", "A") + ",\n" + pair("N", "Nowhere") + ",\n" + pair("N", "O") + "\n  ],\n  \"links_removed\": [\n" +
      pair("B", "A") +
      "\n  ],\n  \"orphans_gained\": [\n    \"N\"\n  ],\n  \"orphans_resolved\": [\n    \"O\",\n    \"Old\"\n  ],\n"
      "  \"dead_links_added\": [\n" +
      pair("A", "B") + ",\n" + pair("N", "Nowhere") + "\n  ],\n  \"dead_links_resolved\": [\n" + pair("A", "Ghost") +
      "\n  ]\n}\n";
  auto j = json({"diff"});
  EXPECT_EQ(j.status, 0) << j.err;
  EXPECT_EQ(j.out, report);

  // An older store without summaries reads its JSON files, to the same
  // result.
  std::filesystem::remove(v.path(".skav/history/" + snaps[0].hash() + ".summary"));
  // The baseline's summary has just been deleted while its .json file stays, so the same bytes
  // must come from the slower source.
  EXPECT_EQ(json({"diff"}).out, report);
}

TEST_F(DiffVault, FilterReportsOneCategory) {
  baseline();
  change();
  index();
  struct Case {
    std::string filter, label, added, removed, first_key, second_key;
  };
  // The counts are those of the full report above, since the vault goes through the same two
  // states. The keys differ by category: pages and links are added or removed, orphans are gained
  // or resolved.
  for (const Case& c :
       std::vector<Case>{{"pages", "Pages", "2", "2", "pages_added", "pages_removed"},
                         {"links", "Links", "3", "1", "links_added", "links_removed"},
                         {"orphans", "Orphans", "1", "2", "orphans_gained", "orphans_resolved"},
                         {"dead-links", "Dead links", "2", "1", "dead_links_added", "dead_links_resolved"}}) {
    Table expected({"Category", "Added / Gained", "Removed / Resolved"});
    expected.add_row({c.label, c.added, c.removed});
    EXPECT_EQ(table({"diff", "--filter", c.filter}).out, expected.render()) << c.filter;

    auto j = json({"diff", "--filter", c.filter});
    EXPECT_EQ(j.status, 0);
    std::set<std::string> keys;
    // Kept in a variable so that the object outlives the loop over its members.
    const json::Value doc = parse_json(j.out);
    for (const auto& [k, value] : doc.as_object()) keys.insert(k);
    // Comparing the whole set also catches keys of the other categories that should have been
    // filtered out.
    EXPECT_EQ(keys, (std::set<std::string>{"from", "to", c.first_key, c.second_key})) << c.filter;
    // The set has lost the order of the keys, so their positions in the raw text are compared
    // instead.
    EXPECT_LT(j.out.find("\"to\""), j.out.find("\"" + c.first_key + "\"")) << c.filter;
    EXPECT_LT(j.out.find("\"" + c.first_key + "\""), j.out.find("\"" + c.second_key + "\"")) << c.filter;
  }
}

TEST_F(DiffVault, BaselineByDefaultFromSinceAndAt) {
  baseline();  // S1
  change();
  index();  // S2
  // Z is the one difference between S2 and S3, which lets the `--at` check at the end tell the two
  // states apart.
  v.write("Z.md", "[[A]]\n");
  index();  // S3
  auto snaps = snapshots();
  ASSERT_EQ(snaps.size(), 3u);
  struct Case {
    std::vector<std::string> args;
    // Index into snaps, oldest first: 0 is S1, 1 is S2, 2 is S3.
    std::size_t baseline;
  };
  // Without options the baseline is the snapshot before the newest. When both options are given,
  // `--from` wins in either order. A ref may be a change id prefix, a commit id, a description, a
  // timestamp or a time word; "now" picks the newest snapshot, S3.
  for (const Case& c : std::vector<Case>{{{}, 1},
                                         {{"--from", "HEAD"}, 2},
                                         {{"--from", "HEAD~2"}, 0},
                                         {{"--since", "HEAD~2"}, 0},
                                         {{"--from", "HEAD~1", "--since", "HEAD~2"}, 1},
                                         {{"--since", "HEAD~2", "--from", "HEAD"}, 2},
                                         {{"--from", snaps[0].change_id.substr(0, 3)}, 0},
                                         {{"--from", snaps[1].commit_id}, 1},
                                         {{"--from", snaps[0].description}, 0},
                                         {{"--since", snaps[1].timestamp}, 1},
                                         {{"--since", "now"}, 2}}) {
    std::vector<std::string> args = {"diff", "--filter", "pages"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto j = json(args);
    ASSERT_EQ(j.status, 0) << j.err;
    json::Value doc = parse_json(j.out);
    const Snap& want = snaps[c.baseline];
    EXPECT_EQ(str(member(doc, "from"), "ref"), want.change_id) << (c.args.empty() ? "default" : c.args.back());
    EXPECT_EQ(str(member(doc, "from"), "commit"), want.commit_id);
    EXPECT_EQ(str(member(doc, "from"), "timestamp"), want.timestamp);
    EXPECT_TRUE(member(member(doc, "to"), "commit").is_null());
  }

  // Against the newest snapshot nothing changed.
  Table same({"Category", "Added / Gained", "Removed / Resolved"});
  // A category without changes still gets its row, with zeros.
  for (const char* label : {"Pages", "Links", "Orphans", "Dead links"}) same.add_row({label, "0", "0"});
  EXPECT_EQ(table({"diff", "--from", "HEAD"}).out, same.render());

  // With --at the current side is the state it names, still called HEAD.
  auto at = json({"--at", "HEAD~1", "diff", "--from", "HEAD~2", "--filter", "pages"});
  ASSERT_EQ(at.status, 0) << at.err;
  json::Value doc = parse_json(at.out);
  EXPECT_EQ(str(member(doc, "to"), "ref"), "HEAD");
  std::vector<std::string> added;
  for (const auto& p : member(doc, "pages_added").as_array()) added.push_back(p.as_string());
  // S1 against S2 adds Ghost and N.
  EXPECT_EQ(added, (std::vector<std::string>{"Ghost", "N"}));  // not Z, which came later
}

TEST_F(DiffVault, ErrorsOfEveryStep) {
  // The page is written but not indexed, so there is no history yet.
  v.write("A.md", "[[B]]\n");
  const std::string no_history =
      "Error: opening jj workspace for diff\n\nCaused by:\n    NO_HISTORY: No history available. Run `skav index` to "
      "create the first snapshot.\n";
  // Both output modes give the same plain error text on stderr and leave stdout empty.
  for (bool as_json : {false, true}) {
    auto r = as_json ? json({"diff"}) : table({"diff"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, no_history);
  }
  // The vault was loaded (and its cache written) before the history was
  // opened; no history was created.
  EXPECT_TRUE(v.exists(".skav/index.json"));
  // A failed diff must not leave an empty store behind, or the next run would get the different
  // error tested below.
  EXPECT_FALSE(v.exists(".skav/jj"));

  // An empty store directory passes the opening step and fails at the next one, when the snapshots
  // are listed. That error has no "Caused by" part.
  std::filesystem::create_directories(v.path(".skav/jj"));
  EXPECT_EQ(json({"diff"}).err,
            "Error: NO_HISTORY: No snapshots found. Run `skav index` to create the first snapshot.\n");

  // One snapshot is too few for the default baseline, which needs a predecessor, but enough for an
  // explicit `--from HEAD`.
  index();
  auto one = json({"diff"});
  EXPECT_EQ(one.status, 1);
  EXPECT_EQ(one.out, "");
  EXPECT_EQ(one.err,
            "Error: NO_PREVIOUS_SNAPSHOT: only one snapshot exists; run `skav index` again after making changes to "
            "create a second snapshot to diff against.\n");
  EXPECT_EQ(json({"diff", "--from", "HEAD"}).status, 0);

  // The page has to change before indexing again, because an unchanged vault gets no new snapshot.
  v.write("B.md", "now here\n");
  index();
  auto snaps = snapshots();
  ASSERT_EQ(snaps.size(), 2u);
  struct Bad {
    std::string from, err;
  };
  // The ref is quoted and escaped in the outer message but appears raw in the cause. With two
  // snapshots, HEAD~1 is the furthest valid step back, so HEAD~2 is out of range. A bare date
  // stands for the end of that day, 23:59:59.
  for (const Bad& b : std::vector<Bad>{
           {"nope",
            "resolving diff baseline \"nope\"\n\nCaused by:\n    SNAPSHOT_NOT_FOUND: no snapshot matching ref nope"},
           {"a\"b",
            "resolving diff baseline \"a\\\"b\"\n\nCaused by:\n    SNAPSHOT_NOT_FOUND: no snapshot matching ref a\"b"},
           {"", "resolving diff baseline \"\"\n\nCaused by:\n    empty time expression"},
           {"HEAD~2",
            "resolving diff baseline \"HEAD~2\"\n\nCaused by:\n    SNAPSHOT_NOT_FOUND: HEAD~2 is out of range (only 2 "
            "snapshot(s))"},
           {"2001-02-03",
            "resolving diff baseline \"2001-02-03\"\n\nCaused by:\n    SNAPSHOT_NOT_FOUND: no snapshot at or before "
            "2001-02-03 23:59:59 +00:00"}}) {
    auto r = table({"diff", "--from", b.from});
    EXPECT_EQ(r.status, 1) << b.from;
    EXPECT_EQ(r.out, "") << b.from;
    EXPECT_EQ(r.err, "Error: " + b.err + "\n") << b.from;
  }

  // A baseline whose cache file is damaged, then one whose file is gone.
  const std::string cache = v.path(".skav/history/" + snaps[0].hash() + ".json");
  // snaps[0] is the default baseline here, so a plain `diff` has to read this file.
  v.write(".skav/history/" + snaps[0].hash() + ".json", "not json");
  auto damaged = json({"diff"});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_EQ(damaged.out, "");
  // Finding the text at position 0 means the error starts with it. The parser's own message after
  // it is left open.
  EXPECT_EQ(damaged.err.rfind("Error: reading historical index cache\n\nCaused by:\n    ", 0), 0u) << damaged.err;

  std::filesystem::remove(cache);
  auto pruned = json({"diff"});
  EXPECT_EQ(pruned.status, 1);
  // With the file gone the error names both the change id and the hash, the two values needed to
  // find the state that has to be indexed again.
  EXPECT_EQ(pruned.err, "Error: No cached index for baseline snapshot " + snaps[0].change_id + " (vault_root_hash=" +
                            snaps[0].hash() + "). Run `skav index` at that point in time to populate the cache.\n");
}

}  // namespace
}  // namespace skav::testing
