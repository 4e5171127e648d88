// Which pages a render hook applies to: the [select] table of its manifest
// compiled once into a CompiledSelector (include and exclude glob sets,
// the applies-when predicate over the frontmatter, content probes), then
// matched against each page, cheapest test first.
//
// The applies-when language (`frontmatter_where`): comparisons of a
// frontmatter path against a constant, `contains`, `matches`, `is [not]
// null` and bare paths, joined by `!`, `&&`, `||` and parentheses. The
// whole text is lexed, then parsed; every failure names its byte offset.
// Parsing and evaluation take linear time; nesting of parentheses and `!`
// is bounded, so hostile texts cannot exhaust the stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/glob/glob.hpp"
#include "base/json/value.hpp"
#include "config/hook_manifest.hpp"

namespace re2 {
class RE2;
}

namespace skav::hooks::predicate {

// --- the applies-when language -------------------------------------------------

struct PredicateToken {
  enum class Kind {
    Ident,
    Str,
    Int,
    Float,
    Bool,
    Eq,
    Neq,
    Lt,
    Leq,
    Gt,
    Geq,
    AndAnd,
    OrOr,
    Bang,
    LParen,
    RParen,
    LBracket,
    RBracket,
    Dot,
    Contains,
    Matches,
    IsKw,
    NotKw,
    Null
  };
  Kind kind = Kind::Ident;
  std::string text;  // Ident and Str
  std::int64_t int_value = 0;
  double float_value = 0;
  bool bool_value = false;
  std::size_t pos = 0;  // byte offset of its first character

  // `Ident("name")`, `Int(42)`, `Float(1.0)`, `Eq`, ...
  std::string debug_text() const;
};

struct PredicateParseError {
  std::string message;
  std::size_t pos = 0;
  // "frontmatter predicate parse error at byte <pos>: <message>".
  std::string display() const;
};

// The deepest nesting of parentheses and `!` a predicate may have.
inline constexpr std::size_t kMaxPredicateDepth = 128;

// The tokens of a whole text, or the first lexing failure.
tl::expected<std::vector<PredicateToken>, PredicateParseError> lex(std::string_view text);

struct PredicateLiteral {
  enum class Kind { Str, Int, Float, Bool, Null };
  Kind kind = Kind::Null;
  std::string text{};
  std::int64_t int_value = 0;
  double float_value = 0;
  bool bool_value = false;
};

struct PathSegment {
  bool is_index = false;
  std::string key;
  std::int64_t index = 0;  // negative counts from the end
};

enum class CompareOp { Eq, Neq, Lt, Leq, Gt, Geq };

struct PredicateExpr {
  // Or and And hold two or more operands, combined from the left.
  enum class Kind { Or, And, Not, Compare, Contains, Matches, IsNull, IsNotNull, Truthy };
  Kind kind = Kind::Truthy;
  std::vector<PredicateExpr> operands;  // Or, And (2+), Not (1)
  std::vector<PathSegment> path;
  CompareOp op = CompareOp::Eq;
  PredicateLiteral literal;
  std::string pattern;  // Matches
  std::shared_ptr<const re2::RE2> regex;

  // Decides the expression on a frontmatter value; never fails.
  bool eval(const json::Value& frontmatter) const;
  // The tree as text: `Or(a, And(b, c))`, `Not(Compare(a == 1))`.
  std::string debug_text() const;
};

tl::expected<PredicateExpr, PredicateParseError> parse(std::string_view text);

// Equality of a frontmatter value and a literal.
bool literal_equals(const json::Value& value, const PredicateLiteral& literal);

// --- selectors -----------------------------------------------------------------

struct SelectSpec {
  std::vector<std::string> include{"**/*.md"};
  std::vector<std::string> exclude{};
  std::vector<std::string> content_probe{};
  std::optional<std::string> frontmatter_where{};
  bool require_all_probes = false;  // require_probe_match = "all"
};
// The [select] table of a loaded manifest, defaults applied.
SelectSpec select_spec_of(const config::LoadedManifest& manifest);

struct ContentProbe {
  bool is_regex = false;
  std::string text;  // the substring, or the expression without "re:"
  std::shared_ptr<const re2::RE2> regex;
  bool matches(std::string_view body) const;
};

struct GlobCompileError {
  std::string pattern;
  std::string message;
};

// One set matching a path when any member glob does: case-sensitive, `*`
// and `?` crossing "/", a backslash standing for "/".
tl::expected<glob::GlobSet, GlobCompileError> compile_globs(const std::vector<std::string>& patterns);
// "re:<expression>" is a regular expression, anything else a substring.
tl::expected<ContentProbe, GlobCompileError> compile_probe(std::string_view probe);

struct SelectorError {
  enum class Kind { InvalidInclude, InvalidExclude, InvalidPredicate, InvalidContentProbe };
  Kind kind = Kind::InvalidInclude;
  std::string pattern;
  std::string message;
  PredicateParseError predicate;
  // "invalid include glob \"<p>\": <message>", "invalid exclude glob ...",
  // "invalid frontmatter predicate: <predicate error>",
  // "invalid content_probe regex \"<p>\": <message>".
  std::string display() const;
};

// A page as a selector sees it.
struct PageMatchInput {
  std::string_view path;  // vault-relative
  const json::Value& frontmatter;
  std::string_view body;  // after the frontmatter block
};

class CompiledSelector {
 public:
  // Include, exclude, predicate, probes, stopping at the first that fails.
  bool matches(const PageMatchInput& page) const;
  // The two path tests alone (backslashes read as "/").
  bool path_matches(std::string_view path) const;
  bool frontmatter_matches(const json::Value& frontmatter) const;
  bool probes_match(std::string_view body) const;
  bool has_predicate() const { return predicate_.has_value(); }

 private:
  friend tl::expected<CompiledSelector, SelectorError> compile_selector(const SelectSpec& spec);
  glob::GlobSet include_;
  glob::GlobSet exclude_;
  std::vector<ContentProbe> probes_;
  std::optional<PredicateExpr> predicate_;
  bool require_all_ = false;
};

tl::expected<CompiledSelector, SelectorError> compile_selector(const SelectSpec& spec);

}  // namespace skav::hooks::predicate
