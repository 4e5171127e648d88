// A free-form JSON value. Objects hold one entry per key in ascending byte
// order of the keys; reading a repeated key keeps the last value.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace skav::json {

class Reader;
class Writer;

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value, std::less<>>;
  enum class Kind : std::uint8_t { Null, Bool, I64, U64, F64, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  // Integers keep the reader's rule: non-negative values are unsigned.
  template <std::integral I>
  requires(!std::is_same_v<I, bool>) Value(I i) {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        v_ = static_cast<std::int64_t>(i);
        return;
      }
    }
    v_ = static_cast<std::uint64_t>(i);
  }
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::I64 || kind() == Kind::U64 || kind() == Kind::F64; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Accessors of the held kind (undefined for another kind; check first).
  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_i64() const { return std::get<std::int64_t>(v_); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(v_); }
  double as_f64() const { return std::get<double>(v_); }
  // Any number as a double.
  double to_double() const;
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // The entry of an object under `key`, or nullptr (also for non-objects).
  const Value* find(std::string_view key) const;
  // The entry under `key`, created as null; a null value becomes an object.
  Value& operator[](std::string_view key);
  // Appends to an array; a null value becomes an array.
  void push_back(Value v);

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> v_;
};

bool read_value(Reader& r, Value& out);
void write_value(Writer& w, const Value& v);

}  // namespace skav::json

namespace skav {
using JsonValue = json::Value;
}
