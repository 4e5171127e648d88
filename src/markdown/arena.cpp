#include "markdown/parse_internal.hpp"

namespace skav::markdown::detail {

namespace {

// cmark allocates every node, buffer and iterator of a parse one by one and
// frees them all at its end. A parse on this thread takes them from blocks
// that the next parse reuses: no call of the system allocator in steady
// state. Each piece carries its size before it, for realloc; small freed
// pieces are reused by size, so that churn (a delimiter per "*") costs no
// more room than the pieces alive at once.
class ParseArena {
 public:
  void* alloc(std::size_t n, bool zero) {
    const std::size_t r = round(n);
    unsigned char* p;
    if (r / kAlign < kClasses && free_[r / kAlign]) {
      p = free_[r / kAlign];
      std::memcpy(&free_[r / kAlign], p + kHeader, sizeof p);
    } else {
      const std::size_t need = r + kHeader;
      if (blocks_.empty() || blocks_[current_].used + need > blocks_[current_].size) next_block(need);
      Block& b = blocks_[current_];
      p = b.data.get() + b.used;
      b.used += need;
    }
    std::memcpy(p, &n, sizeof n);
    if (zero) std::memset(p + kHeader, 0, n);
    return p + kHeader;
  }
  void* grow(void* old, std::size_t n) {
    if (!old) return alloc(n, false);
    if (!owns(old)) return std::realloc(old, n);  // made by cmark's own allocator
    auto* p = static_cast<unsigned char*>(old) - kHeader;
    const std::size_t had = size_of(p);
    if (round(n) == round(had)) {
      std::memcpy(p, &n, sizeof n);
      return old;
    }
    Block& b = blocks_[current_];
    // The newest piece grows where it lies when its block has room.
    if (p + kHeader + round(had) == b.data.get() + b.used && p + kHeader + round(n) <= b.data.get() + b.size) {
      b.used = static_cast<std::size_t>(p - b.data.get()) + kHeader + round(n);
      std::memcpy(p, &n, sizeof n);
      return old;
    }
    void* fresh = alloc(n, false);
    std::memcpy(fresh, old, std::min(had, n));
    release(old);
    return fresh;
  }
  void release(void* q) {
    if (!q) return;
    if (!owns(q)) return std::free(q);
    auto* p = static_cast<unsigned char*>(q) - kHeader;
    const std::size_t c = round(size_of(p)) / kAlign;
    if (c >= kClasses || c == 0) return;
    std::memcpy(p + kHeader, &free_[c], sizeof free_[c]);
    free_[c] = p;
  }
  // Every piece is given back at once; blocks beyond what one thread keeps
  // between parses are released.
  void reset() {
    std::size_t kept = 0, i = 0;
    for (; i < blocks_.size() && kept + blocks_[i].size <= kKeep; ++i) {
      kept += blocks_[i].size;
      blocks_[i].used = 0;
    }
    blocks_.resize(i);
    spans_.clear();
    for (const Block& b : blocks_) spans_.emplace(b.data.get(), b.data.get() + b.size);
    current_ = 0;
    std::fill(std::begin(free_), std::end(free_), nullptr);
  }
  bool busy = false;

 private:
  // cmark's structs want no more than a pointer's alignment; the size
  // before each piece takes one such unit.
  static constexpr std::size_t kAlign = 8;
  static_assert(alignof(void*) <= kAlign && alignof(double) <= kAlign && alignof(std::size_t) <= kAlign);
  static constexpr std::size_t kHeader = kAlign, kClasses = 528 / kAlign + 1, kBlock = 256 * 1024,
                               kKeep = 8 * 1024 * 1024;
  static std::size_t round(std::size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }
  static std::size_t size_of(const unsigned char* p) {
    std::size_t n;
    std::memcpy(&n, p, sizeof n);
    return n;
  }
  struct Block {
    std::unique_ptr<unsigned char[]> data;
    std::size_t size = 0, used = 0;
  };
  // By the blocks' address ranges, in log time: a large page takes
  // thousands of blocks, and every free asks.
  bool owns(const void* q) const {
    const auto* p = static_cast<const unsigned char*>(q);
    // Most pieces grown or freed are the newest, in the block in use.
    constexpr std::less<const unsigned char*> before;
    if (!blocks_.empty()) {
      const Block& b = blocks_[current_];
      if (!before(p, b.data.get()) && before(p, b.data.get() + b.size)) return true;
    }
    auto it = spans_.upper_bound(p);
    if (it == spans_.begin()) return false;
    --it;
    return std::less<const unsigned char*>{}(p, it->second);
  }
  void next_block(std::size_t need) {
    while (!blocks_.empty() && current_ + 1 < blocks_.size()) {
      ++current_;
      if (blocks_[current_].size >= need) return;
    }
    Block b;
    b.size = std::max(kBlock, need);
    b.data.reset(new unsigned char[b.size]);
    spans_.emplace(b.data.get(), b.data.get() + b.size);
    blocks_.push_back(std::move(b));
    current_ = blocks_.size() - 1;
  }
  std::vector<Block> blocks_;
  std::map<const unsigned char*, const unsigned char*> spans_;  // each block's begin and end
  std::size_t current_ = 0;
  unsigned char* free_[kClasses] = {};  // by size / kAlign: freed pieces, linked through their first bytes
};

thread_local ParseArena parse_arena;

}  // namespace

void* arena_calloc(std::size_t count, std::size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  return parse_arena.alloc(count * size, true);
}
void* arena_realloc(void* p, std::size_t n) { return parse_arena.grow(p, n); }
void arena_free(void* p) { parse_arena.release(p); }

cmark_mem arena_mem{arena_calloc, arena_realloc, arena_free};

bool take_parse_arena() {
  const bool free = !parse_arena.busy;
  parse_arena.busy = true;
  return free;
}

void release_parse_arena() {
  parse_arena.reset();
  parse_arena.busy = false;
}

}  // namespace skav::markdown::detail
