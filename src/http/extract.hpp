// Typed input of a route: a query string, a URL-encoded form or a JSON
// body read into a record, or the refusal to answer in its place (a
// client-error status and a plain-text reason) before the handler runs.
//
// Query and form records are the JSON records of the route (their
// json_shape names the keys): text fields take the decoded value, unsigned
// integer fields an optional "+" and decimal digits, std::optional fields
// may be left out.
//
//   auto p = http::query<SearchParams>(req);
//   if (!p) return p.error().response();
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "base/json/json.hpp"
#include "http/message.hpp"
#include "http/url.hpp"

namespace skav::http {

// The most the JSON and form readers take of a body.
inline constexpr std::size_t kMaxExtractedBody = 2'097'152;

struct Rejection {
  int status = 400;
  std::string text;
  // The plain-text answer.
  Response response() const { return Response::text(status, text); }
};

template <class T>
using Extracted = tl::expected<T, Rejection>;

// The media type is application/json or application/<x>+json.
bool is_json_content_type(std::optional<std::string_view> value);
// The value begins with application/x-www-form-urlencoded.
bool is_form_content_type(std::optional<std::string_view> value);

// The refusals, one place each.
Rejection query_rejection(std::string_view message);
Rejection form_rejection(std::string_view message);
Rejection form_type_rejection();
Rejection json_type_rejection();
Rejection body_too_large_rejection();
Rejection json_rejection(const json::TrackedError& e);

namespace detail {

// "invalid digit found in string" and its siblings, or empty on success.
template <class I>
std::string parse_unsigned(std::string_view v, I& out) {
  if (v.empty()) return "cannot parse integer from empty string";
  if (v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return "invalid digit found in string";
  for (char c : v)
    if (c < '0' || c > '9') return "invalid digit found in string";
  I value{};
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
  if (ec == std::errc::result_out_of_range) return "number too large to fit in target type";
  if (ec != std::errc() || end != v.data() + v.size()) return "invalid digit found in string";
  out = value;
  return {};
}

// A text field takes the decoded value. An integer field reads the value
// as written with only its percent escapes decoded, so that the sign of
// "limit=+5" is a sign and not the space a "+" stands for in text.
template <class M>
std::string read_pair_value(const FormPair& v, M& out) {
  if constexpr (std::is_same_v<M, std::string>) {
    out = v.value;
    return {};
  } else if constexpr (json::detail::is_optional<M>::value) {
    typename M::value_type x{};
    std::string err = read_pair_value(v, x);
    if (err.empty()) out = std::move(x);
    return err;
  } else {
    static_assert(std::is_integral_v<M> && std::is_unsigned_v<M> && !std::is_same_v<M, bool>,
                  "query and form fields are text or unsigned integers");
    return parse_unsigned(percent_decode(v.raw), out);
  }
}

template <class T, class Tuple, std::size_t... I>
std::string read_pair_at(T& out, const Tuple& fields, std::size_t idx, const FormPair& v, std::index_sequence<I...>) {
  std::string err;
  (void)((idx == I ? (err = read_pair_value(v, out.*(std::get<I>(fields).member)), true) : false) || ...);
  return err;
}

template <class T, class Tuple, std::size_t... I>
std::string settle_pairs(T& out, const Tuple& fields, std::uint64_t seen, std::index_sequence<I...>) {
  std::string err;
  auto one = [&](const auto& f, std::size_t i) {
    if (!err.empty() || ((seen >> i) & 1) || (f.flags & json::kDefaulted)) return;
    using F = std::decay_t<decltype(f)>;
    if constexpr (F::optional) {
      (out.*(f.member)).reset();
    } else {
      err = "missing field `" + std::string(f.key) + "`";
    }
  };
  (one(std::get<I>(fields), I), ...);
  return err;
}

}  // namespace detail

// Reads a record from decoded pairs; the error is the reader's message.
template <json::Described T>
tl::expected<T, std::string> from_pairs(const std::vector<FormPair>& pairs) {
  constexpr auto shape = json::shape_of<T>;
  constexpr std::size_t N = std::tuple_size_v<decltype(shape.fields)>;
  using Seq = std::make_index_sequence<N>;
  T out{};
  std::uint64_t seen = 0;
  for (const FormPair& pair : pairs) {
    std::size_t idx = N;
    for (std::size_t i = 0; i < N; ++i)
      if (shape.keys[i] == pair.key) idx = i;
    if (idx == N) continue;
    if ((seen >> idx) & 1) return tl::unexpected("duplicate field `" + pair.key + "`");
    seen |= std::uint64_t{1} << idx;
    std::string err = detail::read_pair_at(out, shape.fields, idx, pair, Seq{});
    if (!err.empty()) return tl::unexpected(pair.key + ": " + err);
  }
  std::string err = detail::settle_pairs(out, shape.fields, seen, Seq{});
  if (!err.empty()) return tl::unexpected(std::move(err));
  return out;
}

template <json::Described T>
Extracted<T> query(const Request& request) {
  auto r = from_pairs<T>(form_pairs(request.query));
  if (!r) return tl::unexpected(query_rejection(r.error()));
  return std::move(*r);
}

template <json::Described T>
Extracted<T> form(const Request& request) {
  if (!is_form_content_type(request.headers.get("Content-Type"))) return tl::unexpected(form_type_rejection());
  if (request.body.size() > kMaxExtractedBody) return tl::unexpected(body_too_large_rejection());
  auto r = from_pairs<T>(form_pairs(request.body));
  if (!r) return tl::unexpected(form_rejection(r.error()));
  return std::move(*r);
}

template <class T>
Extracted<T> json_body(const Request& request) {
  if (!is_json_content_type(request.headers.get("Content-Type"))) return tl::unexpected(json_type_rejection());
  if (request.body.size() > kMaxExtractedBody) return tl::unexpected(body_too_large_rejection());
  auto r = json::from_text_tracked<T>(request.body);
  if (!r) return tl::unexpected(json_rejection(r.error()));
  return std::move(*r);
}

}  // namespace skav::http
