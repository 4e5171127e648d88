// `stats` keeps what the snapshots say of the history in a note beside the
// store, under the commit the snapshot branch names: the history figures
// come out the same whether the note is there, stale, damaged or of
// another commit.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace skav::testing {
namespace {

TEST(StatsHistoryNote, HistoryFiguresAreTheListingsWhateverTheNoteHolds) {
  Vault v;
  small_vault(v);
  ASSERT_EQ(v.json({"index"}).status, 0);
  const std::string note = ".skav/jj/stats.note";
  struct Step {
    const char* what;
    std::function<void()> meddle;
  };
  const std::vector<Step> steps = {
      {"first stats writes the note", [] {}},
      {"note kept", [] {}},
      {"a snapshot since",
       [&] {
         v.write("Plan.md", "# Plan\n\nBack to [[Home]], edited.\n");
         ASSERT_EQ(v.json({"index"}).status, 0);
       }},
      {"note damaged", [&] { v.write(note, "SKAVHSN1\nnot a commit\n9\n9\nx\ny\n0\n"); }},
      {"note of another commit",
       [&] {
         std::string text = v.read(note);
         ASSERT_GT(text.size(), 12u);
         text[10] = text[10] == '0' ? '1' : '0';
         v.write(note, text);
       }},
      {"note with other figures",
       [&] {
         std::string text = v.read(note);
         const auto at = text.find('\n', text.find('\n', 9) + 1);
         ASSERT_NE(at, std::string::npos);
         text.insert(at + 1, "7");
         v.write(note, text);
       }},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.meddle();
    const skav::testing::Run with_note = v.json({"stats"});
    ASSERT_EQ(with_note.status, 0) << with_note.err;
    ASSERT_TRUE(v.exists(note));
    const std::string kept = v.read(note);
    v.remove(note);
    const skav::testing::Run listed = v.json({"stats"});
    EXPECT_EQ(with_note.out, listed.out);
    EXPECT_EQ(v.read(note), kept);  // the listing writes the note it read
  }
}

}  // namespace
}  // namespace skav::testing
