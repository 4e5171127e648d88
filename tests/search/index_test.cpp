// The on-disk index: rebuilds, queries, refusals, locking and damage.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "fixture.hpp"
#include "search_index/index.hpp"

namespace skav::search_test {
namespace {

using search_index::IndexMatch;

// Keeps the order and any duplicates of the matches, so a test can check ranking with it.
std::vector<std::string> names(const std::vector<IndexMatch>& matches) {
  std::vector<std::string> out;
  for (const auto& m : matches) out.push_back(m.page_name);
  return out;
}

// Drops order and duplicates, so two documents with one name look like one here; a test about
// duplicates has to count the matches themselves.
std::set<std::string> name_set(const std::vector<IndexMatch>& matches) {
  auto v = names(matches);
  return {v.begin(), v.end()};
}

// Each test gets a new vault of four pages and an index already built from them. Tests may change
// the vault, rebuild and go on querying through the same handle, which then answers from the
// latest commit.
class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault.write("alpha.md", "# Alpha\n\nThe quick brown fox jumps.\n");
    vault.write("beta.md", "Quick thinking. A brown bear.\n");
    // The page sits in a subdirectory, yet its name is only the file stem, gamma. Its fenced word
    // and its inline code are both cut out by fake_prose.
    vault.write("notes/gamma.md", "Straße und ÉCOLE.\n\n```\nsecretword\n```\nfoo `inlinecode` bar\n");
    // The fence covers the whole text, so this page has no prose at all: a query for fox must not
    // find it, but its page name still must.
    vault.write("code-only.md", "```\nfox\n```\n");
    auto built = vault.rebuild();
    // A fatal failure in SetUp keeps the test body from running, so the dereference below happens
    // only on a built index.
    ASSERT_TRUE(built) << built.error().report();
    index = *built;
  }

  // The limit of 1000 is above the largest index in these tests, 300 pages, so nothing is cut off.
  // A refused query is recorded as a failure before the empty set is returned, so it can't pass
  // for a query that found nothing.
  std::set<std::string> find(const std::string& q) {
    auto r = search_index::query(index, q, 1000);
    EXPECT_TRUE(r) << q << ": " << r.error().report();
    return r ? name_set(*r) : std::set<std::string>{};
  }

  Vault vault;
  search_index::SearchIndex index;
};

TEST_F(IndexTest, QueryForms) {
  struct Case {
    std::string query;
    std::set<std::string> pages;
  };
  // Words without a sign are alternatives: "fox bear" finds alpha by the first word and beta by
  // the second, while "+fox bear" demands fox and leaves alpha alone. Folding keeps ß as a letter
  // of its own, so STRAßE matches Straße and STRASSE does not.
  const std::vector<Case> cases = {
      {"fox", {"alpha"}},
      {"FOX", {"alpha"}},
      {"quick", {"alpha", "beta"}},
      {"fox bear", {"alpha", "beta"}},
      {"\"quick brown\"", {"alpha"}},
      {"\"brown quick\"", {}},
      {"+quick -bear", {"alpha"}},
      {"+quick +bear", {"beta"}},
      {"+fox bear", {"alpha"}},
      {"body:bear", {"beta"}},
      // Unicode case folding on both sides.
      {"STRASSE", {}},
      {"STRAßE", {"gamma"}},
      {"école", {"gamma"}},
      // Code is not prose; inline code joins the words around it.
      {"secretword", {}},
      {"inlinecode", {}},
      {"foo", {"gamma"}},
      // The exact page name, case-sensitive; it finds a page without prose.
      {"page_name:code-only", {"code-only"}},
      {"page_name:Code-only", {}},
      {"page_name:alpha fox", {"alpha"}},
      {"+page_name:beta quick", {"beta"}},
      {"quick -page_name:beta", {"alpha"}},
      // Words made only of separators analyse into nothing.
      {"*** ...", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(find(c.query), c.pages) << c.query;
}

TEST_F(IndexTest, MatchesCarryStoredValuesAndDescendingScores) {
  // Alpha holds both words and beta only brown, so both match and alpha must rank first.
  auto r = search_index::query(index, "brown fox", 10);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].page_name, "alpha");
  EXPECT_EQ((*r)[0].path, "alpha.md");
  EXPECT_GT((*r)[0].score, (*r)[1].score);
  // A limit of 1 has to keep the best match, not just the first document stored.
  auto one = search_index::query(index, "brown fox", 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(names(*one), std::vector<std::string>{"alpha"});
}

TEST_F(IndexTest, RefusedQueriesNameTheQuery) {
  struct Case {
    std::string query;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"title:x", "Field does not exist: 'title'"},
      {"path:alpha.md", "The field 'path' is not indexed"},
      {"-fox", "Only excluding terms given"},
  };
  for (const Case& c : cases) {
    auto r = search_index::query(index, c.query, 10);
    ASSERT_FALSE(r) << c.query;
    EXPECT_EQ(r.error().message(), "parsing query " + c.query);
    // The last entry of the chain is the innermost cause. Only its beginning is compared, so
    // further detail after it is allowed.
    EXPECT_EQ(r.error().chain().back().rfind(c.cause, 0), 0u) << r.error().chain().back();
  }
}

TEST_F(IndexTest, RebuildMirrorsTheGivenRecords) {
  // Beta holds the word brown, so a document left behind by the rebuild would show up in the query
  // below.
  vault.remove("beta.md");
  vault.write("delta.md", "brown paper\n");
  ASSERT_TRUE(vault.rebuild());
  EXPECT_EQ(find("brown"), (std::set<std::string>{"alpha", "delta"}));

  // Two records with one name give two documents.
  auto records = vault.records();
  // Records come in path order, so the front one is alpha, the only page with fox in its prose.
  // The copy shares both path and name, which is why the matches are counted instead of going
  // through find().
  types::ParsedFile twin = records.front();
  records.push_back(twin);
  ASSERT_TRUE(search_index::rebuild(vault.root(), records, fake_prose));
  auto r = search_index::query(index, "fox", 10);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 2u);

  // No records: a committed, empty index.
  ASSERT_TRUE(search_index::rebuild(vault.root(), {}, fake_prose));
  EXPECT_TRUE(find("fox").empty());
  // The outer result tells whether opening failed, the inner optional whether an index exists; one
  // with no documents still counts as existing.
  auto reopened = search_index::open_existing(vault.root());
  ASSERT_TRUE(reopened && reopened->has_value());
}

// Prose the caller kept from its own reading of a page is indexed in place
// of the file, which is then not read at all; a record without it reads
// its file.
TEST_F(IndexTest, GivenProseStandsInForTheFile) {
  // The records are taken while alpha.md still exists, since records() lists only files on disk.
  auto records = vault.records();
  ASSERT_EQ(records.front().path, "alpha.md");
  records.front().mtime += std::chrono::seconds(1);  // a new reading of it
  // With the file gone, any attempt to read it would fail the update.
  vault.remove("alpha.md");
  const search_index::BuildOptions options{.prose_of = [&](const types::ParsedFile& f) -> std::optional<std::string> {
    if (f.path != "alpha.md") return std::nullopt;
    return std::string("walrus seen once");
  }};
  auto report = search_index::update(vault.root(), records, fake_prose, options);
  ASSERT_TRUE(report) << report.error().report();
  // Only alpha's record differs from the stored state; the other three pages are kept.
  EXPECT_EQ(report->replaced, 1u);
  EXPECT_EQ(find("walrus"), (std::set<std::string>{"alpha"}));
  EXPECT_TRUE(find("fox").empty());
  EXPECT_EQ(find("bear"), (std::set<std::string>{"beta"}));
}

TEST_F(IndexTest, FailedRebuildKeepsThePreviousCommit) {
  auto records = vault.records();
  // No file is ever written for this record, and it is placed after alpha, so the failure comes
  // with a good record ahead of it.
  types::ParsedFile missing;
  missing.path = "gone.md";
  missing.page_name = "gone";
  records.insert(records.begin() + 1, missing);
  auto r = search_index::rebuild(vault.root(), records, fake_prose);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "reading gone.md for indexing");

  // The byte E9 followed by a newline is not valid UTF-8, so the page exists but can't be taken as
  // text.
  vault.write("bad.md", "caf\xe9\n");
  // Reading the records again drops the missing one from above and picks up bad.md.
  records = vault.records();
  r = search_index::rebuild(vault.root(), records, fake_prose);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "reading bad.md for indexing");

  types::ParsedFile outside;
  outside.path = "../escape.md";
  r = search_index::rebuild(vault.root(), {outside}, fake_prose);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "reading ../escape.md for indexing");

  // After three failed rebuilds the pages committed in SetUp still answer.
  EXPECT_EQ(find("quick"), (std::set<std::string>{"alpha", "beta"}));
}

TEST_F(IndexTest, InterruptedRebuildLeavesTheOldIndexUsable) {
  // These records leave out the four pages of SetUp, so a rebuild that got through would remove
  // them. That lets the queries below tell the old commit from the new one.
  std::vector<types::ParsedFile> records;
  for (int i = 0; i < 300; ++i) {
    const std::string name = "bulk" + std::to_string(i);
    vault.write(name + ".md", "replacement words here\n");
    types::ParsedFile f;
    f.path = name + ".md";
    f.page_name = name;
    records.push_back(f);
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int seen = 0;
    // The process dies in the middle of the rebuild, as on a crash.
    auto dying = [&seen](std::string_view text) {
      // _exit ends the process without running destructors or exit handlers, so the rebuild gets
      // no chance to commit or tidy up. With 300 pages, the 250th call comes while work is still
      // left.
      if (++seen == 250) ::_exit(7);
      return fake_prose(text);
    };
    (void)search_index::rebuild(vault.root(), records, dying);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  // Status 7 shows that the child died inside the prose function; 0 would mean the rebuild had
  // returned first and nothing was interrupted.
  ASSERT_EQ(WEXITSTATUS(status), 7);

  EXPECT_EQ(find("quick"), (std::set<std::string>{"alpha", "beta"}));
  EXPECT_TRUE(find("replacement").empty());
  // And the next rebuild goes through.
  ASSERT_TRUE(search_index::rebuild(vault.root(), records, fake_prose));
  EXPECT_EQ(find("replacement").size(), 300u);
}

TEST_F(IndexTest, SecondWriterFailsAtOnce) {
  // A rebuild that holds the writer while another one starts.
  HeldProse held;
  std::thread first([&] {
    // A record unlike the stored one, so that the rebuild has a page to read.
    auto records = vault.records();
    // An unchanged record would be kept without calling the prose function, and wait_until_held()
    // would then wait forever.
    records.front().page_name += "-renamed";
    // The lambda passes calls on by reference because HeldProse holds atomics and can't be copied;
    // the main thread must also release this very object.
    EXPECT_TRUE(search_index::rebuild(vault.root(), records, [&](std::string_view text) { return held(text); }));
  });
  // Once the prose function has been entered, the first rebuild is under way and stays there until
  // release().
  held.wait_until_held();
  auto second = search_index::rebuild(vault.root(), vault.records(), fake_prose);
  // Queries still run meanwhile.
  EXPECT_EQ(find("fox"), (std::set<std::string>{"alpha"}));
  held.release();
  // The join comes before the fatal assertions: returning from the test with a joinable thread
  // would terminate the whole program.
  first.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "creating index writer");
  EXPECT_NE(second.error().chain().back().find("lock"), std::string::npos) << second.error().report();
}

TEST_F(IndexTest, QueriesSeeEachCommitWhileRebuildsRun) {
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread reader([&] {
    while (!stop) {
      auto r = search_index::query(index, "quick", 10);
      // Only alpha and beta hold quick, and extra.md never does, so every commit must give exactly
      // two matches; another count means a reader saw a partial state.
      if (!r || r->size() != 2) {
        ++failures;
        ADD_FAILURE() << (r ? std::to_string(r->size()) : r.error().report());
      }
    }
  });
  for (int i = 0; i < 15; ++i) {
    vault.write("extra.md", "word" + std::to_string(i) + "\n");
    // Each rewrite with a time of its own, as edits seconds apart have.
    std::filesystem::last_write_time(vault.root() + "/extra.md",
                                     std::filesystem::file_time_type::clock::now() + std::chrono::seconds(i + 1));
    ASSERT_TRUE(vault.rebuild());
  }
  stop = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(find("word14"), (std::set<std::string>{"extra"}));
}

TEST(IndexOpen, MissingEmptyAndDamagedDirectories) {
  Vault vault;
  vault.write("a.md", "hello\n");
  auto none = search_index::open_existing(vault.root());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(std::filesystem::exists(vault.root() + "/.skav"));

  const std::string dir = vault.root() + "/.skav/search";
  std::filesystem::create_directories(dir);
  // A missing directory means no index yet, but one that exists without an index in it is an
  // error.
  auto empty = search_index::open_existing(vault.root());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "opening search index at " + dir);

  // A rebuild creates an index in the empty directory.
  ASSERT_TRUE(vault.rebuild());
  auto opened = search_index::open_existing(vault.root());
  ASSERT_TRUE(opened && opened->has_value());
  EXPECT_EQ((*opened)->dir, dir);

  // Damage: every file of the index overwritten with junk.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ofstream(e.path(), std::ios::binary | std::ios::trunc) << "not an index";
  }
  auto damaged = search_index::open_existing(vault.root());
  // Damage may show on opening or only on the first query, so both are accepted, as long as no
  // match comes back.
  if (damaged && damaged->has_value()) {
    auto q = search_index::query(**damaged, "hello", 10);
    EXPECT_FALSE(q && !q->empty());
  } else {
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().message(), "opening search index at " + dir);
  }
  // A plain rebuild refuses to write over a damaged index; the directory has to be removed first.
  auto again = vault.rebuild();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "opening existing search index at " + dir);

  // Removing the directory and building again recovers.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(vault.rebuild());
}

TEST(IndexOpen, NotADirectoryAndStubFiles) {
  Vault vault;
  vault.write("a.md", "hello\n");
  // A regular file now stands where the index directory belongs, so opening fails and so does
  // creating the directory.
  vault.write(".skav/search", "auto /etc\n");
  auto file = search_index::open_existing(vault.root());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "opening search index at " + vault.root() + "/.skav/search");
  auto build = vault.rebuild();
  ASSERT_FALSE(build);
  EXPECT_EQ(build.error().message(), "creating search index directory " + vault.root() + "/.skav/search");

  // A stub file inside the directory is never followed.
  std::filesystem::remove(vault.root() + "/.skav/search");
  // Writing this file also creates the search directory around it. XAPIANDB is the name under
  // which Xapian looks for a stub file in a directory.
  vault.write(".skav/search/XAPIANDB", "remote :false\n");
  auto stub = search_index::open_existing(vault.root());
  ASSERT_FALSE(stub);
  EXPECT_EQ(stub.error().message(), "opening search index at " + vault.root() + "/.skav/search");
}

TEST(IndexFields, ResolvedByName) {
  using search_index::Schema;
  auto ok = search_index::resolve_fields(Schema{{"body", "page_name", "path"}});
  ASSERT_TRUE(ok);
  // A slot is the position of the name in the schema, so here body is 0, page_name 1 and path 2.
  EXPECT_EQ(ok->page_name.slot, 1u);
  EXPECT_EQ(ok->path.slot, 2u);
  EXPECT_EQ(ok->body.slot, 0u);
  // The first missing name is reported, in the order page_name, path, body: the empty schema lacks
  // all three and names page_name.
  const std::vector<std::pair<Schema, std::string>> cases = {
      {Schema{}, "field 'page_name' missing from search schema"},
      {Schema{{"page_name", "body"}}, "field 'path' missing from search schema"},
      {Schema{{"page_name", "path"}}, "field 'body' missing from search schema"},
  };
  for (const auto& [schema, message] : cases) {
    auto r = search_index::resolve_fields(schema);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), message);
  }
}

TEST(IndexFields, ProseSlices) {
  const std::string text = "ab`cd`ef";
  // Ranges are byte offsets with the end excluded: 0 to 2 is "ab", 6 to 8 is "ef", and the code
  // span with its backticks fills 2 to 6.
  const auto slices = search_index::prose_slices(text, {{0, 2}, {6, 8}});
  EXPECT_EQ(slices, (std::vector<std::string_view>{"ab", "ef"}));
  EXPECT_TRUE(search_index::prose_slices(text, {}).empty());
}

TEST(IndexNames, LongAndOddPageNames) {
  Vault vault;
  const std::string long_a(230, 'a');
  // The two names differ only in their 231st character, so cutting long names short would make
  // them equal and each query would find two pages.
  const std::string long_b = long_a + "b";
  std::vector<types::ParsedFile> records;
  for (const std::string& name : {long_a, long_b, std::string("with space"), std::string("Ünï")}) {
    // The file number is the count of records so far, which grows only at the push_back, so the
    // file and its record agree: p0.md to p3.md.
    vault.write("p" + std::to_string(records.size()) + ".md", "text\n");
    types::ParsedFile f;
    f.path = "p" + std::to_string(records.size()) + ".md";
    f.page_name = name;
    records.push_back(f);
  }
  auto built = search_index::rebuild(vault.root(), records, fake_prose);
  ASSERT_TRUE(built) << built.error().report();
  for (const auto& f : records) {
    // The quotes keep a name with a space together as one value.
    auto r = search_index::query(*built, "page_name:\"" + f.page_name + "\"", 10);
    ASSERT_TRUE(r) << r.error().report();
    ASSERT_EQ(r->size(), 1u) << f.page_name;
    EXPECT_EQ((*r)[0].page_name, f.page_name);
  }
}

}  // namespace
}  // namespace skav::search_test
