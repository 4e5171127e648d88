#include "torvane/core/intern.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "torvane/core/hash.hpp"
#include "torvane/core/huge_pages.hpp"

namespace torvane::core::intern {
namespace {

// Readers take no lock: names, their directory chunks and lookup tables are
// published with release stores and never moved or freed, so a reader sees
// either a complete entry or none. A reader that finds nothing retries
// under the writers' lock, which settles races with a concurrent add.
constexpr unsigned kChunkBits = 16;
constexpr std::size_t kChunkSize = std::size_t(1) << kChunkBits;
constexpr std::size_t kChunks = std::size_t(1) << (32 - kChunkBits);

std::uint64_t hash(std::string_view n) { return hash_bytes(n, 0x2545F4914F6CDD1Dull); }

// The name word of a table slot, so that a probe compares names without
// reaching the directory: a name of up to 7 bytes is held in the word
// itself (bytes, length in bits 56-62, bit 63 set); a longer one as the
// address of its stored copy with the length in bits 48-62 (bit 63 clear;
// all ones when the length does not fit, and the directory decides).
constexpr std::uint64_t kInline = std::uint64_t(1) << 63;
constexpr std::uint64_t kLongLength = 0x7FFF;

std::uint64_t inline_word(std::string_view n) {
  std::uint64_t w = 0;
  if (!n.empty()) std::memcpy(&w, n.data(), n.size());
  return w | std::uint64_t(n.size()) << 56 | kInline;
}

std::uint64_t name_word(std::string_view stored) {
  if (stored.size() <= 7) return inline_word(stored);
  std::uint64_t len = std::min<std::uint64_t>(stored.size(), kLongLength);
  return reinterpret_cast<std::uintptr_t>(stored.data()) | len << 48;
}

// An open-addressing table; replaced by a larger one when it fills, the
// old one staying readable.
struct Slot {
  std::atomic<std::uint64_t> key;   // high 32 bits: hash; low 32: symbol + 1; 0 = empty
  std::atomic<std::uint64_t> name;  // name_word of the symbol's name, written before `key`
};
struct Table {
  // Large tables get pages of their own, advised before first touch, so
  // that random probes do not miss the TLB as well as the cache.
  explicit Table(std::size_t size)
      : mask(size - 1), slots(static_cast<Slot*>(detail::allocate_zeroed(size * sizeof(Slot)))) {
    for (std::size_t i = 0; i < size; ++i) new (&slots[i]) Slot{};
  }
  ~Table() { detail::free_zeroed(slots, (mask + 1) * sizeof(Slot)); }
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  std::size_t mask;
  Slot* slots;
};

struct Interner {
  std::mutex write;
  std::atomic<bool> broken{false};  // set when a writer failed midway
  std::atomic<Table*> table{nullptr};
  std::atomic<std::uint32_t> count{0};  // symbols below this are readable
  std::atomic<std::string_view*> dir[kChunks] = {};
  // A bit per symbol, set when its name begins with "?": variable tests
  // are frequent and the bits are far denser than the names.
  std::atomic<std::atomic<std::uint64_t>*> var_bits[kChunks] = {};
  // Writer side only.
  std::vector<std::unique_ptr<Table>> tables;
  std::vector<std::unique_ptr<char[]>> blocks;
  std::size_t block_used = 0, block_size = 0;

  std::string_view name(Symbol s) const {
    return dir[s >> kChunkBits].load(std::memory_order_acquire)[s & (kChunkSize - 1)];
  }

  std::optional<Symbol> find(const Table* t, std::string_view n, std::uint64_t h) const {
    const bool short_name = n.size() <= 7;
    const std::uint64_t want = short_name ? inline_word(n) : 0;
    for (std::size_t i = (h >> 32) & t->mask;; i = (i + 1) & t->mask) {
      std::uint64_t k = t->slots[i].key.load(std::memory_order_acquire);
      if (k == 0) return std::nullopt;
      if ((k >> 32) != (h >> 32)) continue;
      auto sym = static_cast<Symbol>((k & 0xFFFFFFFFu) - 1);
      std::uint64_t w = t->slots[i].name.load(std::memory_order_relaxed);
      if (short_name) {
        if (w == want) return sym;
        continue;
      }
      if (w & kInline) continue;
      std::uint64_t len = w >> 48;
      if (len == kLongLength) {
        if (name(sym) == n) return sym;
      } else if (len == n.size() &&
                 std::memcmp(reinterpret_cast<const char*>(w & ((std::uint64_t(1) << 48) - 1)), n.data(), len) == 0) {
        return sym;
      }
    }
  }

  // The slot is chosen from the hash's high 32 bits, which the key keeps,
  // so a larger table is filled from the old one's slots alone.
  static void place(Table& t, std::uint64_t key, std::uint64_t word) {
    std::size_t i = (key >> 32) & t.mask;
    while (t.slots[i].key.load(std::memory_order_relaxed)) i = (i + 1) & t.mask;
    t.slots[i].name.store(word, std::memory_order_relaxed);
    t.slots[i].key.store(key, std::memory_order_release);
  }

  std::string_view copy(std::string_view n) {
    if (n.empty()) return {};
    if (block_used + n.size() > block_size) {
      block_size = std::max<std::size_t>(n.size(), 1 << 16);
      blocks.emplace_back(new char[block_size]);
      block_used = 0;
    }
    char* p = blocks.back().get() + block_used;
    std::memcpy(p, n.data(), n.size());
    block_used += n.size();
    return {p, n.size()};
  }

  // Under the writers' lock.
  Symbol add(std::string_view n, std::uint64_t h) {
    std::uint32_t sym = count.load(std::memory_order_relaxed);
    Table* t = table.load(std::memory_order_relaxed);
    if (!t || (std::size_t(sym) + 1) * 2 > t->mask + 1) {
      auto bigger = std::make_unique<Table>(t ? (t->mask + 1) * 2 : 2048);
      if (t)
        for (std::size_t i = 0; i <= t->mask; ++i)
          if (std::uint64_t k = t->slots[i].key.load(std::memory_order_relaxed))
            place(*bigger, k, t->slots[i].name.load(std::memory_order_relaxed));
      t = bigger.get();
      tables.push_back(std::move(bigger));
      table.store(t, std::memory_order_release);
    }
    std::string_view* chunk = dir[sym >> kChunkBits].load(std::memory_order_relaxed);
    if (!chunk) {
      chunk = new std::string_view[kChunkSize];
      dir[sym >> kChunkBits].store(chunk, std::memory_order_release);
    }
    std::string_view stored = copy(n);
    chunk[sym & (kChunkSize - 1)] = stored;
    std::atomic<std::uint64_t>* bits = var_bits[sym >> kChunkBits].load(std::memory_order_relaxed);
    if (!bits) {
      bits = new std::atomic<std::uint64_t>[kChunkSize / 64];
      for (std::size_t i = 0; i < kChunkSize / 64; ++i) bits[i].store(0, std::memory_order_relaxed);
      var_bits[sym >> kChunkBits].store(bits, std::memory_order_release);
    }
    if (!n.empty() && n[0] == '?')
      bits[(sym & (kChunkSize - 1)) / 64].fetch_or(std::uint64_t(1) << (sym % 64), std::memory_order_relaxed);
    count.store(sym + 1, std::memory_order_release);
    place(*t, (h & 0xFFFFFFFF00000000ull) | (std::uint64_t(sym) + 1), name_word(stored));
    return sym;
  }
};

Interner& interner() {
  static Interner* i = new Interner();  // lives until exit; never destroyed
  return *i;
}

[[noreturn]] void fault() {
  std::fputs("internal fault: symbol interner lock is broken\n", stderr);
  std::abort();
}

}  // namespace

Symbol intern(std::string_view name) {
  Interner& in = interner();
  if (in.broken.load(std::memory_order_relaxed)) fault();
  std::uint64_t h = hash(name);
  if (const Table* t = in.table.load(std::memory_order_acquire))
    if (auto s = in.find(t, name, h)) return *s;
  std::lock_guard w(in.write);
  if (in.broken.load(std::memory_order_relaxed)) fault();
  // A writer that fails midway (out of memory) marks the table broken on
  // its way out; readers must never see the flag while a writer works.
  struct Guard {
    Interner& in;
    bool done = false;
    ~Guard() {
      if (!done) in.broken.store(true, std::memory_order_relaxed);
    }
  } guard{in};
  if (!in.table.load(std::memory_order_relaxed)) in.add("", hash(""));
  Symbol answer;
  if (auto s = in.find(in.table.load(std::memory_order_relaxed), name, h)) answer = *s;
  else answer = in.add(name, h);
  guard.done = true;
  return answer;
}

void prefetch(std::string_view name) {
  if (const Table* t = interner().table.load(std::memory_order_acquire))
    __builtin_prefetch(&t->slots[(hash(name) >> 32) & t->mask]);
}

std::string_view resolve(Symbol s) {
  Interner& in = interner();
  if (in.broken.load(std::memory_order_relaxed)) fault();
  return s < in.count.load(std::memory_order_acquire) ? in.name(s) : std::string_view();
}

bool is_variable_symbol(Symbol s) {
  Interner& in = interner();
  if (in.broken.load(std::memory_order_relaxed)) fault();
  // Bits of symbols not handed out yet are clear, so no count check is needed.
  const std::atomic<std::uint64_t>* bits = in.var_bits[s >> kChunkBits].load(std::memory_order_acquire);
  return bits && (bits[(s & (kChunkSize - 1)) / 64].load(std::memory_order_acquire) >> (s % 64) & 1);
}

}  // namespace torvane::core::intern
