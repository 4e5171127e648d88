#pragma once
// Large arrays ask for transparent huge pages before they are first
// written: over hundreds of megabytes, page faults and TLB misses on small
// pages cost more than the work done in them. Only a hint.
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

namespace torvane::core::detail {

// Advises the whole 2 MB pages inside [p, p + bytes) when the array spans
// at least a few megabytes; smaller arrays are left alone.
void advise_huge_pages(const void* p, std::size_t bytes);

// Reserves room for `n` elements and advises it; the contents stay as they are.
template <class V>
void reserve_huge(V& v, std::size_t n) {
  v.reserve(n);
  advise_huge_pages(v.data(), v.capacity() * sizeof(typename V::value_type));
}

// Zeroed memory for a large table. Big tables get fresh pages of their
// own, advised before first touch so that they are huge pages (memory the
// heap hands back has long been split into small ones, and random probes
// into a table of small pages miss the TLB nearly every time).
void* allocate_zeroed(std::size_t bytes);
void free_zeroed(void* p, std::size_t bytes);

// A fixed-size array of trivially copyable elements, zeroed when made.
template <class T>
class ZeroedArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  ZeroedArray() = default;
  explicit ZeroedArray(std::size_t n) : p_(static_cast<T*>(allocate_zeroed(n * sizeof(T)))), n_(n) {}
  ZeroedArray(const ZeroedArray& o) : ZeroedArray(o.n_) {
    if (n_) std::memcpy(static_cast<void*>(p_), o.p_, n_ * sizeof(T));
  }
  ZeroedArray(ZeroedArray&& o) noexcept : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)) {}
  ZeroedArray& operator=(ZeroedArray o) noexcept {
    swap(o);
    return *this;
  }
  ~ZeroedArray() {
    if (p_) free_zeroed(p_, n_ * sizeof(T));
  }
  void swap(ZeroedArray& o) noexcept {
    std::swap(p_, o.p_);
    std::swap(n_, o.n_);
  }
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  T& operator[](std::size_t i) { return p_[i]; }
  const T& operator[](std::size_t i) const { return p_[i]; }
  T* begin() { return p_; }
  T* end() { return p_ + n_; }
  const T* begin() const { return p_; }
  const T* end() const { return p_ + n_; }

 private:
  T* p_ = nullptr;
  std::size_t n_ = 0;
};

}  // namespace torvane::core::detail
