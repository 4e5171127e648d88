// Keys from the bytes a terminal sends in raw mode.
//
// Some keys send the same bytes as others and so get one meaning each:
// 0x1B is Esc (never Ctrl-[), 0x7F and 0x08 are Backspace (never Ctrl-? or
// Ctrl-h), 0x09 is Tab (never Ctrl-i), 0x0D is Enter (never Ctrl-m), and a
// control byte names the lower-case letter (0x07 is Ctrl-g; Ctrl-G cannot
// be told apart). 0x0A is Ctrl-j, as Enter sends 0x0D in raw mode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skav::tui {

enum class KeyCode : std::uint8_t {
  Char,
  Enter,
  Esc,
  Backspace,
  Tab,
  BackTab,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  PageUp,
  PageDown,
  Insert,
  Delete,
  F,
};

struct Key {
  KeyCode code = KeyCode::Char;
  char32_t ch = 0;  // the character for Char; the number for F
  bool ctrl = false;
  bool alt = false;

  static Key character(char32_t c, bool ctrl = false) { return {KeyCode::Char, c, ctrl, false}; }
  static Key of(KeyCode code) { return {code, 0, false, false}; }
  friend bool operator==(const Key&, const Key&) = default;
};

// Turns a stream of bytes into keys. Bytes of a sequence split across reads
// wait for the rest; a lone Esc is only known once no more bytes follow
// (the caller calls flush after a short quiet spell). Sequences it does
// not know (mouse, focus and other reports) are swallowed whole, never
// typed as characters.
class KeyDecoder {
 public:
  void feed(std::string_view bytes);
  // The keys decoded so far, in order.
  std::vector<Key> take();
  // Whether bytes wait for more (a lone Esc or part of a sequence).
  bool pending() const { return !buf_.empty(); }
  // Ends the waiting: a lone Esc becomes Esc, the bytes after the Esc of
  // an unfinished sequence are read as keys of their own, and the bytes of
  // an unfinished character are dropped.
  void flush();

 private:
  // Decodes from the start of buf_; false when more bytes are needed.
  bool step();
  std::string buf_;
  std::vector<Key> out_;
};

}  // namespace skav::tui
