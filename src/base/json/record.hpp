// Declaring how a type maps onto JSON. A type gets its codec from a
// `json_shape` function found by argument-dependent lookup, declared beside
// the type in the type's own namespace:
//
//   struct WikiLink { std::string target_page; std::optional<std::string> alias;
//                     std::uint32_t line = 0; };
//   constexpr auto json_shape(json::Of<WikiLink>) {
//     return json::record<WikiLink>("WikiLink",
//         json::field("target_page", &WikiLink::target_page),   // required
//         json::field("alias", &WikiLink::alias),               // optional: absent or null is none
//         json::field("line", &WikiLink::line));
//   }
//
// Field modifiers: .defaulted() (absent keeps the value of a default-
// constructed record, and a short array form may leave it off),
// .omit_if_none() / .omit_if_empty() (the writer leaves the key out),
// .as<Codec>() (read and write through another codec). A record skips
// unknown keys unless declared with .deny_unknown_fields().
//
// Other shapes:
//   json::enumeration(json::named(Level::Error, "Error"), ...)   a string
//   json::tagged<LeafType>("LeafType", "type", json::alt<Heading>("Heading",
//       json::field("level", &Heading::level)), json::alt<Paragraph>("Paragraph"))
//       internally tagged; LeafType is a std::variant or derives from one;
//       json::alt_record<V>("name") carries a whole record with its own shape
//   json::untagged<Scalar>("Scalar")   the first alternative of the variant
//       that reads, in declaration order
//
// Records are read into a default-constructed value; positions of record
// errors follow the reader's rule (a missing field at the end of the object).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/json/codec.hpp"

namespace skav::json {

// The tag through which json_shape is found.
template <class T>
struct Of {};

// Single bits, so a Field can hold several in one word and the modifiers can be chained in any
// order.
enum FieldFlag : unsigned {
  kDefaulted = 1,
  kOmitIfNone = 2,
  kOmitIfEmpty = 4,
};

// Ties a key to a pointer to member. The codec is part of the type, not a stored value, so as()
// returns another Field type while the other modifiers return the same type with one more flag
// bit.
template <class Owner, class M, class C = Codec<M>>
struct Field {
  using owner_type = Owner;
  using member_type = M;
  using codec = C;
  // Taken from the member's type, not from the codec or a flag: an optional member may be absent
  // without any modifier, and as() doesn't change that.
  static constexpr bool optional = detail::is_optional<M>::value;

  std::string_view key;
  M Owner::*member;
  unsigned flags = 0;

  template <class C2>
  constexpr Field<Owner, M, C2> as() const {
    return {key, member, flags};
  }
  constexpr Field defaulted() const { return {key, member, flags | kDefaulted}; }
  constexpr Field omit_if_none() const { return {key, member, flags | kOmitIfNone}; }
  constexpr Field omit_if_empty() const { return {key, member, flags | kOmitIfEmpty}; }
};

template <class Owner, class M>
constexpr Field<Owner, M> field(std::string_view key, M Owner::*member) {
  return {key, member, 0};
}

// The keys and flags are copied out of the field tuple because a tuple can't be indexed with a
// run-time number. Position i means the same field in fields, keys and flags, and the array form
// of a record uses that order too, so reordering the fields changes which arrays are accepted.
template <class T, class... F>
struct RecordShape {
  std::string_view name;
  std::tuple<F...> fields;
  std::array<std::string_view, sizeof...(F)> keys;
  std::array<unsigned, sizeof...(F)> flags;
  bool deny_unknown = false;

  constexpr RecordShape deny_unknown_fields() const {
    RecordShape r = *this;
    r.deny_unknown = true;
    return r;
  }
};

template <class T, class... F>
constexpr RecordShape<T, F...> record(std::string_view name, F... fields) {
  // read_record_object marks the fields it has met in one 64-bit word, bit i for field i, so a
  // 65th field would have no bit.
  static_assert(sizeof...(F) <= 64, "a record holds at most 64 fields");
  static_assert((std::is_same_v<typename F::owner_type, T> && ...), "every field must belong to the record");
  return {name, std::tuple<F...>{fields...}, {fields.key...}, {fields.flags...}, false};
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

template <class E, std::size_t N>
struct EnumShape {
  std::array<E, N> values;
  std::array<std::string_view, N> names;
};

// Values and names are kept in parallel arrays and searched from the front. A value listed under
// two names is therefore read from both and written with the first.
template <class E, class... R>
constexpr EnumShape<E, 1 + sizeof...(R)> enumeration(Named<E> first, R... rest) {
  return {{first.value, rest.value...}, {first.name, rest.name...}};
}

// One variant of a tagged record, with its fields (none: a unit variant).
template <class V, class... F>
struct Alt {
  using type = V;
  static constexpr bool unit = sizeof...(F) == 0;
  std::string_view name;
  RecordShape<V, F...> shape;

  // The variant's name in error texts, where it differs from its tag
  // ("struct variant ClientMsg::Presence" for the tag "presence").
  constexpr Alt titled(std::string_view title) const {
    // Changes the shape's name alone; the alternative's own name, which is matched against the tag
    // and written as its value, stays as it was.
    Alt a = *this;
    a.shape.name = title;
    return a;
  }
};
template <class V, class... F>
constexpr Alt<V, F...> alt(std::string_view name, F... fields) {
  // The name serves both as the tag's value and, until titled() replaces it, as the variant's name
  // in errors.
  return {name, record<V>(name, fields...)};
}

// A variant that carries a whole record, read and written by its own shape.
template <class V>
struct AltRecord {
  using type = V;
  static constexpr bool unit = false;
  std::string_view name;
};
template <class V>
constexpr AltRecord<V> alt_record(std::string_view name) {
  return {name};
}

// names[i] belongs to the i-th element of alts: read_variant_id finds an index in names, and
// read_alt_at uses the same index to pick the alternative.
template <class T, class... A>
struct TaggedShape {
  std::string_view name;
  std::string_view tag;
  std::tuple<A...> alts;
  std::array<std::string_view, sizeof...(A)> names;
};
template <class T, class... A>
constexpr TaggedShape<T, A...> tagged(std::string_view name, std::string_view tag, A... alts) {
  return {name, tag, std::tuple<A...>{alts...}, {alts.name...}};
}

template <class T>
struct UntaggedShape {
  std::string_view name;
};
template <class T>
constexpr UntaggedShape<T> untagged(std::string_view name) {
  return {name};
}

// Of<T> makes the namespace of T take part in the lookup, which is how a json_shape declared
// beside the type is found. That declaration must be visible before the concept is first checked
// for T.
template <class T>
concept Described = requires {
  json_shape(Of<T>{});
};

// The shape is computed at compile time, so json_shape must be usable in a constant expression.
template <class T>
inline constexpr auto shape_of = json_shape(Of<T>{});

namespace detail {

// Deduction also accepts a class derived from a std::variant and binds the reference to its
// variant base. The functions below need the variant itself, for its alternative types and for
// holds_alternative, get and visit.
template <class... X>
const std::variant<X...>& as_variant(const std::variant<X...>& v) {
  return v;
}
template <class T>
using variant_of = std::remove_cvref_t<decltype(as_variant(std::declval<const T&>()))>;

// How record errors name what was expected.
struct Naming {
  std::string_view enum_name;  // empty for a plain record
  std::string_view name;
};

inline std::string expecting(const Naming& n) {
  if (n.enum_name.empty()) return fmt::format("struct {}", n.name);
  return fmt::format("struct variant {}::{}", n.enum_name, n.name);
}
// The count is the full number of fields, not the number read: a record Pair of two fields gives
// "struct Pair with 2 elements".
inline std::string expecting_len(const Naming& n, std::size_t count) {
  return fmt::format("{} with {} element{}", expecting(n), count, count == 1 ? "" : "s");
}

// Returns N when no name matches, and callers use N as their "not found" mark. With equal names
// the first position wins.
template <std::size_t N>
std::size_t find_name(const std::array<std::string_view, N>& names, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == key) return i;
  }
  return N;
}

template <std::size_t N>
std::string unknown_variant(std::string_view v, const std::array<std::string_view, N>& names) {
  if constexpr (N == 0) {
    return fmt::format("unknown variant `{}`, there are no variants", v);
  } else {
    return fmt::format("unknown variant `{}`, expected {}", v, describe_names(names.data(), N));
  }
}

// --- records -------------------------------------------------------------

template <class T, class F>
bool read_one(Reader& r, T& out, const F& f) {
  return F::codec::read(r, out.*(f.member));
}

template <class T, class Tuple, std::size_t... I>
bool read_field_at(Reader& r, T& out, const Tuple& fields, std::size_t idx, std::index_sequence<I...>) {
  bool ok = false;
  (void)((idx == I ? (ok = read_one(r, out, std::get<I>(fields)), true) : false) || ...);
  return ok;
}

// Decides what an absent field means. The defaulted flag is tested first, so a defaulted optional
// keeps its initial value, while a plain optional is emptied even if the record's default
// constructor gave it a value.
template <class T, class F>
bool settle_one(Reader& r, T& out, const F& f, bool present) {
  if (present || (f.flags & kDefaulted)) return true;
  if constexpr (F::optional) {
    (out.*(f.member)).reset();
    return true;
  } else {
    return r.fail(fmt::format("missing field `{}`", f.key));
  }
}

template <class T, class Tuple, std::size_t... I>
bool settle(Reader& r, T& out, const Tuple& fields, std::uint64_t seen, std::index_sequence<I...>) {
  bool ok = true;
  (void)((ok = settle_one(r, out, std::get<I>(fields), (seen >> I) & 1)) && ...);
  return ok;
}

// At '{'. `skip_key` is left out of the record (the tag of a tagged record).
template <class T, class... F>
bool read_record_object(Reader& r, T& out, const RecordShape<T, F...>& s, std::string_view skip_key) {
  constexpr std::size_t N = sizeof...(F);
  if (!r.open()) return false;
  std::uint64_t seen = 0;
  bool first = true, more;
  std::string_view key;
  std::size_t hint = 0;
  for (;;) {
    if (!r.next_key(first, key, more)) return false;
    if (!more) break;
    std::size_t idx = N;
    // Tested ahead of the lookup, so the tag is passed over even by a shape that denies unknown
    // fields. A field of the record must therefore not share the tag's key. Plain records pass an
    // empty skip_key, which turns the test off.
    if (!skip_key.empty() && key == skip_key) {
      // not a field of this record
    } else if (hint < N && s.keys[hint] == key) {
      idx = hint;  // keys usually come in declaration order
    } else {
      idx = find_name(s.keys, key);
      // Raised before the colon is read, so the error stands at the end of the key, and the key
      // view is still valid for the message.
      if (idx == N && s.deny_unknown) {
        if constexpr (N == 0) {
          return r.fail(fmt::format("unknown field `{}`, there are no fields", key));
        } else {
          return r.fail(fmt::format("unknown field `{}`, expected {}", key, describe_names(s.keys.data(), N)));
        }
      }
    }
    // Reached for the tag and for unknown keys. The value is dropped but still has to be well
    // formed, and hint stays put, so an extra key doesn't disturb the expected order.
    if (idx == N) {
      if (!r.colon()) return false;
      r.push_key(key);
      if (!r.skip_value()) return false;
      r.pop_step();
      continue;
    }
    // Checked before the value is read, so a repeated key can't overwrite the first value.
    if ((seen >> idx) & 1) return r.fail(fmt::format("duplicate field `{}`", key));
    seen |= std::uint64_t{1} << idx;
    if (!r.colon()) return false;
    // Pushed before the value is read because key may point into the scratch buffer that reading
    // reuses. When the read fails the step stays on the path; try_alternative cuts such leftovers
    // off before it goes on.
    r.push_key(key);
    if (!read_field_at(r, out, s.fields, idx, std::index_sequence_for<F...>{})) return false;
    r.pop_step();
    // After field 1 the next guess is field 2. After the last field hint equals N, which the hint
    // < N test above keeps from indexing past the keys.
    hint = idx + 1;
  }
  // Closing first puts a "missing field" error from settle at the closing brace.
  r.close();
  return settle(r, out, s.fields, seen, std::index_sequence_for<F...>{});
}

// The array form: at '[' when `own`, else after the tag of a tagged record.
template <class T, class... F>
bool read_record_seq(Reader& r, T& out, const RecordShape<T, F...>& s, const Naming& naming, bool own) {
  constexpr std::size_t N = sizeof...(F);
  if (own && !r.open()) return false;
  // When continuing after a tag, an element has already been read, so first starts as false. more
  // starts as true for a record without fields, where the loop never runs and end_fixed_array
  // receives it unchanged.
  bool first = own, more = true;
  std::size_t count = 0;
  for (std::size_t i = 0; i < N; ++i) {
    if (!r.next_element(first, more)) return false;
    if (!more) {
      // A short array passes if every field left over is defaulted; being optional is not enough
      // here. With three fields of which only the last is defaulted, two elements are accepted,
      // while one fails with "invalid length 1". The left-over fields keep the values already in
      // out.
      for (std::size_t j = i; j < N; ++j) {
        if (!(s.flags[j] & kDefaulted)) {
          // Consuming the bracket places the error on it. In the other case the array was opened
          // by read_tagged, and read_alt handles the position.
          if (own) r.close();
          return r.fail(fmt::format("invalid length {}, expected {}", count, expecting_len(naming, N)));
        }
      }
      break;
    }
    r.push_index(i);
    if (!read_field_at(r, out, s.fields, i, std::index_sequence_for<F...>{})) return false;
    r.pop_step();
    ++count;
  }
  // All N fields were read or the array ended early; this deals with surplus elements and, for an
  // array opened here, the closing bracket.
  return r.end_fixed_array(first, more, count, own);
}

template <class T, class... F>
bool read_record(Reader& r, T& out, const RecordShape<T, F...>& s, const Naming& naming) {
  // peek() also skips whitespace, which open() relies on: it steps over one byte without looking
  // at it.
  int c = r.peek();
  if (c == '{') return read_record_object(r, out, s, {});
  if (c == '[') return read_record_seq(r, out, s, naming, true);
  return r.fail_invalid_type(expecting(naming));
}

// Whether a member can be omitted is worked out from its type: a flag has no effect on a member
// without has_value() or empty(). The tests come before the key is written. A non-optional field
// left out when empty must also be defaulted, or reading the output back fails with a missing
// field.
template <class T, class F>
void write_one(Writer& w, const T& v, const F& f) {
  const auto& m = v.*(f.member);
  if constexpr (requires { m.has_value(); }) {
    if ((f.flags & kOmitIfNone) && !m.has_value()) return;
  }
  if constexpr (requires { m.empty(); }) {
    if ((f.flags & kOmitIfEmpty) && m.empty()) return;
  }
  w.key(f.key);
  F::codec::write(w, m);
}

template <class T, class... F>
void write_fields(Writer& w, const T& v, const RecordShape<T, F...>& s) {
  std::apply([&](const auto&... f) { (write_one(w, v, f), ...); }, s.fields);
}

// --- enumerations --------------------------------------------------------

template <class E, std::size_t N>
bool read_enum(Reader& r, E& out, const EnumShape<E, N>& s) {
  int c = r.peek();
  std::string_view name;
  if (c == '"') {
    if (!r.read_str(name)) return false;
    std::size_t idx = find_name(s.names, name);
    if (idx == N) return r.fail(unknown_variant(name, s.names));
    out = s.values[idx];
    return true;
  }
  if (c != '{') {
    // A value held in memory gets a type error that describes what was found; in text the error is
    // a syntax error at the byte ahead.
    if (r.content()) return r.fail_invalid_type("string or map");
    return r.fail_peek(c == Reader::kEnd ? "EOF while parsing a value" : "expected value");
  }
  // The one-key object form {"Name": null}.
  if (r.content()) {
    // In content mode the entries are counted before any name is looked at, so {} and an object
    // with two keys fail on their number rather than on an unknown name. The pass never calls
    // close(); reset() undoes the nesting level taken by open() together with the position.
    Reader::Mark m = r.mark();
    std::size_t count = 0;
    if (!r.open()) return false;
    bool first = true, more;
    for (;;) {
      if (!r.next_key(first, name, more)) return false;
      if (!more) break;
      if (!r.colon() || !r.skip_value()) return false;
      ++count;
    }
    r.reset(m);
    if (count != 1) return r.fail_invalid_value("map", "map with a single key");
  }
  if (!r.open()) return false;
  if (r.peek() != '"') return r.fail_invalid_type("variant identifier");
  if (!r.read_str(name)) return false;
  // Kept as an index because name is reused below and its view doesn't outlive the next read. out
  // is assigned only at the very end, so a failure leaves it untouched.
  std::size_t idx = find_name(s.names, name);
  if (idx == N) return r.fail(unknown_variant(name, s.names));
  if (!r.colon()) return false;
  if (r.content() && r.peek() == '{') {
    // Held in memory, an empty object also stands for the unit value.
    if (!r.open()) return false;
    bool first = true, more;
    if (!r.next_key(first, name, more)) return false;
    if (more) return r.fail("invalid type: map, expected unit");
    r.close();
  } else if (!r.read_null("unit")) {
    return false;
  }
  // Text mode did no counting, so a second entry is caught here: after the unit value nothing but
  // the closing brace is accepted.
  c = r.peek();
  if (c != '}') {
    if (c == Reader::kEnd) return r.fail_peek("EOF while parsing an object");
    return r.fail("expected value");
  }
  r.close();
  out = s.values[idx];
  return true;
}

template <class E, std::size_t N>
void write_enum(Writer& w, const E& v, const EnumShape<E, N>& s) {
  for (std::size_t i = 0; i < N; ++i) {
    if (s.values[i] == v) {
      w.string(s.names[i]);
      return;
    }
  }
  // A value missing from the shape is reported as a failure, and null takes its place in the
  // output.
  w.fail("enumeration value without a name");
  w.null();
}

// --- tagged records ------------------------------------------------------

// The tag's value: a string naming a variant; held in memory also the
// variant's position as a non-negative integer.
template <std::size_t N>
bool read_variant_id(Reader& r, const std::array<std::string_view, N>& names, std::size_t& idx) {
  int c = r.peek();
  if (c == '"') {
    std::string_view v;
    if (!r.read_str(v)) return false;
    idx = find_name(names, v);
    if (idx == N) return r.fail(unknown_variant(v, names));
    return true;
  }
  // The tag is read before read_alt enters content mode, so an index is accepted only if the
  // reader was in that mode already, for example inside another tagged record. With three
  // alternatives, 2 selects the last and 3 is out of range; a minus sign falls through to the type
  // error, and 1.5 fails the kind test.
  if (r.content() && c >= '0' && c <= '9') {
    Number n;
    if (!r.read_number(n, "variant identifier")) return false;
    if (n.kind != Number::Kind::U64) return r.fail_invalid_type_number(n, "variant identifier");
    if (n.u >= N) {
      return r.fail_invalid_value(describe_number(n), fmt::format("variant index 0 <= i < {}", N));
    }
    idx = static_cast<std::size_t>(n.u);
    return true;
  }
  return r.fail_invalid_type("variant identifier");
}

// An Alt carries its shape, while an AltRecord has no shape member and takes the one declared for
// its type. That one must be a record shape, since the result goes to read_record_object,
// read_record_seq or write_fields.
template <class A>
constexpr auto alt_shape(const A& a) {
  if constexpr (requires { a.shape; }) {
    return a.shape;
  } else {
    return shape_of<typename A::type>;
  }
}

// An AltRecord leaves the enum name empty, so its errors say "struct X" instead of "struct variant
// E::X".
template <class A>
Naming alt_naming(std::string_view enum_name, const A& a) {
  if constexpr (requires { a.shape; }) {
    return Naming{enum_name, a.shape.name};
  } else {
    return Naming{{}, shape_of<typename A::type>.name};
  }
}

// Second pass over a tagged record's entries (object at `start`) or the
// elements after its tag (array, resuming at `start`), in content mode.
template <class T, class A>
bool read_alt(Reader& r, T& out, std::string_view enum_name, std::string_view tag, const A& a, bool object,
              Reader::Mark start, std::size_t rest_count) {
  using V = typename A::type;
  // There is nothing to fill, so no second pass is made. Other keys of an object are ignored, as
  // the first pass has checked them; an array may hold nothing beyond the tag.
  if constexpr (A::unit) {
    if (!object && rest_count > 0) {
      return r.fail(fmt::format("invalid length {}, expected 0 elements in sequence", rest_count));
    }
    out = V{};
    return true;
  } else {
    // The first pass left the reader just past the whole value. That offset becomes the place
    // where second-pass errors stand, unless an outer content mode is on, whose end is then kept.
    Reader::Mark end = r.mark();
    Reader::ContentState prev = r.enter_content(r.offset());
    r.reset(start);
    V v{};
    bool ok = object ? read_record_object(r, v, alt_shape(a), tag)
                     : read_record_seq(r, v, alt_shape(a), alt_naming(enum_name, a), false);
    // Restored before the result is looked at, so a failure doesn't leave the reader in content
    // mode.
    r.leave_content(prev);
    if (!ok) return false;
    // The array form stops in front of the closing bracket, so the reader is put back past the
    // value here, which also restores the nesting count.
    r.reset(end);
    out = std::move(v);
    return true;
  }
}

// Tries the alternatives in order until the counter reaches idx, the same stop-on-match fold as in
// read_field_at.
template <class T, class... A>
bool read_alt_at(Reader& r, T& out, const TaggedShape<T, A...>& s, std::size_t idx, bool object, Reader::Mark start,
                 std::size_t rest_count) {
  bool ok = false;
  std::apply(
      [&](const auto&... a) {
        std::size_t i = 0;
        (void)(((i++ == idx) ? (ok = read_alt(r, out, s.name, s.tag, a, object, start, rest_count), true) : false) ||
               ...);
      },
      s.alts);
  return ok;
}

template <class T, class... A>
bool read_tagged(Reader& r, T& out, const TaggedShape<T, A...>& s) {
  constexpr std::size_t N = sizeof...(A);
  int c = r.peek();
  std::size_t idx = N;
  if (c == '{') {
    // First pass: find the tag anywhere and check the rest is well formed.
    Reader::Mark start = r.mark();
    if (!r.open()) return false;
    bool first = true, more;
    std::string_view key;
    for (;;) {
      if (!r.next_key(first, key, more)) return false;
      if (!more) break;
      if (key == s.tag) {
        // idx doubles as the "tag seen" mark: it is N until read_variant_id has found a variant.
        if (idx != N) return r.fail(fmt::format("duplicate field `{}`", s.tag));
        if (!r.colon() || !read_variant_id(r, s.names, idx)) return false;
      } else {
        if (!r.colon()) return false;
        r.push_key(key);
        if (!r.skip_value()) return false;
        r.pop_step();
      }
    }
    r.close();
    if (idx == N) return r.fail(fmt::format("missing field `{}`", s.tag));
    return read_alt_at(r, out, s, idx, true, start, 0);
  }
  if (c == '[') {
    if (!r.open()) return false;
    bool first = true, more;
    if (!r.next_element(first, more)) return false;
    if (!more) {
      r.close();
      return r.fail(fmt::format("missing field `{}`", s.tag));
    }
    if (!read_variant_id(r, s.names, idx)) return false;
    // Taken right after the tag and before the comma, so the second pass resumes with next_element
    // as if it had just read an element.
    Reader::Mark rest = r.mark();
    std::size_t count = 0;
    // Checks the remaining elements and counts them; the count matters to unit variants, which
    // accept none.
    for (;;) {
      if (!r.next_element(first, more)) return false;
      if (!more) break;
      if (!r.skip_value()) return false;
      ++count;
    }
    r.close();
    return read_alt_at(r, out, s, idx, false, rest, count);
  }
  return r.fail_invalid_type(fmt::format("internally tagged enum {}", s.name));
}

// The tag goes out as the first key, followed by the variant's fields in the same object. A unit
// variant consists of the tag alone.
template <class V, class A>
void write_alt(Writer& w, const V& v, std::string_view tag, const A& a) {
  w.begin_object();
  w.key(tag);
  w.string(a.name);
  if constexpr (!A::unit) write_fields(w, v, alt_shape(a));
  w.end_object();
}

template <class T, class... A>
void write_tagged(Writer& w, const T& v, const TaggedShape<T, A...>& s) {
  const auto& var = as_variant(v);
  bool done = false;
  // The alternative is picked by its C++ type, so each type must occur exactly once in the
  // variant. If two alts share a type, the first one's name is written.
  std::apply(
      [&](const auto&... a) {
        (void)((!done && std::holds_alternative<typename std::decay_t<decltype(a)>::type>(var)
                    ? (write_alt(w, std::get<typename std::decay_t<decltype(a)>::type>(var), s.tag, a), done = true)
                    : false) ||
               ...);
      },
      s.alts);
  if (!done) {
    w.fail(fmt::format("{} holds a variant without a tag", s.name));
    w.null();
  }
}

// --- untagged alternatives -----------------------------------------------

template <class X, class T>
bool try_alternative(Reader& r, T& out, Reader::Mark start, std::size_t end) {
  r.reset(start);
  Reader::ContentState prev = r.enter_content(end);
  // A failed attempt can leave steps on the path, so its depth is noted here and restored after
  // the read.
  const std::size_t depth = r.path_depth();
  X v{};
  // The attempt must also end where skip_value ended; a codec that accepts only the beginning of
  // the value doesn't count as a match.
  bool ok = Codec<X>::read(r, v) && r.offset() == end;
  r.leave_content(prev);
  r.truncate_path(depth);
  if (ok) {
    out = std::move(v);
    return true;
  }
  // The reader keeps its first error, so this one must go before the next alternative is tried.
  // Position and nesting are put back by the reset at the start of that attempt.
  r.clear_error();
  return false;
}

// The unnamed pointer is there to deduce the list of alternatives; it is null and never followed.
// The fold stops at the first match, so an alternative that accepts a wide range of values belongs
// after the narrower ones.
template <class T, class... X>
bool try_alternatives(Reader& r, T& out, Reader::Mark start, std::size_t end, std::variant<X...>*) {
  return (try_alternative<X>(r, out, start, end) || ...);
}

template <class T>
bool read_untagged(Reader& r, T& out, const UntaggedShape<T>& s) {
  // Called for its skipping of whitespace, so that start lies on the first byte of the value.
  r.peek();
  Reader::Mark start = r.mark();
  // Malformed input fails here with its own syntax error instead of as a value that matched no
  // alternative.
  if (!r.skip_value()) return false;
  Reader::Mark after = r.mark();
  bool matched = try_alternatives(r, out, start, r.offset(), static_cast<variant_of<T>*>(nullptr));
  // The last attempt may have stopped anywhere, so the reader returns to the end of the value,
  // both for what follows and for the position of the error below.
  r.reset(after);
  if (matched) return true;
  return r.fail(fmt::format("data did not match any variant of untagged enum {}", s.name));
}

// Nothing in the output tells which alternative was held. Reading it back yields the first one
// that accepts the value, which may be another type.
template <class T>
void write_untagged(Writer& w, const T& v) {
  std::visit([&](const auto& x) { Codec<std::decay_t<decltype(x)>>::write(w, x); }, as_variant(v));
}

// --- dispatch on the shape -----------------------------------------------

template <class T, class... F>
bool read_shape(Reader& r, T& out, const RecordShape<T, F...>& s) {
  return read_record(r, out, s, Naming{{}, s.name});
}
template <class T, class... A>
bool read_shape(Reader& r, T& out, const TaggedShape<T, A...>& s) {
  return read_tagged(r, out, s);
}
template <class E, std::size_t N>
bool read_shape(Reader& r, E& out, const EnumShape<E, N>& s) {
  return read_enum(r, out, s);
}
template <class T>
bool read_shape(Reader& r, T& out, const UntaggedShape<T>& s) {
  return read_untagged(r, out, s);
}

template <class T, class... F>
void write_shape(Writer& w, const T& v, const RecordShape<T, F...>& s) {
  w.begin_object();
  write_fields(w, v, s);
  w.end_object();
}
template <class T, class... A>
void write_shape(Writer& w, const T& v, const TaggedShape<T, A...>& s) {
  write_tagged(w, v, s);
}
template <class E, std::size_t N>
void write_shape(Writer& w, const E& v, const EnumShape<E, N>& s) {
  write_enum(w, v, s);
}
template <class T>
void write_shape(Writer& w, const T& v, const UntaggedShape<T>&) {
  write_untagged(w, v);
}

}  // namespace detail

// Gives every type with a json_shape its codec; the type of the shape selects the read_shape and
// write_shape overloads.
template <Described T>
struct Codec<T> {
  // A record is filled in place: after a failure out may be partly written, and absent defaulted
  // fields keep whatever out held, so pass a freshly constructed value. The other shapes assign
  // out only once their value has been read.
  static bool read(Reader& r, T& out) { return detail::read_shape(r, out, shape_of<T>); }
  static void write(Writer& w, const T& v) { detail::write_shape(w, v, shape_of<T>); }
};

}  // namespace skav::json
