/*
 * Implements lookup and growth of a free-form value, and its conversion from and to JSON text.
 * Reading picks a branch from the next byte and recurses for array items and object members;
 * writing recurses over the same tree by kind, leaving separators and layout to the writer.
 */
#include "base/json/value.hpp"

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

namespace skav::json {

double Value::to_double() const {
  switch (kind()) {
    case Kind::I64: return static_cast<double>(as_i64());
    // Integers beyond 2^53 may round: 18446744073709551615 becomes 18446744073709551616.0.
    case Kind::U64: return static_cast<double>(as_u64());
    case Kind::F64: return as_f64();
    default: return 0;
  }
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const Object& o = as_object();
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

Value& Value::operator[](std::string_view key) {
  // Only null is converted; on any other kind that is not an object, the std::get below throws
  // std::bad_variant_access.
  if (is_null()) v_ = Object();
  Object& o = std::get<Object>(v_);
  auto it = o.find(key);
  if (it == o.end()) it = o.emplace(std::string(key), Value()).first;
  return it->second;
}

void Value::push_back(Value v) {
  if (is_null()) v_ = Array();
  std::get<Array>(v_).push_back(std::move(v));
}

bool read_value(Reader& r, Value& out) {
  switch (r.peek()) {
    // Here out is reset before the literal is read; the other branches assign it only once their
    // value has been read in full, so a failure leaves it as it was.
    case 'n': out = Value(); return r.read_null();
    case 't':
    case 'f': {
      bool b = false;
      if (!r.read_bool(b)) return false;
      out = Value(b);
      return true;
    }
    case '"': {
      std::string s;
      if (!r.read_string(s)) return false;
      out = Value(std::move(s));
      return true;
    }
    case '[': {
      Value::Array a;
      if (!r.read_array("any valid JSON value", [&](Reader& rr) {
            // The item is created first and filled in place, which saves a move; a failed read
            // discards the whole local array.
            a.emplace_back();
            return read_value(rr, a.back());
          }))
        return false;
      out = Value(std::move(a));
      return true;
    }
    case '{': {
      Value::Object o;
      if (!r.read_object("any valid JSON value", [&](std::string_view key) {
            // Owning the key before the nested read means the entry does not rely on the view
            // while r moves on.
            std::string k(key);
            Value v;
            if (!read_value(r, v)) return false;
            // Assigning lets the later duplicate win: {"a":1,"a":2} yields 2, where emplace would
            // keep 1.
            o.insert_or_assign(std::move(k), std::move(v));
            return true;
          }))
        return false;
      out = Value(std::move(o));
      return true;
    }
    default: {
      int c = r.peek();
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number n;
        if (!r.read_number(n, "any valid JSON value")) return false;
        switch (n.kind) {
          case Number::Kind::U64: out = Value(n.u); break;
          case Number::Kind::I64: out = Value(n.i); break;
          case Number::Kind::F64: out = Value(n.f); break;
        }
        return true;
      }
      // Every other byte starts no value.
      return r.skip_value();
    }
  }
}

void write_value(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: w.null(); return;
    case Value::Kind::Bool: w.boolean(v.as_bool()); return;
    case Value::Kind::I64: w.integer(v.as_i64()); return;
    case Value::Kind::U64: w.unsigned_integer(v.as_u64()); return;
    case Value::Kind::F64: w.number(v.as_f64()); return;
    case Value::Kind::String: w.string(v.as_string()); return;
    case Value::Kind::Array:
      w.begin_array();
      for (const Value& e : v.as_array()) write_value(w, e);
      w.end_array();
      return;
    case Value::Kind::Object:
      w.begin_object();
      // Map order makes the output independent of the order in which keys were read or inserted.
      for (const auto& [k, e] : v.as_object()) {
        w.key(k);
        write_value(w, e);
      }
      w.end_object();
      return;
  }
}

}  // namespace skav::json
