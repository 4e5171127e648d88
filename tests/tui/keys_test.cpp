/*
 * Checks that terminal input bytes decode to the right keys. Most cases run a whole byte string
 * through decode_keys and compare readable names, so a failure prints "Ctrl-d" rather than raw
 * fields. The last test drives a KeyDecoder by hand, with feed, take and flush in turn, to see
 * what it holds back between reads.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text/utf8.hpp"
#include "support/headless_backend.hpp"
#include "tui/keys.hpp"

namespace skav::tui {
namespace {

using skav::testing::decode_keys;

// A readable name ("Ctrl-d", "Up", "a").
std::string key_name(const Key& k) {
  std::string prefix = std::string(k.ctrl ? "Ctrl-" : "") + (k.alt ? "Alt-" : "");
  switch (k.code) {
    // The key holds a code point, so it is encoded to compare equal with literals such as "é".
    case KeyCode::Char: return prefix + text::to_utf8(k.ch);
    case KeyCode::Enter: return prefix + "Enter";
    case KeyCode::Esc: return prefix + "Esc";
    case KeyCode::Backspace: return prefix + "Backspace";
    case KeyCode::Tab: return prefix + "Tab";
    case KeyCode::BackTab: return prefix + "BackTab";
    case KeyCode::Up: return prefix + "Up";
    case KeyCode::Down: return prefix + "Down";
    case KeyCode::Left: return prefix + "Left";
    case KeyCode::Right: return prefix + "Right";
    case KeyCode::Home: return prefix + "Home";
    case KeyCode::End: return prefix + "End";
    case KeyCode::PageUp: return prefix + "PageUp";
    case KeyCode::PageDown: return prefix + "PageDown";
    case KeyCode::Insert: return prefix + "Insert";
    case KeyCode::Delete: return prefix + "Delete";
    // For function keys `ch` carries the number, not a character: 12 gives "F12".
    case KeyCode::F: return fmt::format("{}F{}", prefix, static_cast<unsigned>(k.ch));
  }
  return prefix;
}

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
  // A control byte names the key whose code shares its low five bits: 0x04 is Ctrl-d, as 'd' is
  // 0x64. The x after the mouse and focus reports shows that a report ends exactly at its final
  // byte. An invalid byte is dropped without losing its neighbours.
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
  // Prints the length, since the raw bytes would act on the terminal showing the failure.
  for (const Case& c : cases) EXPECT_EQ(names(c.bytes), c.keys) << c.bytes.size() << " bytes";
}

TEST(Keys, SequencesSplitAcrossReadsWaitForTheirRest) {
  KeyDecoder d;
  d.feed("\x1b[");
  EXPECT_TRUE(d.take().empty());
  EXPECT_TRUE(d.pending());
  // "A" completes the arrow key, while the next two bytes are the start of 日 (e6 97 a5) and must
  // wait.
  d.feed("A\xe6\x97");
  EXPECT_EQ(d.take(), std::vector<Key>{Key::of(KeyCode::Up)});
  d.feed("\xa5");
  // Just the new character: the earlier take already removed Up.
  EXPECT_EQ(d.take(), std::vector<Key>{Key::character(U'日')});
  d.feed("\x1b");
  // A lone ESC may still begin a sequence, so it becomes a key only once flush says that no more
  // is coming.
  EXPECT_TRUE(d.take().empty());
  d.flush();
  EXPECT_EQ(d.take(), std::vector<Key>{Key::of(KeyCode::Esc)});
  EXPECT_FALSE(d.pending());
}

}  // namespace
}  // namespace skav::tui
