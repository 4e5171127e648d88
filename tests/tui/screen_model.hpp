// A small model of a terminal screen that understands exactly what the
// cell writer emits (cursor moves, SGR, clearing, text), for checking that
// a diff turns one screen into the other.
//
// Terminals do not agree on the width of every character, so the model
// counts as one of two: a terminal that gives every code point its own
// width (text::char_width), drawing "⚠️" narrow and "👍🏽" as two wide
// characters (Plain, as tmux 3.3 does), or one that draws emoji forms and
// skin-tone sequences as one wide character (Emoji). Writing over half of
// a wide character blanks its other half, as terminals do.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/text/text.hpp"
#include "base/text/utf8.hpp"
#include "tui/buffer.hpp"

namespace skav::tui::testing {

class ScreenModel {
 public:
  enum class Widths { Plain, Emoji };

  ScreenModel(std::uint16_t w, std::uint16_t h, Widths widths = Widths::Plain)
      : w_(w), h_(h), widths_(widths), cells_(std::size_t(w) * h) {}

  // Applies output; false (with `error` set) on any byte it does not know.
  bool apply(std::string_view out) {
    std::size_t i = 0;
    while (i < out.size()) {
      if (out[i] == '\x1b') {
        if (i + 1 >= out.size() || out[i + 1] != '[') return bad("escape that is not CSI");
        std::size_t j = i + 2;
        while (j < out.size() && (out[j] == ';' || out[j] == '?' || (out[j] >= '0' && out[j] <= '9'))) ++j;
        if (j >= out.size()) return bad("unfinished CSI");
        const std::string params(out.substr(i + 2, j - i - 2));
        const char f = out[j];
        if (f == 'H') {
          const auto semi = params.find(';');
          y_ = std::stoi(params.substr(0, semi)) - 1;
          x_ = std::stoi(params.substr(semi + 1)) - 1;
          last_ = -1;
        } else if (f == 'J' && params == "2") {
          for (auto& c : cells_) c = Cell{};
        } else if (f != 'm') {
          return bad("unexpected CSI final " + std::string(1, f));
        }
        i = j + 1;
        continue;
      }
      const auto b = static_cast<unsigned char>(out[i]);
      if (b < 0x20 || b == 0x7f) return bad("control byte in output");
      const text::Decoded d = text::decode_at(out, i);
      const std::string sym(out.substr(i, d.length));
      i += d.length;
      put(d.code_point, sym);
    }
    return true;
  }

  std::string row(std::uint16_t y) const {
    std::string out;
    for (std::uint16_t x = 0; x < w_; ++x) out += cell(x, y);
    return out;
  }
  // What one cell shows: "" for the right half of a wide character.
  const std::string& cell(std::uint16_t x, std::uint16_t y) const { return cells_[std::size_t(y) * w_ + x].sym; }
  std::string error;

 private:
  struct Cell {
    std::string sym = " ";
    bool wide = false;          // the left half of a wide character
    bool continuation = false;  // its right half
  };

  Cell& at(int x) { return cells_[std::size_t(y_) * w_ + std::size_t(x)]; }

  // Blanks the whole of the wide character that covers column x, if any.
  void break_wide(int x) {
    if (x < 0 || x >= w_) return;
    if (at(x).continuation && x > 0) at(x - 1) = Cell{};
    if (at(x).wide && x + 1 < w_) at(x + 1) = Cell{};
    at(x) = Cell{};
  }

  void put(char32_t c, const std::string& sym) {
    std::size_t w = text::char_width(c);
    const bool joins_last = last_ >= 0 && last_ < w_ && y_ < h_;
    if (widths_ == Widths::Emoji && joins_last) {
      Cell& prev = at(last_);
      const char32_t base = text::decode_at(prev.sym, 0).code_point;
      if (c == 0xFE0F && text::is_emoji(base) && !prev.wide) {
        // The emoji form widens the character just drawn.
        prev.sym += sym;
        if (last_ + 1 < w_) {
          break_wide(last_ + 1);
          at(last_ + 1).sym = "", at(last_ + 1).continuation = true;
          prev.wide = true;
        }
        ++x_;
        return;
      }
      if (text::is_emoji_modifier(c) && text::is_emoji_modifier_base(base)) w = 0;
    }
    if (w == 0) {
      if (joins_last) at(last_).sym += sym;
      else if (x_ > 0 && x_ <= w_ && y_ < h_) at(x_ - 1).sym += sym;
      return;
    }
    if (x_ < w_ && y_ < h_) {
      break_wide(x_);
      if (w == 2 && x_ + 1 < w_) break_wide(x_ + 1);
      at(x_).sym = sym;
      if (w == 2 && x_ + 1 < w_) {
        at(x_).wide = true;
        at(x_ + 1).sym = "", at(x_ + 1).continuation = true;
      }
      last_ = x_;
    } else {
      last_ = -1;
    }
    x_ += static_cast<int>(w);
  }

  bool bad(std::string why) {
    error = std::move(why);
    return false;
  }
  std::uint16_t w_, h_;
  Widths widths_;
  int x_ = 0, y_ = 0;
  int last_ = -1;  // column of the character just drawn, before any cursor move
  std::vector<Cell> cells_;
};

// The cells where the screen does not show what `want` holds: every
// character in its own column (its first code point: a terminal may draw
// the marks after it its own way), and a blank or a wide character's half
// where `want` has a wide character's right half. Empty when all agree.
inline std::vector<std::string> misplaced(const ScreenModel& screen, const Buffer& want) {
  std::vector<std::string> out;
  const Rect a = want.area();
  for (std::uint16_t y = a.y; y < a.bottom(); ++y)
    for (std::uint16_t x = a.x; x < a.right(); ++x) {
      const Cell& c = want.at(x, y);
      const std::string& got = screen.cell(x, y);
      const bool ok = c.continuation ? got.empty() || got == " "
                                     : !got.empty() && text::decode_at(got, 0).code_point ==
                                                           text::decode_at(c.glyph.symbol(), 0).code_point;
      if (!ok)
        out.push_back("(" + std::to_string(x) + "," + std::to_string(y) + ") shows \"" + got + "\" for \"" +
                      std::string(c.continuation ? "" : c.glyph.symbol()) + "\" in: " + screen.row(y));
    }
  return out;
}

}  // namespace skav::tui::testing
