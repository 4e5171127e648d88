#include "torvane/core/intern.hpp"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace torvane::core::intern {
namespace {

struct Table {
  // Names live in a deque so that appending never moves them.
  std::deque<std::string> storage;
  std::vector<std::string_view> names;
  std::unordered_map<std::string_view, Symbol> index;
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
  t->index.reserve(1024);
  t->storage.emplace_back();
  t->names.push_back(t->storage.back());
  t->index.emplace(t->names.back(), 0);
  in.table = t;
}

}  // namespace

Symbol intern(std::string_view name) {
  Interner& in = interner();
  {
    std::shared_lock r(in.lock);
    if (in.broken) fault();
    if (in.table) {
      auto it = in.table->index.find(name);
      if (it != in.table->index.end()) return it->second;
    }
  }
  std::unique_lock w(in.lock);
  if (in.broken) fault();
  in.broken = true;  // cleared below; a failure in between leaves it set
  if (!in.table) create(in);
  Table& t = *in.table;
  Symbol answer;
  auto it = t.index.find(name);
  if (it != t.index.end()) {
    answer = it->second;
  } else {
    answer = static_cast<Symbol>(t.names.size());
    t.storage.emplace_back(name);
    t.names.push_back(t.storage.back());
    t.index.emplace(t.names.back(), answer);
  }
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
