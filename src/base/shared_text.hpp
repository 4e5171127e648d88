// A text that many records hold alike (the page, path and kind of each of
// millions of proof sources): copies share one heap copy and cost one
// pointer, where a std::string each would repeat the text and its 32-byte
// frame. The text never changes once made. Reads as a const std::string.
#pragma once

#include <atomic>
#include <compare>
#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace skav {

class SharedText {
 public:
  SharedText() noexcept = default;
  SharedText(std::string text) : p_(text.empty() ? nullptr : new Block{{1}, std::move(text)}) {}
  SharedText(std::string_view text) : SharedText(std::string(text)) {}
  SharedText(const char* text) : SharedText(std::string(text)) {}
  SharedText(const SharedText& o) noexcept : p_(o.p_) {
    if (p_) p_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SharedText(SharedText&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  SharedText& operator=(SharedText o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~SharedText() {
    if (p_ && p_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete p_;
  }

  const std::string& str() const noexcept { return p_ ? p_->text : empty_text(); }
  operator const std::string&() const noexcept { return str(); }
  std::string_view view() const noexcept { return str(); }
  bool empty() const noexcept { return !p_; }
  std::size_t size() const noexcept { return str().size(); }
  const char* data() const noexcept { return str().data(); }
  const char* c_str() const noexcept { return str().c_str(); }

  friend bool operator==(const SharedText& a, const SharedText& b) noexcept {
    return a.p_ == b.p_ || a.str() == b.str();
  }
  template <class T>
  requires(std::convertible_to<const T&, std::string_view> && !std::same_as<T, SharedText>) friend bool operator==(
      const SharedText& a, const T& b) noexcept {
    return a.view() == std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const SharedText& a, const SharedText& b) noexcept {
    return a.view() <=> b.view();
  }

 private:
  struct Block {
    std::atomic<std::size_t> refs;
    std::string text;
  };
  static const std::string& empty_text() noexcept {
    static const std::string empty;
    return empty;
  }
  Block* p_ = nullptr;
};

}  // namespace skav

template <>
struct fmt::formatter<skav::SharedText> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const skav::SharedText& t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(t.view(), ctx);
  }
};
