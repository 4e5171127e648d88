#pragma once

// The tokens the lexer makes of a template's source, as the parser reads
// them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "template/ast.hpp"

namespace skav::templating {

// Nesting of statements and expressions within one template.
inline constexpr int kMaxNesting = 200;

enum class T : std::uint8_t { Text, VarBegin, VarEnd, BlockBegin, BlockEnd, Name, Int, Float, String, Op, Eof };

struct Tok {
  T t;
  std::uint32_t line;
  std::string_view s;  // Text, Name, Op
  std::string str;     // String (decoded)
  std::int64_t i = 0;
  double f = 0;
};

inline tl::unexpected<TemplateError> syntax(std::string_view name, std::uint32_t line, std::string detail) {
  TemplateError e(TemplateError::Kind::Syntax, std::move(detail));
  e.at(name, line);
  return tl::unexpected<TemplateError>(std::move(e));
}

// The tokens of `src`, the source of the template `name` with its line
// breaks made "\n", ending in one Eof token.
TResult<std::vector<Tok>> lex(std::string_view name, std::string_view src);

}  // namespace skav::templating
