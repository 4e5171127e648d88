// The one glob compiler of the program. A glob is compiled once into an
// anchored regular expression (RE2, linear time) and then matched against
// whole paths written with "/" between their components.
//
// Syntax: `?` one character; `*` any run of characters; both also match
// "/". `**` stands only as a whole path component: a leading `**/` also
// matches at the top level, an inner `/**/` also matches no directory, a
// trailing `/**` matches everything below, and `**` alone matches every path.
// `[...]` is a character class (ranges with `-`, negation by a leading `!` or
// `^`; a `]` or `-` first in the class is literal). `{a,b}` gives alternatives,
// not nested; an empty alternative matches nothing (`a{,.md}` matches `a.md`
// only), and a group of empty alternatives only matches the empty text.
// A backslash is never an escape. Matching is case-sensitive.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace re2 {
class RE2;
}

namespace skav::glob {

struct Options {
  // A backslash in the pattern stands for the separator "/" (hook selectors);
  // otherwise it is an ordinary character.
  bool backslash_is_separator = false;
};

enum class ErrorKind {
  InvalidRecursive,    // `**` next to other characters of its component
  UnclosedClass,       // `[` without `]`
  InvalidRange,        // `[z-a]`
  UnopenedAlternates,  // `}` without `{`
  UnclosedAlternates,  // `{` without `}`
  NestedAlternates,    // `{` inside `{...}`
  Other,               // the matcher's own description
};

class GlobError {
 public:
  GlobError(std::string pattern, ErrorKind kind, std::string fault)
      : pattern_(std::move(pattern)), kind_(kind), fault_(std::move(fault)) {}

  const std::string& pattern() const { return pattern_; }
  ErrorKind kind() const { return kind_; }
  // The fault alone: "unclosed character class; missing ']'".
  const std::string& fault() const { return fault_; }
  // "error parsing glob '<pattern>': <fault>".
  std::string display() const;

 private:
  std::string pattern_;
  ErrorKind kind_;
  std::string fault_;
};

class Glob {
 public:
  static tl::expected<Glob, GlobError> compile(std::string_view pattern, Options options = {});

  // True when the glob matches the whole of `path`.
  bool matches(std::string_view path) const;

  const std::string& pattern() const { return pattern_; }
  // The regular expression the glob became (RE2 syntax, matched in full).
  const std::string& regex() const { return regex_; }

 private:
  Glob() = default;
  std::string pattern_;
  std::string regex_;
  std::shared_ptr<const re2::RE2> re_;
};

// The regular expression of a glob without compiling it, or the glob error.
tl::expected<std::string, GlobError> to_regex(std::string_view pattern, Options options = {});

// Several globs matched as one: a path matches the set when any member does.
class GlobSet {
 public:
  GlobSet() = default;
  // Compiles the patterns in order; the first that fails is the error.
  static tl::expected<GlobSet, GlobError> compile(const std::vector<std::string>& patterns, Options options = {});

  bool matches(std::string_view path) const;
  // The index of the first member that matches, or npos.
  std::size_t first_match(std::string_view path) const;

  std::size_t size() const { return globs_.size(); }
  bool empty() const { return globs_.empty(); }
  const std::vector<Glob>& globs() const { return globs_; }

 private:
  std::vector<Glob> globs_;
};

}  // namespace skav::glob
