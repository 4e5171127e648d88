// Mapping TOML values onto C++ records. A type gets its mapping from a
// `toml_shape` function found by argument-dependent lookup, declared beside
// the type in the type's own namespace:
//
//   struct ParserRule { std::string pattern; std::string parser; };
//   inline auto toml_shape(toml::Of<ParserRule>) {
//     return toml::record<ParserRule>("ParserRule",
//         toml::field("pattern", &ParserRule::pattern),     // required
//         toml::field("parser", &ParserRule::parser))
//         .deny_unknown_fields();
//   }
//   struct ParseConfig { std::optional<std::string> default_parser;
//                        std::vector<ParserRule> rule; };
//     toml::field("default", &ParseConfig::default_parser)   // optional: absent is none
//     toml::field("rule", &ParseConfig::rule).defaulted()    // absent keeps the member's initial value
//
//   enum class Visibility { Public, Private };
//   inline auto toml_shape(toml::Of<Visibility>) {
//     return toml::enumeration(toml::named(Visibility::Public, "public"),
//                              toml::named(Visibility::Private, "private"));
//   }
//
// A record skips keys it does not declare unless it refuses them with
// .deny_unknown_fields(). Reading follows one set of rules for every file:
// a table fills the record by key; an array fills it by position; a
// datetime is a table holding only "$__toml_private_datetime"; the first
// failure ends the reading, with the position of the value (of the key for
// an unknown key, of the table for a missing field) and the key path.
//
// Built-in codecs: bool ("a boolean"), integers ("u32", "i64", ...), float
// and double ("f32", "f64"; integers are accepted too), std::string ("a
// string"), std::optional, std::vector ("a sequence"), std::map<std::string,
// T> and Table ("a map"), and Value (anything, kept as read).
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/toml/error.hpp"
#include "base/toml/reader.hpp"
#include "base/toml/value.hpp"

namespace skav::toml {

// The reading rules that differ between the document reading of files and
// the reading of free-form values parsed earlier (hook manifests).
struct MapRules {
  bool byte_order = false;            // visit table entries in ascending byte order of their keys
  bool datetime_as_string = false;    // a datetime reads, and is reported, as the string of its text
  bool unit_variant_message = false;  // enumeration of a wrong kind: "invalid type: unit variant, expected string only"
  bool refuse_long_arrays = false;    // a record's array form longer than its fields fails
  bool positions = true;              // false: errors carry no position

  static MapRules document() { return {}; }
  static MapRules free_form() { return {true, true, true, true, false}; }
};

// The names of a message: `a`; `a` or `b`; one of `a`, `b`, `c`.
std::string describe_names(const std::string_view* names, std::size_t count);
// A float as messages show it: "3.0", "0.00000015", "inf", "nan".
std::string describe_float(double f);

class Mapper {
 public:
  explicit Mapper(MapRules rules = {}) : rules_(rules) {}

  const MapRules& rules() const { return rules_; }

  // Each failure helper records the first error and returns false.
  bool fail(std::string message, const std::optional<Span>& span);
  bool fail_at(const Value& v, std::string message) { return fail(std::move(message), v.span()); }
  // "invalid type: <found>, expected <expected>" at the value.
  bool invalid_type(const Value& v, std::string_view expected);
  // "invalid value: <found>, expected <expected>" at the value.
  bool invalid_value(const Value& v, std::string_view expected);
  // What a message calls the value: string "x", integer `5`, map, ...
  std::string found(const Value& v) const;

  // Runs `f` for the value under `key`: a failure inside takes the value's
  // position when it has none yet, and the key in front of its path.
  template <class F>
  bool under_key(std::string_view key, const Value& v, F&& f) {
    if (f()) return true;
    adopt(v);
    if (error_) error_->add_key_front(std::string(key));
    return false;
  }
  // The same for an element of an array, which adds nothing to the path.
  template <class F>
  bool under_element(const Value& v, F&& f) {
    if (f()) return true;
    adopt(v);
    return false;
  }

  template <class T>
  bool read(const Value& v, T& out);

  bool failed() const { return error_.has_value(); }
  ReadError take_error() { return error_ ? std::move(*error_) : ReadError("unknown error"); }

 private:
  void adopt(const Value& v) {
    if (error_ && !error_->span() && rules_.positions) error_->set_span(v.span());
  }

  MapRules rules_;
  std::optional<ReadError> error_;
};

template <class T>
struct Codec;

template <class T>
bool Mapper::read(const Value& v, T& out) {
  return Codec<T>::read(*this, v, out);
}

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class I>
constexpr std::string_view integer_name() {
  constexpr std::size_t bits = sizeof(I) * 8;
  if constexpr (std::is_signed_v<I>) {
    if constexpr (bits == 8) return "i8";
    else if constexpr (bits == 16) return "i16";
    else if constexpr (bits == 32) return "i32";
    else return "i64";
  } else {
    if constexpr (bits == 8) return "u8";
    else if constexpr (bits == 16) return "u16";
    else if constexpr (bits == 32) return "u32";
    else return "u64";
  }
}

}  // namespace detail

template <>
struct Codec<bool> {
  static bool read(Mapper& m, const Value& v, bool& out) {
    if (!v.is_boolean()) return m.invalid_type(v, "a boolean");
    out = v.as_boolean();
    return true;
  }
};

template <>
struct Codec<std::string> {
  static bool read(Mapper& m, const Value& v, std::string& out) {
    if (v.is_string()) {
      out = v.as_string();
      return true;
    }
    if (v.is_datetime() && m.rules().datetime_as_string) {
      out = v.as_datetime().text;
      return true;
    }
    return m.invalid_type(v, "a string");
  }
};

template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) struct Codec<I> {
  static bool read(Mapper& m, const Value& v, I& out) {
    constexpr std::string_view name = detail::integer_name<I>();
    if (!v.is_integer()) return m.invalid_type(v, name);
    std::int64_t i = v.as_integer();
    bool fits;
    if constexpr (std::is_signed_v<I>) {
      fits = i >= static_cast<std::int64_t>(std::numeric_limits<I>::min()) &&
             i <= static_cast<std::int64_t>(std::numeric_limits<I>::max());
    } else {
      fits = i >= 0 && static_cast<std::uint64_t>(i) <= static_cast<std::uint64_t>(std::numeric_limits<I>::max());
    }
    if (!fits) return m.invalid_value(v, name);
    out = static_cast<I>(i);
    return true;
  }
};

template <class F>
requires std::is_floating_point_v<F>
struct Codec<F> {
  static bool read(Mapper& m, const Value& v, F& out) {
    constexpr std::string_view name = sizeof(F) == 4 ? "f32" : "f64";
    if (v.is_float()) {
      out = static_cast<F>(v.as_float());
    } else if (v.is_integer()) {
      out = static_cast<F>(v.as_integer());
    } else {
      return m.invalid_type(v, name);
    }
    return true;
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static bool read(Mapper& m, const Value& v, std::optional<T>& out) {
    out.emplace();
    return Codec<T>::read(m, v, *out);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static bool read(Mapper& m, const Value& v, std::vector<T>& out) {
    if (!v.is_array()) return m.invalid_type(v, "a sequence");
    out.clear();
    out.reserve(v.as_array().size());
    for (const Value& item : v.as_array().items()) {
      out.emplace_back();
      if (!m.under_element(item, [&] { return Codec<T>::read(m, item, out.back()); })) return false;
    }
    return true;
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static bool read(Mapper& m, const Value& v, std::map<std::string, T>& out) {
    if (!v.is_table()) return m.invalid_type(v, "a map");
    out.clear();
    for (const Entry& e : v.as_table().entries()) {
      T item{};
      if (!m.under_key(e.key, e.value, [&] { return Codec<T>::read(m, e.value, item); })) return false;
      out.emplace(e.key, std::move(item));
    }
    return true;
  }
};

template <>
struct Codec<Table> {
  static bool read(Mapper& m, const Value& v, Table& out) {
    if (!v.is_table()) return m.invalid_type(v, "a map");
    out = v.as_table();
    return true;
  }
};

template <>
struct Codec<Value> {
  static bool read(Mapper&, const Value& v, Value& out) {
    out = v;
    return true;
  }
};

// --- shapes ------------------------------------------------------------------

template <class T>
struct Of {};

enum FieldFlag : unsigned { kDefaulted = 1 };

template <class Owner, class M, class C = Codec<M>>
struct Field {
  using owner_type = Owner;
  using codec = C;
  static constexpr bool optional = detail::is_optional<M>::value;

  std::string_view key;
  M Owner::*member;
  unsigned flags = 0;

  // Absent: the member keeps the value it has in a default-constructed record.
  constexpr Field defaulted() const { return {key, member, flags | kDefaulted}; }
  // Read through another codec.
  template <class C2>
  constexpr Field<Owner, M, C2> as() const {
    return {key, member, flags};
  }
};

template <class Owner, class M>
constexpr Field<Owner, M> field(std::string_view key, M Owner::*member) {
  return {key, member, 0};
}

template <class T, class... F>
struct RecordShape {
  std::string_view name;
  std::tuple<F...> fields;
  std::array<std::string_view, sizeof...(F)> keys;
  bool deny_unknown = false;

  constexpr RecordShape deny_unknown_fields() const {
    RecordShape r = *this;
    r.deny_unknown = true;
    return r;
  }
};

template <class T, class... F>
constexpr RecordShape<T, F...> record(std::string_view name, F... fields) {
  static_assert(sizeof...(F) <= 64, "a record holds at most 64 fields");
  static_assert((std::is_same_v<typename F::owner_type, T> && ...), "every field must belong to the record");
  return {name, std::tuple<F...>{fields...}, {fields.key...}, false};
}

template <class E>
struct Named {
  E value;
  std::string_view name;
};
template <class E>
constexpr Named<E> named(E value, std::string_view name) {
  return {value, name};
}

// Every spelling in the order given; a value may have several.
template <class E, std::size_t N>
struct EnumShape {
  std::array<E, N> values;
  std::array<std::string_view, N> names;
};

template <class E, class... R>
constexpr EnumShape<E, 1 + sizeof...(R)> enumeration(Named<E> first, R... rest) {
  return {{first.value, rest.value...}, {first.name, rest.name...}};
}

template <class T>
concept Described = requires {
  toml_shape(Of<T>{});
};

namespace detail {

inline constexpr std::string_view kDatetimeKey = "$__toml_private_datetime";

template <std::size_t N>
std::size_t find_name(const std::array<std::string_view, N>& names, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == key) return i;
  }
  return N;
}

template <std::size_t N>
std::string unknown_field(std::string_view key, const std::array<std::string_view, N>& names) {
  if constexpr (N == 0) {
    return fmt::format("unknown field `{}`, there are no fields", key);
  } else {
    return fmt::format("unknown field `{}`, expected {}", key, describe_names(names.data(), N));
  }
}

template <class T, class Tuple, std::size_t... I>
bool read_field_at(Mapper& m, const Value& v, T& out, const Tuple& fields, std::size_t idx, std::index_sequence<I...>) {
  bool ok = false;
  (void)((idx == I ? (ok = std::tuple_element_t<I, Tuple>::codec::read(m, v, out.*(std::get<I>(fields).member)), true)
                   : false) ||
         ...);
  return ok;
}

// Settles an absent field: none, its default, or false when it is required.
template <class T, class F>
bool settle_one(T& out, const F& f) {
  if (f.flags & kDefaulted) return true;
  if constexpr (F::optional) {
    (out.*(f.member)).reset();
    return true;
  } else {
    return false;
  }
}

template <class T, class Tuple, std::size_t... I>
bool settle_at(T& out, const Tuple& fields, std::size_t idx, std::index_sequence<I...>) {
  bool ok = true;
  (void)((idx == I ? (ok = settle_one(out, std::get<I>(fields)), true) : false) || ...);
  return ok;
}

template <class T, class... F>
bool settle_absent(Mapper& m, const Value& v, T& out, const RecordShape<T, F...>& s, std::uint64_t seen) {
  constexpr std::size_t N = sizeof...(F);
  for (std::size_t i = 0; i < N; ++i) {
    if ((seen >> i) & 1) continue;
    if (!settle_at(out, s.fields, i, std::index_sequence_for<F...>{})) {
      return m.fail(fmt::format("missing field `{}`", s.keys[i]), v.span());
    }
  }
  return true;
}

template <class T, class... F>
bool read_record_table(Mapper& m, const Value& v, T& out, const RecordShape<T, F...>& s) {
  constexpr std::size_t N = sizeof...(F);
  const Table& t = v.as_table();
  std::uint64_t seen = 0;
  auto visit = [&](const Entry& e) {
    std::size_t idx = find_name(s.keys, e.key);
    if (idx == N) {
      if (s.deny_unknown) return m.fail(unknown_field(e.key, s.keys), e.key_span);
      return true;
    }
    seen |= std::uint64_t{1} << idx;
    return m.under_key(e.key, e.value,
                       [&] { return read_field_at(m, e.value, out, s.fields, idx, std::index_sequence_for<F...>{}); });
  };
  if (m.rules().byte_order) {
    for (const Entry* e : t.sorted_entries()) {
      if (!visit(*e)) return false;
    }
  } else {
    for (const Entry& e : t.entries()) {
      if (!visit(e)) return false;
    }
  }
  return settle_absent(m, v, out, s, seen);
}

// The array form: the elements fill the fields in declaration order.
template <class T, class... F>
bool read_record_seq(Mapper& m, const Value& v, T& out, const RecordShape<T, F...>& s) {
  constexpr std::size_t N = sizeof...(F);
  const auto& items = v.as_array().items();
  for (std::size_t i = 0; i < N; ++i) {
    if (i < items.size()) {
      const Value& item = items[i];
      if (!m.under_element(item,
                           [&] { return read_field_at(m, item, out, s.fields, i, std::index_sequence_for<F...>{}); })) {
        return false;
      }
    } else if (!settle_at(out, s.fields, i, std::index_sequence_for<F...>{})) {
      return m.fail(
          fmt::format("invalid length {}, expected struct {} with {} element{}", i, s.name, N, N == 1 ? "" : "s"),
          v.span());
    }
  }
  if (m.rules().refuse_long_arrays && items.size() > N) {
    return m.fail(fmt::format("invalid length {}, expected fewer elements in array", items.size()), v.span());
  }
  return true;
}

template <class T, class... F>
bool read_record(Mapper& m, const Value& v, T& out, const RecordShape<T, F...>& s) {
  if (v.is_table()) return read_record_table(m, v, out, s);
  if (v.is_array()) return read_record_seq(m, v, out, s);
  if (v.is_datetime() && !m.rules().datetime_as_string) {
    // A datetime reaches a record as a table of one private key.
    if (s.deny_unknown) return m.fail(unknown_field(kDatetimeKey, s.keys), v.span());
    return settle_absent(m, v, out, s, 0);
  }
  return m.invalid_type(v, fmt::format("struct {}", s.name));
}

std::string_view enum_value_kind(const Value& v);

template <class E, std::size_t N>
bool read_enum(Mapper& m, const Value& v, E& out, const EnumShape<E, N>& s) {
  auto pick = [&](std::string_view name) {
    std::size_t idx = find_name(s.names, name);
    if (idx == N) {
      return m.fail(fmt::format("unknown variant `{}`, expected {}", name, describe_names(s.names.data(), N)),
                    v.span());
    }
    out = s.values[idx];
    return true;
  };
  if (v.is_string()) return pick(v.as_string());
  if (v.is_table()) {
    const Table& t = v.as_table();
    if (t.empty()) return m.fail("wanted exactly 1 element, found 0 elements", v.span());
    if (t.size() > 1) return m.fail("wanted exactly 1 element, more than 1 element", v.span());
    const Entry& e = t.entries().front();
    if (!pick(e.key)) return false;
    const Value& inner = e.value;
    const std::optional<Span>& at = inner.span() ? inner.span() : v.span();
    if (inner.is_table()) {
      return inner.as_table().empty() || m.fail("expected empty table", at);
    }
    if (inner.is_array()) {
      return inner.as_array().empty() || m.fail("expected empty array", at);
    }
    return m.fail(fmt::format("expected table, found {}", enum_value_kind(inner)), at);
  }
  if (m.rules().unit_variant_message) return m.fail("invalid type: unit variant, expected string only", v.span());
  return m.fail("wanted string or table", v.span());
}

}  // namespace detail

template <class T>
requires Described<T>
struct Codec<T> {
  static bool read(Mapper& m, const Value& v, T& out) {
    static const auto shape = toml_shape(Of<T>{});
    if constexpr (std::is_enum_v<T>) {
      return detail::read_enum(m, v, out, shape);
    } else {
      return detail::read_record(m, v, out, shape);
    }
  }
};

// --- entry points --------------------------------------------------------------

// Maps a value parsed earlier onto T.
template <class T>
Result<T> from_value(const Value& v, MapRules rules = MapRules::document()) {
  Mapper m(rules);
  T out{};
  if (!Codec<T>::read(m, v, out)) return tl::unexpected(m.take_error());
  return out;
}

// Maps a parsed document's root table onto T; errors carry the text.
template <class T>
Result<T> from_document(const Document& doc, MapRules rules = MapRules::document()) {
  auto r = from_value<T>(doc.root, rules);
  if (!r && rules.positions) r.error().set_source(doc.source);
  return r;
}

// Parses the whole text, then maps its root table onto T.
template <class T>
Result<T> from_toml(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return tl::unexpected(std::move(doc.error()));
  return from_document<T>(*doc);
}

}  // namespace skav::toml
