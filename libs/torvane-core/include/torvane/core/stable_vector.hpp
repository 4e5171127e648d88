/*
 * Appending fills the last block and allocates another when size reaches capacity, while indexing
 * works out block and offset from the element number alone. Slots below the size hold constructed
 * elements and the rest is raw storage, so clearing destroys just the former before freeing the
 * blocks. Iterators keep the owner and an index rather than a pointer, so they step across block
 * borders through the same lookup.
 */
#pragma once
// A growable sequence whose elements never move: blocks that double in
// capacity (Block elements first), so appending allocates once per block
// instead of once per element, and a large sequence lives in a few large
// blocks that can use huge pages.
#include <bit>
#include <cstddef>
#include <iterator>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "torvane/core/huge_pages.hpp"

namespace torvane::core {

template <class T, std::size_t Block = 256>
class StableVector {
 public:
  StableVector() = default;
  StableVector(const StableVector& o) {
    for (const T& v : o) push_back(v);
  }
  // The counts must be zeroed because the source's block list is now empty; otherwise its
  // destructor would walk slots that are gone.
  StableVector(StableVector&& o) noexcept : blocks_(std::move(o.blocks_)), size_(o.size_), capacity_(o.capacity_) {
    o.size_ = 0;
    o.capacity_ = 0;
  }
  StableVector& operator=(const StableVector& o) {
    if (this != &o) {
      StableVector copy(o);
      swap(copy);
    }
    return *this;
  }
  StableVector& operator=(StableVector&& o) noexcept {
    // The old elements die with the temporary; on self-move the contents travel out and are
    // swapped back.
    StableVector moved(std::move(o));
    swap(moved);
    return *this;
  }
  ~StableVector() { clear(); }

  void swap(StableVector& o) noexcept {
    blocks_.swap(o.blocks_);
    std::swap(size_, o.size_);
    std::swap(capacity_, o.capacity_);
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](std::size_t i) { return slot(i); }
  const T& operator[](std::size_t i) const { return const_cast<StableVector*>(this)->slot(i); }
  T& back() { return slot(size_ - 1); }

  template <class... A>
  T& emplace_back(A&&... a) {
    if (size_ == capacity_) {
      std::size_t n = Block << blocks_.size();
      blocks_.emplace_back(new Storage[n]);
      detail::advise_huge_pages(blocks_.back().get(), n * sizeof(Storage));
      capacity_ += n;
    }
    // The size grows only after construction succeeds, so a throwing constructor leaves no unbuilt
    // slot for clear() to destroy.
    T* p = new (&at(size_)) T(std::forward<A>(a)...);
    ++size_;
    return *p;
  }
  void push_back(const T& v) { emplace_back(v); }
  void push_back(T&& v) { emplace_back(std::move(v)); }
  void clear() {
    for (std::size_t i = 0; i < size_; ++i) slot(i).~T();
    size_ = 0;
    capacity_ = 0;
    blocks_.clear();
  }

  template <class V, class Owner>
  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = V*;
    using reference = V&;
    Iter() = default;
    Iter(Owner* o, std::size_t i) : o_(o), i_(i) {}
    V& operator*() const { return (*o_)[i_]; }
    V* operator->() const { return &(*o_)[i_]; }
    Iter& operator++() {
      ++i_;
      return *this;
    }
    Iter operator++(int) {
      Iter t = *this;
      ++i_;
      return t;
    }
    // Only indexes are compared, so both iterators must belong to the same sequence.
    friend bool operator==(const Iter& a, const Iter& b) { return a.i_ == b.i_; }

   private:
    Owner* o_ = nullptr;
    std::size_t i_ = 0;
  };
  using iterator = Iter<T, StableVector>;
  using const_iterator = Iter<const T, const StableVector>;
  iterator begin() { return {this, 0}; }
  iterator end() { return {this, size_}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

 private:
  struct alignas(T) Storage {
    unsigned char bytes[sizeof(T)];
  };
  // Block k holds Block << k elements and starts at Block * (2^k - 1).
  Storage& at(std::size_t i) {
    // With Block 256, i = 800 gives 800 / 256 + 1 = 4, bit width 3, so k = 2; that block starts at
    // 768 and the offset is 32.
    std::size_t k = std::bit_width(i / Block + 1) - 1;
    return blocks_[k][i - Block * ((std::size_t(1) << k) - 1)];
  }
  T& slot(std::size_t i) { return *std::launder(reinterpret_cast<T*>(&at(i))); }
  std::vector<std::unique_ptr<Storage[]>> blocks_;
  std::size_t size_ = 0, capacity_ = 0;
};

}  // namespace torvane::core
