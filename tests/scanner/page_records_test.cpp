// The whole records of a small vault of pages, pinned by one digest: the
// leaves and their hashes, sections, rule blocks, links and findings that
// the caches and peers store must not move when the parser changes inside.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "merkle/blake3.hpp"
#include "scanner/page.hpp"
#include "types/page.hpp"

namespace skav::scanner {
namespace {

struct Page {
  const char* path;
  const char* text;
};

const std::vector<Page>& pages() {
  static const std::vector<Page> p = {
      {"Home.md",
       "---\ntitle: Home\ntags: [a, b]\n---\n# Home ^top\n\nSee [[Notes]], [[Notes#Plan|the plan]] and ![[Map]].\n"
       "Soft\nbreak, hard  \nbreak, `[[code]]` and <!-- [[hidden]] --> end ^p1\n\n## Rules\n\n```tvl\n"
       "(given (bird tweety))\n(normally r1 (bird ?x) (flies ?x))\n```\n\n### Deeper\n\n- one [[A]]\n- two\n  ^l1\n"},
      {"Notes.md",
       "Title\n=====\n\n| a | b |\n|---|---|\n| [[T\\|x]] | ~~s~~ |\n\n> quoted [[Q]]\n> text\n\n1. first\n2. "
       "second\n\n***\n\n<div>\n[[in html]]\n</div>\n\n```js extra\nlet x = '[[no]]';\n```\n\n    indented [[no]]\n"},
      {"Broken.md",
       "Empty [[]] and nested [[a [[b]] c]] here.\nUnclosed [[never closed and a long tail that runs past forty chars\n"
       "```\n[[inside fence]]\n```\n`[[tick]]` [[ok]]\n```tvl\n(this does not parse\n```\n"},
      {"Unicode.md",
       "# Caf\xc3\xa9 \xe2\x80\x94 d\xc3\xa9j\xc3\xa0\n\nNo\xc2\x0b"
       "reak\xe3\x80\x80space [[P\xc3\xa4ge]] "
       "\xf0\x9f\x99\x82 [[x]]\r\nCRLF line\r\n\n$math$ and \\[esc\\] [link](u 't') ![img](i.png)\n"},
      {"Empty.md", ""},
      {"Sub/Deep.md", "Plain text only.\n\n\n\nAfter blank lines [[Home]] ^end\n"},
  };
  return p;
}

std::string records_json(const std::vector<types::ParsedFile>& recs) {
  std::string all;
  for (const types::ParsedFile& r : recs) {
    auto j = json::to_text(r, json::Layout::Pretty);
    EXPECT_TRUE(j.has_value());
    if (j) all += *j + "\n";
  }
  return all;
}

TEST(PageRecords, FixtureVaultRecordsArePinned) {
  std::vector<types::ParsedFile> recs;
  for (const Page& p : pages()) recs.push_back(parse_page(p.path, p.text, p.path));
  EXPECT_EQ(merkle::blake3(records_json(recs)).to_hex(),
            "291a642e3805ee199679a6cea1bd9c4135234f20606beb798ab0461cf2e45148");
}

// A thread parses page after page with buffers it keeps; the order the
// pages come in must not show in any record.
TEST(PageRecords, OrderOfParsingChangesNoRecord) {
  std::vector<types::ParsedFile> forward, backward;
  for (const Page& p : pages()) forward.push_back(parse_page(p.path, p.text, p.path));
  for (auto it = pages().rbegin(); it != pages().rend(); ++it)
    backward.insert(backward.begin(), parse_page(it->path, it->text, it->path));
  ASSERT_EQ(forward.size(), backward.size());
  for (std::size_t i = 0; i < forward.size(); ++i) EXPECT_EQ(forward[i], backward[i]) << forward[i].path;
}

}  // namespace
}  // namespace skav::scanner
