#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/keys.hpp"

namespace skav::tui {
namespace {

std::vector<std::string> names(std::string_view bytes) {
  std::vector<std::string> out;
  for (const Key& k : decode_keys(bytes)) out.push_back(key_name(k));
  return out;
}

TEST(Keys, ByteSequencesDecodeToOneKeyEach) {
  struct Case {
    std::string bytes;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"j", {"j"}},
      {"G", {"G"}},
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {"Up", "Down", "Right", "Left"}},
      {"\x1bOA\x1bOB", {"Up", "Down"}},
      {"\x1b[H\x1b[F\x1b[1~\x1b[4~", {"Home", "End", "Home", "End"}},
      {"\x1b[5~\x1b[6~\x1b[3~\x1b[2~", {"PageUp", "PageDown", "Delete", "Insert"}},
      {"\x1b[Z", {"BackTab"}},
      {"\x1b[1;5A", {"Ctrl-Up"}},
      {"\x1bOP\x1b[15~\x1b[24~", {"F1", "F5", "F12"}},
      {"\r", {"Enter"}},
      {"\t", {"Tab"}},
      // Keys that share their bytes with others get one meaning.
      {"\x1b", {"Esc"}},        // also Ctrl-[
      {"\x7f", {"Backspace"}},  // also Ctrl-?
      {"\x08", {"Backspace"}},  // also Ctrl-h
      {"\x07", {"Ctrl-g"}},     // also Ctrl-G
      {"\n", {"Ctrl-j"}},
      {"\x03\x04\x15\x12", {"Ctrl-c", "Ctrl-d", "Ctrl-u", "Ctrl-r"}},
      {"\x1d", {"Ctrl-]"}},
      {"\x1bq", {"Alt-q"}},
      {"\x1b\x1b", {"Esc", "Esc"}},
      {"é日", {"é", "日"}},
      {"a\xff"
       "b",
       {"a", "b"}},
      // Reports are swallowed, never typed.
      {"\x1b[<0;10;5Mx", {"x"}},
      {"\x1b[Ix\x1b[O", {"x"}},
      {"\x1b[?1;2c", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(names(c.bytes), c.keys) << c.bytes.size() << " bytes";
}

TEST(Keys, SequencesSplitAcrossReadsWaitForTheirRest) {
  KeyDecoder d;
  d.feed("\x1b[");
  EXPECT_TRUE(d.take().empty());
  EXPECT_TRUE(d.pending());
  d.feed("A\xe6\x97");
  EXPECT_EQ(d.take(), std::vector<Key>{Key::of(KeyCode::Up)});
  d.feed("\xa5");
  EXPECT_EQ(d.take(), std::vector<Key>{Key::character(U'日')});
  d.feed("\x1b");
  EXPECT_TRUE(d.take().empty());
  d.flush();
  EXPECT_EQ(d.take(), std::vector<Key>{Key::of(KeyCode::Esc)});
  EXPECT_FALSE(d.pending());
}

}  // namespace
}  // namespace skav::tui
