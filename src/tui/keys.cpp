/*
 * Turns raw terminal bytes into keys. feed appends to buf_ and calls step until the buffer is
 * empty or step answers false; step looks at the front of buf_, erases what it has dealt with and
 * pushes the keys to out_, which take empties. A false from step means that the front may still
 * grow into something longer, so the bytes stay until the next feed, or until flush forces a
 * decision.
 */
#include "tui/keys.hpp"

#include "base/text/utf8.hpp"

namespace skav::tui {

namespace {

// The final byte of a CSI or SS3 sequence without parameters.
std::optional<KeyCode> letter_key(char c) {
  switch (c) {
    case 'A': return KeyCode::Up;
    case 'B': return KeyCode::Down;
    case 'C': return KeyCode::Right;
    case 'D': return KeyCode::Left;
    case 'H': return KeyCode::Home;
    case 'F': return KeyCode::End;
    case 'Z': return KeyCode::BackTab;
    default: return std::nullopt;
  }
}

// "CSI <n> ~" keys.
std::optional<Key> tilde_key(int n) {
  switch (n) {
    case 1:
    case 7: return Key::of(KeyCode::Home);
    case 2: return Key::of(KeyCode::Insert);
    case 3: return Key::of(KeyCode::Delete);
    case 4:
    case 8: return Key::of(KeyCode::End);
    case 5: return Key::of(KeyCode::PageUp);
    case 6: return Key::of(KeyCode::PageDown);
    default: break;
  }
  // F5 to F12 as xterm numbers them.
  static constexpr int kF[] = {15, 17, 18, 19, 20, 21, 23, 24};
  // The index gives the key: 21 stands at index 5 and so is F10.
  for (int i = 0; i < 8; ++i)
    if (kF[i] == n) return Key{KeyCode::F, static_cast<char32_t>(5 + i), false, false};
  return std::nullopt;
}

Key control_byte(unsigned char b) {
  switch (b) {
    case 0x0D: return Key::of(KeyCode::Enter);
    case 0x09: return Key::of(KeyCode::Tab);
    case 0x08:
    case 0x7F: return Key::of(KeyCode::Backspace);
    case 0x00: return Key::character(' ', true);
    default: break;
  }
  if (b >= 0x01 && b <= 0x1A) return Key::character(U'a' + (b - 1), true);
  // 0x1C-0x1F: Ctrl-\ ] ^ _
  return Key::character(static_cast<char32_t>(b + 0x40), true);
}

}  // namespace

bool KeyDecoder::step() {
  const auto b0 = static_cast<unsigned char>(buf_[0]);
  if (b0 != 0x1B) {
    if (b0 < 0x20 || b0 == 0x7F) {
      out_.push_back(control_byte(b0));
      buf_.erase(0, 1);
      return true;
    }
    if (b0 < 0x80) {
      out_.push_back(Key::character(b0));
      buf_.erase(0, 1);
      return true;
    }
    // A multi-byte character: wait for its bytes; ill-formed bytes are dropped.
    const std::size_t need = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
    // Waiting helps only while the bytes so far could still become a character: E2 82 waits for
    // its third byte, but E2 41 goes straight to decode_at, as no later byte can mend it.
    if (buf_.size() < need && need > 1) {
      bool continuing = true;
      for (std::size_t i = 1; i < buf_.size(); ++i)
        continuing &= text::is_continuation(static_cast<unsigned char>(buf_[i]));
      if (continuing) return false;
    }
    const text::Decoded d = text::decode_at(buf_, 0);
    if (d.valid) out_.push_back(Key::character(d.code_point));
    // The length must be at least 1 even for ill-formed bytes, or feed would call step on the same
    // bytes for ever.
    buf_.erase(0, d.length);
    return true;
  }
  if (buf_.size() == 1) return false;
  const char b1 = buf_[1];
  if (b1 == '[' || b1 == 'O') {
    // CSI: parameters and intermediates, then a final byte 0x40-0x7E.
    std::size_t i = 2;
    while (i < buf_.size() &&
           (static_cast<unsigned char>(buf_[i]) < 0x40 || static_cast<unsigned char>(buf_[i]) > 0x7E)) {
      // The cap keeps input without a final byte from waiting for ever: the scan gives up at the
      // 64th such byte.
      if (static_cast<unsigned char>(buf_[i]) < 0x20 || i > 64) {
        // Not a sequence after all: the Esc stands alone.
        out_.push_back(Key::of(KeyCode::Esc));
        buf_.erase(0, 1);
        return true;
      }
      ++i;
    }
    if (i >= buf_.size()) return false;
    const std::string params = buf_.substr(2, i - 2);
    const char final_byte = buf_[i];
    buf_.erase(0, i + 1);
    // Modifier parameter ("1;5A": Ctrl-Up).
    int first = 0, modifier = 1;
    if (!params.empty() && params.find_first_not_of("0123456789;") == std::string::npos) {
      const std::size_t semi = params.find(';');
      first = params[0] == ';' ? 0 : std::atoi(params.c_str());
      if (semi != std::string::npos) modifier = std::atoi(params.c_str() + semi + 1);
    } else if (!params.empty()) {
      return true;  // private reports (mouse, "?" answers): swallowed
    }
    std::optional<Key> key;
    if (final_byte == '~') {
      key = tilde_key(first);
    } else if (auto code = letter_key(final_byte)) {
      key = Key::of(*code);
    } else if (b1 == 'O' && final_byte >= 'P' && final_byte <= 'S') {
      key = Key{KeyCode::F, static_cast<char32_t>(1 + final_byte - 'P'), false, false};
    } else if (b1 == 'O' && final_byte == 'M') {
      key = Key::of(KeyCode::Enter);
    }
    if (key) {
      // The parameter is one more than a set of bits: 3 gives 2, Alt, and 5 gives 4, Ctrl. The
      // lowest bit, Shift, has no place in Key, so Shift-Up arrives as Up.
      const int m = modifier - 1;
      key->alt = (m & 2) != 0;
      key->ctrl = (m & 4) != 0;
      out_.push_back(*key);
    }
    return true;
  }
  // Esc then another key: that key with Alt.
  KeyDecoder inner;
  // The bytes after the Esc are decoded on a copy, so buf_ is untouched if they are incomplete.
  // For Esc x y the inner decoder leaves y, used is 3 - 1 - 1 = 1, and two bytes are erased.
  inner.buf_ = buf_.substr(1);
  if (!inner.step()) return false;
  const std::size_t used = buf_.size() - 1 - inner.buf_.size();
  for (Key k : inner.out_) {
    if (k.code == KeyCode::Esc) {
      out_.push_back(Key::of(KeyCode::Esc));
    } else {
      k.alt = true;
      out_.push_back(k);
    }
  }
  buf_.erase(0, 1 + used);
  return true;
}

void KeyDecoder::feed(std::string_view bytes) {
  buf_.append(bytes);
  while (!buf_.empty() && step()) {}
}

std::vector<Key> KeyDecoder::take() {
  std::vector<Key> keys;
  keys.swap(out_);
  return keys;
}

void KeyDecoder::flush() {
  while (!buf_.empty()) {
    if (buf_[0] == 0x1B) {
      out_.push_back(Key::of(KeyCode::Esc));
      buf_.erase(0, 1);
      // What follows an Esc that never finished is typed as it stands.
    } else {
      buf_.erase(0, 1);  // an unfinished character
    }
    // The rest may end in another unfinished piece, which the outer loop then settles; each turn
    // erases at least one byte, so it ends.
    while (!buf_.empty() && step()) {}
  }
}

}  // namespace skav::tui
