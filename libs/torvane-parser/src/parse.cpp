#include "torvane/parser/parse.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "torvane/core/unicode.hpp"
#include "tvl/internal.hpp"

namespace torvane::parser {

tl::expected<core::Theory, TvlParseError> parse(std::string_view source) {
  using namespace tvl;
  if (const std::size_t bad = leaf::utf8::first_invalid(source); bad != std::string_view::npos) {
    unsigned line = 1 + static_cast<unsigned>(std::count(source.begin(), source.begin() + bad, '\n'));
    return tl::unexpected(TvlParseError::parse(fmt::format("Invalid UTF-8 at byte {}", bad), line));
  }
  std::string prepared = lexer::prepare_text(source);
  core::Theory theory;
  // A first guess at the rule count (statements rarely take under 48
  // bytes), so that the rule index seldom has to grow while it is large;
  // capped, since the text may be one huge form.
  theory.reserve_rules(std::min<std::size_t>(prepared.size() / 48, std::size_t(1) << 20));
  Context cx{theory, prepared, lexer::LineCursor(prepared)};
  // Statements are applied as their forms are read, and each form's memory
  // is reused for the next. The first statement error is held back until
  // the whole text has been read, because an unreadable form anywhere in
  // the text is reported in its place.
  lexer::FormArena arena;
  lexer::FormReader reader(prepared, arena);
  std::optional<TvlParseError> first_error;
  SExpr form;
  while (true) {
    arena.reset();
    if (!reader.next(form)) break;
    if (first_error) continue;
    unsigned line = cx.lines.line_of(form.offset);
    auto st = parse_statement(cx, form, line);
    if (!st) first_error = std::move(st.error());
  }
  if (auto deep = reader.too_deep_at()) {
    unsigned line = lexer::line_of_offset(prepared, *deep);
    return tl::unexpected(TvlParseError::parse(
        fmt::format("Lists nested deeper than {} levels are not supported", lexer::kMaxDepth), line,
        lexer::context_line(prepared, line)));
  }
  std::string_view rest = core::unicode::trim(reader.rest());
  if (!rest.empty()) {
    // The line of the first unread character, even when it is a space
    // that the trimming drops from the message.
    unsigned line = lexer::line_of_offset(prepared, reader.rest_offset());
    return tl::unexpected(TvlParseError::parse(fmt::format("Unparsed input remaining: {}", rest), line,
                                               lexer::context_line(prepared, line)));
  }
  if (first_error) return tl::unexpected(std::move(*first_error));
  return theory;
}

}  // namespace torvane::parser
