// The JSON layer: one reader and three writers for every JSON text of the
// program. Records describe themselves with a json_shape (record.hpp);
// free-form data uses json::Value.
//
//   auto idx = json::from_text<CacheIndex>(text);    // Result<CacheIndex>
//   auto out = json::to_pretty(idx.value());         // Result<std::string>
#pragma once

#include <string>
#include <string_view>

#include "base/json/codec.hpp"
#include "base/json/error.hpp"
#include "base/json/reader.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"

namespace skav::json {

// Reads a value of T in place (for codecs of larger records and for
// streaming readers).
template <class T>
bool read(Reader& r, T& out) {
  return Codec<T>::read(r, out);
}

template <class T>
void write(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}

// The whole text must hold exactly one value, with optional whitespace
// around it.
template <class T>
Result<T> from_text(std::string_view text) {
  Reader r(text);
  T out{};
  if (!Codec<T>::read(r, out) || !r.finish()) return tl::unexpected(r.error());
  return out;
}

template <class T>
Result<std::string> to_text(const T& v, Layout layout) {
  Writer w(layout);
  Codec<T>::write(w, v);
  if (w.failed()) return tl::unexpected(Error(w.error_message()));
  return w.take();
}

template <class T>
Result<std::string> to_compact(const T& v) {
  return to_text(v, Layout::Compact);
}

template <class T>
Result<std::string> to_pretty(const T& v) {
  return to_text(v, Layout::Pretty);
}

// The record as a free-form value: its objects' keys come out sorted.
template <class T>
Result<Value> to_value(const T& v) {
  auto text = to_compact(v);
  if (!text) return tl::unexpected(text.error());
  Reader r = Reader::unpositioned(*text);
  Value out;
  if (!read_value(r, out)) return tl::unexpected(r.error());
  return out;
}

// Reads T from a value held in memory; errors carry no position.
template <class T>
Result<T> from_value(const Value& v) {
  Writer w;
  write_value(w, v);
  std::string text = w.take();
  Reader r = Reader::unpositioned(text);
  T out{};
  if (!Codec<T>::read(r, out) || !r.finish()) return tl::unexpected(r.error());
  return out;
}

}  // namespace skav::json

namespace skav::json {

// A read that names the failing value: the path of the innermost value
// being read when it failed ("permissions[0].role", "[1]"; empty at the
// top), and whether the message is about the record (a missing or
// duplicate key, a value of the wrong type or range) rather than about the
// text itself.
struct TrackedError {
  Error error;
  std::string path;
  bool about_record = false;
  // "<path>: <display>", or the display alone when the path is empty.
  std::string qualified() const;
};

std::string format_path(const std::vector<Reader::PathStep>& path);
bool is_record_message(std::string_view message);

template <class T>
tl::expected<T, TrackedError> from_text_tracked(std::string_view text) {
  Reader r(text);
  r.track_path();
  T out{};
  if (Codec<T>::read(r, out) && r.finish()) return out;
  TrackedError e;
  e.error = r.error();
  // Trailing characters are a fault of the text as a whole.
  if (e.error.message() != "trailing characters") e.path = format_path(r.error_path());
  e.about_record = is_record_message(e.error.message());
  return tl::unexpected(std::move(e));
}

}  // namespace skav::json
