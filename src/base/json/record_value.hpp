// A record as a free-form value, built straight from the fields its
// json_shape declares: no text in between, so large records (a page's
// context with its HTML) cost what their members' copies cost. For records
// whose members are text, numbers, booleans, free-form values, optionals
// and lists of these, and records again; .omit_if_none() and
// .omit_if_empty() leave a key out as the writer does, other codecs
// (.as<...>()) are not consulted. Keys come out sorted, as every object
// holds them.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/json/record.hpp"
#include "base/json/value.hpp"

namespace skav::json {

template <class T>
Value record_value(const T& record);

namespace detail {

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class M>
Value member_value(const M& m) {
  if constexpr (std::is_same_v<M, Value>) {
    return m;
  } else if constexpr (is_vector<M>::value) {
    Value::Array a;
    a.reserve(m.size());
    for (const auto& item : m) a.push_back(member_value(item));
    return a;
  } else if constexpr (requires {
                         m.has_value();
                         *m;
                       }) {
    return m ? member_value(*m) : Value();
  } else if constexpr (requires { json_shape(Of<M>{}); }) {
    return record_value(m);
  } else {
    return Value(m);
  }
}

template <class T, class F>
void add_member(Value::Object& out, const T& record, const F& f) {
  const auto& m = record.*(f.member);
  if constexpr (requires { m.has_value(); }) {
    if ((f.flags & kOmitIfNone) && !m.has_value()) return;
  }
  if constexpr (requires { m.empty(); }) {
    if ((f.flags & kOmitIfEmpty) && m.empty()) return;
  }
  out.insert_or_assign(std::string(f.key), member_value(m));
}

}  // namespace detail

// A list of such records (or members) as an array, in order.
template <class T>
Value list_value(const std::vector<T>& items) {
  return detail::member_value(items);
}

template <class T>
Value record_value(const T& record) {
  constexpr auto shape = json_shape(Of<T>{});
  Value::Object out;
  std::apply([&](const auto&... f) { (detail::add_member(out, record, f), ...); }, shape.fields);
  return out;
}

}  // namespace skav::json
