/*
 * Stores a table as entries in insertion order, with an index from key to position once it
 * outgrows kLinearLookupLimit. Lookups and changes by key go through position(), which uses the
 * index when there is one and scans the entries otherwise. An empty index therefore means "scan",
 * and insert and erase must keep it in step with the entries. Comparison of values recurses
 * through arrays and tables.
 */
#include "base/toml/value.hpp"

#include <algorithm>
#include <cmath>

namespace skav::toml {

Array::Array(std::vector<Value> items) : items_(std::move(items)) {}
std::size_t Array::size() const { return items_.size(); }
bool Array::empty() const { return items_.empty(); }

std::size_t Table::size() const { return entries_.size(); }
bool Table::empty() const { return entries_.empty(); }

std::vector<const Entry*> Table::sorted_entries() const {
  std::vector<const Entry*> out;
  out.reserve(entries_.size());
  // Relies on the index iterating in ascending key order, which saves the sort. The pointers lead
  // into entries_, so a later insert or erase can leave them dangling.
  if (!index_.empty()) {
    for (const auto& [key, idx] : index_) out.push_back(&entries_[idx]);
    return out;
  }
  for (const Entry& e : entries_) out.push_back(&e);
  std::sort(out.begin(), out.end(), [](const Entry* a, const Entry* b) { return a->key < b->key; });
  return out;
}

// Returns entries_.size() for an absent key; callers test for that value.
std::size_t Table::position(std::string_view key) const {
  if (!index_.empty()) {
    auto it = index_.find(key);
    return it == index_.end() ? entries_.size() : it->second;
  }
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].key == key) return i;
  }
  return entries_.size();
}

void Table::rebuild_index() {
  index_.clear();
  if (entries_.size() <= kLinearLookupLimit) return;
  for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].key, i);
}

const Entry* Table::find_entry(std::string_view key) const {
  std::size_t i = position(key);
  return i == entries_.size() ? nullptr : &entries_[i];
}

const Value* Table::find(std::string_view key) const {
  const Entry* e = find_entry(key);
  return e ? &e->value : nullptr;
}

Value* Table::find(std::string_view key) {
  std::size_t i = position(key);
  return i == entries_.size() ? nullptr : &entries_[i].value;
}

bool Table::insert(std::string key, Value value, std::optional<Span> key_span) {
  if (position(key) != entries_.size()) return false;
  // Must come before the push: the current size is the new entry's position, and key has not been
  // moved from yet.
  if (!index_.empty()) index_.emplace(key, entries_.size());
  entries_.push_back(Entry{std::move(key), key_span, std::move(value)});
  if (index_.empty() && entries_.size() > kLinearLookupLimit) rebuild_index();
  return true;
}

void Table::set(std::string key, Value value) {
  // An existing key keeps its place and key span; a new one goes to the end.
  if (Value* v = find(key)) {
    *v = std::move(value);
    return;
  }
  insert(std::move(key), std::move(value));
}

bool Table::erase(std::string_view key) {
  std::size_t idx = position(key);
  if (idx == entries_.size()) return false;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(idx));
  // Erasing position 1 of 4 moves 2 and 3 down to 1 and 2, so stored positions are stale. The
  // rebuild also drops the index once the table is back at the limit.
  rebuild_index();
  return true;
}

std::string_view type_name(const Value& v) {
  switch (v.kind()) {
    case Kind::String: return "string";
    case Kind::Integer: return "integer";
    case Kind::Float: return "float";
    case Kind::Boolean: return "boolean";
    case Kind::Datetime: return "datetime";
    case Kind::Array: return "array";
    case Kind::Table: return v.as_table().origin() == Origin::Inline ? "inline table" : "table";
  }
  return "value";
}

// Spans, table origin and key order don't count, but kinds do: integer 1 differs from float 1.0.
bool same_content(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::String: return a.as_string() == b.as_string();
    case Kind::Integer: return a.as_integer() == b.as_integer();
    case Kind::Float: {
      double x = a.as_float(), y = b.as_float();
      // Two NaNs match here although == denies it, while 0.0 and -0.0 differ by sign bit although
      // == accepts them.
      if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
      return x == y && std::signbit(x) == std::signbit(y);
    }
    case Kind::Boolean: return a.as_boolean() == b.as_boolean();
    case Kind::Datetime: return a.as_datetime() == b.as_datetime();
    case Kind::Array: {
      const auto& x = a.as_array().items();
      const auto& y = b.as_array().items();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!same_content(x[i], y[i])) return false;
      }
      return true;
    }
    case Kind::Table: {
      const Table& x = a.as_table();
      const Table& y = b.as_table();
      // With equal sizes and no duplicate keys, finding each entry of x in y is enough; no reverse
      // pass is needed.
      if (x.size() != y.size()) return false;
      for (const Entry& e : x.entries()) {
        const Value* other = y.find(e.key);
        if (!other || !same_content(e.value, *other)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace skav::toml
