// An optional value held out of line: one pointer wide whether set or not.
// For fields of records held by the million that are mostly empty (a
// link's alias, a leaf's block id), where std::optional would reserve the
// whole value in every record. Reads like std::optional; copies are deep.
// It does not turn into a std::optional by itself: code that keeps a view
// of the value must see that it reads from the box.
#pragma once

#include <compare>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace skav {

template <class T>
class Boxed {
 public:
  using value_type = T;

  Boxed() = default;
  Boxed(std::nullopt_t) {}
  Boxed(const T& v) : p_(std::make_unique<T>(v)) {}
  Boxed(T&& v) : p_(std::make_unique<T>(std::move(v))) {}
  template <class U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
           !std::is_same_v<std::remove_cvref_t<U>, Boxed> && !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t>)
      Boxed(U&& v)
      : p_(std::make_unique<T>(std::forward<U>(v))) {}
  Boxed(const std::optional<T>& v) {
    if (v) p_ = std::make_unique<T>(*v);
  }
  Boxed(std::optional<T>&& v) {
    if (v) p_ = std::make_unique<T>(std::move(*v));
  }
  Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  Boxed& operator=(std::nullopt_t) {
    p_.reset();
    return *this;
  }
  ~Boxed() = default;

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T& value() {
    if (!p_) throw std::bad_optional_access();
    return *p_;
  }
  const T& value() const {
    if (!p_) throw std::bad_optional_access();
    return *p_;
  }
  template <class U>
  T value_or(U&& fallback) const {
    return p_ ? *p_ : static_cast<T>(std::forward<U>(fallback));
  }
  template <class... A>
  T& emplace(A&&... args) {
    p_ = std::make_unique<T>(std::forward<A>(args)...);
    return *p_;
  }
  void reset() { p_.reset(); }
  // A copy as a std::optional, for code that keeps one.
  std::optional<T> optional() const { return p_ ? std::optional<T>(*p_) : std::nullopt; }

  friend bool operator==(const Boxed& a, const Boxed& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }
  friend bool operator==(const Boxed& a, std::nullopt_t) { return !a.p_; }
  friend bool operator==(const Boxed& a, const std::optional<T>& v) {
    if (!v) return !a.p_;
    return a.p_ && *a.p_ == *v;
  }
  template <class U>
  requires(!std::is_same_v<std::remove_cvref_t<U>, Boxed> && !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t> &&
           !std::is_same_v<std::remove_cvref_t<U>, std::optional<T>>) friend bool
  operator==(const Boxed& a, const U& v) {
    return a.p_ && *a.p_ == v;
  }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace skav
