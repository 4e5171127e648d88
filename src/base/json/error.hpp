// The failure of a JSON read or write: a message and, when it arose while
// reading text, the line and column where reading stopped.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include <tl/expected.hpp>

#include "base/error.hpp"

namespace skav::json {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::size_t line, std::size_t column)
      : message_(std::move(message)), line_(line), column_(column) {}

  const std::string& message() const { return message_; }
  // 1-based; 0 when the error has no position in a text.
  std::size_t line() const { return line_; }
  // Bytes from the start of the line: the first byte is column 1; an error
  // at the very start of a line (or of an empty text) is column 0.
  std::size_t column() const { return column_; }

  // "<message> at line <line> column <column>", or the message alone when
  // the error has no position.
  std::string display() const;

  skav::Error to_error() const { return skav::Error(display()); }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
};

template <class T>
using Result = tl::expected<T, Error>;

}  // namespace skav::json

namespace skav {
using JsonError = json::Error;
}
