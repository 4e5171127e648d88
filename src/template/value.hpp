// The values templates compute with. Context data comes in as JSON and is
// borrowed, not copied: a value made from a JSON value points into it, so
// the JSON context must outlive the render. Values that templates build
// (lists, dicts, strings) are owned and shared by reference count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"

namespace skav::templating {

class Value;

// A value with behaviour of its own (a macro, the loop variable, a bound
// method): attributes and calls are answered by the renderer.
class Object {
 public:
  virtual ~Object() = default;
  virtual std::string_view type_name() const = 0;
  // How str() and repr() show it: "<type>" unless the kind says more.
  virtual void append_repr(std::string& out) const {
    out += '<';
    out += type_name();
    out += '>';
  }
};

class Value {
 public:
  enum class Kind : std::uint8_t { Undefined, None, Bool, Int, Float, String, List, Map, Object };

  // How a list shows itself: Python tells lists, tuples and ranges apart.
  enum class ListForm : std::uint8_t { List, Tuple, Range };
  struct ListData {
    std::vector<Value> items;
    std::uint32_t depth = 1;
    ListForm form = ListForm::List;
    bool holds_namespace = false;
    std::int64_t range[3] = {0, 0, 1};  // start, stop, step of a range
  };
  // Insertion-ordered entries; a later entry for the same key replaces the
  // value in place.
  struct MapData {
    std::vector<std::pair<std::string, Value>> entries;
    std::uint32_t depth = 1;
    bool is_namespace = false;
    bool holds_namespace = false;
    const Value* find(std::string_view key) const;
    void set(std::string_view key, Value v);
  };

  // Undefined; `hint` (a name the template used) must outlive the value.
  Value() = default;
  static Value undefined(std::string_view hint = {});
  static Value none();
  Value(bool b) : kind_(Kind::Bool) { b_ = b; }
  Value(std::int64_t i) : kind_(Kind::Int) { i_ = i; }
  Value(int i) : kind_(Kind::Int) { i_ = i; }
  Value(double d) : kind_(Kind::Float) { f_ = d; }
  Value(std::string s, bool safe = false);
  Value(const char* s) : Value(std::string(s)) {}
  // A string that borrows its bytes; they must outlive the value.
  static Value borrowed(std::string_view s, bool safe = false);
  static Value list(std::vector<Value> items);
  static Value tuple(std::vector<Value> items);
  static Value range(std::vector<Value> items, std::int64_t start, std::int64_t stop, std::int64_t step);
  static Value map(MapData data);
  static Value object(std::shared_ptr<const Object> o);
  // Borrows `j` (and everything inside it).
  static Value from_json(const json::Value& j);

  Kind kind() const { return kind_; }
  bool is_undefined() const { return kind_ == Kind::Undefined; }
  bool is_none() const { return kind_ == Kind::None; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_number() const { return kind_ == Kind::Int || kind_ == Kind::Float || kind_ == Kind::Bool; }
  bool is_list() const { return kind_ == Kind::List; }
  bool is_map() const { return kind_ == Kind::Map; }
  bool is_safe() const { return safe_; }
  // The same string marked safe (other kinds are returned unchanged).
  Value as_safe() const;

  bool as_bool() const { return b_; }
  std::int64_t as_int() const { return kind_ == Kind::Bool ? (b_ ? 1 : 0) : i_; }
  double as_double() const;
  std::string_view str() const { return {s_, n_}; }
  std::string_view undefined_hint() const {
    return kind_ == Kind::Undefined ? std::string_view{s_, n_} : std::string_view{};
  }
  const Object* object_ptr() const { return kind_ == Kind::Object ? static_cast<const Object*>(p_) : nullptr; }
  const std::shared_ptr<const void>& holder() const { return hold_; }
  // A namespace's data, writable by `set ns.attr = ...`.
  MapData* namespace_data() const;

  // Lists and maps, borrowed or owned alike.
  std::size_t size() const;               // items of a list, entries of a map
  Value at(std::size_t i) const;          // list item (i < size())
  Value get(std::string_view key) const;  // map entry, undefined when absent
  bool has_key(std::string_view key) const;
  template <class F>
  void for_each_entry(F&& f) const;  // f(std::string_view key, Value v) for maps
  std::uint32_t depth() const;
  ListForm list_form() const;
  // Whether a namespace is this value or lies anywhere inside it.
  bool holds_namespace() const;

  // Python's truth value.
  bool truthy() const;
  // Python's str(): what `{{ v }}` writes before escaping.
  void append_str(std::string& out) const;
  std::string to_str() const {
    std::string s;
    append_str(s);
    return s;
  }
  // Python's repr().
  void append_repr(std::string& out) const;
  std::string_view type_name() const;

  // Python's ==.
  friend bool operator==(const Value& a, const Value& b);

 private:
  Kind kind_ = Kind::Undefined;
  bool safe_ = false;
  bool borrowed_ = false;  // a list or map that points into JSON
  union {
    bool b_;
    std::int64_t i_;
    double f_;
    const void* p_ = nullptr;
  };
  const char* s_ = nullptr;  // string bytes (or the undefined hint)
  std::size_t n_ = 0;
  std::shared_ptr<const void> hold_;

  const json::Value* json() const { return static_cast<const json::Value*>(p_); }
  const ListData* list_data() const { return static_cast<const ListData*>(p_); }
  const MapData* map_data() const { return static_cast<const MapData*>(p_); }
};

// Python's repr of a float.
void append_float(std::string& out, double d);
// HTML escaping: & < > " ' / become entities.
void append_escaped(std::string& out, std::string_view s);
// Python's ordering (<) of two values; false in `ok` when they do not compare.
bool less_than(const Value& a, const Value& b, bool& ok);

template <class F>
void Value::for_each_entry(F&& f) const {
  if (kind_ != Kind::Map) return;
  if (borrowed_) {
    for (const auto& [k, v] : json()->as_object()) f(std::string_view(k), from_json(v));
  } else {
    for (const auto& [k, v] : map_data()->entries) f(std::string_view(k), v);
  }
}

}  // namespace skav::templating
