// A small model of a terminal screen that understands exactly what the
// cell writer emits (cursor moves, SGR, clearing, text), for checking that
// a diff turns one screen into the other.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/text/text.hpp"
#include "base/text/utf8.hpp"

namespace skav::tui::testing {

class ScreenModel {
 public:
  ScreenModel(std::uint16_t w, std::uint16_t h) : w_(w), h_(h), cells_(std::size_t(w) * h, " ") {}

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
        } else if (f == 'J' && params == "2") {
          for (auto& c : cells_) c = " ";
        } else if (f != 'm') {
          return bad("unexpected CSI final " + std::string(1, f));
        }
        i = j + 1;
        continue;
      }
      const auto b = static_cast<unsigned char>(out[i]);
      if (b < 0x20 || b == 0x7f) return bad("control byte in output");
      const text::Decoded d = text::decode_at(out, i);
      std::string sym(out.substr(i, d.length));
      i += d.length;
      const std::size_t w = text::char_width(d.code_point);
      if (w == 0) {
        if (x_ > 0) cells_[idx(x_ - 1)] += sym;
        continue;
      }
      if (x_ < w_ && y_ < h_) {
        cells_[idx(x_)] = sym;
        if (w == 2 && x_ + 1 < w_) cells_[idx(x_ + 1)] = "";
      }
      x_ += static_cast<int>(w);
    }
    return true;
  }

  std::string row(std::uint16_t y) const {
    std::string out;
    for (std::uint16_t x = 0; x < w_; ++x) out += cells_[std::size_t(y) * w_ + x];
    return out;
  }
  std::string error;

 private:
  std::size_t idx(int x) const { return std::size_t(y_) * w_ + std::size_t(x); }
  bool bad(std::string why) {
    error = std::move(why);
    return false;
  }
  std::uint16_t w_, h_;
  int x_ = 0, y_ = 0;
  std::vector<std::string> cells_;
};

}  // namespace skav::tui::testing
