/*
 * Translates glob patterns into RE2 expressions and matches whole paths against them. Parser turns
 * the pattern into a token list, append_tokens writes the tokens out as regex text, and
 * Glob::compile hands that text to RE2 and keeps both the text and the matcher. Syntax faults come
 * back as a GlobError from the parser, and what RE2 itself refuses comes back with kind Other.
 * GlobSet compiles several patterns, failing as a whole if one fails, and tries them in order.
 */
#include "base/glob/glob.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/text/utf8.hpp"

namespace skav::glob {

namespace {

// RE2's memory budget for one glob; a pattern whose program does not fit fails to compile and is
// reported as an error.
constexpr std::int64_t kMaxProgramMemory = 8 << 20;

// One parsed piece of a glob. `c` has meaning for Literal alone, `negated` and `ranges` for Class,
// and `alternates`, one token list per alternative, for Alternates.
struct Token {
  enum class Kind {
    Literal,
    Any,
    ZeroOrMore,
    RecursivePrefix,      // `**/` at the start: any directories, or none
    RecursiveSuffix,      // `/**` at the end: everything below
    RecursiveZeroOrMore,  // `/**/`: one separator, or directories between two
    Class,
    Alternates,
  };
  Kind kind;
  char32_t c = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
  std::vector<std::vector<Token>> alternates;
};

using Tokens = std::vector<Token>;

std::string fault_text(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidRecursive: return "invalid use of **; must be one path component";
    case ErrorKind::UnclosedClass: return "unclosed character class; missing ']'";
    case ErrorKind::UnopenedAlternates: return "unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)";
    case ErrorKind::UnclosedAlternates: return "unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)";
    case ErrorKind::NestedAlternates: return "nested alternate groups are not allowed";
    // These two kinds get their text where the error is made: a range fault names its two ends,
    // and Other carries a message of its own.
    case ErrorKind::InvalidRange:
    case ErrorKind::Other: break;
  }
  return {};
}

// Single-pass parser over the pattern's characters. `stack_[0]` is the top-level token list;
// inside `{...}` each alternative has a further list, so a size above 1 means a group is open. An
// object serves for one parse, since parse() moves the result out of the stack.
class Parser {
 public:
  Parser(std::string_view pattern, Options options) : pattern_(pattern), options_(options) { stack_.emplace_back(); }

  tl::expected<Tokens, GlobError> parse() {
    if (!text::is_valid_utf8(pattern_)) return tl::unexpected(other("pattern is not valid UTF-8"));
    while (auto c = bump()) {
      bool ok = true;
      switch (*c) {
        case '?': push({Token::Kind::Any}); break;
        case '*': ok = parse_star(); break;
        case '[': ok = parse_class(); break;
        case '{': ok = push_alternate(); break;
        case '}': ok = pop_alternate(); break;
        case ',': parse_comma(); break;
        default: push(literal(*c)); break;
      }
      // A step that returns false has set `error_` first; new steps must do the same, or this
      // reads an empty optional.
      if (!ok) return tl::unexpected(std::move(*error_));
    }
    if (stack_.size() != 1) return tl::unexpected(fail(ErrorKind::UnclosedAlternates));
    return std::move(stack_.front());
  }

 private:
  bool is_separator(char32_t c) const { return c == '/' || (options_.backslash_is_separator && c == '\\'); }

  Token literal(char32_t c) const {
    if (c == '\\' && options_.backslash_is_separator) c = '/';
    Token t{Token::Kind::Literal};
    t.c = c;
    return t;
  }

  std::optional<char32_t> peek_char() const {
    if (pos_ >= pattern_.size()) return std::nullopt;
    return text::decode_at(pattern_, pos_).code_point;
  }

  // Moves on one character and keeps the one before it in `prev_`, which parse_star needs to see
  // what stands in front of `**`. At the end of the pattern it returns nothing and may be called
  // again.
  std::optional<char32_t> bump() {
    prev_ = cur_;
    if (pos_ >= pattern_.size()) {
      cur_.reset();
      return cur_;
    }
    text::Decoded d = text::decode_at(pattern_, pos_);
    pos_ += d.length;
    cur_ = d.code_point;
    return cur_;
  }

  void push(Token t) { stack_.back().push_back(std::move(t)); }
  bool have_tokens() const { return !stack_.back().empty(); }

  GlobError fail(ErrorKind kind) { return GlobError(std::string(pattern_), kind, fault_text(kind)); }
  GlobError other(std::string fault) { return GlobError(std::string(pattern_), ErrorKind::Other, std::move(fault)); }
  bool set_error(ErrorKind kind) {
    error_ = fail(kind);
    return false;
  }

  bool parse_star() {
    // Taken before the second star is consumed, after which `prev_` would be the first star.
    std::optional<char32_t> prev = prev_;
    if (peek_char() != U'*') {
      push({Token::Kind::ZeroOrMore});
      return true;
    }
    bump();
    auto next = peek_char();
    // The separator after `**` is consumed with it, and at the end of the pattern the bump does
    // nothing. Inside a group a separator must follow, so `{**,a}` is refused.
    if (!have_tokens()) {
      // `**` opening the pattern or an alternative.
      if (next && !is_separator(*next)) return set_error(ErrorKind::InvalidRecursive);
      push({Token::Kind::RecursivePrefix});
      bump();
      return true;
    }
    if (!prev || !is_separator(*prev)) return set_error(ErrorKind::InvalidRecursive);
    bool suffix;
    if (!next) {
      suffix = true;
    } else if ((*next == ',' || *next == '}') && stack_.size() >= 2) {
      suffix = true;
    } else if (is_separator(*next)) {
      bump();
      suffix = false;
    } else {
      return set_error(ErrorKind::InvalidRecursive);
    }
    // The separator before `**` becomes part of the recursive token; a
    // recursive token already there absorbs this one.
    Token last = std::move(stack_.back().back());
    stack_.back().pop_back();
    if (last.kind == Token::Kind::RecursivePrefix || last.kind == Token::Kind::RecursiveSuffix) {
      push(std::move(last));
    } else {
      push({suffix ? Token::Kind::RecursiveSuffix : Token::Kind::RecursiveZeroOrMore});
    }
    return true;
  }

  // Collects the class as inclusive ranges, a single character being a range onto itself. For
  // `[a-c]`, "a" adds (a, a), the "-" sets `in_range`, and "c" stretches the range to (a, c). As
  // the first "]" is literal, `[]` is unclosed and a finished class has at least one range.
  bool parse_class() {
    Token t{Token::Kind::Class};
    if (auto c = peek_char(); c == U'!' || c == U'^') {
      bump();
      t.negated = true;
    }
    bool first = true;
    bool in_range = false;
    for (;;) {
      auto c = bump();
      if (!c) return set_error(ErrorKind::UnclosedClass);
      if (*c == ']') {
        if (!first) break;
        t.ranges.emplace_back(U']', U']');
      } else if (*c == '-') {
        if (first) {
          t.ranges.emplace_back(U'-', U'-');
        } else if (in_range) {
          if (!extend_range(t.ranges.back(), U'-')) return false;
          in_range = false;
        } else {
          in_range = true;
        }
      } else {
        if (in_range) {
          if (!extend_range(t.ranges.back(), *c)) return false;
        } else {
          t.ranges.emplace_back(*c, *c);
        }
        in_range = false;
      }
      first = false;
    }
    // A `-` just before the closing `]` is literal.
    if (in_range) t.ranges.emplace_back(U'-', U'-');
    push(std::move(t));
    return true;
  }

  // Ends are compared by code point, so `[z-a]` fails because 0x7a is above 0x61.
  bool extend_range(std::pair<char32_t, char32_t>& r, char32_t end) {
    r.second = end;
    if (r.second < r.first) {
      error_ = GlobError(std::string(pattern_), ErrorKind::InvalidRange,
                         fmt::format("invalid range; '{}' > '{}'", text::to_utf8(r.first), text::to_utf8(r.second)));
      return false;
    }
    return true;
  }

  bool push_alternate() {
    if (stack_.size() > 1) return set_error(ErrorKind::NestedAlternates);
    stack_.emplace_back();
    return true;
  }

  bool pop_alternate() {
    if (stack_.size() < 2) return set_error(ErrorKind::UnopenedAlternates);
    Token t{Token::Kind::Alternates};
    // For `{a,b}` the stack holds the outer list, "a" and "b"; the last two become one token in
    // the outer list. `{}` yields a single empty alternative.
    for (std::size_t i = 1; i < stack_.size(); ++i) t.alternates.push_back(std::move(stack_[i]));
    stack_.resize(1);
    push(std::move(t));
    return true;
  }

  // Inside a group a comma opens the next alternative, which stays empty if nothing follows, as in
  // `{a,}`.
  void parse_comma() {
    if (stack_.size() <= 1) {
      push(literal(U','));
    } else {
      stack_.emplace_back();
    }
  }

  std::string_view pattern_;
  Options options_;
  std::size_t pos_ = 0;
  std::optional<char32_t> prev_, cur_;
  std::vector<Tokens> stack_;
  std::optional<GlobError> error_;
};

// ASCII other than letters and digits is written as a hex escape, "." as `\x{2e}`, so no character
// of the pattern can act as a regex operator, in a class or outside one.
void append_literal(std::string& re, char32_t c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80) {
    text::append_utf8(re, c);
  } else {
    re += fmt::format("\\x{{{:x}}}", static_cast<std::uint32_t>(c));
  }
}

void append_tokens(std::string& re, const Tokens& tokens) {
  for (const Token& t : tokens) {
    switch (t.kind) {
      case Token::Kind::Literal: append_literal(re, t.c); break;
      case Token::Kind::Any: re += "."; break;
      case Token::Kind::ZeroOrMore: re += ".*"; break;
      case Token::Kind::RecursivePrefix: re += "(?:/?|.*/)"; break;
      case Token::Kind::RecursiveSuffix: re += "/.*"; break;
      case Token::Kind::RecursiveZeroOrMore: re += "(?:/|/.*/)"; break;
      case Token::Kind::Class:
        re += t.negated ? "[^" : "[";
        for (auto [lo, hi] : t.ranges) {
          append_literal(re, lo);
          if (hi != lo) {
            re += "-";
            append_literal(re, hi);
          }
        }
        re += "]";
        break;
      case Token::Kind::Alternates: {
        std::vector<std::string> parts;
        for (const Tokens& alt : t.alternates) {
          std::string part;
          append_tokens(part, alt);
          // Empty alternatives are dropped, so `a{,b}` becomes `a(?:b)`; when none is left, the
          // group adds nothing and `a{}` matches "a".
          if (!part.empty()) parts.push_back(std::move(part));
        }
        if (parts.empty()) break;
        re += "(?:";
        for (std::size_t i = 0; i < parts.size(); ++i) {
          if (i) re += "|";
          re += parts[i];
        }
        re += ")";
        break;
      }
    }
  }
}

}  // namespace

std::string GlobError::display() const { return fmt::format("error parsing glob '{}': {}", pattern_, fault_); }

tl::expected<std::string, GlobError> to_regex(std::string_view pattern, Options options) {
  auto tokens = Parser(pattern, options).parse();
  if (!tokens) return tl::unexpected(std::move(tokens.error()));
  if (tokens->size() == 1 && tokens->front().kind == Token::Kind::RecursivePrefix) return ".*";
  std::string re;
  append_tokens(re, *tokens);
  return re;
}

tl::expected<Glob, GlobError> Glob::compile(std::string_view pattern, Options options) {
  auto re = to_regex(pattern, options);
  if (!re) return tl::unexpected(std::move(re.error()));
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingUTF8);
  // Lets `.` match a newline, which a file name may contain.
  opts.set_dot_nl(true);
  opts.set_case_sensitive(true);
  opts.set_log_errors(false);
  opts.set_never_capture(true);
  opts.set_max_mem(kMaxProgramMemory);
  // Held by shared pointer, so copies of a Glob share one compiled matcher.
  auto compiled = std::make_shared<const RE2>(*re, opts);
  if (!compiled->ok()) {
    return tl::unexpected(GlobError(std::string(pattern), ErrorKind::Other, compiled->error()));
  }
  Glob g;
  g.pattern_ = std::string(pattern);
  g.regex_ = std::move(*re);
  g.re_ = std::move(compiled);
  return g;
}

bool Glob::matches(std::string_view path) const {
  // Everything before the first character with a meaning of its own (a
  // backslash may stand for the separator) is matched as written, so a
  // path that differs there fails without running the matcher, as most
  // paths a glob is tried on do.
  std::string_view literal = pattern_;
  literal = literal.substr(0, std::min(literal.find_first_of("*?[{\\"), literal.size()));
  if (!path.starts_with(literal)) return false;
  return re_ && RE2::FullMatch(re2::StringPiece(path.data(), path.size()), *re_);
}

// The patterns keep their order, since first_match returns an index into it.
tl::expected<GlobSet, GlobError> GlobSet::compile(const std::vector<std::string>& patterns, Options options) {
  GlobSet set;
  set.globs_.reserve(patterns.size());
  for (const std::string& p : patterns) {
    auto g = Glob::compile(p, options);
    if (!g) return tl::unexpected(std::move(g.error()));
    set.globs_.push_back(std::move(*g));
  }
  return set;
}

std::size_t GlobSet::first_match(std::string_view path) const {
  for (std::size_t i = 0; i < globs_.size(); ++i) {
    if (globs_[i].matches(path)) return i;
  }
  // The largest size_t stands for no match, which is also the answer for an empty set; matches()
  // compares with the same value.
  return static_cast<std::size_t>(-1);
}

bool GlobSet::matches(std::string_view path) const { return first_match(path) != static_cast<std::size_t>(-1); }

}  // namespace skav::glob
