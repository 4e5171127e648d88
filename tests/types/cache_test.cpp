#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>

#include "base/fs/fs.hpp"
#include "base/json/json.hpp"
#include "fixtures.hpp"
#include "types/cache.hpp"
#include "types/index_summary.hpp"

namespace skav::types {
namespace {

using testing::hash_of;
using testing::sample_page;

// A fold that stands in for the Merkle layer: XOR of the page roots.
Hash32 xor_fold(const std::vector<std::pair<std::string, Hash32>>& pairs) {
  Hash32 out;
  for (const auto& [path, h] : pairs) {
    for (std::size_t i = 0; i < 32; ++i) out.bytes[i] ^= h.bytes[i];
  }
  return out;
}

fs::WriteOptions parents() {
  fs::WriteOptions o;
  o.create_parents = true;
  return o;
}

class TempVault : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/skav-types-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::filesystem::remove_all(root_);
    std::filesystem::remove_all(beside("plain"));
    std::filesystem::remove_all(beside("want"));
  }
  // A second vault beside this one (never inside it: no state folder is
  // made in a folder of a vault).
  std::string beside(const std::string& name) const { return root_ + "-" + name; }
  void write_index(const std::string& text) {
    ASSERT_TRUE(fs::write_file_atomic(CacheIndex::file_path(root_), text, parents()));
  }
  std::string root_;
};

TEST_F(TempVault, IndexSavedAndLoadedGivesEqualRecords) {
  ParsedFile a = sample_page("notes/plan.md");
  ParsedFile b = sample_page("b.md");
  b.file_merkle.reset();
  ParsedFile older = a;
  older.page_name = "older";
  ASSERT_TRUE(CacheIndex::save(root_, {older, a, b}, xor_fold));
  auto loaded = CacheIndex::load(root_);
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_TRUE(*loaded);
  ASSERT_EQ((*loaded)->size(), 2u);
  // The later record with the same path is the one kept; the time survives
  // the round trip exactly because it is compared in its cached form.
  EXPECT_EQ((*loaded)->at("notes/plan.md").page_name, "plan");
  EXPECT_EQ((*loaded)->at("b.md"), b);
  EXPECT_TRUE(file_time_matches_cached(a.mtime, (*loaded)->at("notes/plan.md").mtime));

  auto text = fs::read_file(CacheIndex::file_path(root_));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->rfind("{\n  \"version\": 2,\n  \"files\": {\n", 0), 0u);
  EXPECT_EQ(text->back(), '}');
  auto root_hash = cache::read_index_root_hash(root_);
  ASSERT_TRUE(root_hash && *root_hash);
  EXPECT_EQ(**root_hash, xor_fold({{"", hash_of(8)}}).to_hex());
}

// Records handed over in any order, a path given more than once, write the
// text of the last record of each path in path order: the same file as
// from those records sorted.
TEST_F(TempVault, SavedTextIsTheSameInAnyRecordOrder) {
  std::vector<ParsedFile> sorted;
  for (const char* path : {"a.md", "b/c.md", "b/d.md", "bb.md", "z.md"}) sorted.push_back(sample_page(path));
  ASSERT_TRUE(CacheIndex::save(root_, sorted, xor_fold));
  const std::string expected = fs::read_file(CacheIndex::file_path(root_)).value();
  const auto renamed = [&](std::size_t i, const char* name) {
    ParsedFile f = sorted[i];
    f.page_name = name;
    return f;
  };
  const std::vector<std::vector<ParsedFile>> orders = {
      {sorted[4], sorted[3], sorted[2], sorted[1], sorted[0]},
      {sorted[1], sorted[0], sorted[3], sorted[2], sorted[4]},
      {renamed(0, "old"), sorted[1], sorted[2], sorted[3], sorted[4], sorted[0]},
      {renamed(2, "first"), sorted[0], renamed(2, "second"), sorted[1], sorted[3], sorted[2], sorted[4]},
      {sorted[0], sorted[1], renamed(4, "old"), sorted[2], sorted[3], sorted[4]},
  };
  for (std::size_t k = 0; k < orders.size(); ++k) {
    ASSERT_TRUE(CacheIndex::save(root_, orders[k], xor_fold));
    EXPECT_EQ(fs::read_file(CacheIndex::file_path(root_)).value(), expected) << "order " << k;
  }
}

TEST_F(TempVault, EmptyVaultWritesEmptyFilesAndNullRoot) {
  ASSERT_TRUE(CacheIndex::save(root_, {}, xor_fold));
  auto text = fs::read_file(CacheIndex::file_path(root_));
  EXPECT_EQ(*text, "{\n  \"version\": 2,\n  \"files\": {},\n  \"vault_root_hash\": null,\n  \"attachments\": []\n}");
  EXPECT_EQ(cache::read_index_root_hash(root_).value(), std::nullopt);
}

// The attachment list reads back from every road (the summary, the JSON in
// pieces, the JSON alone); a document without it reads as one without.
TEST_F(TempVault, AttachmentListRoundTripsAndIsOptional) {
  const AttachmentList attachments = {"assets/diagram.png", "日本/設定.pdf"};
  std::vector<ParsedFile> pages;
  for (int i = 0; i < 50; ++i) pages.push_back(sample_page("p" + std::to_string(i) + ".md"));
  ASSERT_TRUE(CacheIndex::save(root_, pages, xor_fold, attachments));
  const auto read = read_index_cache(root_, RecordParts::Lean);
  ASSERT_TRUE(read && *read);
  ASSERT_TRUE((*read)->summary.has_value());
  EXPECT_EQ((*read)->doc.attachments, attachments);
  const std::string text = fs::read_file(CacheIndex::file_path(root_)).value();
  EXPECT_EQ(CacheIndex::from_json(text).value().attachments, attachments);
  EXPECT_EQ(CacheIndex::read_sequentially(text).value().attachments, attachments);

  const std::string older = R"({"version":2,"files":{},"vault_root_hash":null})";
  EXPECT_EQ(CacheIndex::from_json(older).value().attachments, std::nullopt);
  write_index(older);
  EXPECT_EQ(CacheIndex::load_document(root_).value()->attachments, std::nullopt);
}

TEST_F(TempVault, MissingOrOtherVersionLoadsAsAbsent) {
  EXPECT_EQ(CacheIndex::load(root_).value(), std::nullopt);
  for (const char* doc : {R"({"version":1,"files":{}})", R"({"version":3,"files":{}})",
                          // A future version whose records this build cannot read.
                          R"({"version":3,"files":{"a.md":{"new":"shape"}}})"}) {
    write_index(doc);
    auto r = CacheIndex::load(root_);
    ASSERT_TRUE(r) << doc << ": " << r.error().message();
    EXPECT_EQ(*r, std::nullopt) << doc;
  }
}

TEST_F(TempVault, RootHashReadBack) {
  struct Case {
    std::string hash;
    bool returned;
  } cases[] = {{std::string(63, 'a'), false}, {std::string(65, 'a'), false}, {std::string(64, 'z'), true}};
  for (const auto& c : cases) {
    write_index(R"({"version":2,"files":{},"vault_root_hash":")" + c.hash + "\"}");
    auto r = cache::read_index_root_hash(root_);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->has_value(), c.returned) << c.hash;
  }
  write_index(R"({"version":2,"files":{}})");
  EXPECT_EQ(cache::read_index_root_hash(root_).value(), std::nullopt);
  write_index("{}");
  EXPECT_FALSE(cache::read_index_root_hash(root_));
}

// Broken, truncated and hostile documents: each is an error with its text,
// never a crash and never a half-read cache.
TEST_F(TempVault, CorruptIndexDocuments) {
  ParsedFile page = sample_page();
  std::string good = CacheIndex{2, {{page.path, page}}, std::nullopt}.to_json().value();
  struct Case {
    std::string doc;
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"42", "invalid type: integer `42`, expected struct CacheIndex at line 1 column 2"},
      {"[2]", "invalid length 1, expected struct CacheIndex with 4 elements at line 1 column 3"},
      {"{}", "missing field `version` at line 1 column 2"},
      {R"({"version":2})", "missing field `files` at line 1 column 13"},
      {R"({"version":-1,"files":{}})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"version":4294967296,"files":{}})", "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {R"({"version":2,"files":null})", "invalid type: null, expected a map at line 1 column 25"},
      {R"({"version":2,"files":{"../etc/passwd.md":{}}})",
       "invalid value: string \"../etc/passwd.md\", expected a relative path without `..` at line 1 column 41"},
      {R"({"version":2,"files":{"/abs.md":{}}})",
       "invalid value: string \"/abs.md\", expected a relative path without `..` at line 1 column 32"},
      {R"({"version":2,"files":{},"version":2})", "duplicate field `version` at line 1 column 33"},
      {R"({"version":2,"files":{}} x)", "trailing characters at line 1 column 26"},
      {good.substr(0, good.size() / 2), ""},  // truncated: some syntax error
      {R"({"x":)" + std::string(200, '['), "recursion limit exceeded at line 1 column 132"},
  };
  for (const auto& c : cases) {
    write_index(c.doc);
    auto r = CacheIndex::load(root_);
    ASSERT_FALSE(r) << c.doc;
    // The reader's message is the cause; the error itself names the file
    // and how to rebuild it.
    EXPECT_EQ(r.error().message(), "failed to read the index cache " + CacheIndex::file_path(root_) +
                                       " (run `skav index --no-cache` to rebuild it)");
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().chain().back(), c.error) << c.doc;
    }
  }
  // A record whose own path escapes the vault is refused the same way.
  std::string hostile = good;
  std::string needle = "\"path\": \"notes/plan.md\"";
  hostile.replace(hostile.find(needle), needle.size(), "\"path\": \"../../plan.md\"");
  write_index(hostile);
  auto r = CacheIndex::load(root_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().chain().back().find("expected a relative path without `..`"), std::string::npos);
}

TEST_F(TempVault, MutatedDocumentsNeverCrash) {
  ParsedFile page = sample_page();
  std::string good = CacheIndex{2, {{page.path, page}}, std::string(64, 'a')}.to_json().value();
  std::mt19937 rng(12345);
  const char bytes[] = "{}[],:\"\\0123456789-.eEtrufalsn \n\xff";
  int parsed = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string doc = good;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      std::size_t at = rng() % doc.size();
      switch (rng() % 3) {
        case 0: doc[at] = bytes[rng() % (sizeof bytes - 1)]; break;
        case 1: doc.erase(at, 1 + rng() % 8); break;
        default: doc.insert(at, 1, bytes[rng() % (sizeof bytes - 1)]); break;
      }
      if (doc.empty()) doc = "{";
    }
    auto r = CacheIndex::from_json(doc);
    if (r) {
      ++parsed;
      for (const auto& [path, f] : r->files) EXPECT_TRUE(fs::is_safe_relative_path(path));
    } else {
      EXPECT_FALSE(r.error().message().empty());
    }
  }
  EXPECT_LT(parsed, 3000);
}

// A save that keeps the unchanged records' text from the file it replaces
// writes the very bytes a save of every record writes; a file that is no
// longer the one named, or not in this layout, is written afresh.
TEST_F(TempVault, ReusedRecordTextGivesTheSameFile) {
  std::vector<ParsedFile> files;
  for (const char* p : {"a.md", "b \"quoted\".md", "dir/c.md", "d.md", "e\\f.md"}) files.push_back(sample_page(p));
  files[3].file_merkle.reset();
  const auto save_plain = [&](const std::vector<ParsedFile>& records) {
    EXPECT_TRUE(CacheIndex::save(root_, records, xor_fold, {"x.png"}));
    return fs::read_file(CacheIndex::file_path(root_)).value();
  };
  save_plain(files);
  const auto reuse_now = [&](std::vector<bool> unchanged, std::size_t records) {
    return CacheReuse{.identity = *fs::file_identity(CacheIndex::file_path(root_)),
                      .records = records,
                      .unchanged = std::move(unchanged)};
  };
  // The second record changes; the first and last keep their text.
  std::vector<ParsedFile> edited = files;
  edited[1].links.pop_back();
  edited[2].mtime = file_time_from_unix(1800000000, 0);
  const std::vector<bool> same = {true, false, false, true, true};
  struct Case {
    const char* what;
    std::function<void()> damage;
    std::size_t records;
  };
  const std::vector<Case> cases = {
      {"the file it names", [] {}, files.size()},
      {"a record count that differs", [] {}, files.size() + 1},
      {"a file rewritten since", [&] { save_plain(files); }, files.size()},
  };
  const std::string expected = save_plain(edited);
  for (const Case& c : cases) {
    save_plain(files);
    CacheReuse reuse = reuse_now(same, c.records);
    c.damage();
    ASSERT_TRUE(CacheIndex::save(root_, edited, xor_fold, {"x.png"}, &reuse)) << c.what;
    EXPECT_EQ(fs::read_file(CacheIndex::file_path(root_)).value(), expected) << c.what;
  }
  // An older layout of the same records (pretty from another writer) is
  // not copied from, and the records still read back.
  CacheIndex doc;
  for (const ParsedFile& f : files) doc.files.insert_or_assign(f.path, f);
  doc.attachments = AttachmentList{"x.png"};
  std::string other = doc.to_json().value();
  for (std::size_t at = other.find("\n    "); at != std::string::npos; at = other.find("\n    ", at + 7))
    other.replace(at, 5, "\n\t   ");
  write_index(other);
  CacheReuse reuse = reuse_now(same, files.size());
  ASSERT_TRUE(CacheIndex::save(root_, edited, xor_fold, {"x.png"}, &reuse));
  EXPECT_EQ(fs::read_file(CacheIndex::file_path(root_)).value(), expected);
}

// More changed text than a save keeps waiting for the copy is written out
// while the document is still being made, from the file it replaces.
TEST_F(TempVault, ReusingSaveWithMuchChangedTextGivesTheSameFile) {
  std::vector<ParsedFile> files;
  for (const char* p : {"a.md", "b.md", "c.md", "d.md"}) files.push_back(sample_page(p));
  ASSERT_TRUE(CacheIndex::save(root_, files, xor_fold, {"x.png"}));
  std::vector<ParsedFile> edited = files;
  for (std::size_t i = 0; i < 3; ++i) edited[i].tvl_blocks.at(0).content = std::string(std::size_t{12} << 20, 'r');
  const CacheReuse reuse{.identity = *fs::file_identity(CacheIndex::file_path(root_)),
                         .records = files.size(),
                         .unchanged = {false, false, false, true}};
  ASSERT_TRUE(CacheIndex::save(root_, edited, xor_fold, {"x.png"}, &reuse));
  const std::string reused = fs::read_file(CacheIndex::file_path(root_)).value();
  ASSERT_TRUE(CacheIndex::save(root_, edited, xor_fold, {"x.png"}));
  EXPECT_EQ(reused, fs::read_file(CacheIndex::file_path(root_)).value());
}

// The summary keeps where each record stands in index.json, so that the
// next save copies the unchanged records' bytes without reading the file
// for them; the file is still the one a save of every record writes, and
// so are the ranges the copying save keeps for the save after it.
TEST_F(TempVault, SummaryRangesGiveTheSameFile) {
  char tmpl[] = "/tmp/skav-types-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string plain_root = tmpl;
  const auto plain = [&](const std::vector<ParsedFile>& records) {
    EXPECT_TRUE(CacheIndex::save(plain_root, records, xor_fold, {"x.png"}));
    return fs::read_file(CacheIndex::file_path(plain_root)).value();
  };
  std::vector<ParsedFile> files;
  for (const char* p : {"a.md", "b \"quoted\".md", "dir/c.md", "d.md", "e\\f.md"}) files.push_back(sample_page(p));
  files[3].file_merkle.reset();
  ASSERT_TRUE(CacheIndex::save(root_, files, xor_fold, {"x.png"}));
  const auto check_ranges = [&] {
    const std::string text = fs::read_file(CacheIndex::file_path(root_)).value();
    auto summary = IndexSummary::open(root_);
    ASSERT_TRUE(summary);
    for (std::size_t i = 0; i < summary->size(); ++i) {
      const auto r = summary->json_range(i);
      ASSERT_TRUE(r);
      ASSERT_LE(r->offset + r->length, text.size());
      EXPECT_EQ(text[r->offset], '{');
      EXPECT_EQ(text[r->offset + r->length - 1], '}');
      EXPECT_EQ(text.substr(r->offset - 3, 3), "\": ");
    }
  };
  check_ranges();
  // Each step against what a save of every record writes.
  struct Step {
    const char* what;
    std::function<void(std::vector<ParsedFile>&)> edit;
  };
  const std::vector<Step> steps = {
      {"a body edit", [](auto& r) { r[1].links.pop_back(); }},
      {"a new time", [](auto& r) { r[2].mtime = file_time_from_unix(1800000000, 0); }},
      {"a page added first", [](auto& r) { r.insert(r.begin(), sample_page("0 first.md")); }},
      {"a page removed", [](auto& r) { r.erase(r.begin() + 3); }},
      {"a page renamed", [](auto& r) { r.back().path = "z\\renamed.md"; }},
      {"nothing", [](auto&) {}},
  };
  std::vector<ParsedFile> now = files;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    auto summary = IndexSummary::open(root_);
    ASSERT_TRUE(summary);
    ASSERT_TRUE(summary->document(RecordParts::Whole));
    const std::size_t records = now.size();
    std::vector<ParsedFile> next = now;
    step.edit(next);
    std::vector<bool> unchanged;
    for (const ParsedFile& f : next) {
      const auto it = std::find(now.begin(), now.end(), f);
      unchanged.push_back(it != now.end());
    }
    const CacheReuse reuse{.identity = *fs::file_identity(CacheIndex::file_path(root_)),
                           .records = records,
                           .unchanged = unchanged,
                           .whole = {},
                           .summary = &*summary};
    ASSERT_TRUE(CacheIndex::save(root_, next, xor_fold, {"x.png"}, &reuse));
    EXPECT_EQ(fs::read_file(CacheIndex::file_path(root_)).value(), plain(next));
    check_ranges();
    now = next;
  }
  // A path that is not UTF-8 fails the save and leaves both files as they
  // were.
  const std::string json_before = fs::read_file(CacheIndex::file_path(root_)).value();
  const std::string summary_before = fs::read_file(IndexSummary::file_path(root_)).value();
  std::vector<ParsedFile> bad = now;
  bad.push_back(sample_page("bad\xfe.md"));
  auto staged = CacheIndex::stage(root_, bad, xor_fold);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().message(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(fs::read_file(CacheIndex::file_path(root_)).value(), json_before);
  EXPECT_EQ(fs::read_file(IndexSummary::file_path(root_)).value(), summary_before);
  // A staged save changes nothing on disk until it is committed.
  staged = CacheIndex::stage(root_, files, xor_fold, {"x.png"});
  ASSERT_TRUE(staged);
  EXPECT_EQ(fs::read_file(CacheIndex::file_path(root_)).value(), json_before);
  ASSERT_TRUE(staged->commit());
  EXPECT_EQ(fs::read_file(CacheIndex::file_path(root_)).value(), plain(files));
  check_ranges();
  std::filesystem::remove_all(plain_root);
}

// The index file grown by a line break in place, as another writer would.
void grow_in_place(const std::string& index) {
  std::ofstream grow(index, std::ios::app | std::ios::binary);
  grow << "\n";
}

// The file grown in place after `staged` was made: the commit is refused and
// leaves the other writer's file as it is.
void expect_refused_once_grown(auto& staged, const std::string& index) {
  grow_in_place(index);
  const std::string changed = fs::read_file(index).value();
  const Status committed = staged.commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().message(), "the index cache changed while it was rewritten");
  EXPECT_EQ(fs::read_file(index).value(), changed);
}

// A save that copies the old file's text holds its pieces until it is put
// in place: an old file replaced meanwhile still gives the same document,
// as its text stays open to the save; one changed in place fails the
// commit, which leaves it as it is.
TEST_F(TempVault, CopyingSaveReadsTheOldFileAsItWasStaged) {
  std::vector<ParsedFile> files;
  for (const char* p : {"a.md", "b.md", "dir/c.md"}) files.push_back(sample_page(p));
  std::vector<ParsedFile> edited = files;
  edited[1].links.pop_back();
  const std::string index = CacheIndex::file_path(root_);
  ASSERT_TRUE(CacheIndex::save(root_, edited, xor_fold, {"x.png"}));
  const std::string expected = fs::read_file(index).value();
  const auto stage_edit = [&] {
    EXPECT_TRUE(CacheIndex::save(root_, files, xor_fold, {"x.png"}));
    auto summary = IndexSummary::open(root_);
    EXPECT_TRUE(summary && summary->document(RecordParts::Whole));
    const CacheReuse reuse{.identity = *fs::file_identity(index),
                           .records = files.size(),
                           .unchanged = {true, false, true},
                           .whole = {},
                           .summary = summary ? &*summary : nullptr};
    return CacheIndex::stage(root_, edited, xor_fold, {"x.png"}, &reuse);
  };
  auto staged = stage_edit();
  ASSERT_TRUE(staged);
  ASSERT_TRUE(CacheIndex::save(root_, {sample_page("other.md")}, xor_fold));
  ASSERT_TRUE(staged->commit());
  EXPECT_EQ(fs::read_file(index).value(), expected);

  staged = stage_edit();
  ASSERT_TRUE(staged);
  expect_refused_once_grown(*staged, index);
}

// The temporary files in .skav/ and the size of the largest (the copy an
// early copy is making).
std::pair<std::size_t, std::uint64_t> temp_files(const std::string& root) {
  std::size_t n = 0;
  std::uint64_t largest = 0;
  for (const auto& e : std::filesystem::directory_iterator(root + "/.skav")) {
    if (!fs::is_temp_file_name(e.path().filename().string())) continue;
    ++n;
    largest = std::max<std::uint64_t>(largest, e.file_size());
  }
  return {n, largest};
}

// Waits until the early copy's file holds at least `bytes`.
void wait_copied(const std::string& root, std::uint64_t bytes) {
  for (int i = 0; i < 5000 && temp_files(root).second < bytes; ++i) ::usleep(1000);
}

// A save that takes an early copy of the old file, whole or cut short,
// told of the changed records or not, writes exactly what a save of every
// record writes, whatever changed where, and leaves no temporary file.
TEST_F(TempVault, EarlyCopyGivesTheSameFile) {
  char tmpl[] = "/tmp/skav-types-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string plain_root = tmpl;
  const auto plain = [&](const std::vector<ParsedFile>& records) {
    EXPECT_TRUE(CacheIndex::save(plain_root, records, xor_fold, {"x.png"}));
    return fs::read_file(CacheIndex::file_path(plain_root)).value();
  };
  std::vector<ParsedFile> files;
  for (int i = 0; i < 9; ++i) files.push_back(sample_page("p" + std::to_string(i) + ".md"));
  // Same length: another time of as many digits; other lengths: a link
  // less, a leaf more.
  const auto same_length = [](ParsedFile& f) { f.mtime = file_time_from_unix(1700000001, 123456700); };
  const auto shorter = [](ParsedFile& f) { f.links.pop_back(); };
  const auto longer = [](ParsedFile& f) { f.merkle_leaves.push_back(f.merkle_leaves.front()); };
  struct Step {
    const char* what;
    std::function<void(std::vector<ParsedFile>&)> edit;
  };
  const std::vector<Step> steps = {
      {"same length, first", [&](auto& r) { same_length(r.front()); }},
      {"same length, middle", [&](auto& r) { same_length(r[4]); }},
      {"same length, last", [&](auto& r) { same_length(r.back()); }},
      {"shorter, first", [&](auto& r) { shorter(r.front()); }},
      {"shorter, middle", [&](auto& r) { shorter(r[4]); }},
      {"longer, last", [&](auto& r) { longer(r.back()); }},
      {"longer, middle, and shorter, last",
       [&](auto& r) {
         longer(r[3]);
         shorter(r.back());
       }},
      {"removed, first", [](auto& r) { r.erase(r.begin()); }},
      {"removed, middle", [](auto& r) { r.erase(r.begin() + 3); }},
      {"removed, last", [](auto& r) { r.pop_back(); }},
      {"added, first", [](auto& r) { r.insert(r.begin(), sample_page("0 first.md")); }},
      {"added, middle", [](auto& r) { r.insert(r.begin() + 4, sample_page("p3 next.md")); }},
      {"added, last", [](auto& r) { r.push_back(sample_page("z last.md")); }},
      {"nothing", [](auto&) {}},
  };
  for (const auto& [whole, told] : {std::pair{true, false}, {false, false}, {true, true}, {false, true}}) {
    std::vector<ParsedFile> now = files;
    ASSERT_TRUE(CacheIndex::save(root_, now, xor_fold, {"x.png"}));
    for (const Step& step : steps) {
      SCOPED_TRACE(std::string(step.what) + (whole ? ", copied whole" : ", copy cut short") + (told ? ", told" : ""));
      auto summary = IndexSummary::open(root_);
      ASSERT_TRUE(summary);
      ASSERT_TRUE(summary->document(RecordParts::Whole));
      const std::size_t records = now.size();
      std::vector<ParsedFile> next = now;
      step.edit(next);
      std::vector<bool> unchanged;
      for (const ParsedFile& f : next) unchanged.push_back(std::find(now.begin(), now.end(), f) != now.end());
      const fs::FileIdentity identity = *fs::file_identity(CacheIndex::file_path(root_));
      // Cut short: a few bytes a step, stopped about half way.
      auto early = EarlyIndexCopy::start(root_, identity, whole ? std::uint64_t{8} << 20 : 64);
      ASSERT_TRUE(early);
      if (told)
        for (const ParsedFile& f : next)
          if (std::find(now.begin(), now.end(), f) == now.end()) early->record_parsed(f, *summary);
      // (Told of a shorter record, the whole copy is shorter.)
      wait_copied(root_, whole ? identity.size * 9 / 10 : identity.size / 2);
      const CacheReuse reuse{.identity = identity,
                             .records = records,
                             .unchanged = unchanged,
                             .whole = {},
                             .summary = &*summary,
                             .early_copy = early.get()};
      ASSERT_TRUE(CacheIndex::save(root_, next, xor_fold, {"x.png"}, &reuse));
      early.reset();
      EXPECT_EQ(fs::read_file(CacheIndex::file_path(root_)).value(), plain(next));
      EXPECT_EQ(temp_files(root_).first, 0u);
      now = next;
    }
  }
  std::filesystem::remove_all(plain_root);
}

// Told of a changed record, the copy puts the old text after it where the
// new record's text ends: the spans it hands over hold the old file's
// bytes, the last of them moved by the change in length to the old end.
TEST_F(TempVault, EarlyCopyMovesTheTextAfterAChangedRecord) {
  std::vector<ParsedFile> files;
  for (int i = 0; i < 2000; ++i) files.push_back(sample_page("p" + std::to_string(10000 + i) + ".md"));
  ASSERT_TRUE(CacheIndex::save(root_, files, xor_fold, {"x.png"}));
  const std::string old_text = fs::read_file(CacheIndex::file_path(root_)).value();
  for (const int delta : {-1, 1}) {
    SCOPED_TRACE(delta);
    auto summary = IndexSummary::open(root_);
    ASSERT_TRUE(summary && summary->document(RecordParts::Whole));
    ParsedFile changed = files[7];
    if (delta > 0) changed.merkle_leaves.push_back(changed.merkle_leaves.front());
    else changed.links.pop_back();
    const fs::FileIdentity identity = *fs::file_identity(CacheIndex::file_path(root_));
    auto early = EarlyIndexCopy::start(root_, identity, 256);
    ASSERT_TRUE(early);
    // Told once the copy is past the record: what it copied after the
    // record's start no longer counts.
    wait_copied(root_, 64 * 1024);
    early->record_parsed(changed, *summary);
    // Another record told after the first moves nothing.
    early->record_parsed(files[1500], *summary);
    std::vector<ParsedFile> next = files;
    next[7] = changed;
    ASSERT_TRUE(CacheIndex::save(beside("plain"), next, xor_fold, {"x.png"}));
    const std::string new_text = fs::read_file(CacheIndex::file_path(beside("plain"))).value();
    const std::int64_t moved = static_cast<std::int64_t>(new_text.size()) - static_cast<std::int64_t>(old_text.size());
    ASSERT_EQ(moved > 0, delta > 0);
    wait_copied(root_, new_text.size());
    auto taken = early->take(identity);
    ASSERT_TRUE(taken);
    ASSERT_GE(taken->spans.size(), 2u);
    const std::string copy = [&] {
      for (const auto& e : std::filesystem::directory_iterator(root_ + "/.skav"))
        if (fs::is_temp_file_name(e.path().filename().string())) return fs::read_file(e.path().string()).value();
      return std::string();
    }();
    for (const EarlyIndexCopy::Span& s : taken->spans) {
      ASSERT_LE(s.at + s.length, copy.size());
      EXPECT_EQ(copy.substr(s.at, s.length), old_text.substr(s.from, s.length));
    }
    const EarlyIndexCopy::Span& last = taken->spans.back();
    EXPECT_EQ(static_cast<std::int64_t>(last.at) - static_cast<std::int64_t>(last.from), moved);
    EXPECT_EQ(last.from + last.length, old_text.size());
    // Where the moved text stands, the new file holds the same bytes.
    EXPECT_EQ(new_text.substr(last.at, last.length), old_text.substr(last.from, last.length));
  }
}

// An early copy is used only while the old file is still the one it
// copied: one replaced or changed in place before the save gives the
// save's own text, one changed in place after fails the commit, and a copy
// never taken leaves nothing behind.
TEST_F(TempVault, EarlyCopyOfAnotherFileIsNotUsed) {
  std::vector<ParsedFile> files;
  for (int i = 0; i < 6; ++i) files.push_back(sample_page("p" + std::to_string(i) + ".md"));
  std::vector<ParsedFile> edited = files;
  edited[3].links.pop_back();
  const std::string index = CacheIndex::file_path(root_);
  ASSERT_TRUE(CacheIndex::save(root_, edited, xor_fold, {"x.png"}));
  const std::string expected = fs::read_file(index).value();
  std::optional<IndexSummary> summary;
  const auto open_summary = [&] {
    summary = IndexSummary::open(root_);
    EXPECT_TRUE(summary && summary->document(RecordParts::Whole));
  };
  const auto stage_with = [&](const fs::FileIdentity& identity, EarlyIndexCopy* early) {
    const CacheReuse reuse{.identity = identity,
                           .records = files.size(),
                           .unchanged = {true, true, true, false, true, true},
                           .whole = {},
                           .summary = summary ? &*summary : nullptr,
                           .early_copy = early};
    return CacheIndex::stage(root_, edited, xor_fold, {"x.png"}, &reuse);
  };
  const auto copied_whole = [&] {
    const fs::FileIdentity id = *fs::file_identity(index);
    auto early = EarlyIndexCopy::start(root_, id);
    wait_copied(root_, id.size);
    return early;
  };

  // Replaced by another save after the copy began: the copy is of the
  // file before it, which holds another path where the records stand.
  {
    std::vector<ParsedFile> renamed = files;
    renamed[0].path = "o0.md";
    ASSERT_TRUE(CacheIndex::save(root_, renamed, xor_fold, {"x.png"}));
    auto early = copied_whole();
    ASSERT_TRUE(early);
    ASSERT_TRUE(CacheIndex::save(root_, files, xor_fold, {"x.png"}));
    open_summary();
    auto staged = stage_with(*fs::file_identity(index), early.get());
    ASSERT_TRUE(staged);
    ASSERT_TRUE(staged->commit());
    EXPECT_EQ(fs::read_file(index).value(), expected);
  }
  EXPECT_EQ(temp_files(root_).first, 0u);

  // Changed in place before the save: the save copies nothing.
  ASSERT_TRUE(CacheIndex::save(root_, files, xor_fold, {"x.png"}));
  {
    const fs::FileIdentity id = *fs::file_identity(index);
    auto early = copied_whole();
    open_summary();
    grow_in_place(index);
    auto staged = stage_with(id, early.get());
    ASSERT_TRUE(staged);
    ASSERT_TRUE(staged->commit());
    EXPECT_EQ(fs::read_file(index).value(), expected);
  }

  // Changed in place after the save took the copy: refused, left as it is.
  ASSERT_TRUE(CacheIndex::save(root_, files, xor_fold, {"x.png"}));
  {
    auto early = copied_whole();
    open_summary();
    auto staged = stage_with(*fs::file_identity(index), early.get());
    ASSERT_TRUE(staged);
    expect_refused_once_grown(*staged, index);
  }

  // Never taken.
  ASSERT_TRUE(CacheIndex::save(root_, files, xor_fold, {"x.png"}));
  copied_whole().reset();
  EXPECT_EQ(temp_files(root_).first, 0u);
}

TEST(IndexCache, ReadingRules) {
  auto r = CacheIndex::from_json(R"({"version":3,"files":{"a.md":)" + json::to_compact(sample_page("a.md")).value() +
                                 R"(,"a.md":)" + json::to_compact(sample_page("b.md")).value() + "}}");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->version, 3u);
  EXPECT_EQ(r->files.at("a.md").path, "b.md");  // the later entry wins
  EXPECT_FALSE(r->vault_root_hash);
  auto n = CacheIndex::from_json(R"({"version":2,"files":{},"vault_root_hash":null,"extra":[{}]})");
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->vault_root_hash);
  // HistoricalIndex has the same shape and names itself in errors.
  EXPECT_EQ(HistoricalIndex::from_json("42").error().message(),
            "invalid type: integer `42`, expected struct HistoricalIndex");
  HistoricalIndex h{2, {{"a.md", sample_page("a.md")}}, std::string(64, 'b')};
  EXPECT_EQ(HistoricalIndex::from_json(h.to_json().value()).value(), h);
}

TEST(IndexCache, InvalidUtf8KeyFailsTheSave) {
  ParsedFile f = sample_page("ok.md");
  CacheIndex idx{2, {{"bad\xfe.md", f}}, std::nullopt};
  auto r = idx.to_json();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "path contains invalid UTF-8 characters");
}

TEST(RescanPlan, DecisionTable) {
  FileTime t1 = file_time_round_trip(file_time_from_unix(1'750'000'000, 123'456'700));
  FileTime t2 = file_time_from_unix(1'750'000'100, 0);
  auto cached_page = [&](const std::string& path, bool merkle) {
    ParsedFile f = sample_page(path);
    f.mtime = t1;
    if (!merkle) f.file_merkle.reset();
    return f;
  };
  FileMap cached;
  for (auto f : {cached_page("same.md", true), cached_page("old.md", false), cached_page("OLD.MD", false),
                 cached_page("s.fountain", false), cached_page("touched.md", true), cached_page("edited.md", true),
                 cached_page("rules.tvl", false)}) {
    cached.emplace(f.path, f);
  }
  // The fresh times before their cache round trip: an untouched file must
  // still match.
  FileTime fresh_t1 = file_time_from_unix(1'750'000'000, 123'456'700);
  std::vector<cache::FileStamp> stamps = {
      {"same.md", fresh_t1, hash_of(8)},      {"old.md", fresh_t1, hash_of(8)}, {"OLD.MD", fresh_t1, std::nullopt},
      {"s.fountain", fresh_t1, std::nullopt}, {"touched.md", t2, hash_of(8)},   {"edited.md", t2, hash_of(99)},
      {"rules.tvl", t2, std::nullopt},        {"new.md", t1, hash_of(1)},
  };
  cache::ScanPlan plan = cache::plan_incremental_scan(cached, stamps);
  EXPECT_EQ(plan.reparse, (std::vector<std::string>{"old.md", "edited.md", "rules.tvl", "new.md"}));
  EXPECT_EQ(plan.touched, (std::vector<std::string>{"touched.md"}));

  cache::ScanPlan all = cache::plan_incremental_scan({}, stamps);
  EXPECT_EQ(all.reparse.size(), stamps.size());
  EXPECT_EQ(cache::FileStamp::of(sample_page("x.md")).root_hash, hash_of(8));
}

// --- theory cache ----------------------------------------------------------------

TheoryCache sample_theory() {
  TheoryCache c;
  c.tvl_file_mtimes = {{"notes/plan.md", 1700000000.5}, {"rules.tvl", 60.0}};
  c.rules.push_back({"r1", RuleKind::Defeasible, {"bird(X)"}, {"flies(X)"}, "notes/plan.md", 12, "plan"});
  c.rules.push_back({"f1", RuleKind::Fact, {}, {"bird(tweety)"}, "", 0, ""});
  c.superiorities = {{"r1", "r2"}};
  c.diagnostics.push_back({DiagnosticLevel::Error, "parse error", "rules.tvl", 3, 1});
  c.vault_root_hash = std::string(64, 'c');
  c.built_at = "2025-03-04T10:20:30Z";
  c.tvl_blocks["notes/plan.md:12"] = {hash_of(1), hash_of(2), std::string("Plan"), hash_of(3), {}};
  c.tvl_blocks["rules.tvl:1"] = {hash_of(4), hash_of(5), std::nullopt, Hash32{}, {}};
  c.git_commit = std::string(40, 'd');
  c.git_dirty = false;
  return c;
}

TEST_F(TempVault, TheoryCacheWithRulesHandedOutWritesTheSameBytes) {
  const TheoryCache whole = sample_theory();
  ASSERT_TRUE(TheoryCache::save(root_, whole));
  const std::string expected = fs::read_file(TheoryCache::file_path(root_)).value();
  for (bool no_rules : {false, true}) {
    TheoryCache shell = whole;
    shell.rules.clear();
    const std::vector<CachedRule> rules = no_rules ? std::vector<CachedRule>{} : whole.rules;
    ASSERT_TRUE(TheoryCache::save(root_, shell, [&](const auto& put) {
      for (const CachedRule& r : rules) put(r);
    }));
    TheoryCache want = whole;
    want.rules = rules;
    ASSERT_TRUE(TheoryCache::save(beside("want"), want));
    EXPECT_EQ(fs::read_file(TheoryCache::file_path(root_)).value(),
              fs::read_file(TheoryCache::file_path(beside("want"))).value());
    if (!no_rules) {
      EXPECT_EQ(fs::read_file(TheoryCache::file_path(root_)).value(), expected);
    }
  }
}

TEST_F(TempVault, TheoryCacheSavedAndLoadedGivesEqualRecords) {
  TheoryCache c = sample_theory();
  ASSERT_TRUE(TheoryCache::save(root_, c));
  auto back = TheoryCache::load(root_);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_TRUE(*back);
  EXPECT_EQ(**back, c);
  auto text = fs::read_file(TheoryCache::file_path(root_)).value();
  // Keys in declaration order; TvlBlockCache puts ast_hash first.
  std::size_t at = 0;
  for (const char* key : {"\"version\"", "\"tvl_file_mtimes\"", "\"rules\"", "\"superiorities\"", "\"diagnostics\"",
                          "\"vault_root_hash\"", "\"built_at\"", "\"tvl_blocks\"", "\"ast_hash\"", "\"content_hash\"",
                          "\"section_heading\"", "\"section_grounding_hash\"", "\"explicit_groundings\"",
                          "\"git_commit\"", "\"git_dirty\""}) {
    std::size_t next = text.find(key, at);
    ASSERT_NE(next, std::string::npos) << key;
    at = next;
  }
  EXPECT_NE(text.find("\"rule_type\": \"Defeasible\""), std::string::npos);
  EXPECT_NE(text.find("\"superiorities\": [\n    [\n      \"r1\",\n      \"r2\"\n    ]\n  ]"), std::string::npos);
}

TEST(TheoryCacheJson, ReadingRules) {
  const std::string head =
      R"({"version":2,"tvl_file_mtimes":{"a.md":60},"rules":[],"superiorities":[],"diagnostics":[])";
  auto r = TheoryCache::from_json(head + "}");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->tvl_blocks.empty());
  EXPECT_FALSE(r->built_at || r->git_commit || r->git_dirty);
  EXPECT_EQ(r->tvl_file_mtimes.at("a.md"), 60.0);
  EXPECT_FALSE(TheoryCache::from_json(head + R"(,"git_dirty":null})").value().git_dirty);
  auto arr = TheoryCache::from_json(R"([2,{},[],[],[]])");
  ASSERT_TRUE(arr) << arr.error().display();

  const std::string z = std::string(64, '0');
  const std::string rule =
      R"({"label":"r","rule_type":"Defeater","body":[],"head":["a"],"source_file":"a.md","source_line":1,"source_page":"a","future":1})";
  struct Case {
    std::string doc;
    std::string error;
  } cases[] = {
      {R"({"version":2,"tvl_file_mtimes":{},"rules":[],"superiorities":[]})", "missing field `diagnostics`"},
      {R"({"version":2,"tvl_file_mtimes":{},"superiorities":[],"diagnostics":[]})", "missing field `rules`"},
      {R"([2,{},[],[]])", "invalid length 4, expected struct TheoryCache with 10 elements"},
      {"true", "invalid type: boolean `true`, expected struct TheoryCache"},
      {head + R"(,"tvl_blocks":null})", "invalid type: null, expected a map"},
      {head + R"(,"git_dirty":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {head + R"(,"tvl_blocks":{"a.md:1":7}})", "invalid type: integer `7`, expected struct TvlBlockCache"},
      {head + R"(,"tvl_blocks":{"a.md:1":[]}})", "invalid length 0, expected struct TvlBlockCache with 5 elements"},
      {head + R"(,"tvl_blocks":{"a.md:1":{"ast_hash":")" + z + R"(","content_hash":")" + z +
           R"(","explicit_groundings":[]}}})",
       "missing field `section_grounding_hash`"},
      {head + R"(,"tvl_blocks":{"a.md:1":{"ast_hash":")" + z + R"(","content_hash":")" + z +
           R"(","section_grounding_hash":null,"explicit_groundings":[]}}})",
       "invalid type: null, expected a string"},
      {head + R"(,"tvl_blocks":{"../x.md:1":{}}})",
       "invalid value: string \"../x.md:1\", expected a relative path without `..`"},
      {R"({"version":2,"tvl_file_mtimes":{"/x.md":1},"rules":[],"superiorities":[],"diagnostics":[]})",
       "invalid value: string \"/x.md\", expected a relative path without `..`"},
      {R"({"version":2,"tvl_file_mtimes":{},"rules":[],"superiorities":[["a"]],"diagnostics":[]})",
       "invalid length 1, expected a tuple of size 2"},
      {R"({"version":2,"tvl_file_mtimes":{},"rules":[],"superiorities":[["a","b","c"]],"diagnostics":[]})",
       "trailing characters"},
      {R"({"version":2,"tvl_file_mtimes":{},"rules":[{}],"superiorities":[],"diagnostics":[]})",
       "missing field `label`"},
      {R"({"version":2,"tvl_file_mtimes":{},"rules":[{"label":"r","rule_type":"fact"}],"superiorities":[],"diagnostics":[]})",
       "unknown variant `fact`, expected one of `Fact`, `Strict`, `Defeasible`, `Defeater`"},
      {R"({"version":2,"tvl_file_mtimes":{},"rules":[{"label":"r","rule_type":"Fact","body":[],"head":"a"}],"superiorities":[],"diagnostics":[]})",
       "invalid type: string \"a\", expected a sequence"},
      {R"({"version":2,"tvl_file_mtimes":{},"rules":[{"label":"r","rule_type":"Fact","body":[],"head":[],"source_file":3}],"superiorities":[],"diagnostics":[]})",
       "invalid type: integer `3`, expected path string"},
      {R"({"version":2,"tvl_file_mtimes":{},"rules":[[]],"superiorities":[],"diagnostics":[]})",
       "invalid length 0, expected struct CachedRule with 7 elements"},
  };
  for (const auto& c : cases) {
    auto res = TheoryCache::from_json(c.doc);
    ASSERT_FALSE(res) << c.doc;
    EXPECT_EQ(res.error().message(), c.error) << c.doc;
  }
  auto ok = TheoryCache::from_json(R"({"version":2,"tvl_file_mtimes":{},"rules":[)" + rule +
                                   R"(],"superiorities":[],"diagnostics":[],"tvl_blocks":{"a.md:1":{"ast_hash":")" +
                                   std::string(64, 'A') + R"(","content_hash":")" + z +
                                   R"(","section_grounding_hash":")" + z + R"(","explicit_groundings":[]}}})");
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->rules[0].rule_type, RuleKind::Defeater);
  const TvlBlockCache& b = ok->tvl_blocks.at("a.md:1");
  EXPECT_FALSE(b.section_heading);
  EXPECT_TRUE(b.section_grounding_hash.is_zero());
  EXPECT_EQ(b.ast_hash.to_hex(), std::string(64, 'a'));
}

TEST_F(TempVault, TheoryCacheOfAnotherVersionIsAbsent) {
  EXPECT_EQ(TheoryCache::load(root_).value(), std::nullopt);
  ASSERT_TRUE(fs::write_file_atomic(
      TheoryCache::file_path(root_),
      R"({"version":1,"tvl_file_mtimes":{},"rules":[],"superiorities":[],"diagnostics":[]})", parents()));
  EXPECT_EQ(TheoryCache::load(root_).value(), std::nullopt);
}

TEST(TheoryCacheBuild, BlocksFromScanAndFreshness) {
  ParsedFile page = sample_page("notes/plan.md");  // one leaf at line 10 in section 0 "Plan"
  ParsedFile rules;
  rules.path = "rules.tvl";
  rules.page_name = "rules";
  rules.tvl_blocks.push_back({"rules.tvl", "rules", 1, 4, "fact b."});
  rules.mtime = file_time_from_unix(60, 0);
  RuleBlockHasher hasher = [](std::string_view text) {
    return RuleBlockHashes{hash_of(static_cast<std::uint8_t>(text.size())), hash_of(200)};
  };
  std::map<std::string, std::vector<ExplicitGrounding>> groundings = {{"rules.tvl:1", {{"rule x", {"[[a^b]]"}, {}}}}};
  TheoryCache c = TheoryCache::from_scan({page, rules}, groundings, hasher);
  EXPECT_EQ(c.tvl_file_mtimes.at("rules.tvl"), 60.0);
  ASSERT_EQ(c.tvl_blocks.size(), 2u);
  const TvlBlockCache& pb = c.tvl_blocks.at("notes/plan.md:10");
  EXPECT_EQ(pb.section_heading, "Plan");
  EXPECT_EQ(pb.section_grounding_hash, hash_of(9));
  EXPECT_EQ(pb.explicit_groundings, page.file_merkle->tvl_leaves[0].explicit_groundings);
  const TvlBlockCache& rb = c.tvl_blocks.at("rules.tvl:1");
  EXPECT_FALSE(rb.section_heading);
  EXPECT_TRUE(rb.section_grounding_hash.is_zero());
  EXPECT_EQ(rb.ast_hash, hash_of(200));
  EXPECT_EQ(rb.explicit_groundings.size(), 1u);

  BlockHashMap now = tvl_block_hashes({page, rules}, hasher);
  EXPECT_TRUE(TheoryCache::blocks_unchanged(now, c));
  now["rules.tvl:1"] = hash_of(1);
  EXPECT_FALSE(TheoryCache::blocks_unchanged(now, c));
  now.erase("rules.tvl:1");
  now["rules.tvl:2"] = hash_of(200);  // the block moved down a line
  EXPECT_FALSE(TheoryCache::blocks_unchanged(now, c));
  EXPECT_TRUE(TheoryCache::blocks_unchanged({}, TheoryCache{}));

  // An empty heading gives no section_heading but keeps the hash.
  page.file_merkle->sections[0].heading_text.clear();
  TheoryCache c2 = TheoryCache::from_scan({page}, {}, hasher);
  EXPECT_FALSE(c2.tvl_blocks.at("notes/plan.md:10").section_heading);
  EXPECT_EQ(c2.tvl_blocks.at("notes/plan.md:10").section_grounding_hash, hash_of(9));
}

TEST(TheoryCacheBuild, BuiltAtText) {
  using namespace std::chrono;
  EXPECT_EQ(format_built_at(system_clock::time_point{}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_built_at(system_clock::time_point{} - hours(5)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_built_at(system_clock::time_point{seconds(1741083630)} + milliseconds(900)), "2025-03-04T10:20:30Z");
  EXPECT_EQ(block_key("notes/policy.md", 12), "notes/policy.md:12");
}

}  // namespace
}  // namespace skav::types
