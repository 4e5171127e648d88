#include "torvane/parser/parse.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "torvane/core/unicode.hpp"
#include "tvl/internal.hpp"

namespace torvane::parser {

tl::expected<core::Theory, TvlParseError> parse(std::string_view source) {
  using namespace tvl;
  if (auto bad = core::unicode::first_invalid_utf8(source)) {
    unsigned line = 1 + static_cast<unsigned>(std::count(source.begin(), source.begin() + *bad, '\n'));
    return tl::unexpected(TvlParseError::parse(fmt::format("Invalid UTF-8 at byte {}", *bad), line));
  }
  std::string prepared = lexer::prepare_text(source);
  lexer::FormArena arena;
  lexer::ReadResult read = lexer::read_forms(prepared, arena);
  if (read.too_deep_at) {
    unsigned line = lexer::line_of_offset(prepared, *read.too_deep_at);
    return tl::unexpected(TvlParseError::parse(
        fmt::format("Lists nested deeper than {} levels are not supported", lexer::kMaxDepth), line,
        lexer::context_line(prepared, line)));
  }
  std::string_view rest = core::unicode::trim(read.rest);
  if (!rest.empty()) {
    // The line of the first unread character, even when it is a space
    // that the trimming drops from the message.
    unsigned line = lexer::line_of_offset(prepared, read.rest_offset);
    return tl::unexpected(TvlParseError::parse(fmt::format("Unparsed input remaining: {}", rest), line,
                                               lexer::context_line(prepared, line)));
  }
  core::Theory theory;
  Context cx{theory, prepared, lexer::LineCursor(prepared)};
  for (const SExpr& form : read.forms) {
    unsigned line = cx.lines.line_of(form.offset);
    auto st = parse_statement(cx, form, line);
    if (!st) return tl::unexpected(std::move(st.error()));
  }
  return theory;
}

}  // namespace torvane::parser
