// Reports over the link graph of parsed pages: links and backlinks, check,
// blocks, index and stats.
#include <cstdio>

#include <gtest/gtest.h>

#include "vault_fixture.hpp"

namespace skav::testing {
namespace {

// The vault shared by most tests here. It has five links, two in Home and three in Beta, one of
// them dead. Home and Beta hold the same paragraph "Same text.", and Lonely has no links at all.
// Expected line numbers and counts below depend on these exact texts.
void small_vault(const Vault& v) {
  v.write("Home.md", "# Home\n\nSee [[Beta]] and [[Missing|m]].\n\nSame text.\n");
  v.write("Beta.md", "Back to [[home]] and [[home]].\nAgain [[Home#Top]].\n\nSame text.\n");
  v.write("Lonely.md", "alone\n");
}

TEST(Links, WalkDepthContextAndRows) {
  Vault v;
  small_vault(v);
  // The page is asked for in lower case and the answer uses its real name. A context of 4 keeps
  // four characters on either side of the link: "See " before [[Beta]] and " and" after it.
  auto t = v.table({"links", "home", "--context", "4"});
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_NE(t.out.find("Forward links from 'Home':\n"), std::string::npos);
  EXPECT_NE(t.out.find("| 1   | Home   | Beta    | 3    | See [[Beta]] and |"), std::string::npos) << t.out;
  // Both links of the line show the same excerpt, the one around [[Beta]], so the row for Missing
  // does not contain its own link.
  EXPECT_NE(t.out.find("| 1   | Home   | Missing | 3    | See [[Beta]] and |"), std::string::npos) << t.out;

  // Two identical links on one line make one row; the page reached again
  // at hop 2 is not expanded again.
  auto j = v.json({"backlinks", "Home", "--depth", "3"});
  EXPECT_EQ(j.status, 0);
  EXPECT_NE(j.out.find("\"source\": \"Beta\",\n      \"target\": \"Home\",\n      \"line\": 1,"), std::string::npos)
      << j.out;
  EXPECT_NE(j.out.find("\"line\": 2,"), std::string::npos);
  EXPECT_EQ(j.out.find("\"line\": 1,", j.out.find("\"line\": 1,") + 1), std::string::npos) << j.out;
  EXPECT_EQ(j.out.find("conclusions"), std::string::npos);

  auto d0 = v.json({"links", "Home", "--depth", "0"});
  // Depth 0 is valid and takes no step, so the list is empty although Home has links.
  EXPECT_EQ(d0.out, "{\n  \"page\": \"Home\",\n  \"depth\": 0,\n  \"links\": []\n}\n");

  auto wc = v.table({"links", "Home", "--with-conclusions"});
  EXPECT_NE(wc.out.find("| Conclusions |"), std::string::npos);
  // A page without conclusions shows a dash in the table and an empty array in JSON. Without the
  // option the key is absent altogether.
  EXPECT_NE(wc.out.find("| -           |"), std::string::npos) << wc.out;
  EXPECT_NE(v.json({"links", "Home", "--with-conclusions"}).out.find("\"conclusions\": []"), std::string::npos);
}

TEST(Check, FindingsSummaryAndExitStatus) {
  Vault v;
  small_vault(v);
  auto t = v.table({"check"});
  // The dead link makes the command fail even though the report itself was printed.
  EXPECT_EQ(t.status, 1);
  EXPECT_NE(t.out.find("Dead Links:\n"), std::string::npos);
  EXPECT_NE(t.out.find("| Home   | 3    | Missing     |"), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("Orphan Pages:\n"), std::string::npos);
  EXPECT_EQ(t.out.find("No issues found."), std::string::npos);

  // Asking for one kind of check switches the others off: the vault still has a dead link and an
  // orphan, but both lists are empty and the status is 0.
  auto j = v.json({"check", "--syntax"});
  EXPECT_EQ(j.status, 0) << j.out;
  EXPECT_NE(j.out.find("\"dead_links\": [],\n  \"orphans\": [],"), std::string::npos) << j.out;
  // The summary keeps its drift counter at 0 when drift was not checked.
  EXPECT_NE(j.out.find("\"drift_warnings\": 0,"), std::string::npos);

  // Two pages that link to each other give neither dead links nor orphans.
  Vault clean;
  clean.write("A.md", "[[B]]\n");
  clean.write("B.md", "[[A]]\n");
  auto ok = clean.table({"check"});
  EXPECT_EQ(ok.status, 0) << ok.out;
  // With no findings there are no section tables, so the output starts directly with the summary.
  EXPECT_EQ(ok.out.rfind("Summary:\n", 0), 0u);
  EXPECT_NE(ok.out.find("+\n\nNo issues found.\n"), std::string::npos) << ok.out;
  EXPECT_EQ(clean.table({"check", "--drift"}).status, 0);
}

TEST(Blocks, ForwardAndResolve) {
  Vault v;
  small_vault(v);
  auto t = v.table({"blocks", "home", "--type", "paragraph"});
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.out.rfind("Blocks for 'Home' (2 blocks):\n", 0), 0u) << t.out;
  EXPECT_NE(t.out.find("| 0 | paragraph | 3-3   |"), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("\nFile hash: "), std::string::npos);
  auto none = v.table({"blocks", "Home", "--type", "tvl"});
  EXPECT_EQ(none.out, "Blocks for 'Home' (0 blocks):\n  (no blocks match filter)\n");

  // The identical paragraphs resolve to two places, by any case of prefix.
  auto j = v.json({"blocks", "Home", "--type", "paragraph"});
  // Starts at entry 1, the shared paragraph "Same text.", and moves past the nine characters of
  // `"hash": "` to the first digit.
  const auto at = j.out.find("\"hash\": \"", j.out.find("\"index\": 1")) + 9;
  const std::string hash = j.out.substr(at, 64);
  // Twelve digits are above the minimum of eight and still a prefix of the full hash. Upper case
  // then shows that matching ignores case.
  std::string upper = hash.substr(0, 12);
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  auto r = v.table({"blocks", "--resolve", upper});
  EXPECT_EQ(r.status, 0) << r.err;
  // The answer prints the full hash in its stored lower case, and finds the paragraph in both Home
  // and Beta.
  EXPECT_EQ(r.out.rfind("Block " + hash + " found at 2 location(s) (identical content):\n", 0), 0u) << r.out;
}

TEST(Blocks, ArgumentAndHashErrors) {
  Vault v;
  small_vault(v);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string table_err;
  };
  // Wrong use of the arguments gives status 2, a hash that cannot be resolved gives 1. "abcdef1"
  // has seven characters, one below the minimum. "zzzzzzzz" is long enough and, though not
  // hexadecimal, is reported as not found.
  for (const auto& c : std::vector<Case>{
           {{"blocks", "Home", "--resolve", "abcdef12"}, 2, "Error: --resolve and page are mutually exclusive\n"},
           {{"blocks"}, 2, "Error: Either a page name or --resolve <HASH> is required\n"},
           {{"blocks", "--resolve", "abcdef1"}, 1, "Error: hash prefix too short (minimum 8 hex characters)\n"},
           {{"blocks", "--resolve", "zzzzzzzz"},
            1,
            "Error: content hash zzzzzzzz not found \u2014 source content may have been modified or removed\n"},
       }) {
    auto r = v.table(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.table_err);
  }
  auto usage = v.json({"blocks"});
  // In JSON mode a usage error goes to stderr and carries its code.
  EXPECT_EQ(usage.err, "{\n  \"error\": \"Either a page name or --resolve <HASH> is required\",\n  \"code\": 2\n}\n");
  auto short_hash = v.json({"blocks", "--resolve", "abc"});
  // A hash error, in contrast, is an answer on stdout without a code; just the exit status tells
  // of the failure.
  EXPECT_EQ(short_hash.out, "{\n  \"error\": \"hash prefix too short (minimum 8 hex characters)\"\n}\n");
  EXPECT_EQ(short_hash.status, 1);
}

// At a past snapshot the excerpts come from that snapshot's copy of the
// page, beside that snapshot's hashes and lines, never from today's file;
// a page deleted since still shows its old text.
TEST(Blocks, AtASnapshotShowsThatSnapshotsText) {
  Vault v;
  v.write("Home.md", "# Home\n\nOld words here.\n");
  v.write("Gone.md", "Soon [[Home]] deleted.\n");
  // The first of two snapshots. If it were missing, HEAD~1 would name nothing, so the test stops
  // here.
  ASSERT_EQ(v.table({"index"}).status, 0);
  v.write("Home.md", "# Home\n\nIntro.\n\nNew words here.\n");
  v.remove("Gone.md");
  ASSERT_EQ(v.table({"index"}).status, 0);

  auto past = v.json({"--at", "HEAD~1", "blocks", "Home"});
  EXPECT_EQ(past.status, 0) << past.err;
  EXPECT_NE(past.out.find("\"lines\": [\n        3,\n        3\n      ],\n      \"hash\": \""), std::string::npos)
      << past.out;
  EXPECT_NE(past.out.find("\"text\": \"Old words here.\""), std::string::npos) << past.out;
  EXPECT_EQ(past.out.find("New words"), std::string::npos) << past.out;
  // This would appear if the snapshot's lines were cut out of the current file.
  EXPECT_EQ(past.out.find("Intro"), std::string::npos) << past.out;
  auto past_table = v.table({"--at", "HEAD~1", "blocks", "Home"});
  // No filter is given, so the heading is entry 0 and the paragraph entry 1.
  EXPECT_NE(past_table.out.find("| 1 | paragraph | 3-3   | "), std::string::npos) << past_table.out;
  EXPECT_NE(past_table.out.find(" | Old words here. |"), std::string::npos) << past_table.out;

  auto now = v.json({"blocks", "Home"});
  EXPECT_NE(now.out.find("\"text\": \"Intro.\""), std::string::npos) << now.out;
  EXPECT_NE(now.out.find("\"text\": \"New words here.\""), std::string::npos) << now.out;
  EXPECT_EQ(now.out.find("Old words"), std::string::npos) << now.out;

  auto gone = v.table({"--at", "HEAD~1", "blocks", "Gone"});
  EXPECT_EQ(gone.status, 0) << gone.err;
  EXPECT_NE(gone.out.find(" | Soon [[Home]] deleted. |"), std::string::npos) << gone.out;
  // The same page is unknown to the current state.
  EXPECT_EQ(v.table({"blocks", "Gone"}).status, 1);

  // Resolve mode and link snippets read the same snapshot text.
  const auto at = past.out.find("\"hash\": \"", past.out.find("\"index\": 1")) + 9;
  // Sixteen digits of the old paragraph's hash. That text is in no current page, so it can be
  // resolved only through the snapshot.
  auto resolved = v.table({"--at", "HEAD~1", "blocks", "--resolve", past.out.substr(at, 16)});
  EXPECT_EQ(resolved.status, 0) << resolved.err;
  EXPECT_NE(resolved.out.find("  Home.md:3-3  paragraph\nOld words here.\n"), std::string::npos) << resolved.out;
  auto snippet = v.json({"--at", "HEAD~1", "backlinks", "Home", "--context", "5"});
  EXPECT_EQ(snippet.status, 0) << snippet.err;
  // Five characters on either side of the link: "Soon " before it and " dele" after it, from a
  // page that no longer exists on disk.
  EXPECT_NE(snippet.out.find("\"Soon [[Home]] dele\""), std::string::npos) << snippet.out;
}

// A snapshot store that can no longer be read gives the empty excerpts of
// an unreadable page, not a failure.
TEST(Blocks, AtASnapshotWithoutItsFilesShowsEmptyExcerpts) {
  Vault v;
  v.write("Home.md", "# Home\n\nWords.\n");
  ASSERT_EQ(v.table({"index"}).status, 0);
  // The page's blob goes missing from the store; the commits stay.
  std::string id;
  {
    // The store can be opened as a bare git directory, and this expression gives the object id of
    // Home.md in the tree of the ref `snapshots`.
    const std::string cmd = "git --git-dir '" + v.path(".skav/jj") + "' rev-parse snapshots:Home.md";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[128] = {};
    if (std::fgets(buf, sizeof buf, p) != nullptr) id = buf;
    ::pclose(p);
  }
  // Forty hex digits and the newline that fgets keeps. Any other length means git gave no id, and
  // the path built below would be wrong.
  ASSERT_EQ(id.size(), 41u) << id;
  // Git keeps a loose object in a directory named by the first two digits, in a file named by the
  // other 38. Taking exactly 38 also leaves the newline out.
  v.remove(".skav/jj/objects/" + id.substr(0, 2) + "/" + id.substr(2, 38));
  auto past = v.json({"--at", "HEAD", "blocks", "Home"});
  EXPECT_EQ(past.status, 0) << past.err;
  // Block types and lines come from the stored index and survive; just the excerpt needs the
  // page's text.
  EXPECT_NE(past.out.find("\"type\": \"paragraph\","), std::string::npos) << past.out;
  EXPECT_NE(past.out.find("\"text\": \"\"\n"), std::string::npos) << past.out;
  EXPECT_EQ(past.out.find("Words."), std::string::npos) << past.out;
}

TEST(Index, SummaryAndSearchIndexLifecycle) {
  Vault v;
  small_vault(v);
  auto first = v.json({"-v", "index"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("\"files_scanned\": 3,\n  \"links_found\": 5,\n  \"dead_links\": 1,"), std::string::npos)
      << first.out;
  EXPECT_NE(first.err.find("[skav] snapshot: created change "), std::string::npos) << first.err;
  EXPECT_TRUE(v.exists(".skav/search"));
  EXPECT_TRUE(v.exists(".skav/jj"));

  // Nothing changed: no rebuild, no new snapshot.
  auto second = v.table({"-v", "index"});
  // A build time of 0ms is the sign that the search index was kept as it was.
  EXPECT_NE(second.err.find("search index build time: 0ms"), std::string::npos) << second.err;
  EXPECT_EQ(second.err.find("[skav] snapshot:"), std::string::npos) << second.err;

  // A deleted search index is rebuilt; so is one after pages were deleted.
  v.remove(".skav/search");
  v.table({"index"});
  EXPECT_TRUE(v.exists(".skav/search"));
  // No remaining page was edited, but the search index still holds the deleted one and has to be
  // built again.
  v.remove("Lonely.md");
  auto dropped = v.json({"-v", "index"});
  EXPECT_NE(dropped.out.find("\"files_scanned\": 2"), std::string::npos);
  // The check relies on a real build taking long enough to be shown as more than 0ms.
  EXPECT_EQ(dropped.err.find("search index build time: 0ms"), std::string::npos) << dropped.err;
}

TEST(At, LoadsTheStoredStateAndRecordsNothing) {
  Vault v;
  small_vault(v);
  ASSERT_EQ(v.table({"index"}).status, 0);
  // This link to Home exists only in the second snapshot and so tells the two states apart.
  v.write("New.md", "[[Home]]\n");
  ASSERT_EQ(v.table({"index"}).status, 0);

  auto past = v.json({"--at", "HEAD~1", "backlinks", "Home"});
  EXPECT_EQ(past.status, 0) << past.err;
  EXPECT_EQ(past.out.find("\"source\": \"New\""), std::string::npos);
  // An answer from the past names the snapshot that it came from.
  EXPECT_NE(past.out.find("\"snapshot\": {\n    \"change_id\": "), std::string::npos) << past.out;
  EXPECT_NE(v.json({"backlinks", "Home"}).out.find("\"source\": \"New\""), std::string::npos);

  // index at a past point writes no snapshot, history file or cache.
  const std::string cache = v.read(".skav/index.json");
  auto at_index = v.table({"-v", "--at", "HEAD~1", "index"});
  EXPECT_EQ(at_index.status, 0) << at_index.err;
  EXPECT_EQ(at_index.err.find("[skav] snapshot:"), std::string::npos);
  EXPECT_EQ(v.read(".skav/index.json"), cache);
  auto hist = v.json({"stats"});
  // Still the two snapshots made above; the index run at HEAD~1 added none.
  EXPECT_NE(hist.out.find("\"snapshot_count\": 2"), std::string::npos) << hist.out;

  auto missing = v.table({"--at", "zzzzqqqq", "links", "Home"});
  EXPECT_EQ(missing.status, 1);
  // Just the start of the error is fixed, the cause is left open.
  EXPECT_EQ(missing.err.rfind("Error: resolving --at expression zzzzqqqq\n\nCaused by:\n", 0), 0u) << missing.err;
}

TEST(Stats, TableSectionsAndJsonKeys) {
  Vault v;
  small_vault(v);
  // Before the first index run there is no stored state, so the content hash is null and the
  // history section is missing. `--top 0` is valid and gives an empty list.
  auto none = v.json({"--no-cache", "stats", "--top", "0"});
  EXPECT_NE(none.out.find("\"most_linked\": [],\n  \"vault_content_hash\": null,"), std::string::npos) << none.out;
  EXPECT_EQ(none.out.find("\"history\""), std::string::npos);
  ASSERT_EQ(v.table({"index"}).status, 0);
  auto t = v.table({"stats", "--top", "1"});
  EXPECT_NE(t.out.find("\nMost linked pages:\n"), std::string::npos) << t.out;
  // A single index run makes one snapshot with one state, so both numbers are 1.
  EXPECT_NE(t.out.find("\nHistory:\n  Snapshots:      1\n  Unique states:  1  (vault_root_hash deduplication)\n"),
            std::string::npos)
      << t.out;
  // The one small cache file rounds down to 0.0 MB.
  EXPECT_NE(t.out.find("  Cache entries:  1\n  Cache size:     0.0 MB\n"), std::string::npos) << t.out;
}

// The slug collisions are warned of first, then the pages whose
// frontmatter cannot be read, each warning naming its file, with the cache
// and without.
TEST(Stats, SlugCollisionsComeBeforeFrontmatterWarnings) {
  Vault v;
  // The space and the capital of "A b" are changed to give the address a-b, which the next page
  // has already.
  v.write("A b.md", "# A\n[[a-b]]\n");
  v.write("a-b.md", "# B\n[[A b]]\n");
  // The list is never closed, so the frontmatter cannot be read. D below has the same form with
  // the bracket closed and should give no warning.
  v.write("C.md", "---\ntags: [x, y\n---\n# C\n[[D]]\n");
  v.write("D.md", "---\ntags: [p, q]\n---\n# D\n[[C]]\n");
  v.write("E.md", "---\ntags: [x\nbad: : :\n---\n# E\n");
  const std::string collision = "warning: slug collision \u2014 the following files all map to /a-b:\n";
  // The last two runs are the same on purpose: the warnings must also appear when an earlier run
  // has already filled the cache.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--no-cache", "stats"}, {"stats"}, {"stats"}}) {
    const auto r = v.json(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::size_t slug = r.err.find(collision);
    const std::size_t c = r.err.find("line 2, column 1");
    const std::size_t e = r.err.find("line 3, column 4");
    // These checks come before the comparisons, because npos is the largest value and a missing
    // warning would otherwise pass as coming later.
    ASSERT_NE(slug, std::string::npos) << r.err;
    ASSERT_NE(c, std::string::npos) << r.err;
    ASSERT_NE(e, std::string::npos) << r.err;
    EXPECT_LT(slug, c) << r.err;
    EXPECT_LT(slug, e) << r.err;
    // Gives the rest of the line from a position, so the file name is looked for in that same
    // warning and not elsewhere in the output.
    const auto line_at = [&](std::size_t at) { return r.err.substr(at, r.err.find('\n', at) - at); };
    EXPECT_TRUE(line_at(c).ends_with(" (in C.md)")) << r.err;
    EXPECT_TRUE(line_at(e).ends_with(" (in E.md)")) << r.err;
  }
}

// The export size counts every page's frontmatter tags, however far the
// block starts, and pages whose first bytes rule a block out add nothing.
TEST(Stats, GraphSizeCountsFrontmatterTags) {
  Vault v;
  const std::string spaces(600, ' ');
  // Cuts out the piece `"bytes": N` up to the comma, or gives an empty string when the key is
  // missing. The piece is kept whole so that failures show it.
  const auto graph_bytes = [&](std::vector<std::string> args) {
    const auto r = v.json(std::move(args));
    EXPECT_EQ(r.status, 0) << r.err;
    const std::size_t at = r.out.find("\"bytes\": ");
    return at == std::string::npos ? std::string() : r.out.substr(at, r.out.find(',', at) - at);
  };
  v.write("A.md", "# A\n\n[[B]] and [[C]]\n");
  v.write("B.md", "\n\n# B\n");
  // 600 spaces push the start of the page far back, so a reader that looks at just the first few
  // hundred bytes would miss the block added later.
  v.write("C.md", spaces + "\n# C\n\n[[A]]\n");
  const std::string plain = graph_bytes({"--no-cache", "stats"});
  // Only the frontmatter is added; names and links stay the same, so the size can change through
  // the tags alone.
  v.write("B.md", "\n\n---\ntags: [alpha]\n---\n# B\n");
  v.write("C.md", spaces + "\n---\ntags: [beta, gamma]\n---\n# C\n\n[[A]]\n");
  const std::string tagged = graph_bytes({"--no-cache", "stats"});
  // The key, colon and space take nine characters, so a longer text has at least one digit for
  // stoull to read. Each empty list takes 2 bytes: ["alpha"] has 9 and adds 7, ["beta","gamma"]
  // has 16 and adds 14, together 21.
  ASSERT_GT(plain.size(), 9u);
  // ["alpha"] and ["beta","gamma"] in place of two empty lists.
  EXPECT_EQ(std::stoull(tagged.substr(9)), std::stoull(plain.substr(9)) + 21) << plain << " " << tagged;
  // The size must not depend on whether the cache is used.
  EXPECT_EQ(graph_bytes({"stats"}), tagged);
  EXPECT_EQ(graph_bytes({"stats"}), tagged);  // from the summary
}

}  // namespace
}  // namespace skav::testing
