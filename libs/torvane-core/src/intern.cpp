#include "torvane/core/intern.hpp"

#include <cstdio>
#include <cstring>
#include <optional>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "torvane/core/hash.hpp"

namespace torvane::core::intern {
namespace {

// Names are copied into fixed blocks that are never moved or freed; the
// lookup is an open-addressing table of (hash, symbol) pairs.
struct Table {
  std::vector<std::unique_ptr<char[]>> blocks;
  std::size_t block_used = 0, block_size = 0;
  std::vector<std::string_view> names;
  std::vector<std::uint64_t> slots;  // high 32 bits: hash; low 32: symbol + 1; 0 = empty

  static std::uint64_t hash(std::string_view n) { return hash_bytes(n, 0x2545F4914F6CDD1Dull); }

  std::optional<Symbol> find(std::string_view n, std::uint64_t h) const {
    std::size_t mask = slots.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      std::uint64_t s = slots[i];
      if (s == 0) return std::nullopt;
      if ((s >> 32) == (h >> 32)) {
        Symbol sym = static_cast<Symbol>((s & 0xFFFFFFFFu) - 1);
        if (names[sym] == n) return sym;
      }
    }
  }

  void place(std::uint64_t h, Symbol sym) {
    std::size_t mask = slots.size() - 1;
    std::size_t i = h & mask;
    while (slots[i]) i = (i + 1) & mask;
    slots[i] = (h & 0xFFFFFFFF00000000ull) | (std::uint64_t(sym) + 1);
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

  Symbol add(std::string_view n, std::uint64_t h) {
    if ((names.size() + 1) * 2 > slots.size()) {
      std::vector<std::uint64_t> old(slots.size() * 2, 0);
      old.swap(slots);
      for (std::uint64_t s : old)
        if (s) place(hash(names[(s & 0xFFFFFFFFu) - 1]), static_cast<Symbol>((s & 0xFFFFFFFFu) - 1));
    }
    Symbol sym = static_cast<Symbol>(names.size());
    names.push_back(copy(n));
    place(h, sym);
    return sym;
  }
};

struct Interner {
  std::shared_mutex lock;
  bool broken = false;  // set when a writer failed midway
  Table* table = nullptr;
};

Interner& interner() {
  static Interner* i = new Interner();  // lives until exit; never destroyed
  return *i;
}

[[noreturn]] void fault() {
  std::fputs("internal fault: symbol interner lock is broken\n", stderr);
  std::abort();
}

void create(Interner& in) {
  auto* t = new Table();
  t->names.reserve(1024);
  t->slots.assign(2048, 0);
  t->add("", Table::hash(""));
  in.table = t;
}

}  // namespace

Symbol intern(std::string_view name) {
  Interner& in = interner();
  std::uint64_t h = Table::hash(name);
  {
    std::shared_lock r(in.lock);
    if (in.broken) fault();
    if (in.table)
      if (auto s = in.table->find(name, h)) return *s;
  }
  std::unique_lock w(in.lock);
  if (in.broken) fault();
  in.broken = true;  // cleared below; a failure in between leaves it set
  if (!in.table) create(in);
  Symbol answer;
  if (auto s = in.table->find(name, h)) answer = *s;
  else answer = in.table->add(name, h);
  in.broken = false;
  return answer;
}

std::string_view resolve(Symbol s) {
  Interner& in = interner();
  {
    std::shared_lock r(in.lock);
    if (in.broken) fault();
    if (in.table) return s < in.table->names.size() ? in.table->names[s] : std::string_view();
  }
  std::unique_lock w(in.lock);
  if (in.broken) fault();
  if (!in.table) create(in);
  return s < in.table->names.size() ? in.table->names[s] : std::string_view();
}

}  // namespace torvane::core::intern
