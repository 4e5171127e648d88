// Bringing the index up to date: an update changes only what changed and
// leaves the index a full rebuild would give, document by document; the
// recorded state; damaged indexes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>
#include <xapian.h>

#include "fixture.hpp"
#include "search_index/index.hpp"
#include "whole_index.hpp"

namespace skav::search_test {
namespace {

// Everything a document holds: its terms with their positions, its values
// and its data.
struct Doc {
  std::map<std::string, std::vector<Xapian::termpos>> terms;
  std::map<Xapian::valueno, std::string> values;
  std::string data;
  friend bool operator==(const Doc&, const Doc&) = default;
};

// The documents of the vault's index by stored path.
std::map<std::string, Doc> documents(const std::string& root) {
  const Xapian::Database db = whole_index(root);
  std::map<std::string, Doc> out;
  for (auto it = db.postlist_begin(""); it != db.postlist_end(""); ++it) {
    const Xapian::Document d = db.get_document(*it);
    Doc doc;
    for (auto t = d.termlist_begin(); t != d.termlist_end(); ++t) {
      auto& positions = doc.terms[*t];
      for (auto p = t.positionlist_begin(); p != t.positionlist_end(); ++p) positions.push_back(*p);
    }
    for (auto v = d.values_begin(); v != d.values_end(); ++v) doc.values[v.get_valueno()] = *v;
    doc.data = d.get_data();
    const std::string path = d.get_value(1);
    EXPECT_TRUE(out.emplace(path, std::move(doc)).second) << "two documents for " << path;
  }
  return out;
}

// The fixture's records carry each file's time, as a scan's do.
std::vector<types::ParsedFile> timed_records(const Vault& vault) { return vault.records(); }

void set_time(const Vault& vault, const std::string& rel, int seconds) {
  std::filesystem::last_write_time(vault.root() + "/" + rel,
                                   std::filesystem::file_time_type::clock::now() + std::chrono::seconds(seconds));
}

Result<search_index::BuildReport> update(const Vault& vault, const std::vector<types::ParsedFile>& records,
                                         bool replace_damaged = false) {
  return search_index::update(vault.root(), records, fake_prose, {.replace_damaged = replace_damaged});
}

TEST(IndexUpdate, ChangesOnlyWhatChangedAndEqualsAFullRebuild) {
  Vault vault;
  vault.write("keep.md", "The quick brown fox.\n");
  vault.write("edit.md", "old words here\n");
  vault.write("gone.md", "soon deleted\n");
  vault.write("touch.md", "same text\n");
  vault.write("de/Index.md", "deutsch seite\n");
  vault.write("ja.md", "設定を変更する\n");
  auto first = update(vault, timed_records(vault));
  ASSERT_TRUE(first) << first.error().report();
  EXPECT_EQ(first->added, 6u);

  vault.write("edit.md", "new words here, and `code` too\n");
  set_time(vault, "edit.md", 5);
  vault.remove("gone.md");
  vault.write("fr/Index.md", "page française\n");
  set_time(vault, "touch.md", 7);
  const auto records = timed_records(vault);

  struct Step {
    const char* what;
    std::size_t added, replaced, deleted, kept;
  };
  // The second run finds nothing left to do.
  for (const Step& s : {Step{"changes", 1, 2, 1, 3}, Step{"again", 0, 0, 0, 6}}) {
    auto r = update(vault, records);
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(r->added, s.added) << s.what;
    EXPECT_EQ(r->replaced, s.replaced) << s.what;
    EXPECT_EQ(r->deleted, s.deleted) << s.what;
    EXPECT_EQ(r->kept, s.kept) << s.what;
  }
  const auto updated = documents(vault.root());

  std::filesystem::remove_all(search_index::index_dir(vault.root()));
  ASSERT_TRUE(search_index::rebuild(vault.root(), records, fake_prose));
  const auto full = documents(vault.root());
  ASSERT_EQ(updated.size(), 6u);
  for (const auto& [path, doc] : full) {
    ASSERT_TRUE(updated.count(path)) << path;
    EXPECT_EQ(updated.at(path), doc) << path;
  }
  EXPECT_EQ(updated.size(), full.size());
  EXPECT_TRUE(updated.at("edit.md").terms.count("new"));
  EXPECT_FALSE(updated.at("edit.md").terms.count("old"));
  EXPECT_FALSE(updated.at("edit.md").terms.count("code"));
}

TEST(IndexUpdate, TheIndexRecordsTheStateItWasBuiltFor) {
  Vault vault;
  vault.write("a.md", "alpha\n");
  auto records = timed_records(vault);
  const std::string state = search_index::state_of(records);
  auto built = search_index::rebuild(vault.root(), records, fake_prose);
  ASSERT_TRUE(built);
  auto recorded = search_index::built_state(*built);
  ASSERT_TRUE(recorded && *recorded);
  EXPECT_EQ(**recorded, state);

  // Any change of a record's path, time, Merkle root or name is another
  // state; an equal list is the same one.
  EXPECT_EQ(search_index::state_of(timed_records(vault)), state);
  std::vector<std::function<void(types::ParsedFile&)>> changes = {
      [](types::ParsedFile& f) { f.path = "b.md"; },
      [](types::ParsedFile& f) { f.page_name = "b"; },
      [](types::ParsedFile& f) { f.mtime += std::chrono::microseconds(1); },
      [](types::ParsedFile& f) { f.file_merkle.emplace(); },
  };
  for (const auto& change : changes) {
    auto other = records;
    change(other[0]);
    EXPECT_NE(search_index::state_of(other), state);
  }
  EXPECT_NE(search_index::state_of({}), state);

  // A build that dies before its commit leaves the old documents with the
  // old state, so the next run knows the index is behind.
  vault.write("b.md", "beta\n");
  const auto next = timed_records(vault);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto dying = [](std::string_view text) -> std::vector<ByteRange> {
      if (text == "beta\n") ::_exit(7);
      return fake_prose(text);
    };
    (void)search_index::update(vault.root(), next, dying, {});
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 7);
  recorded = search_index::built_state(*built);
  ASSERT_TRUE(recorded && *recorded);
  EXPECT_EQ(**recorded, state);
  auto r = update(vault, next);
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(r->added, 1u);
  EXPECT_EQ(**search_index::built_state(*built), search_index::state_of(next));
}

TEST(IndexUpdate, ADamagedIndexIsBuiltAnewOnlyWhenAsked) {
  Vault vault;
  vault.write("a.md", "alpha\n");
  const auto records = timed_records(vault);
  ASSERT_TRUE(update(vault, records));
  const std::string dir = search_index::index_dir(vault.root());
  for (const auto& e : std::filesystem::directory_iterator(dir))
    std::ofstream(e.path(), std::ios::binary | std::ios::trunc) << "not an index";

  auto refused = update(vault, records);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "opening existing search index at " + dir);

  auto healed = update(vault, records, true);
  ASSERT_TRUE(healed) << healed.error().report();
  EXPECT_TRUE(healed->recreated);
  EXPECT_FALSE(healed->damage.empty());
  EXPECT_EQ(healed->added, 1u);
  auto opened = search_index::open_existing(vault.root());
  ASSERT_TRUE(opened && *opened);
  auto found = search_index::query(**opened, "alpha", 10);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 1u);
}

// Many documents are made at once: each still holds its own page's words,
// and of two failing records the earlier one is reported, with the index
// left as it was.
TEST(IndexUpdate, ManyDocumentsBuildAsOneByOne) {
  Vault vault;
  for (int i = 0; i < 1300; ++i) vault.write(fmt::format("p{:04}.md", i), fmt::format("word{} common\n", i));
  auto records = timed_records(vault);
  auto built = update(vault, records);
  ASSERT_TRUE(built) << built.error().report();
  EXPECT_EQ(built->added, 1300u);
  const auto docs = documents(vault.root());
  ASSERT_EQ(docs.size(), 1300u);
  for (int i : {0, 511, 512, 1299}) {
    const Doc& d = docs.at(fmt::format("p{:04}.md", i));
    EXPECT_TRUE(d.terms.count(fmt::format("word{}", i))) << i;
    EXPECT_EQ(d.terms.count(fmt::format("word{}", i + 1)), 0u) << i;
  }

  for (int i : {900, 700}) {
    types::ParsedFile gone;
    gone.path = fmt::format("gone{}.md", i);
    gone.page_name = fmt::format("gone{}", i);
    records.insert(records.begin() + i, gone);
  }
  auto refused = update(vault, records);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "reading gone700.md for indexing");
  EXPECT_EQ(documents(vault.root()), docs);
}

}  // namespace
}  // namespace skav::search_test
