/*
 * Implements the tagged value that templates compute with, along with its text forms and
 * comparisons. The kind decides which union member or pointer holds the payload. Lists and maps
 * have two backings: data built here and shared through hold_, or a JSON node whose children are
 * wrapped by from_json as they are reached. Code that casts p_ must therefore check borrowed_
 * first. Depth and the namespace flag are computed bottom-up when a container is built, so asking
 * for them later needs no walk.
 */
#include "template/value.hpp"

#include <fmt/format.h>
#include <charconv>
#include <cmath>
#include <cstring>

namespace skav::templating {

// A linear scan over the entries. The pointer leads into the vector, so a later set that appends
// may invalidate it.
const Value* Value::MapData::find(std::string_view key) const {
  for (const auto& [k, v] : entries)
    if (k == key) return &v;
  return nullptr;
}

// Changes the entries alone; depth and holds_namespace are computed in Value::map, not here.
void Value::MapData::set(std::string_view key, Value v) {
  for (auto& [k, old] : entries) {
    if (k == key) {
      old = std::move(v);
      return;
    }
  }
  entries.emplace_back(std::string(key), std::move(v));
}

// The hint shares the string fields s_ and n_, so code must look at the kind before treating them
// as text.
Value Value::undefined(std::string_view hint) {
  Value v;
  v.s_ = hint.data();
  v.n_ = hint.size();
  return v;
}

Value Value::none() {
  Value v;
  v.kind_ = Kind::None;
  return v;
}

Value::Value(std::string s, bool safe) : kind_(Kind::String), safe_(safe) {
  // The string lives on the heap behind hold_, so s_ stays valid when the Value is copied or
  // moved. Held directly in the Value, a short string's bytes would move with it and leave s_
  // dangling.
  auto held = std::make_shared<const std::string>(std::move(s));
  s_ = held->data();
  n_ = held->size();
  hold_ = std::move(held);
}

Value Value::borrowed(std::string_view s, bool safe) {
  Value v;
  v.kind_ = Kind::String;
  v.safe_ = safe;
  v.s_ = s.data();
  v.n_ = s.size();
  return v;
}

// An empty list or a list of scalars has depth 1, and [[1], 2] has depth 2. The loop has to run
// before `items` is moved into the shared data.
Value Value::list(std::vector<Value> items) {
  auto d = std::make_shared<ListData>();
  std::uint32_t depth = 0;
  for (const auto& i : items) {
    depth = std::max(depth, i.depth());
    d->holds_namespace = d->holds_namespace || i.holds_namespace();
  }
  d->depth = depth + 1;
  d->items = std::move(items);
  Value v;
  v.kind_ = Kind::List;
  // The raw pointer is taken before the move, which leaves d null.
  v.p_ = d.get();
  v.hold_ = std::move(d);
  return v;
}

Value Value::tuple(std::vector<Value> items) {
  Value v = list(std::move(items));
  // Writing through the const pointer is allowed because list() has just made this data as a
  // non-const object and no other Value shares it yet.
  static_cast<ListData*>(const_cast<void*>(v.p_))->form = ListForm::Tuple;
  return v;
}

// The items are held in full like any list's; the three bounds are kept beside them so that
// append_repr can show the range as it was written.
Value Value::range(std::vector<Value> items, std::int64_t start, std::int64_t stop, std::int64_t step) {
  Value v = list(std::move(items));
  auto* d = static_cast<ListData*>(const_cast<void*>(v.p_));
  d->form = ListForm::Range;
  d->range[0] = start;
  d->range[1] = stop;
  d->range[2] = step;
  return v;
}

Value::ListForm Value::list_form() const {
  // A borrowed list points at JSON, not at ListData, so its form must not be read; it counts as a
  // plain list.
  if (kind_ != Kind::List || borrowed_) return ListForm::List;
  return list_data()->form;
}

// An is_namespace flag set by the caller survives, since the whole MapData is moved in. Depth and
// holds_namespace are derived from the entries as in list().
Value Value::map(MapData data) {
  auto d = std::make_shared<MapData>(std::move(data));
  std::uint32_t depth = 0;
  for (const auto& [k, i] : d->entries) {
    depth = std::max(depth, i.depth());
    d->holds_namespace = d->holds_namespace || i.holds_namespace();
  }
  d->depth = depth + 1;
  Value v;
  v.kind_ = Kind::Map;
  v.p_ = d.get();
  v.hold_ = std::move(d);
  return v;
}

Value Value::object(std::shared_ptr<const Object> o) {
  Value v;
  v.kind_ = Kind::Object;
  // Stored as a pointer to const Object, the same type object_ptr() casts back to; the trip
  // through void* needs the two to match.
  v.p_ = o.get();
  v.hold_ = std::move(o);
  return v;
}

Value Value::from_json(const json::Value& j) {
  switch (j.kind()) {
    case json::Value::Kind::Null: return none();
    case json::Value::Kind::Bool: return Value(j.as_bool());
    case json::Value::Kind::I64: return Value(j.as_i64());
    case json::Value::Kind::U64:
      // Integers above INT64_MAX become floats, which may round them: 2^63 + 1 turns into 2^63.
      // Casting them to int64 would make them negative.
      if (j.as_u64() > static_cast<std::uint64_t>(INT64_MAX)) return Value(static_cast<double>(j.as_u64()));
      return Value(static_cast<std::int64_t>(j.as_u64()));
    case json::Value::Kind::F64: return Value(j.as_f64());
    case json::Value::Kind::String: return borrowed(j.as_string());
    case json::Value::Kind::Array:
    case json::Value::Kind::Object: {
      // Only the node's address is stored, so wrapping a large array or object costs the same as a
      // small one.
      Value v;
      v.kind_ = j.is_array() ? Kind::List : Kind::Map;
      v.borrowed_ = true;
      v.p_ = &j;
      return v;
    }
  }
  return {};
}

// The copy shares the bytes with the original, whose own flag does not change.
Value Value::as_safe() const {
  Value v = *this;
  if (v.kind_ == Kind::String) v.safe_ = true;
  return v;
}

// Kinds that are not numbers give 0.0, so callers that must tell them from a real zero check the
// kind first. Integers beyond 2^53 may be rounded.
double Value::as_double() const {
  switch (kind_) {
    case Kind::Bool: return b_ ? 1.0 : 0.0;
    case Kind::Int: return static_cast<double>(i_);
    case Kind::Float: return f_;
    default: return 0.0;
  }
}

// Null for every value except an owned map marked is_namespace, so a caller can use the result as
// the test for whether assignment is allowed.
Value::MapData* Value::namespace_data() const {
  if (kind_ != Kind::Map || borrowed_ || !map_data()->is_namespace) return nullptr;
  // Namespaces are the one mutable value; nothing else shares their data.
  return const_cast<MapData*>(map_data());
}

std::size_t Value::size() const {
  if (kind_ == Kind::List) return borrowed_ ? json()->as_array().size() : list_data()->items.size();
  if (kind_ == Kind::Map) return borrowed_ ? json()->as_object().size() : map_data()->entries.size();
  return 0;
}

// The index is not checked; callers keep it below size().
Value Value::at(std::size_t i) const {
  if (kind_ != Kind::List) return {};
  if (borrowed_) return from_json(json()->as_array()[i]);
  return list_data()->items[i];
}

// A missing key and a key stored with an undefined value look the same here; has_key tells them
// apart.
Value Value::get(std::string_view key) const {
  if (kind_ != Kind::Map) return {};
  if (borrowed_) {
    const json::Value* v = json()->find(key);
    return v ? from_json(*v) : Value();
  }
  const Value* v = map_data()->find(key);
  return v ? *v : Value();
}

bool Value::has_key(std::string_view key) const {
  if (kind_ != Kind::Map) return false;
  if (borrowed_) return json()->find(key) != nullptr;
  return map_data()->find(key) != nullptr;
}

bool Value::holds_namespace() const {
  // JSON cannot contain a namespace, so borrowed data is answered without a search.
  if (borrowed_) return false;
  if (kind_ == Kind::List) return list_data()->holds_namespace;
  if (kind_ == Kind::Map) return map_data()->is_namespace || map_data()->holds_namespace;
  return false;
}

std::uint32_t Value::depth() const {
  if (kind_ == Kind::List || kind_ == Kind::Map) {
    // Borrowed JSON counts as one level however deeply it nests, since finding out would mean
    // walking it.
    if (borrowed_) return 1;
    return kind_ == Kind::List ? list_data()->depth : map_data()->depth;
  }
  return 0;
}

bool Value::truthy() const {
  switch (kind_) {
    case Kind::Undefined:
    case Kind::None: return false;
    case Kind::Bool: return b_;
    case Kind::Int: return i_ != 0;
    // 0.0 and -0.0 are false, while NaN differs from zero and is therefore true, as in Python.
    case Kind::Float: return f_ != 0.0;
    case Kind::String: return n_ != 0;
    case Kind::List:
    case Kind::Map: return size() != 0;
    case Kind::Object: return true;
  }
  return false;
}

void append_float(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "nan";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
    return;
  }
  char buf[64];
  // The shortest digits that read back as the same double are written in scientific form first, to
  // learn the exponent that decides the layout.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  auto epos = sci.find('e');
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so a '+' after the 'e' is stepped over.
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  // Python's limits for plain notation: 0.0001 and 1e15 are written out in full, while 1e-05 and
  // 1e+16 keep the exponent.
  if (exp < -4 || exp >= 16) {
    out += sci;
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string_view fixed(buf, static_cast<std::size_t>(r.ptr - buf));
  out += fixed;
  // A whole number gets ".0" so that it still reads as a float: 100 becomes "100.0".
  if (fixed.find('.') == std::string_view::npos) out += ".0";
}

// Copies unchanged stretches in one go; `start` marks the first byte not yet written. For "a<b"
// the '<' at index 1 flushes "a", adds "&lt;" and sets start to 2, and the final append writes
// "b".
void append_escaped(std::string& out, std::string_view s) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char* rep;
    switch (s[i]) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&quot;"; break;
      case '\'': rep = "&#x27;"; break;
      case '/': rep = "&#x2f;"; break;
      default: continue;
    }
    out.append(s.data() + start, i - start);
    out += rep;
    start = i + 1;
  }
  out.append(s.data() + start, s.size() - start);
}

namespace {

// Picks quotes as Python does: it's is wrapped in double quotes, and text holding both kinds gets
// single quotes with the inner ones escaped. Bytes from 0x80 up pass through, which keeps UTF-8
// intact.
void append_string_repr(std::string& out, std::string_view s) {
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  char q = has_single && !has_double ? '"' : '\'';
  out += q;
  for (unsigned char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == static_cast<unsigned char>(q)) {
      out += '\\';
      out += q;
    } else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7f) {
      static const char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else out += static_cast<char>(c);
  }
  out += q;
}

}  // namespace

// Undefined writes nothing and a string its bare bytes. Inside a container the items go through
// append_repr instead, so there a string is quoted and undefined shows as "Undefined".
void Value::append_str(std::string& out) const {
  switch (kind_) {
    case Kind::Undefined: return;
    case Kind::String: out.append(s_, n_); return;
    default: append_repr(out);
  }
}

void Value::append_repr(std::string& out) const {
  switch (kind_) {
    case Kind::Undefined: out += "Undefined"; return;
    case Kind::None: out += "None"; return;
    case Kind::Bool: out += b_ ? "True" : "False"; return;
    case Kind::Int: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, i_);
      out.append(buf, r.ptr);
      return;
    }
    case Kind::Float: append_float(out, f_); return;
    case Kind::String:
      if (safe_) {
        out += "Markup(";
        append_string_repr(out, str());
        out += ')';
        return;
      }
      append_string_repr(out, str());
      return;
    case Kind::List: {
      ListForm form = list_form();
      if (form == ListForm::Range) {
        const auto& r = list_data()->range;
        out += fmt::format("range({}, {}", r[0], r[1]);
        // A step of 1 is left out, giving "range(0, 3)" but "range(0, 6, 2)".
        if (r[2] != 1) out += fmt::format(", {}", r[2]);
        out += ')';
        return;
      }
      out += form == ListForm::Tuple ? '(' : '[';
      std::size_t n = size();
      for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ", ";
        at(i).append_repr(out);
      }
      // The comma separates a one-item tuple, "(1,)", from a value in brackets.
      if (form == ListForm::Tuple && n == 1) out += ',';
      out += form == ListForm::Tuple ? ')' : ']';
      return;
    }
    case Kind::Map: {
      out += '{';
      bool first = true;
      for_each_entry([&](std::string_view k, const Value& v) {
        if (!first) out += ", ";
        first = false;
        append_string_repr(out, k);
        out += ": ";
        v.append_repr(out);
      });
      out += '}';
      return;
    }
    case Kind::Object: object_ptr()->append_repr(out); return;
  }
}

// Tuples and ranges also answer "list", and namespaces "dict", because the kind alone decides.
std::string_view Value::type_name() const {
  switch (kind_) {
    case Kind::Undefined: return "undefined";
    case Kind::None: return "none";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Float: return "float";
    case Kind::String: return "str";
    case Kind::List: return "list";
    case Kind::Map: return "dict";
    case Kind::Object: return object_ptr()->type_name();
  }
  return "value";
}

bool operator==(const Value& a, const Value& b) {
  using K = Value::Kind;
  // Numbers are compared across kinds, so true, 1 and 1.0 are equal. Two integers are compared
  // exactly and not through double.
  if (a.is_number() && b.is_number()) {
    if (a.kind() == K::Float || b.kind() == K::Float) return a.as_double() == b.as_double();
    return a.as_int() == b.as_int();
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case K::Undefined:
    case K::None: return true;
    case K::String: return a.str() == b.str();
    case K::List: {
      if (a.size() != b.size() || a.list_form() != b.list_form()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!(a.at(i) == b.at(i))) return false;
      return true;
    }
    case K::Map: {
      if (a.size() != b.size()) return false;
      bool same = true;
      a.for_each_entry([&](std::string_view k, const Value& v) {
        // Entry order does not matter. has_key is needed because get returns undefined for a
        // missing key, which would equal a stored undefined. The walk cannot stop early, so `same`
        // skips the remaining comparisons.
        if (same && !(b.has_key(k) && b.get(k) == v)) same = false;
      });
      return same;
    }
    // Objects are equal only when they are the same instance.
    case K::Object: return a.object_ptr() == b.object_ptr();
    default: return false;
  }
}

// When `ok` comes back false the result means nothing, so callers must check it first.
bool less_than(const Value& a, const Value& b, bool& ok) {
  ok = true;
  if (a.is_number() && b.is_number()) {
    if (a.kind() == Value::Kind::Float || b.kind() == Value::Kind::Float) return a.as_double() < b.as_double();
    return a.as_int() < b.as_int();
  }
  if (a.is_string() && b.is_string()) return a.str() < b.str();
  if (a.is_list() && b.is_list() && a.list_form() == b.list_form() && a.list_form() != Value::ListForm::Range) {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
      Value x = a.at(i), y = b.at(i);
      if (x == y) continue;
      // The first unequal pair decides, and may itself turn out not to compare: [1, 2] < [1, 3] is
      // true, while [1, 2] against [1, "a"] sets `ok` to false. If no pair differs, the shorter
      // list is the smaller.
      return less_than(x, y, ok);
    }
    return a.size() < b.size();
  }
  ok = false;
  return false;
}

}  // namespace skav::templating
