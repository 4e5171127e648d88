// TOML documents in memory. Every table keeps its entries in document order
// and offers a view in ascending byte order of the keys; values remember the
// byte range they came from, when they came from a text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace skav::toml {

// A byte range [begin, end) into the text that was read.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

enum class Kind { String, Integer, Float, Boolean, Datetime, Array, Table };

enum class DatetimeKind { OffsetDateTime, LocalDateTime, LocalDate, LocalTime };

// Dates and times are kept as text, validated and written in the TOML form
// "1979-05-27T07:32:00.5Z": a "T" between date and time, an upper-case "Z",
// the fraction of a second without trailing zeros (none when it is zero,
// digits past nanoseconds dropped).
struct Datetime {
  DatetimeKind kind = DatetimeKind::OffsetDateTime;
  std::string text;
  friend bool operator==(const Datetime&, const Datetime&) = default;
};

// How a table came to be; errors and the writer care.
enum class Origin {
  Root,
  Header,        // [a.b]
  Implicit,      // a parent named inside a deeper header
  Dotted,        // made by a dotted key: a.b = 1
  Inline,        // { ... }
  ArrayElement,  // one [[a]] section
};

class Value;
struct Entry;

class Array {
 public:
  Array() = default;
  explicit Array(std::vector<Value> items);

  std::vector<Value>& items() { return items_; }
  const std::vector<Value>& items() const { return items_; }
  std::size_t size() const;
  bool empty() const;
  // Written as [[a]] sections rather than as an inline array.
  bool of_tables() const { return of_tables_; }
  void set_of_tables(bool v) { of_tables_ = v; }

 private:
  std::vector<Value> items_;
  bool of_tables_ = false;
};

class Table {
 public:
  Table() = default;
  explicit Table(Origin origin) : origin_(origin) {}

  Origin origin() const { return origin_; }
  void set_origin(Origin o) { origin_ = o; }
  // A table with no text of its own: made implicitly or by dotted keys.
  bool implicit() const { return origin_ == Origin::Implicit || origin_ == Origin::Dotted; }

  std::size_t size() const;
  bool empty() const;
  // Document order.
  const std::vector<Entry>& entries() const { return entries_; }
  // Ascending byte order of the keys.
  std::vector<const Entry*> sorted_entries() const;

  const Entry* find_entry(std::string_view key) const;
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find_entry(key) != nullptr; }

  // Adds an entry at the end; false (and nothing changes) when the key is
  // already there.
  bool insert(std::string key, Value value, std::optional<Span> key_span = std::nullopt);
  // Adds or replaces.
  void set(std::string key, Value value);
  // Removes an entry; false when absent.
  bool erase(std::string_view key);

 private:
  // Tables of a few keys (most of them) are searched in order; larger ones
  // get a key index, built once they outgrow the limit. Building a map for
  // every small table costs more than it saves.
  static constexpr std::size_t kLinearLookupLimit = 16;
  // The entry's position, or size() when absent.
  std::size_t position(std::string_view key) const;
  void rebuild_index();

  std::vector<Entry> entries_;
  std::map<std::string, std::size_t, std::less<>> index_;  // empty while linear
  Origin origin_ = Origin::Header;
};

class Value {
 public:
  Value() : data_(std::string()) {}
  Value(std::string s) : data_(std::move(s)) {}  // NOLINT: a string is a value
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::int64_t i) : data_(i) {}
  Value(int i) : data_(static_cast<std::int64_t>(i)) {}
  Value(double f) : data_(f) {}
  Value(bool b) : data_(b) {}
  Value(Datetime d) : data_(std::move(d)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Table t) : data_(std::move(t)) {}

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_string() const { return kind() == Kind::String; }
  bool is_integer() const { return kind() == Kind::Integer; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_boolean() const { return kind() == Kind::Boolean; }
  bool is_datetime() const { return kind() == Kind::Datetime; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_table() const { return kind() == Kind::Table; }

  // Each accessor requires the matching kind.
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::int64_t as_integer() const { return std::get<std::int64_t>(data_); }
  double as_float() const { return std::get<double>(data_); }
  bool as_boolean() const { return std::get<bool>(data_); }
  const Datetime& as_datetime() const { return std::get<Datetime>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Table& as_table() const { return std::get<Table>(data_); }
  Table& as_table() { return std::get<Table>(data_); }

  // Where the value stands in the text: the token, the brackets or braces,
  // or the header of a section; none for implicit tables and built values.
  const std::optional<Span>& span() const { return span_; }
  void set_span(std::optional<Span> s) { span_ = s; }

 private:
  std::variant<std::string, std::int64_t, double, bool, Datetime, Array, Table> data_;
  std::optional<Span> span_;
};

struct Entry {
  std::string key;
  std::optional<Span> key_span;
  Value value;
};

// "string", "integer", "float", "boolean", "datetime", "array", and "table"
// ("inline table" for an inline one).
std::string_view type_name(const Value& v);

// Same kinds and contents; spans, origins and table order are not compared
// (tables compare as key sets; floats compare NaN equal to NaN).
bool same_content(const Value& a, const Value& b);

}  // namespace skav::toml
