// Writing TOML: keys in the order the caller gives, keys quoted only when
// they are not bare, strings as basic strings with every control character
// escaped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/toml/value.hpp"

namespace skav::toml {

// A key as written: bare when it may be, else a quoted basic string.
std::string quote_key(std::string_view key);
// A basic string with its quotes: "a \"b\"\n".
std::string quote_string(std::string_view s);
// A float that reads back to the same double: "1.5", "3.0", "1e+16", "inf".
std::string format_float(double f);
// A value in inline form: scalars, [a, b] and { k = v }.
std::string inline_text(const Value& v);

// A whole document from a table: its plain entries first, in order, then
// each sub-table as a [section] and each array of tables as [[sections]],
// in order. Inline tables, and arrays holding anything but tables, are
// written inline.
std::string to_text(const Table& root);

// Line by line, for files whose layout the caller decides.
class Writer {
 public:
  Writer& comment(std::string_view text);                     // "# text"; a multi-line text gives one line each
  Writer& table(const std::vector<std::string>& path);        // [a.b]
  Writer& array_table(const std::vector<std::string>& path);  // [[a.b]]
  Writer& value(std::string_view key, const Value& v);        // key = v
  Writer& string(std::string_view key, std::string_view s) { return value(key, Value(std::string(s))); }
  Writer& integer(std::string_view key, std::int64_t i) { return value(key, Value(i)); }
  Writer& boolean(std::string_view key, bool b) { return value(key, Value(b)); }
  Writer& strings(std::string_view key, const std::vector<std::string>& items);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void header(const std::vector<std::string>& path, bool array);
  std::string out_;
};

}  // namespace skav::toml
