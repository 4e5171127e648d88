#include "scanner/names.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "support/case_name.hpp"

namespace skav::scanner {
namespace {

TEST(PageNameOf, IsTheFileStem) {
  struct Case {
    std::string path, name;
  };
  for (const Case& c : std::vector<Case>{{"notes/My Page.md", "My Page"},
                                         {"a.b.md", "a.b"},
                                         {"rules.tvl", "rules"},
                                         {".hidden", ".hidden"},
                                         {".hidden.md", ".hidden"},
                                         {"dir/..", ".."},
                                         {"noext", "noext"},
                                         {"a/b/", "b"},
                                         {"", ""},
                                         {"/", ""},
                                         {"bad\xFFname.md", "bad\xEF\xBF\xBDname"}})
    EXPECT_EQ(page_name_of(c.path), c.name) << c.path;
}

TEST(PageSlug, RemovesOneExtensionLowerCasesAndHyphenates) {
  struct Case {
    std::string in, slug;
  };
  for (const Case& c : std::vector<Case>{{"My Page", "my-page"},
                                         {"My Page.md", "my-page"},
                                         {"notes/Big  Idea.fountain", "notes/big--idea"},
                                         {"rules.tvl", "rules"},
                                         {"Report.MD", "report.md"},
                                         {"a.md.md", "a.md"},
                                         {".md", ""},
                                         {"x.txt", "x.txt"},
                                         {"ÄRGER Über", "ärger-über"},
                                         {"ΟΔΟΣ", "οδος"},
                                         {" trim me ", "-trim-me-"}})
    EXPECT_EQ(page_slug(c.in), c.slug) << c.in;
}

TEST(FoldPageName, LowerCasesAndTurnsUnderscoresAndHyphensIntoSpaces) {
  EXPECT_EQ(fold_page_name("Project_Plan-v2"), "project plan v2");
  EXPECT_EQ(fold_page_name("A  _B"), "a   b");  // runs stay, nothing trimmed
  EXPECT_EQ(fold_page_name("İstanbul"), "i\xCC\x87stanbul");
}

struct ResolveCase {
  std::vector<PageEntry> entries;
  std::string text;
  std::optional<std::string> expected;
  std::vector<std::size_t> several = {};  // the entries a step matched when it stopped the search
};

class ResolvePagePath : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolvePagePath, FindsTheOnePageMeant) {
  const ResolveCase& c = GetParam();
  EXPECT_EQ(resolve_page_path(c.text, c.entries), c.expected) << c.text;
  EXPECT_EQ(PageResolver(c.entries).resolve(c.text), c.expected) << c.text;
  // The entry found is the one whose name is the answer, the same both ways.
  const auto entry = resolve_page_entry(c.text, c.entries);
  EXPECT_EQ(entry, PageResolver(c.entries).resolve_entry(c.text)) << c.text;
  EXPECT_EQ(entry ? std::optional<std::string>(c.entries[*entry].page_name) : std::nullopt, c.expected) << c.text;
  EXPECT_EQ(ambiguous_matches(c.text, c.entries), c.several) << c.text;
  EXPECT_EQ(PageResolver(c.entries).names_any(c.text), c.expected || !c.several.empty()) << c.text;
  const auto first = PageResolver(c.entries).first_named(c.text);
  EXPECT_EQ(first.has_value(), c.expected || !c.several.empty()) << c.text;
  if (first && !c.several.empty()) {
    EXPECT_EQ(*first, c.several.front()) << c.text;
  }
}

const std::vector<PageEntry> kBasic = {{"Alpha", "alpha.md"}, {"Project_Plan", "work/Project_Plan.md"}};
const std::vector<PageEntry> kTwoIndexes = {{"Index", "a/Index.md"}, {"Index", "b/Index.md"}};
const std::vector<PageEntry> kNotes = {{"My-Note", "My-Note.md"}, {"My_Note", "My_Note.md"}};
// A help vault with one tree per language: links name paths below the top folder.
const std::vector<PageEntry> kLanguages = {{"Security and privacy", "en/Sync/Security and privacy.md"},
                                           {"Index", "en/Sync/Index.md"},
                                           {"Index", "de/Sync/Index.md"},
                                           {"Plot", "en/img/Plot.md"}};

INSTANTIATE_TEST_SUITE_P(
    Cases, ResolvePagePath,
    ::testing::Values(
        ResolveCase{kBasic, "alpha", "Alpha"}, ResolveCase{kBasic, "ALPHA", "Alpha"},
        ResolveCase{kBasic, "project plan", "Project_Plan"}, ResolveCase{kBasic, "project-plan", "Project_Plan"},
        ResolveCase{kBasic, "work/project_plan", "Project_Plan"},
        ResolveCase{kBasic, "work/project plan", "Project_Plan"},
        ResolveCase{kBasic, "work/Project_Plan.md", std::nullopt}, ResolveCase{kBasic, "Beta", std::nullopt},
        ResolveCase{kBasic, "alpha.md", std::nullopt},  // no "/": never by path
        // Several entries at one step end the search.
        ResolveCase{kTwoIndexes, "index", std::nullopt, {0, 1}}, ResolveCase{kTwoIndexes, "a/index", "Index"},
        ResolveCase{kNotes, "my note", std::nullopt, {0, 1}}, ResolveCase{kNotes, "my-note", "My-Note"},
        // Full Unicode lower-casing on both sides.
        ResolveCase{{{"Straße", "Straße.md"}}, "STRASSE", std::nullopt},
        ResolveCase{{{"ÉCOLE", "x/ÉCOLE.md"}}, "école", "ÉCOLE"},
        ResolveCase{{{"Alpha", "alpha.md"}, {"ALPHÄ", "x.md"}}, "alphä", "ALPHÄ"},
        ResolveCase{{{"Cava", "Cava.md"}, {"Ça_Va", "Ça_Va.md"}}, "ça-va", "Ça_Va"},
        // Lower-casing that changes the length.
        ResolveCase{{{"İstanbul", "İstanbul.md"}}, "i\u0307stanbul", "İstanbul"},
        // Other extensions stay part of the path.
        ResolveCase{{{"rules", "r/rules.tvl"}}, "r/rules", std::nullopt},
        ResolveCase{{{"rules", "r/rules.tvl"}}, "r/rules.tvl", "rules"},
        // A name match wins over a path match of another page.
        ResolveCase{{{"a/b", "x.md"}, {"b", "a/b.md"}}, "A/B", "a/b"}, ResolveCase{{}, "anything", std::nullopt},
        // The end of one path, from a folder boundary on.
        ResolveCase{kLanguages, "Sync/Security and privacy", "Security and privacy"},
        ResolveCase{kLanguages, "sync/security-and-privacy", "Security and privacy"},
        ResolveCase{kLanguages, "en/Sync/Security and privacy", "Security and privacy"},
        ResolveCase{kLanguages, "Sync/Index", std::nullopt, {1, 2}},
        ResolveCase{kLanguages, "ync/Index", std::nullopt},  // not at a boundary
        ResolveCase{kLanguages, "img/Plot", "Plot"}),
    [](const auto& info) {
      const ResolveCase& c = info.param;
      return skav::testing::case_name({c.text, "finds", c.expected.value_or("nothing")});
    });
;

// A path names the file, not only its page name, when several files share
// the name.
TEST(ResolvePageEntry, APathNamesItsOwnFileOfASharedName) {
  const std::vector<PageEntry> notes = {{"Note", "b/Note.md"}, {"Note", "c/Note.md"}, {"Note", "a/Note.md"}};
  const PageResolver resolver(notes);
  for (const auto& [text, entry] : std::vector<std::pair<std::string, std::optional<std::size_t>>>{
           {"a/Note", 2}, {"b/note", 0}, {"C/NOTE", 1}, {"Note", std::nullopt}}) {
    EXPECT_EQ(resolve_page_entry(text, notes), entry) << text;
    EXPECT_EQ(resolver.resolve_entry(text), entry) << text;
  }
  EXPECT_EQ(resolver.resolve_entry("de/Sync/Index"), std::nullopt);
  EXPECT_EQ(resolve_page_entry("de/Sync/Index", kLanguages), 2u);
  EXPECT_EQ(PageResolver(kLanguages).resolve_entry("Sync/Security and privacy"), 0u);
}

// Of files one name matches, a bare link takes the one sharing the longest
// run of leading folders with its page; on a tie, the one in the fewest
// folders; then the one of exactly the link's name, else the last.
TEST(PickNearest, PrefersSharedFoldersThenFewerFolders) {
  struct Case {
    std::vector<std::string_view> paths, names;
    std::string_view text, from;
    std::size_t pick;
    bool tied;
  };
  const std::vector<Case> cases = {
      {{"Setup.md", "ja/Setup.md"}, {}, "", "", 0, false},
      {{"ja/Setup.md", "Setup.md"}, {}, "", "", 1, false},
      {{"Setup.md", "ja/Setup.md"}, {}, "", "ja", 1, false},
      {{"Setup.md", "ja/Setup.md"}, {}, "", "de", 0, false},
      {{"Plugins/bookfusion.md", "01 - Community/People/BookFusion.md"}, {}, "", "de", 0, false},
      // Tied in folders as well: the exact name, else the last.
      {{"a/Note.md", "b/note.md"}, {"Note", "note"}, "note", "", 1, false},
      {{"a/Note.md", "b/Note.md"}, {"Note", "Note"}, "Note", "", 1, true},
  };
  for (const Case& c : cases) {
    bool tied = false;
    EXPECT_EQ(pick_nearest(c.paths, c.names, c.text, c.from, &tied), c.pick) << c.paths.front() << " from " << c.from;
    EXPECT_EQ(tied, c.tied) << c.paths.front() << " from " << c.from;
  }
}

}  // namespace
}  // namespace skav::scanner
