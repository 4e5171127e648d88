// The failure of a TOML read: a syntax error of the reader or a mapping
// error of a record. Displayed with line, column and a caret line when it
// has both a position and the text; otherwise as the message and the key
// path.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "base/error.hpp"
#include "base/toml/value.hpp"

namespace skav::toml {

class ReadError {
 public:
  ReadError() = default;
  explicit ReadError(std::string message, std::optional<Span> span = std::nullopt)
      : message_(std::move(message)), span_(span) {}

  const std::string& message() const { return message_; }
  const std::optional<Span>& span() const { return span_; }
  // Outermost key first.
  const std::vector<std::string>& keys() const { return keys_; }
  const std::optional<std::string>& source() const { return source_; }

  void set_span(std::optional<Span> s) { span_ = s; }
  void add_key_front(std::string key) { keys_.insert(keys_.begin(), std::move(key)); }
  void set_keys(std::vector<std::string> keys) { keys_ = std::move(keys); }
  void set_source(std::string text) { source_ = std::move(text); }

  // With span and source:
  //   TOML parse error at line 3, column 11
  //     |
  //   3 | version = true
  //     |           ^^^^
  //   invalid type: boolean `true`, expected u32
  // otherwise the message, then "in `a.b`" when there is a key path. Every
  // line ends in a line feed.
  std::string display() const;

  skav::Error to_error() const { return skav::Error(display()); }

 private:
  std::string message_;
  std::optional<Span> span_;
  std::vector<std::string> keys_;
  std::optional<std::string> source_;
};

template <class T>
using Result = tl::expected<T, ReadError>;

// Line (from 1) and column (from 1, in characters) of byte `offset`; a
// leading byte-order mark is not counted.
struct Position {
  std::size_t line = 1;
  std::size_t column = 1;
};
Position position_of(std::string_view text, std::size_t offset);

}  // namespace skav::toml

namespace skav {
using TomlReadError = toml::ReadError;
}
