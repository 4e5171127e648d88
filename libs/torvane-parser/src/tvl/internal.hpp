#pragma once
// The statement, literal, arithmetic and metadata readers behind parse().
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "torvane/core/theory.hpp"
#include "torvane/parser/error.hpp"
#include "torvane/parser/lexer.hpp"

namespace torvane::parser::tvl {

using lexer::SExpr;
using Args = std::span<const SExpr>;
using Status = tl::expected<void, TvlParseError>;
template <class T>
using Result = tl::expected<T, TvlParseError>;

inline tl::unexpected<TvlParseError> fail(std::string message, unsigned line) {
  return tl::unexpected(TvlParseError::parse(std::move(message), line));
}

// What one parse works on: the theory being filled and the prepared text
// for lines and context lines.
struct Context {
  core::Theory& theory;
  std::string_view prepared;
  lexer::LineCursor lines;
  // The largest n of an explicit label written as one of f, s, r, d and the
  // digits of n: automatic labels above it are free without a lookup.
  std::uint64_t highest_numbered_label = 0;
};

// Name classes shared by the checks.
bool is_reserved_operator(std::string_view n);
bool is_aggregate(std::string_view n);
bool is_arith_predicate(std::string_view n);
bool is_arith_operator(std::string_view n);

// Statements.
Status parse_statement(Context& cx, const SExpr& form, unsigned line);
Status parse_prefer(Context& cx, Args args, unsigned line);
Status parse_during_rule(Context& cx, Args args, unsigned line);
Status parse_given(Context& cx, Args args, unsigned line);
Status parse_rule(Context& cx, core::RuleKind kind, Args args, unsigned line);
std::string next_free_label(const core::Theory& t, char prefix);
std::string next_free_label(Context& cx, char prefix);
// The parser only ever adds rules, so the labels present before a statement
// are those of the first `rule_labels` rules in insertion order, and the
// rules a statement added are the ones after that mark.
std::size_t rule_labels(const core::Theory& t);
const core::Rule* first_new_rule(const core::Theory& t, std::size_t mark);

namespace literals {
struct Body {
  std::vector<core::BodyElement> elements;
  std::vector<core::AllenConstraint> allen;
  std::vector<core::StateQuery> states;
};
Result<core::Literal> parse_head_literal(const SExpr& e, unsigned line);
Result<core::BodyLiteral> parse_body_literal(const SExpr& e, unsigned line);
Result<core::Value> parse_value(std::string_view text, unsigned line);
Result<core::BodyArg> parse_body_argument(const SExpr& e, unsigned line);
Result<Body> parse_body(const SExpr& e, unsigned line);
// Nothing when the form is no built-in.
Result<std::optional<core::Builtin>> parse_builtin(const SExpr& e, unsigned line);
Result<core::TimePoint> parse_time_point(const SExpr& e, unsigned line);
Result<core::TimeTerm> parse_time_expr(const SExpr& e, unsigned line);
}  // namespace literals

namespace arith {
Result<core::ArithExpr> parse_arith(const SExpr& e, unsigned line);
}

namespace metadata {
Status parse_meta(Context& cx, Args args, unsigned line);
Status parse_claims(Context& cx, Args args, unsigned line);
Status parse_trusts(Context& cx, Args args, unsigned line);
Status parse_threshold(Context& cx, Args args, unsigned line);
Status parse_decays(Context& cx, Args args, unsigned line);
}  // namespace metadata

namespace numbers {
// -?\d+ (or with `plus`, [+-]?\d+) fitting 64 bits.
bool is_integer_syntax(std::string_view t, bool plus);
// [+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)? read to the nearest double; an
// overflowing text gives an infinity.
std::optional<double> read_float(std::string_view t);
// read_float, plus inf, infinity and nan in any case with an optional sign.
std::optional<double> read_float_word(std::string_view t);
}  // namespace numbers

}  // namespace torvane::parser::tvl
