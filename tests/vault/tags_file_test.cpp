// The tags side file `index` keeps beside the index cache: it answers only
// for records unchanged since, and a report that reads it answers as one
// that reads every page.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "vault/tags_file.hpp"
#include "vault/vault.hpp"

namespace skav::testing {
namespace {

using Tags = std::optional<std::vector<std::string>>;

// One page for each kind of head: tags, no frontmatter, YAML that does not parse, and frontmatter
// without tags. The times are fixed so that a case which sets 1700000100 surely differs from what
// was recorded.
void tagged_vault(const Vault& v) {
  v.write("A.md", "---\ntags: [x, y]\n---\n# A\n\n[[B]]\n");
  v.write("B.md", "# B\n\nNo frontmatter, [[A]].\n");
  v.write("C.md", "---\ntags: [unclosed\n---\n# C\n");
  v.write("D.md", "---\ntitle: D\n---\n# D\n");
  for (const char* p : {"A.md", "B.md", "C.md", "D.md"}) v.set_mtime(p, 1700000000);
}

// A failed scan is reported without stopping the test, since a fatal assertion cannot be used in a
// function that returns a value; the caller then gets an empty list.
std::vector<types::ParsedFile> records(const Vault& v) {
  auto files = vault::scan_vault(v.root(), {});
  EXPECT_TRUE(files) << (files ? "" : files.error().report());
  return files ? std::move(*files) : std::vector<types::ParsedFile>{};
}

// Scans again, so the side file is asked about the pages as they are now. The answers come back in
// the order of the records, and keying them by path keeps the expected maps free of scan order.
std::map<std::string, Tags> known_by_path(const Vault& v) {
  const auto files = records(v);
  const graph::KnownTags known = vault::known_tags(v.root(), files);
  std::map<std::string, Tags> out;
  for (std::size_t i = 0; i < files.size(); ++i) out[files[i].path] = known[i];
  return out;
}

// kNone is an answer, "this page has no tags", while an empty optional, written {} in the cases,
// means the side file has no answer and the page must be read.
const std::vector<std::string> kAB = {"x", "y"};
const std::vector<std::string> kNone = {};

TEST(TagsFile, AnswersOnlyForRecordsUnchangedSinceItWasWritten) {
  struct Case {
    const char* what;
    std::function<void(const Vault&)> change;
    std::map<std::string, Tags> expected;
  };
  // A new time alone is enough to lose an answer, even with the same bytes, and a lost answer
  // touches only its own page unless the file itself is damaged.
  const std::vector<Case> cases = {
      // Malformed YAML is always read again, so that its warning comes
      // from the page.
      {"nothing changed", [](const Vault&) {}, {{"A.md", kAB}, {"B.md", kNone}, {"C.md", {}}, {"D.md", kNone}}},
      {"tags edited",
       [](const Vault& v) {
         v.write("A.md", "---\ntags: [z]\n---\n# A\n\n[[B]]\n");
         v.set_mtime("A.md", 1700000100);
       },
       {{"A.md", {}}, {"B.md", kNone}, {"C.md", {}}, {"D.md", kNone}}},
      {"same bytes, a new time",
       [](const Vault& v) { v.set_mtime("B.md", 1700000100); },
       {{"A.md", kAB}, {"B.md", {}}, {"C.md", {}}, {"D.md", kNone}}},
      {"page moved, the rest out of place",
       [](const Vault& v) {
         // Text and time are those of A.md, so only the path differs, and that alone leaves the
         // page without an answer.
         v.write("0/A.md", v.read("A.md"));
         v.set_mtime("0/A.md", 1700000000);
         v.remove("A.md");
       },
       {{"0/A.md", {}}, {"B.md", kNone}, {"C.md", {}}, {"D.md", kNone}}},
      {"file damaged",
       [](const Vault& v) {
         std::string bytes = v.read(".skav/index.tags");
         // One flipped bit in the middle costs the answers for all four pages, not just the entry
         // it falls in.
         bytes[bytes.size() / 2] ^= 0x20;
         v.write(".skav/index.tags", bytes);
       },
       {{"A.md", {}}, {"B.md", {}}, {"C.md", {}}, {"D.md", {}}}},
      {"file cut short",
       [](const Vault& v) { v.write(".skav/index.tags", v.read(".skav/index.tags").substr(0, 20)); },
       {{"A.md", {}}, {"B.md", {}}, {"C.md", {}}, {"D.md", {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Vault v;
    tagged_vault(v);
    // The file is written before the change and not updated after it, so old entries meet new
    // records. Each case has its own vault, so changes do not add up.
    vault::update_tags_file(v.root(), records(v));
    ASSERT_TRUE(v.exists(".skav/index.tags"));
    c.change(v);
    EXPECT_EQ(known_by_path(v), c.expected);
  }
}

TEST(TagsFile, KeptEntriesSurviveAnUpdateAndUnchangedRecordsWriteNothing) {
  Vault v;
  tagged_vault(v);
  vault::update_tags_file(v.root(), records(v));
  const std::string first = v.read(".skav/index.tags");
  vault::update_tags_file(v.root(), records(v));
  EXPECT_EQ(v.read(".skav/index.tags"), first);
  // A new page is read; the others keep their entries.
  v.write("E.md", "---\ntags: [e]\n---\n");
  v.set_mtime("E.md", 1700000000);
  vault::update_tags_file(v.root(), records(v));
  const auto known = known_by_path(v);
  // The new page has an answer, and A.md still has its own after the file was rewritten around it.
  EXPECT_EQ(known.at("E.md"), Tags(std::vector<std::string>{"e"}));
  EXPECT_EQ(known.at("A.md"), Tags(kAB));
}

TEST(TagsFile, WarmStatsAfterIndexAnswersAsReadingEveryPage) {
  // Graph export sizes count the tags, and the malformed page's warning is
  // printed by every run.
  struct Step {
    const char* what;
    std::function<void(const Vault&)> change;
  };
  // The steps run in order on one vault, so the edited A.md stays edited when the side file is
  // later removed or overwritten.
  const std::vector<Step> steps = {
      {"after index", [](const Vault&) {}},
      {"tags edited since", [](const Vault& v) { v.write("A.md", "---\ntags: [longer-tag, y, z]\n---\n# A\n"); }},
      {"side file gone", [](const Vault& v) { v.remove(".skav/index.tags"); }},
      {"side file of garbage", [](const Vault& v) { v.write(".skav/index.tags", "SKAVTAG1 not really"); }},
  };
  for (bool json : {true, false}) {
    Vault v;
    tagged_vault(v);
    ASSERT_EQ(v.json({"index"}).status, 0);
    ASSERT_TRUE(v.exists(".skav/index.tags"));
    for (const Step& s : steps) {
      SCOPED_TRACE(std::string(s.what) + (json ? " (json)" : " (table)"));
      s.change(v);
      const skav::testing::Run warm = json ? v.json({"stats"}) : v.table({"stats"});
      // The run with --no-cache is the reference: output, warnings and status must all match it.
      const skav::testing::Run cold = json ? v.json({"--no-cache", "stats"}) : v.table({"--no-cache", "stats"});
      EXPECT_EQ(warm.out, cold.out);
      EXPECT_EQ(warm.err, cold.err);
      EXPECT_EQ(warm.status, cold.status);
      // Without this, two runs that both lost the warning for C.md would still compare equal.
      EXPECT_NE(warm.err.find("malformed frontmatter YAML"), std::string::npos) << warm.err;
    }
  }
}

// The tags a walk keeps from the text it read make the side file that
// reading the pages again makes, for every kind of page head; and the
// pages it kept are not read again.
TEST(TagsFile, TagsKeptByTheWalkWriteTheFileReadingThePagesWrites) {
  const std::string filler(600, 'x');
  // The sizes matter as well as the heads: the filler takes two pages past 512 bytes, and
  // head-sized.md is exactly 512, an 18-byte head and 494 of y. The last two are an empty page and
  // one that ends inside its opening dashes.
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"tagged.md", "---\ntags: [x, y]\n---\n# A\n"},
      {"plain.md", "# B\n\nNo frontmatter.\n"},
      {"malformed.md", "---\ntags: [unclosed\n---\n# C\n"},
      {"untagged.md", "---\ntitle: D\n---\n"},
      {"long-plain.md", "# E\n" + filler},
      {"long-tagged.md", "\n\n  ---\ntags: [late]\n---\n" + filler},
      {"head-sized.md", "---\ntags: [h]\n---\n" + std::string(512 - 18, 'y')},
      {"empty.md", ""},
      {"dashes-cut.md", "--"},
  };
  Vault v;
  for (const auto& [path, text] : pages) {
    v.write(path, text);
    v.set_mtime(path, 1700000000);
  }
  // Scanned once and used for every update below, so the records keep describing the pages as
  // first written.
  const auto files = records(v);
  vault::update_tags_file(v.root(), files, false);
  const std::string read = v.read(".skav/index.tags");
  vault::WalkTags seen;
  for (const auto& [path, text] : pages) seen.keep(path, text);
  // With the old file gone, the bytes compared next can only come from the update that was given
  // the walk's tags.
  v.remove(".skav/index.tags");
  vault::update_tags_file(v.root(), files, false, &seen);
  EXPECT_EQ(v.read(".skav/index.tags"), read);

  // A page changed on disk since the walk read it keeps the walk's tags.
  v.write("plain.md", "---\ntags: [new]\n---\n");
  vault::update_tags_file(v.root(), files, false, &seen);
  EXPECT_EQ(v.read(".skav/index.tags"), read);
  // Same records, but no walk tags: plain.md is now read from disk and its new tag changes the
  // bytes. This shows that the match just above came from the walk's tags.
  vault::update_tags_file(v.root(), files, false);
  EXPECT_NE(v.read(".skav/index.tags"), read);
}

}  // namespace
}  // namespace skav::testing
