// The terminal's stand-ins in tests and benchmarks: a screen that keeps
// what is written, and the keys of a byte string.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "tui/keys.hpp"
#include "tui/terminal.hpp"

namespace skav::testing {

// A screen of a given size that keeps what is written and hands out
// scripted input, one chunk per read.
class HeadlessBackend final : public tui::Backend {
 public:
  explicit HeadlessBackend(std::uint16_t width = 80, std::uint16_t height = 24) : width_(width), height_(height) {}
  void resize(std::uint16_t width, std::uint16_t height) { width_ = width, height_ = height; }
  void push_input(std::string bytes) { input_.push_back(std::move(bytes)); }
  const std::string& output() const { return output_; }
  void clear_output() { output_.clear(); }

  Result<tui::Rect> size() override { return tui::Rect{0, 0, width_, height_}; }
  Status write(std::string_view bytes) override {
    output_.append(bytes);
    return {};
  }
  Result<bool> poll(int) override { return !input_.empty(); }
  Result<std::string> read() override {
    if (input_.empty()) return std::string();
    std::string s = std::move(input_.front());
    input_.pop_front();
    return s;
  }
  bool at_end() const override { return input_.empty(); }

 private:
  std::uint16_t width_, height_;
  std::deque<std::string> input_;
  std::string output_;
};

// All keys of a byte string, with the trailing flush.
inline std::vector<tui::Key> decode_keys(std::string_view bytes) {
  tui::KeyDecoder d;
  d.feed(bytes);
  d.flush();
  return d.take();
}

}  // namespace skav::testing
