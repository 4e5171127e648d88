/*
 * Words the messages of mapping errors and keeps the one error a reading reports. The type and
 * value failures name the offending value through found(), then pass the message and the value's
 * span to fail(). Since fail() returns false, a codec can return its result directly and so end
 * the reading.
 */
#include "base/toml/record.hpp"

#include <charconv>

#include "base/json/reader.hpp"

namespace skav::toml {

std::string describe_names(const std::string_view* names, std::size_t count) {
  return json::describe_names(names, count);
}

std::string describe_float(double f) {
  // NaN and infinity leave early, because the suffix step below would turn inf into inf.0.
  if (std::isnan(f)) return "nan";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  // Shortest digits that read back to the same double, never in exponent
  // form, and always with a decimal point.
  char buf[400];
  // The longest fixed forms, near 5e-324, take under 330 characters, so 400 is enough and r.ec
  // goes unread.
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  std::string out(buf, r.ptr);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

bool Mapper::fail(std::string message, const std::optional<Span>& span) {
  // A later failure doesn't replace the first, and rules without positions drop the span here.
  if (!error_) error_ = ReadError(std::move(message), rules_.positions ? span : std::nullopt);
  return false;
}

std::string Mapper::found(const Value& v) const {
  switch (v.kind()) {
    case Kind::String: return json::describe_string(v.as_string());
    case Kind::Integer: return fmt::format("integer `{}`", v.as_integer());
    case Kind::Float: return fmt::format("floating point `{}`", describe_float(v.as_float()));
    case Kind::Boolean: return fmt::format("boolean `{}`", v.as_boolean());
    case Kind::Datetime:
      // Otherwise a datetime counts as a table with one private key, hence map.
      if (rules_.datetime_as_string) return json::describe_string(v.as_datetime().text);
      return "map";
    case Kind::Array: return "sequence";
    case Kind::Table: return "map";
  }
  return "value";
}

bool Mapper::invalid_type(const Value& v, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", found(v), expected), v.span());
}

bool Mapper::invalid_value(const Value& v, std::string_view expected) {
  return fail(fmt::format("invalid value: {}, expected {}", found(v), expected), v.span());
}

namespace detail {

std::string_view enum_value_kind(const Value& v) {
  switch (v.kind()) {
    case Kind::String: return "string";
    case Kind::Integer: return "integer";
    case Kind::Float: return "float";
    case Kind::Boolean: return "boolean";
    case Kind::Datetime: return "datetime";
    case Kind::Array: return "array";
    case Kind::Table: return "table";
  }
  return "value";
}

}  // namespace detail

}  // namespace skav::toml
