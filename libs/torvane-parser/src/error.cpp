/*
 * Turns a parser error into one display text, choosing the fields to print by the error's kind.
 */
#include "torvane/parser/error.hpp"

#include <fmt/format.h>

namespace torvane::parser {

std::string TvlParseError::display() const {
  switch (kind) {
    case Kind::Parse:
      if (context) return fmt::format("TVL parse error at line {}: {}\n  | {}", line, message, *context);
      return fmt::format("TVL parse error at line {}: {}", line, message);
    case Kind::Lexer: return fmt::format("TVL lexer error at position {}: {}", position, message);
    case Kind::UnexpectedToken: return fmt::format("TVL unexpected token: expected {}, found {}", expected, found);
    case Kind::Io: return fmt::format("IO error: {}", message);
  }
  // Reached only when `kind` holds a value outside the enumeration, since each case above returns.
  return message;
}

}  // namespace torvane::parser
