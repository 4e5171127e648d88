// Gitignore-syntax rules: the engine behind `.gitignore`, `.ignore`,
// `.skavignore` and the walk's `--exclude` overrides.
//
// A rule set is rooted at one directory and matched against paths relative
// to it. Pattern syntax is git's: "#" comments, "!" negation, "\" escapes,
// trailing spaces dropped unless escaped, a leading or inner "/" anchors the
// pattern to the root, a trailing "/" matches directories only, "*" and "?"
// never cross "/", "[...]" classes (with "!" or "^" negation, ranges and
// [:alpha:]-style names), and "**" as a whole component ("**/x", "x/**",
// "a/**/b"). Braces are literal, as in git. Matching is case-sensitive and
// bytewise for text that is not UTF-8. A later line wins over an earlier one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#include "base/glob/glob.hpp"

namespace skav::scanner {

enum class IgnoreMatch : std::uint8_t { None, Ignore, Whitelist };

// One compiled line.
struct IgnorePattern {
  enum class Kind : std::uint8_t { Literal, AnyChar, Star, Class, AnyDirs, AnyAll };
  struct ClassItem {
    char32_t first = 0;
    char32_t last = 0;
    int posix = -1;  // a [:name:] class instead of a range
  };
  struct Token {
    Kind kind;
    char32_t c = 0;                  // Literal
    bool negated = false;            // Class
    std::vector<ClassItem> items{};  // Class: ranges, first == last for one character
  };

  // How a path is tested. The shapes other than Table compare bytes: their
  // literal parts are well-formed UTF-8, so a byte match is a match of the
  // characters the table compares.
  enum class Shape : std::uint8_t {
    Table,      // the general matcher over decoded characters
    Name,       // the last component is `head`
    Path,       // the whole path is `head`
    NameAffix,  // the last component starts with `head` and ends with `tail` ("*.log", "~*")
    Below,      // the path starts with `head` ("docs/**")
    Inside,     // the path starts with `head` or holds "/" + `head` ("**/drafts/**")
  };

  std::string line;  // the line as written
  bool negated = false;
  bool dir_only = false;
  std::vector<Token> tokens;
  Shape shape = Shape::Table;
  bool name_only = false;  // Table: the pattern can only match the last component
  std::string head, tail;

  // True when the pattern matches the whole relative path (directory-only
  // patterns are the caller's concern).
  bool matches(std::string_view rel_path) const;
  // The same on a path already split into characters by decode_ignore_text.
  bool matches(std::u32string_view rel_path) const;
};

// The characters that patterns compare: code points, with each byte of an
// ill-formed UTF-8 sequence kept as a value of its own above U+10FFFF.
std::u32string decode_ignore_text(std::string_view s);

// Compiles one line. Blank lines and comments give no pattern; a line that
// cannot be compiled (an unclosed class, a reversed range, a trailing
// backslash) gives the glob error for it.
tl::expected<std::optional<IgnorePattern>, glob::GlobError> compile_ignore_line(std::string_view line);

class IgnoreRules {
 public:
  // Adds every line of an ignore file's text; lines that do not compile are
  // left out. A byte-order mark at the start is skipped.
  void add_text(std::string_view text);
  // Adds the file's lines when it can be read; false when it cannot.
  bool add_file(const std::string& path);
  // Adds one line, or fails with its compile error.
  tl::expected<void, glob::GlobError> add_line(std::string_view line);

  // The verdict of the last pattern that matches `rel_path` (relative to the
  // rules' root, "/" between components); directory-only patterns apply only
  // when `is_dir`.
  IgnoreMatch matched(std::string_view rel_path, bool is_dir) const;

  bool empty() const { return patterns_.empty(); }
  std::size_t size() const { return patterns_.size(); }

 private:
  // The highest line number (+1, 0 for none) among the patterns with one
  // literal, for any entry and for files (lines not directory-only).
  struct Latest {
    std::uint32_t any = 0;
    std::uint32_t files = 0;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using LiteralSet = std::unordered_map<std::string, Latest, Hash, std::equal_to<>>;

  std::vector<IgnorePattern> patterns_;
  LiteralSet names_;                 // Shape::Name
  LiteralSet paths_;                 // Shape::Path
  std::vector<std::uint32_t> rest_;  // the other patterns' places, in order
};

}  // namespace skav::scanner
