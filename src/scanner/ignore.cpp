/*
 * Turns ignore lines into token lists and tests relative paths against them. A line loses its
 * end-of-line marks, decides whether it negates, is anchored or is for directories, then is
 * decoded, tokenized and given a shape, a quicker test that must answer as its tokens would. The
 * rule set keeps patterns in the order they are added, because a pattern's place decides which one
 * wins. Patterns that are one plain literal are looked up by hash, and the others are tried from
 * the last backwards. Patterns and paths pass through the same decoding, so ill-formed bytes
 * compare equal on both sides.
 */
#include "scanner/ignore.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include <fmt/format.h>

#include "base/fs/fs.hpp"
#include "base/fs/state_file.hpp"
#include "base/text/utf8.hpp"

namespace skav::scanner {

namespace {

using Token = IgnorePattern::Token;
using Kind = IgnorePattern::Kind;

// The first value past U+10FFFF, so a kept byte can never equal a real character: byte 0xFF
// becomes 0x1100FF.
constexpr char32_t kRawByte = 0x110000;

}  // namespace

std::u32string decode_ignore_text(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    text::Decoded d = text::decode_at(s, i);
    if (d.valid) {
      out.push_back(d.code_point);
    } else {
      for (std::size_t k = 0; k < d.length; ++k) out.push_back(kRawByte + static_cast<unsigned char>(s[i + k]));
    }
    // The loop needs a length of at least one here, for valid and ill-formed input alike, or it
    // would never end.
    i += d.length;
  }
  return out;
}

namespace {

glob::GlobError error(std::string_view line, glob::ErrorKind kind, std::string fault) {
  return glob::GlobError(std::string(line), kind, std::move(fault));
}

// A kept byte has no UTF-8 form, so a message shows it as an escape: 0x1100FF reads "\xff".
std::string shown(char32_t c) {
  if (c >= kRawByte) return fmt::format("\\x{:02x}", static_cast<unsigned>(c - kRawByte));
  return text::to_utf8(c);
}

// The ranges are ASCII and independent of the locale, so an accented letter or a kept byte is in
// none of these classes, and a negated class matches it.
bool posix_class(std::string_view name, char32_t c) {
  auto in = [&](char32_t lo, char32_t hi) { return c >= lo && c <= hi; };
  bool upper = in('A', 'Z'), lower = in('a', 'z'), digit = in('0', '9');
  bool punct = in('!', '/') || in(':', '@') || in('[', '`') || in('{', '~');
  if (name == "alnum") return upper || lower || digit;
  if (name == "alpha") return upper || lower;
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return c < 0x20 || c == 0x7f;
  if (name == "digit") return digit;
  if (name == "graph") return upper || lower || digit || punct;
  if (name == "lower") return lower;
  if (name == "print") return upper || lower || digit || punct || c == ' ';
  if (name == "punct") return punct;
  if (name == "space") return c == ' ' || in('\t', '\r');
  if (name == "upper") return upper;
  if (name == "xdigit") return digit || in('a', 'f') || in('A', 'F');
  return false;
}

// ClassItem::posix is an index into this table, set by parse_class and read by class_contains. A
// name added here needs its test in posix_class too, or the class matches nothing.
constexpr std::string_view kPosixNames[] = {"alnum", "alpha", "blank", "cntrl", "digit", "graph",
                                            "lower", "print", "punct", "space", "upper", "xdigit"};

bool class_contains(const Token& t, char32_t c) {
  bool hit = false;
  for (const auto& item : t.items) {
    if (item.posix >= 0) {
      if (posix_class(kPosixNames[item.posix], c)) hit = true;
    } else if (c >= item.first && c <= item.last) {
      hit = true;
    }
    if (hit) break;
  }
  // Negation flips the result, so a negated class would accept "/" too; matches rules that out
  // before it asks.
  return hit != t.negated;
}

// Parses a class starting after its "[" at p[i]; leaves i after the "]".
tl::expected<Token, glob::GlobError> parse_class(std::string_view line, const std::u32string& p, std::size_t& i) {
  Token t{Kind::Class};
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
    t.negated = true;
    ++i;
  }
  // A "]" in first place is a member, not the end: "[]a]" holds "]" and "a".
  bool first = true;
  while (true) {
    if (i >= p.size())
      return tl::unexpected(error(line, glob::ErrorKind::UnclosedClass, "unclosed character class; missing ']'"));
    char32_t c = p[i];
    if (c == ']' && !first) {
      ++i;
      return t;
    }
    first = false;
    // With an unknown name, the "[" is taken as an ordinary character: "[[:foo:]" holds "[", ":",
    // "f" and "o", and ends at its first "]".
    if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      bool found = false;
      for (std::size_t n = 0; n < std::size(kPosixNames); ++n) {
        std::string_view name = kPosixNames[n];
        if (i + 2 + name.size() + 2 > p.size()) continue;
        bool same = true;
        for (std::size_t k = 0; k < name.size() && same; ++k) same = p[i + 2 + k] == static_cast<char32_t>(name[k]);
        if (same && p[i + 2 + name.size()] == ':' && p[i + 3 + name.size()] == ']') {
          t.items.push_back({0, 0, static_cast<int>(n)});
          // Four more than the name, for "[:" and ":]"; the class's own "]" is still to come.
          i += name.size() + 4;
          found = true;
          break;
        }
      }
      if (found) continue;
    }
    if (c == '\\') {
      if (i + 1 >= p.size()) return tl::unexpected(error(line, glob::ErrorKind::Other, "dangling '\\'"));
      c = p[++i];
    }
    ++i;
    char32_t last = c;
    // A "-" just before the closing "]" is a plain member, so "[a-]" holds "a" and "-".
    if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
      last = p[i + 1];
      i += 2;
      // The index is already past the backslash here, so in "[a-\z]" it stands on the "z".
      if (last == '\\') {
        if (i >= p.size()) return tl::unexpected(error(line, glob::ErrorKind::Other, "dangling '\\'"));
        last = p[i++];
      }
      if (last < c)
        return tl::unexpected(error(line, glob::ErrorKind::InvalidRange,
                                    fmt::format("invalid range; '{}' > '{}'", shown(c), shown(last))));
    }
    t.items.push_back({c, last, -1});
  }
}

tl::expected<std::vector<Token>, glob::GlobError> tokenize(std::string_view line, const std::u32string& p) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < p.size()) {
    char32_t c = p[i];
    if (c == '*') {
      std::size_t run = i;
      while (run < p.size() && p[run] == '*') ++run;
      // Only stars that fill a whole component cross directories; "a**b" has a run of two but
      // becomes a single Star.
      bool at_start = i == 0 || p[i - 1] == '/';
      bool at_end = run == p.size() || p[run] == '/';
      if (run - i >= 2 && at_start && at_end) {
        if (run == p.size()) {
          out.push_back({Kind::AnyAll});  // "x/**" or "**": everything below
          i = run;
        } else {
          out.push_back({Kind::AnyDirs});  // "**/": no directory or any run of them
          i = run + 1;
        }
      } else {
        out.push_back({Kind::Star});
        i = run;
      }
      continue;
    }
    if (c == '?') {
      out.push_back({Kind::AnyChar});
      ++i;
      continue;
    }
    if (c == '[') {
      ++i;
      auto cls = parse_class(line, p, i);
      if (!cls) return tl::unexpected(cls.error());
      out.push_back(std::move(*cls));
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= p.size()) return tl::unexpected(error(line, glob::ErrorKind::Other, "dangling '\\'"));
      // The escaped character falls through to the literal below, so "\*" matches a star and
      // nothing else.
      c = p[++i];
    }
    Token t{Kind::Literal};
    t.c = c;
    out.push_back(std::move(t));
    ++i;
  }
  return out;
}

// The UTF-8 of a run of literal tokens, or nothing when one of them stands
// for a byte of an ill-formed sequence.
std::optional<std::string> literal_text(const std::vector<Token>& tokens, std::size_t from, std::size_t to) {
  // An empty run gives an empty string, not nothing, which lets "*.log" have an empty head.
  std::string out;
  for (std::size_t k = from; k < to; ++k) {
    if (tokens[k].kind != Kind::Literal || tokens[k].c >= kRawByte) return std::nullopt;
    text::append_utf8(out, tokens[k].c);
  }
  return out;
}

// Picks the cheapest test that answers as the table does.
void choose_shape(IgnorePattern& pat) {
  using Shape = IgnorePattern::Shape;
  const auto& t = pat.tokens;
  const std::size_t n = t.size();
  const bool any_dirs = n > 0 && t[0].kind == Kind::AnyDirs;
  const std::size_t from = any_dirs ? 1 : 0;
  bool slash_free = true;  // nothing after the leading "**/" can match a "/"
  std::size_t stars = 0, star_at = 0;
  for (std::size_t k = from; k < n; ++k) {
    if (t[k].kind == Kind::AnyDirs || t[k].kind == Kind::AnyAll || (t[k].kind == Kind::Literal && t[k].c == '/'))
      slash_free = false;
    if (t[k].kind == Kind::Star) ++stars, star_at = k;
  }
  if (any_dirs && slash_free) {
    // "**/" then one component: only the last component can match.
    if (stars == 0) {
      if (auto lit = literal_text(t, from, n)) {
        pat.shape = Shape::Name;
        pat.head = std::move(*lit);
        return;
      }
    } else if (stars == 1) {
      auto head = literal_text(t, from, star_at), tail = literal_text(t, star_at + 1, n);
      if (head && tail) {
        pat.shape = Shape::NameAffix;
        pat.head = std::move(*head);
        pat.tail = std::move(*tail);
        return;
      }
    }
    // What is left, such as "*.l?g" or "a*b*c", needs the table, but only over the last component.
    pat.name_only = true;
    return;
  }
  if (!any_dirs) {
    if (auto lit = literal_text(t, 0, n)) {
      pat.shape = Shape::Path;
      pat.head = std::move(*lit);
      return;
    }
  }
  // "x/**" and "**/x/**", x literal: AnyAll only ever follows a "/".
  if (n >= 2 && t[n - 1].kind == Kind::AnyAll) {
    if (auto lit = literal_text(t, from, n - 1); lit && !lit->empty()) {
      pat.shape = any_dirs ? Shape::Inside : Shape::Below;
      pat.head = std::move(*lit);
    }
  }
}

}  // namespace

tl::expected<std::optional<IgnorePattern>, glob::GlobError> compile_ignore_line(std::string_view line) {
  std::string_view s = line;
  // The carriage return goes first, or blanks before it would not count as trailing.
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  if (s.empty() || s.front() == '#') return std::nullopt;
  // Trailing spaces go unless the last one is escaped by a backslash.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    std::size_t slashes = 0;
    while (slashes + 1 < s.size() && s[s.size() - 2 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 1) break;
    s.remove_suffix(1);
  }
  IgnorePattern pat;
  pat.line = std::string(line);
  if (!s.empty() && s.front() == '!') {
    pat.negated = true;
    s.remove_prefix(1);
  }
  bool anchored = false;
  if (!s.empty() && s.front() == '/') {
    anchored = true;
    s.remove_prefix(1);
  }
  if (!s.empty() && s.back() == '/') {
    // An escaped final "/" is still a separator; git gives it no other meaning.
    pat.dir_only = true;
    // Removed before the search for an inner "/", so "build/" is not anchored and matches at any
    // depth.
    s.remove_suffix(1);
  }
  if (s.empty()) return std::nullopt;
  if (s.find('/') != std::string_view::npos) anchored = true;

  std::u32string p = decode_ignore_text(s);
  auto tokens = tokenize(line, p);
  if (!tokens) return tl::unexpected(tokens.error());
  // Must come before the line's own tokens and before choose_shape, which looks for AnyDirs in
  // first place.
  if (!anchored) pat.tokens.push_back({Kind::AnyDirs});
  for (auto& t : *tokens) pat.tokens.push_back(std::move(t));
  choose_shape(pat);
  return pat;
}

// Answers from the tokens alone, whatever the shape.
bool IgnorePattern::matches(std::string_view rel_path) const {
  return matches(std::u32string_view(decode_ignore_text(rel_path)));
}

bool IgnorePattern::matches(std::u32string_view t) const {
  // Backwards over the tokens: next[j] says whether the tokens after the
  // current one match the text from position j on. Time is tokens times
  // characters, whatever the pattern.
  const std::size_t n = t.size();
  // Kept between calls to save allocations; assign resets them to this path's length.
  thread_local std::vector<char> next, cur;
  next.assign(n + 1, 0);
  cur.assign(n + 1, 0);
  // With no tokens left, only the end of the text matches.
  next[n] = 1;
  for (std::size_t k = tokens.size(); k-- > 0;) {
    const Token& tok = tokens[k];
    switch (tok.kind) {
      case Kind::Literal:
        for (std::size_t j = 0; j <= n; ++j) cur[j] = j < n && t[j] == tok.c && next[j + 1];
        break;
      case Kind::AnyChar:
        for (std::size_t j = 0; j <= n; ++j) cur[j] = j < n && t[j] != '/' && next[j + 1];
        break;
      case Kind::Class:
        for (std::size_t j = 0; j <= n; ++j) cur[j] = j < n && t[j] != '/' && next[j + 1] && class_contains(tok, t[j]);
        break;
      case Kind::Star:
        cur[n] = next[n];
        // The star takes nothing, or one more character and stays. It runs from the right because
        // cur[j + 1] must already hold this token's answer.
        for (std::size_t j = n; j-- > 0;) cur[j] = next[j] || (t[j] != '/' && cur[j + 1]);
        break;
      case Kind::AnyAll:
        cur[n] = next[n];
        for (std::size_t j = n; j-- > 0;) cur[j] = next[j] || cur[j + 1];
        break;
      case Kind::AnyDirs: {
        // Nothing, or any text that ends in "/".
        bool later = false;
        cur[n] = next[n];
        for (std::size_t j = n; j-- > 0;) {
          later = (t[j] == '/' && next[j + 1]) || later;
          cur[j] = next[j] || later;
        }
        break;
      }
    }
    // Each case fills cur from 0 to n, so the stale values swapped into it are never read.
    std::swap(cur, next);
  }
  return next[0];
}

void IgnoreRules::add_text(std::string_view text) {
  // Left in place, the mark would hide a "#" or "!" that begins the first line.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    (void)add_line(text.substr(start, end - start));
    start = end + 1;
  }
}

bool IgnoreRules::add_file(const std::string& path) {
  auto bytes = fs::read_existing_state_file(path);
  if (!bytes) return false;
  add_text(*bytes);
  return true;
}

tl::expected<void, glob::GlobError> IgnoreRules::add_line(std::string_view line) {
  auto pat = compile_ignore_line(line);
  if (!pat) return tl::unexpected(pat.error());
  if (!*pat) return {};
  // Blank lines and comments return above, so a place counts patterns, not lines of text.
  const auto place = static_cast<std::uint32_t>(patterns_.size());
  const IgnorePattern& p = patterns_.emplace_back(std::move(**pat));
  if (p.shape == IgnorePattern::Shape::Name || p.shape == IgnorePattern::Shape::Path) {
    Latest& latest = (p.shape == IgnorePattern::Shape::Name ? names_ : paths_)[p.head];
    // Places only grow, so plain assignment keeps the latest. After "build" and "!build/", any is
    // 2 and files is 1: a directory is whitelisted, a file ignored.
    latest.any = place + 1;
    if (!p.dir_only) latest.files = place + 1;
  } else {
    rest_.push_back(place);
  }
  return {};
}

namespace {

bool affix_match(std::string_view s, const IgnorePattern& p) {
  // The length test keeps head and tail from overlapping: "ab*ba" must not match "aba".
  return s.size() >= p.head.size() + p.tail.size() && s.starts_with(p.head) && s.ends_with(p.tail);
}

}  // namespace

// Tests this path alone, not its parents: with the rule "build/", the path "build/a" gives None.
IgnoreMatch IgnoreRules::matched(std::string_view rel_path, bool is_dir) const {
  using Shape = IgnorePattern::Shape;
  const std::size_t slash = rel_path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
  // The latest matching line wins: the literal sets give theirs at once,
  // and the other lines are tried from the last down to that one.
  std::uint32_t best = 0;  // line number + 1
  const auto take = [&](const LiteralSet& set, std::string_view key) {
    if (set.empty()) return;
    if (auto it = set.find(key); it != set.end()) best = std::max(best, is_dir ? it->second.any : it->second.files);
  };
  take(names_, name);
  take(paths_, rel_path);
  // Decoded only for a pattern that needs the table.
  std::optional<std::u32string> text;
  for (std::size_t k = rest_.size(); k-- > 0;) {
    const std::uint32_t place = rest_[k];
    // Since best is a place plus one, this stops at patterns older than the best match so far.
    if (place < best) break;
    const IgnorePattern& p = patterns_[place];
    if (p.dir_only && !is_dir) continue;
    bool hit = false;
    switch (p.shape) {
      case Shape::NameAffix: hit = affix_match(name, p); break;
      case Shape::Below: hit = rel_path.starts_with(p.head); break;
      case Shape::Inside:
        // For the head "drafts/", a match must begin at the start or just after a "/":
        // "a/drafts/x" matches, "mydrafts/x" does not.
        hit = rel_path.starts_with(p.head);
        for (std::size_t at = rel_path.find('/'); !hit && at != std::string_view::npos; at = rel_path.find('/', at + 1))
          hit = rel_path.substr(at + 1).starts_with(p.head);
        break;
      case Shape::Table: {
        if (!text) text = decode_ignore_text(rel_path);
        std::u32string_view t(*text);
        if (p.name_only) t = t.substr(t.rfind(U'/') + 1);  // npos + 1 is 0
        hit = p.matches(t);
        break;
      }
      // add_line never puts these in rest_; the hash lookups above have answered for them.
      case Shape::Name:
      case Shape::Path: break;
    }
    if (hit) {
      best = place + 1;
      break;
    }
  }
  if (best == 0) return IgnoreMatch::None;
  return patterns_[best - 1].negated ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
}

}  // namespace skav::scanner
