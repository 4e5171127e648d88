#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace torvane::parser {

// The error of the rule-language parser. The parser itself only produces
// `Parse`; the other variants belong to the type's interface.
struct TvlParseError {
  enum class Kind : std::uint8_t { Parse, Lexer, UnexpectedToken, Io };
  Kind kind = Kind::Parse;
  std::string message;               // Parse, Lexer, Io
  unsigned line = 0;                 // Parse: 1-based
  std::optional<std::string> context;  // Parse: the trimmed source line
  std::size_t position = 0;          // Lexer
  std::string expected, found;       // UnexpectedToken

  static TvlParseError parse(std::string message, unsigned line,
                             std::optional<std::string> context = std::nullopt) {
    TvlParseError e;
    e.message = std::move(message);
    e.line = line;
    e.context = std::move(context);
    return e;
  }
  // "TVL parse error at line 3: ...", with "\n  | <context>" when there is one.
  std::string display() const;
};

}  // namespace torvane::parser
