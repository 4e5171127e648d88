/*
 * Compiles the rules that select pages for a hook and tests pages against them. A frontmatter
 * predicate goes from text through lex to tokens, through Parser to a PredicateExpr tree, and eval
 * then walks that tree over the page's JSON frontmatter. compile_selector joins such a predicate
 * with include and exclude globs and content probes into a CompiledSelector. Regexes, globs and
 * syntax are checked while compiling, so errors come out there with a pattern or byte position,
 * and matching itself yields only true or false.
 */
#include "hooks/predicate.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/ascii.hpp"
#include "base/text/text.hpp"
#include "base/text/utf8.hpp"
#include "base/toml/record.hpp"

namespace skav::hooks::predicate {

namespace {

using Tok = PredicateToken::Kind;

// A float's debug form: shortest round trip, plain with at least one digit
// after the point, exponent form from 1e16 up and below 1e-4.
std::string float_text(double d) {
  const double mag = std::fabs(d);
  // Zero, non-finite values and the plain range are left to the TOML describer; only very large
  // and very small magnitudes go on to the exponent form below.
  if (!std::isfinite(d) || mag == 0 || (mag < 1e16 && mag >= 1e-4)) return toml::describe_float(d);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = sci.find('e');
  // to_chars writes a sign and at least two exponent digits; going through an integer drops the
  // plus sign and the leading zero. So 1e+16 becomes 1e16, and 1.5e-05 becomes 1.5e-5.
  return fmt::format("{}e{}", sci.substr(0, e), std::stoi(std::string(sci.substr(e + 1))));
}

std::string_view kind_name(Tok k) {
  switch (k) {
    case Tok::Ident: return "Ident";
    case Tok::Str: return "Str";
    case Tok::Int: return "Int";
    case Tok::Float: return "Float";
    case Tok::Bool: return "Bool";
    case Tok::Eq: return "Eq";
    case Tok::Neq: return "Neq";
    case Tok::Lt: return "Lt";
    case Tok::Leq: return "Leq";
    case Tok::Gt: return "Gt";
    case Tok::Geq: return "Geq";
    case Tok::AndAnd: return "AndAnd";
    case Tok::OrOr: return "OrOr";
    case Tok::Bang: return "Bang";
    case Tok::LParen: return "LParen";
    case Tok::RParen: return "RParen";
    case Tok::LBracket: return "LBracket";
    case Tok::RBracket: return "RBracket";
    case Tok::Dot: return "Dot";
    case Tok::Contains: return "Contains";
    case Tok::Matches: return "Matches";
    case Tok::IsKw: return "IsKw";
    case Tok::NotKw: return "NotKw";
    case Tok::Null: return "Null";
  }
  return "";
}

tl::unexpected<PredicateParseError> failure(std::string message, std::size_t pos) {
  return tl::unexpected(PredicateParseError{std::move(message), pos});
}

// Returns null on failure and writes the error text only then, so callers test the pointer and not
// the string.
std::shared_ptr<const re2::RE2> compile_regex(std::string_view pattern, std::string* error) {
  re2::RE2::Options options;
  // RE2 would otherwise also log a bad pattern itself, although the caller already gets the error
  // as a value.
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (re->ok()) return re;
  if (re->error_code() == re2::RE2::ErrorPatternTooLarge) {
    *error = fmt::format("Compiled regex exceeds size limit of {} bytes.", options.max_mem());
  } else {
    *error = re->error();
  }
  return nullptr;
}

bool regex_finds(const re2::RE2& re, std::string_view text) {
  // PartialMatch looks for the pattern anywhere in the text; a pattern that must cover the whole
  // text needs its own ^ and $.
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

}  // namespace

std::string PredicateToken::debug_text() const {
  switch (kind) {
    // Names and strings are quoted and escaped, because this text ends up inside parse error
    // messages.
    case Tok::Ident: return fmt::format("Ident({})", text::escape_debug(text, '"'));
    case Tok::Str: return fmt::format("Str({})", text::escape_debug(text, '"'));
    case Tok::Int: return fmt::format("Int({})", int_value);
    case Tok::Float: return fmt::format("Float({})", float_text(float_value));
    case Tok::Bool: return bool_value ? "Bool(true)" : "Bool(false)";
    default: return std::string(kind_name(kind));
  }
}

std::string PredicateParseError::display() const {
  return fmt::format("frontmatter predicate parse error at byte {}: {}", pos, message);
}

// --- lexer ----------------------------------------------------------------------

namespace {

// A string literal from its opening quote at `i`, escapes read; `i` moves
// past the closing quote.
tl::expected<PredicateToken, PredicateParseError> lex_string(std::string_view s, std::size_t& i) {
  // Either quote character may open the literal and only the same one closes it, so "it's" needs
  // no escape.
  const std::size_t n = s.size();
  const char c = s[i];
  const std::size_t open = i;
  std::string text;
  ++i;
  bool closed = false;
  while (i < n) {
    const char d = s[i];
    if (d == c) {
      closed = true;
      ++i;
      break;
    }
    if (d == '\\') {
      // The error points at the backslash, while a literal that is never closed is reported at its
      // opening quote.
      if (i + 1 >= n) return failure("unterminated escape sequence in string", i);
      const char e = s[i + 1];
      switch (e) {
        case '"':
        case '\'':
        case '\\': text.push_back(e); break;
        case '0': text.push_back('\0'); break;
        case 'n': text.push_back('\n'); break;
        case 'r': text.push_back('\r'); break;
        case 't': text.push_back('\t'); break;
        // An unknown escape keeps its backslash, which lets regexes be written naturally: \d stays
        // \d. Doubling the backslash, as in \\d, gives the same two characters.
        default: text.push_back('\\'); text.push_back(e);
      }
      i += 2;
      continue;
    }
    text.push_back(d);
    ++i;
  }
  if (!closed) return failure("unterminated string literal", open);
  PredicateToken t;
  t.kind = Tok::Str;
  t.text = std::move(text);
  t.pos = open;
  return t;
}

// A number from `i`: an integer, or a float with a fraction or an
// exponent; `i` moves past it.
tl::expected<PredicateToken, PredicateParseError> lex_number(std::string_view s, std::size_t& i) {
  const std::size_t n = s.size();
  const char c = s[i];
  const std::size_t start = i;
  if (c == '-') {
    // A minus sign is only ever the sign of a number; the language has no subtraction, so a digit
    // must follow at once.
    if (i + 1 >= n || !ascii_digit(s[i + 1])) return failure("expected digit after `-`", i);
    ++i;
  }
  while (i < n && ascii_digit(s[i])) ++i;
  bool is_float = false;
  // The point is taken only when a digit follows it. In 1.5 it belongs to the number, but in 1.x
  // it is left for the lexer to return as a Dot token.
  if (i + 1 < n && s[i] == '.' && ascii_digit(s[i + 1])) {
    is_float = true;
    ++i;
    while (i < n && ascii_digit(s[i])) ++i;
  }
  // Once an e follows the digits it is always taken as an exponent, even with no digits after it;
  // the check further down then rejects texts such as 1e and 1e+.
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    is_float = true;
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    while (i < n && ascii_digit(s[i])) ++i;
  }
  const std::string_view number = s.substr(start, i - start);
  PredicateToken t;
  t.pos = start;
  if (is_float) {
    t.kind = Tok::Float;
    const std::size_t e = number.find_first_of("eE");
    // Looking at the last character is enough, because the scan above lets nothing but digits
    // follow the optional sign. For 1e+ the last character is the plus sign, so the literal is
    // refused.
    const bool exponent_digits = e == std::string_view::npos || (e + 1 < number.size() && ascii_digit(number.back()));
    if (!exponent_digits) {
      return failure(fmt::format("invalid float {}: invalid float literal", text::escape_debug(number, '"')), start);
    }
    auto r = std::from_chars(number.data(), number.data() + number.size(), t.float_value);
    if (r.ec == std::errc::result_out_of_range) {
      // Beyond the range of a double: infinity, or zero for a tiny one.
      const bool tiny = e != std::string_view::npos && e + 1 < number.size() && number[e + 1] == '-';
      // from_chars leaves its target unchanged on a range error, so the value has to be set here.
      // Thus 1e400 becomes infinity, -1e400 negative infinity and 1e-400 zero.
      const double mag = tiny ? 0.0 : std::numeric_limits<double>::infinity();
      t.float_value = number.front() == '-' ? -mag : mag;
    } else if (r.ec != std::errc() || r.ptr != number.data() + number.size()) {
      return failure(fmt::format("invalid float {}: invalid float literal", text::escape_debug(number, '"')), start);
    }
  } else {
    t.kind = Tok::Int;
    auto r = std::from_chars(number.data(), number.data() + number.size(), t.int_value);
    // The scan has already ensured an optional minus sign and at least one digit, so being out of
    // range is the only way this conversion can fail.
    if (r.ec != std::errc()) {
      return failure(fmt::format("invalid integer {}: number too {} to fit in target type",
                                 text::escape_debug(number, '"'), number.front() == '-' ? "small" : "large"),
                     start);
    }
  }
  return t;
}

// A keyword or a name from `i`; `i` moves past it.
PredicateToken lex_word(std::string_view s, std::size_t& i) {
  const std::size_t n = s.size();
  const std::size_t start = i;
  while (i < n && (ascii_letter(s[i]) || ascii_digit(s[i]) || s[i] == '_' || s[i] == '-')) ++i;
  const std::string_view word = s.substr(start, i - start);
  PredicateToken t;
  t.pos = start;
  // Keywords are compared as whole words and by case: island and Null are plain names. A keyword
  // never becomes an Ident token, so it cannot serve as a step of a path.
  if (word == "is") t.kind = Tok::IsKw;
  else if (word == "not") t.kind = Tok::NotKw;
  else if (word == "null") t.kind = Tok::Null;
  else if (word == "matches") t.kind = Tok::Matches;
  else if (word == "contains") t.kind = Tok::Contains;
  else if (word == "true" || word == "false") {
    t.kind = Tok::Bool;
    t.bool_value = word == "true";
  } else {
    t.kind = Tok::Ident;
    t.text = std::string(word);
  }
  return t;
}

}  // namespace

// Turns the whole text into tokens or stops at the first bad byte. Each pass of the loop either
// moves i forward or returns, and each token keeps its byte offset for the parser's error
// messages.
tl::expected<std::vector<PredicateToken>, PredicateParseError> lex(std::string_view s) {
  std::vector<PredicateToken> out;
  std::size_t i = 0;
  const std::size_t n = s.size();
  // Adds a token that has no value of its own and moves i past it, which is why the cases below do
  // not advance i themselves.
  auto push = [&](Tok k, std::size_t pos, std::size_t len) {
    PredicateToken t;
    t.kind = k;
    t.pos = pos;
    out.push_back(std::move(t));
    i = pos + len;
  };
  while (i < n) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    // The longer operator wins: >= is one token. Written with a space, as in > =, it becomes Gt
    // and then fails on the lone equals sign.
    const bool next_is_eq = i + 1 < n && s[i + 1] == '=';
    switch (c) {
      case '!': push(next_is_eq ? Tok::Neq : Tok::Bang, i, next_is_eq ? 2 : 1); continue;
      case '<': push(next_is_eq ? Tok::Leq : Tok::Lt, i, next_is_eq ? 2 : 1); continue;
      case '>': push(next_is_eq ? Tok::Geq : Tok::Gt, i, next_is_eq ? 2 : 1); continue;
      case '=':
        if (!next_is_eq) return failure("expected `==`", i);
        push(Tok::Eq, i, 2);
        continue;
      case '&':
        if (i + 1 >= n || s[i + 1] != '&') return failure("expected `&&`", i);
        push(Tok::AndAnd, i, 2);
        continue;
      case '|':
        if (i + 1 >= n || s[i + 1] != '|') return failure("expected `||`", i);
        push(Tok::OrOr, i, 2);
        continue;
      case '(': push(Tok::LParen, i, 1); continue;
      case ')': push(Tok::RParen, i, 1); continue;
      case '[': push(Tok::LBracket, i, 1); continue;
      case ']': push(Tok::RBracket, i, 1); continue;
      case '.': push(Tok::Dot, i, 1); continue;
      default: break;
    }
    if (c == '\'' || c == '"' || ascii_digit(c) || c == '-') {
      // Both helpers take i by reference and leave it just after the literal, so the loop can go
      // on at once.
      auto t = c == '\'' || c == '"' ? lex_string(s, i) : lex_number(s, i);
      if (!t) return tl::unexpected(std::move(t.error()));
      out.push_back(std::move(*t));
      continue;
    }
    if (ascii_letter(c) || c == '_') {
      out.push_back(lex_word(s, i));
      continue;
    }
    // Decoded as UTF-8 so that the message shows the full character and not just its first byte.
    const text::Decoded d = text::decode_at(s, i);
    return failure(fmt::format("unexpected character {}", text::escape_debug_char(d.code_point, '\'')), i);
  }
  return out;
}

// --- parser ---------------------------------------------------------------------

namespace {

// A recursive descent parser over the token list. or_expr calls and_expr, which calls unary, which
// calls comparison, so || binds loosest and ! tightest among the logical operators: a || b && !c
// reads as a || (b && (!c)). All methods share the cursor next_, and the first failure is passed
// straight up, so no method needs to restore the cursor.
class Parser {
 public:
  Parser(std::vector<PredicateToken> tokens, std::size_t end) : toks_(std::move(tokens)), end_(end) {}

  tl::expected<PredicateExpr, PredicateParseError> whole() {
    // Blank text gives no tokens and is refused here, since an absent predicate is expressed by
    // leaving the setting out.
    if (toks_.empty()) return failure("empty predicate expression (omit `frontmatter_where` instead)", 0);
    auto e = or_expr();
    if (!e) return e;
    // A valid expression must use up all tokens. For "a b" the path a is complete, and b is
    // reported as trailing input at byte 2.
    if (const PredicateToken* t = peek()) {
      return failure(fmt::format("trailing input after expression: {}", t->debug_text()), t->pos);
    }
    return e;
  }

 private:
  using Parsed = tl::expected<PredicateExpr, PredicateParseError>;

  // Null means the end of input; callers then report the error at end_, since there is no token to
  // take a position from.
  const PredicateToken* peek() const { return next_ < toks_.size() ? &toks_[next_] : nullptr; }
  bool at(Tok k) const { return next_ < toks_.size() && toks_[next_].kind == k; }

  // Left-combined chains are held flat, so a long `a || b || ...` costs no
  // depth.
  Parsed chain(PredicateExpr::Kind kind, Tok op, Parsed (Parser::*operand)()) {
    auto first = (this->*operand)();
    // A single operand is returned without a wrapper, so Or and And nodes built here have at least
    // two operands. a || b || c becomes one Or with three.
    if (!first || !at(op)) return first;
    PredicateExpr e;
    e.kind = kind;
    e.operands.push_back(std::move(*first));
    while (at(op)) {
      ++next_;
      auto more = (this->*operand)();
      if (!more) return more;
      e.operands.push_back(std::move(*more));
    }
    return e;
  }
  Parsed or_expr() { return chain(PredicateExpr::Kind::Or, Tok::OrOr, &Parser::and_expr); }
  Parsed and_expr() { return chain(PredicateExpr::Kind::And, Tok::AndAnd, &Parser::unary); }

  // Handles ! and parentheses, and passes everything else to comparison. The ! takes in a whole
  // comparison, so !a == 1 means !(a == 1).
  Parsed unary() {
    if (at(Tok::Bang) || at(Tok::LParen)) {
      const PredicateToken& t = toks_[next_];
      // Bounds the recursion, and with it the stack, for input such as a long run of opening
      // parentheses. The counter goes down again on the way out, so it measures nesting and not
      // the total: (a) && (b) reaches only one level.
      if (depth_ >= kMaxPredicateDepth) {
        return failure(fmt::format("expression nested too deeply (more than {} levels)", kMaxPredicateDepth), t.pos);
      }
      ++depth_;
      ++next_;
      Parsed inner;
      if (t.kind == Tok::Bang) {
        inner = unary();
        if (inner) {
          PredicateExpr e;
          e.kind = PredicateExpr::Kind::Not;
          e.operands.push_back(std::move(*inner));
          inner = std::move(e);
        }
      } else {
        inner = or_expr();
        if (inner) {
          const PredicateToken* close = peek();
          // This return and the next leave depth_ raised, which has no effect because a failure
          // ends the whole parse.
          if (!close) return failure("expected `)` before end of input", end_);
          if (close->kind != Tok::RParen) return failure("expected `)`", close->pos);
          ++next_;
        }
      }
      --depth_;
      return inner;
    }
    return comparison();
  }

  // Reads paths such as a.b[0].c. The path must start with a name, and after that any mix of .name
  // and [integer] may follow; the first token that is neither ends the path and is left for the
  // caller.
  tl::expected<std::vector<PathSegment>, PredicateParseError> path() {
    const PredicateToken* t = peek();
    if (!t) return failure("expected path", end_);
    if (t->kind != Tok::Ident) {
      return failure(fmt::format("expected identifier at start of path, got {}", t->debug_text()), t->pos);
    }
    std::vector<PathSegment> out;
    out.push_back(PathSegment{false, t->text, 0});
    ++next_;
    for (;;) {
      if (at(Tok::Dot)) {
        ++next_;
        const PredicateToken* k = peek();
        if (!k || k->kind != Tok::Ident) return failure("expected identifier after `.`", k ? k->pos : end_);
        out.push_back(PathSegment{false, k->text, 0});
        ++next_;
      } else if (at(Tok::LBracket)) {
        ++next_;
        const PredicateToken* k = peek();
        if (!k || k->kind != Tok::Int) return failure("expected integer index inside `[...]`", k ? k->pos : end_);
        // The index may be negative, since the lexer reads -1 as one Int token; resolve later
        // counts such an index from the end of the array.
        out.push_back(PathSegment{true, {}, k->int_value});
        ++next_;
        const PredicateToken* close = peek();
        if (!close) return failure("expected `]` before end of input", end_);
        if (close->kind != Tok::RBracket) return failure("expected `]`", close->pos);
        ++next_;
      } else {
        return out;
      }
    }
  }

  // The cursor moves only past an accepted literal. Text must be quoted: in status == draft the
  // right side is an Ident token and fails here.
  tl::expected<PredicateLiteral, PredicateParseError> literal() {
    const PredicateToken* t = peek();
    if (!t) return failure("expected literal value", end_);
    PredicateLiteral l;
    switch (t->kind) {
      case Tok::Str:
        l.kind = PredicateLiteral::Kind::Str;
        l.text = t->text;
        break;
      case Tok::Int:
        l.kind = PredicateLiteral::Kind::Int;
        l.int_value = t->int_value;
        break;
      case Tok::Float:
        l.kind = PredicateLiteral::Kind::Float;
        l.float_value = t->float_value;
        break;
      case Tok::Bool:
        l.kind = PredicateLiteral::Kind::Bool;
        l.bool_value = t->bool_value;
        break;
      case Tok::Null: l.kind = PredicateLiteral::Kind::Null; break;
      default: return failure(fmt::format("expected literal value, got {}", t->debug_text()), t->pos);
    }
    ++next_;
    return l;
  }

  // The path always stands on the left and the literal on the right, so 3 < a is refused by path.
  Parsed comparison() {
    auto p = path();
    if (!p) return tl::unexpected(std::move(p.error()));
    PredicateExpr e;
    e.path = std::move(*p);
    const PredicateToken* t = peek();
    // With nothing after the path, the node keeps the kind that a new PredicateExpr starts with.
    if (!t) return e;
    switch (t->kind) {
      case Tok::Eq:
      case Tok::Neq:
      case Tok::Lt:
      case Tok::Leq:
      case Tok::Gt:
      case Tok::Geq: {
        static constexpr CompareOp kOps[] = {CompareOp::Eq,  CompareOp::Neq, CompareOp::Lt,
                                             CompareOp::Leq, CompareOp::Gt,  CompareOp::Geq};
        // Relies on the six comparison token kinds being consecutive and in the order of this
        // table: Lt lies two after Eq and so picks the third entry. A kind inserted between them
        // would shift the result.
        e.op = kOps[static_cast<int>(t->kind) - static_cast<int>(Tok::Eq)];
        ++next_;
        auto l = literal();
        if (!l) return tl::unexpected(std::move(l.error()));
        e.kind = PredicateExpr::Kind::Compare;
        e.literal = std::move(*l);
        return e;
      }
      case Tok::Contains: {
        ++next_;
        auto l = literal();
        if (!l) return tl::unexpected(std::move(l.error()));
        e.kind = PredicateExpr::Kind::Contains;
        e.literal = std::move(*l);
        return e;
      }
      case Tok::Matches: {
        ++next_;
        // Taken before literal() moves the cursor, so that a wrong type or a bad regex is reported
        // at the pattern and not after it.
        const std::size_t at_pos = peek() ? peek()->pos : end_;
        auto l = literal();
        if (!l) return tl::unexpected(std::move(l.error()));
        if (l->kind != PredicateLiteral::Kind::Str) {
          return failure("`matches` operator requires a string regex literal", at_pos);
        }
        std::string error;
        // Compiled once during parsing, so evaluation reuses it for every page. The source text is
        // kept next to it because debug_text prints that.
        e.regex = compile_regex(l->text, &error);
        if (!e.regex) return failure("invalid regex: " + error, at_pos);
        e.kind = PredicateExpr::Kind::Matches;
        e.pattern = std::move(l->text);
        return e;
      }
      case Tok::IsKw: {
        ++next_;
        bool negated = false;
        // The optional not allows exactly two forms, "is null" and "is not null"; no other literal
        // may follow.
        if (at(Tok::NotKw)) {
          negated = true;
          ++next_;
        }
        const PredicateToken* n = peek();
        if (!n) return failure("expected `null` after `is`", end_);
        if (n->kind != Tok::Null) return failure("expected `null` after `is` (or `is not`)", n->pos);
        ++next_;
        e.kind = negated ? PredicateExpr::Kind::IsNotNull : PredicateExpr::Kind::IsNull;
        return e;
      }
      default: return e;  // a bare path; the token is for the levels above
    }
  }

  std::vector<PredicateToken> toks_;
  // The byte length of the source text, used as the position of errors at the end of input.
  std::size_t end_;
  std::size_t next_ = 0;
  std::size_t depth_ = 0;
};

}  // namespace

tl::expected<PredicateExpr, PredicateParseError> parse(std::string_view text) {
  // The whole text is lexed before parsing starts, so a bad character near the end is reported
  // ahead of a grammar error that comes before it.
  auto tokens = lex(text);
  if (!tokens) return tl::unexpected(std::move(tokens.error()));
  return Parser(std::move(*tokens), text.size()).whole();
}

// --- evaluation -----------------------------------------------------------------

namespace {

// Follows the path from the root and returns null as soon as a step cannot be taken: a missing
// key, an index out of range or a value of the wrong type. A JSON null that is present comes back
// as a real pointer, so callers can tell the two apart. The pointer leads into root and must not
// outlive it.
const json::Value* resolve(const json::Value& root, const std::vector<PathSegment>& path) {
  const json::Value* v = &root;
  for (const PathSegment& seg : path) {
    if (seg.is_index) {
      if (!v->is_array()) return nullptr;
      const auto& a = v->as_array();
      const auto len = static_cast<std::int64_t>(a.size());
      std::int64_t i = seg.index;
      // Negative indexes count from the end. With three elements, -1 becomes 2 and -3 becomes 0,
      // while -4 is out of range.
      if (i < 0) {
        if (i < -len) return nullptr;
        i += len;
      }
      if (i >= len) return nullptr;
      v = &a[static_cast<std::size_t>(i)];
    } else {
      if (!v->is_object()) return nullptr;
      v = v->find(seg.key);
      if (!v) return nullptr;
    }
  }
  return v;
}

// Expects a number; both callers check is_number first.
double as_double(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::I64: return static_cast<double>(v.as_i64());
    case json::Value::Kind::U64: return static_cast<double>(v.as_u64());
    default: return v.as_f64();
  }
}

// -1, 0, 1, or nothing when the two do not order.
std::optional<int> order(const json::Value& v, const PredicateLiteral& l) {
  auto sign = [](auto a, auto b) { return a < b ? -1 : (b < a ? 1 : 0); };
  if (v.is_string() && l.kind == PredicateLiteral::Kind::Str) {
    // Strings are ordered byte by byte and not by any numeric meaning, so "10" comes before "9".
    const int c = v.as_string().compare(l.text);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if (!v.is_number()) return std::nullopt;
  // Two integers are compared as integers, because turning large ones into doubles could make
  // different values look equal.
  if (l.kind == PredicateLiteral::Kind::Int && v.kind() == json::Value::Kind::I64) {
    return sign(v.as_i64(), l.int_value);
  }
  if (l.kind == PredicateLiteral::Kind::Int && v.kind() == json::Value::Kind::U64) {
    // A value above the signed range is greater than any integer literal. Deciding that here keeps
    // the cast below from turning it into a negative number.
    if (v.as_u64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 1;
    return sign(static_cast<std::int64_t>(v.as_u64()), l.int_value);
  }
  if (l.kind != PredicateLiteral::Kind::Int && l.kind != PredicateLiteral::Kind::Float) return std::nullopt;
  const double a = as_double(v);
  const double b = l.kind == PredicateLiteral::Kind::Int ? static_cast<double>(l.int_value) : l.float_value;
  // Without this check NaN would count as equal, because both comparisons in sign are false for it
  // and the result would be 0.
  if (std::isnan(a) || std::isnan(b)) return std::nullopt;
  return sign(a, b);
}

std::string path_text(const std::vector<PathSegment>& path) {
  std::string out;
  for (const PathSegment& s : path) {
    if (s.is_index) {
      out += fmt::format("[{}]", s.index);
    } else {
      // The dot goes only between a name and what precedes it, so an index attaches directly, as
      // in a.b[0].c.
      if (!out.empty()) out += '.';
      out += s.key;
    }
  }
  return out;
}

std::string literal_text(const PredicateLiteral& l) {
  switch (l.kind) {
    case PredicateLiteral::Kind::Str: return text::escape_debug(l.text, '"');
    case PredicateLiteral::Kind::Int: return std::to_string(l.int_value);
    case PredicateLiteral::Kind::Float: return float_text(l.float_value);
    case PredicateLiteral::Kind::Bool: return l.bool_value ? "true" : "false";
    case PredicateLiteral::Kind::Null: return "null";
  }
  return {};
}

}  // namespace

// Values of different types are never equal, so the string "1" does not match the number 1. It
// serves the == and != operators as well as the search for an element in an array.
bool literal_equals(const json::Value& v, const PredicateLiteral& l) {
  switch (l.kind) {
    case PredicateLiteral::Kind::Null: return v.is_null();
    case PredicateLiteral::Kind::Bool: return v.is_bool() && v.as_bool() == l.bool_value;
    case PredicateLiteral::Kind::Str: return v.is_string() && v.as_string() == l.text;
    case PredicateLiteral::Kind::Int:
    case PredicateLiteral::Kind::Float: {
      if (!v.is_number()) return false;
      // Integers and floats meet as doubles here, so a value of 3 equals the literal 3.0.
      const double b = l.kind == PredicateLiteral::Kind::Int ? static_cast<double>(l.int_value) : l.float_value;
      return as_double(v) == b;  // NaN equals nothing
    }
  }
  return false;
}

// Evaluates the tree against one page's frontmatter. The logical kinds stop at the first operand
// that settles the result; the others first look up their path. A missing path is no error, and
// each kind below decides what it means.
bool PredicateExpr::eval(const json::Value& fm) const {
  switch (kind) {
    case Kind::Or:
      for (const PredicateExpr& e : operands) {
        if (e.eval(fm)) return true;
      }
      return false;
    case Kind::And:
      for (const PredicateExpr& e : operands) {
        if (!e.eval(fm)) return false;
      }
      return true;
    case Kind::Not: return !operands.front().eval(fm);
    default: break;
  }
  const json::Value* v = resolve(fm, path);
  switch (kind) {
    // Only a real boolean true counts; a number, a non-empty string or an array does not.
    case Kind::Truthy: return v && v->is_bool() && v->as_bool();
    case Kind::IsNull: return !v || v->is_null();
    case Kind::IsNotNull: return v && !v->is_null();
    case Kind::Compare: {
      if (op == CompareOp::Eq || op == CompareOp::Neq) {
        // A missing path is compared as null, so on a page without the key both a == null and a !=
        // 'x' are true.
        static const json::Value kNull;
        const bool eq = literal_equals(v ? *v : kNull, literal);
        return op == CompareOp::Eq ? eq : !eq;
      }
      if (!v) return false;
      const std::optional<int> o = order(*v, literal);
      // Values that have no order make all four ordering operators false. A page without the key
      // thus fails a < 3 and a >= 3 alike, while !(a < 3) holds.
      if (!o) return false;
      switch (op) {
        case CompareOp::Lt: return *o < 0;
        case CompareOp::Leq: return *o <= 0;
        case CompareOp::Gt: return *o > 0;
        default: return *o >= 0;
      }
    }
    case Kind::Contains:
      if (!v) return false;
      if (v->is_string()) {
        // In a string, contains looks for a substring and accepts only a string literal; in an
        // array it looks for one equal element. Any other type of value gives false.
        return literal.kind == PredicateLiteral::Kind::Str && v->as_string().find(literal.text) != std::string::npos;
      }
      if (v->is_array()) {
        for (const json::Value& item : v->as_array()) {
          if (literal_equals(item, literal)) return true;
        }
      }
      return false;
    // The regex is set by the parser for this kind only, so a node of this kind built by other
    // means must supply it too.
    case Kind::Matches: return v && v->is_string() && regex_finds(*regex, v->as_string());
    default: return false;
  }
}

std::string PredicateExpr::debug_text() const {
  switch (kind) {
    case Kind::Or:
    case Kind::And: {
      const std::string_view name = kind == Kind::Or ? "Or(" : "And(";
      std::string out;
      // Prints the flat chain as nested pairs. For a || b || c the loop writes Or( twice, then a,
      // and the next loop adds ", b)" and ", c)", giving Or(Or(a, b), c). At least one operand
      // must be present.
      for (std::size_t i = 1; i < operands.size(); ++i) out += name;
      out += operands.front().debug_text();
      for (std::size_t i = 1; i < operands.size(); ++i) out += ", " + operands[i].debug_text() + ")";
      return out;
    }
    case Kind::Not: return "Not(" + operands.front().debug_text() + ")";
    case Kind::Truthy: return path_text(path);
    case Kind::IsNull: return "IsNull(" + path_text(path) + ")";
    case Kind::IsNotNull: return "IsNotNull(" + path_text(path) + ")";
    case Kind::Contains: return "Contains(" + path_text(path) + ", " + literal_text(literal) + ")";
    case Kind::Matches: return "Matches(" + path_text(path) + ", " + text::escape_debug(pattern, '"') + ")";
    case Kind::Compare: {
      // Indexed by CompareOp, so the order must match that enum.
      static constexpr std::string_view kOps[] = {"==", "!=", "<", "<=", ">", ">="};
      return fmt::format("Compare({} {} {})", path_text(path), kOps[static_cast<int>(op)], literal_text(literal));
    }
  }
  return {};
}

// --- selectors ------------------------------------------------------------------

SelectSpec select_spec_of(const config::LoadedManifest& m) {
  // Designated initialisers have to follow the order in which SelectSpec declares its fields.
  return SelectSpec{.include = m.include,
                    .exclude = m.exclude,
                    .content_probe = m.content_probe,
                    .frontmatter_where = m.frontmatter_where,
                    .require_all_probes = m.require_all_probes};
}

bool ContentProbe::matches(std::string_view body) const {
  if (is_regex) return regex_finds(*regex, body);
  return body.find(text) != std::string_view::npos;
}

tl::expected<glob::GlobSet, GlobCompileError> compile_globs(const std::vector<std::string>& patterns) {
  // A backslash in a pattern counts as a path separator, which fits path_matches turning the
  // backslashes of a path into slashes. On failure the error names the one pattern at fault.
  auto set = glob::GlobSet::compile(patterns, glob::Options{.backslash_is_separator = true});
  if (!set) return tl::unexpected(GlobCompileError{set.error().pattern(), set.error().display()});
  return std::move(*set);
}

tl::expected<ContentProbe, GlobCompileError> compile_probe(std::string_view probe) {
  ContentProbe p;
  // The prefix re: always means a regex, so plain text that begins with it cannot be searched for
  // literally. A probe shorter than three characters is fine, since substr cuts to what is there.
  if (probe.substr(0, 3) == "re:") {
    p.is_regex = true;
    p.text = std::string(probe.substr(3));
    std::string error;
    p.regex = compile_regex(p.text, &error);
    if (!p.regex) return tl::unexpected(GlobCompileError{p.text, std::move(error)});
    return p;
  }
  p.text = std::string(probe);
  return p;
}

std::string SelectorError::display() const {
  // Which fields hold data depends on the kind: a predicate error fills predicate, the other kinds
  // fill pattern and message.
  switch (kind) {
    case Kind::InvalidInclude:
      return fmt::format("invalid include glob {}: {}", text::escape_debug(pattern, '"'), message);
    case Kind::InvalidExclude:
      return fmt::format("invalid exclude glob {}: {}", text::escape_debug(pattern, '"'), message);
    case Kind::InvalidPredicate: return "invalid frontmatter predicate: " + predicate.display();
    case Kind::InvalidContentProbe:
      return fmt::format("invalid content_probe regex {}: {}", text::escape_debug(pattern, '"'), message);
  }
  return {};
}

// Compiles the parts in a fixed order and returns the first failure, so a caller gets either a
// complete selector or one error and never a partly filled one.
tl::expected<CompiledSelector, SelectorError> compile_selector(const SelectSpec& spec) {
  CompiledSelector out;
  auto glob_failure = [](SelectorError::Kind kind, GlobCompileError e) {
    SelectorError s;
    s.kind = kind;
    s.pattern = std::move(e.pattern);
    s.message = std::move(e.message);
    return tl::unexpected(std::move(s));
  };
  auto include = compile_globs(spec.include);
  if (!include) return glob_failure(SelectorError::Kind::InvalidInclude, std::move(include.error()));
  out.include_ = std::move(*include);
  auto exclude = compile_globs(spec.exclude);
  if (!exclude) return glob_failure(SelectorError::Kind::InvalidExclude, std::move(exclude.error()));
  out.exclude_ = std::move(*exclude);
  // Without a predicate, predicate_ stays unset and frontmatter_matches accepts every page. An
  // empty text is different: it reaches the parser and is refused.
  if (spec.frontmatter_where) {
    auto p = parse(*spec.frontmatter_where);
    if (!p) {
      SelectorError s;
      s.kind = SelectorError::Kind::InvalidPredicate;
      s.predicate = std::move(p.error());
      return tl::unexpected(std::move(s));
    }
    out.predicate_ = std::move(*p);
  }
  for (const std::string& probe : spec.content_probe) {
    auto p = compile_probe(probe);
    if (!p) return glob_failure(SelectorError::Kind::InvalidContentProbe, std::move(p.error()));
    out.probes_.push_back(std::move(*p));
  }
  out.require_all_ = spec.require_all_probes;
  return out;
}

bool CompiledSelector::path_matches(std::string_view path) const {
  // An empty include list selects nothing, not everything.
  if (include_.empty()) return false;
  // Declared outside the if because path is pointed at this buffer and is still read by the glob
  // checks after it.
  std::string slashed;
  if (path.find('\\') != std::string_view::npos) {
    slashed = std::string(path);
    for (char& c : slashed) {
      if (c == '\\') c = '/';
    }
    path = slashed;
  }
  // Exclusion wins when a path matches both sets.
  return include_.matches(path) && !exclude_.matches(path);
}

bool CompiledSelector::frontmatter_matches(const json::Value& frontmatter) const {
  return !predicate_ || predicate_->eval(frontmatter);
}

bool CompiledSelector::probes_match(std::string_view body) const {
  // Needs its own check: with require_all_ false, the loop would find no match in an empty list
  // and the page would be turned away.
  if (probes_.empty()) return true;
  for (const ContentProbe& p : probes_) {
    // One loop serves both modes by stopping at the first probe that settles the answer. When all
    // are required, the first miss returns false; when one is enough, the first hit returns true.
    // Reaching the end means all matched or none did, which is again require_all_.
    if (p.matches(body) != require_all_) return !require_all_;
  }
  return require_all_;
}

bool CompiledSelector::matches(const PageMatchInput& page) const {
  // All three tests must pass, and the body is searched only for pages whose path and frontmatter
  // already match.
  return path_matches(page.path) && frontmatter_matches(page.frontmatter) && probes_match(page.body);
}

}  // namespace skav::hooks::predicate
